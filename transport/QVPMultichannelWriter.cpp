#include "transport/QVPMultichannelWriter.h"

#include <cstring>

#include "ZuShared/collections/NTime.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/NThread.h"
#include "transport/QVPListenerSnapshot.h"
#include "transport/QVPMultichannelDest.h"
#include "transport/QVPMultichannelFormat.h"
#include "transport/QVPOutputBudget.h"
#include "transport/QVPTransportThread.h"

#define kModule "QVPMultichannelWriter"

namespace {

constexpr char kWriterStatusModule[] = "QVPMultichnlWrt";

// The sent log matches acknowledgements with packets. A peer that never
// acknowledges must not make it grow without end: past this many entries
// the oldest go (an acknowledgement for one of them is then a misflight).
constexpr size_t kWriterMaxSentLog = 65536;

} // namespace

QVPMultichannelWriter::QVPMultichannelWriter(NOutputStream* output)
    : m_output(output)
    , m_budget(NMakeObject<QVPOutputBudget>())
    , m_sentLogLimit(kWriterMaxSentLog)
    , m_packet(new uint8_t[kQVPMaxPacketHeader + kQVPMaxDataPacketPayload])
    , m_gather(NCast<MOutputStreamGather>(output))
    , m_moreFollows(NCast<MOutputStreamMoreFollows>(output))
{
    NConditionInitMonotonic(&m_condition);
}

QVPMultichannelWriter::~QVPMultichannelWriter()
{
    NLog(kModule, this, 3, "dtor");
    // No stream may keep pointing at a writer that is gone.
    for (const NSmartPtr<QVPMultichannelDest>& stream : m_streams)
        stream->close();
    m_budget->close();
    pthread_cond_destroy(&m_condition);
}

void QVPMultichannelWriter::create(NOutputStream* output, NSmartPtr<QVPMultichannelWriter>& out)
{
    out = NMakeObject<QVPMultichannelWriter>(output);
}

void QVPMultichannelWriter::start()
{
    NSmartPtr<NThread> thread;
    {
        NMutexLocker locker(m_mutex);
        if (m_started || m_cancelled)
            return;
        m_started = true;
        // Registered: termination cancels the thread, which cancels the
        // writer (below), and joins it.
        NThread::create(NSelectorWithTarget::create(this, &QVPMultichannelWriter::writerLoop), "QVPMultichannelWriter",
            true, m_thread);
        thread = m_thread;
    }
    thread->addCancellable(this);
    thread->start();
}

void QVPMultichannelWriter::cancel()
{
    NSmartPtr<NThread> thread;
    {
        NMutexLocker locker(m_mutex);
        if (m_cancelled)
            return;
        m_cancelled = true;
        NLog(kModule, this, 3, "cancelling");
        // Producers waiting for room are released, and later writes fail.
        for (const NSmartPtr<QVPMultichannelDest>& stream : m_streams)
            stream->close();
        thread = m_thread;
        pthread_cond_broadcast(&m_condition);
    }
    // Nothing more leaves: whoever waits for room stops waiting.
    m_budget->close();
    // The thread cancels its cancellables, this writer among them, which
    // returns at once now.
    if (thread)
        thread->cancel();
}

void QVPMultichannelWriter::waitUntilStopped()
{
    NSmartPtr<NThread> thread;
    {
        NMutexLocker locker(m_mutex);
        thread = m_thread;
    }
    QVPJoinUnlessCurrent(thread);
}

int64_t QVPMultichannelWriter::now()
{
    return m_clock ? m_clock() : NTime::now();
}

NNetworkRate QVPMultichannelWriter::rateInfo()
{
    NMutexLocker locker(m_mutex);
    NNetworkRate rate;
    rate.rtt = m_rtt;
    rate.rate = m_rate;
    for (const NSmartPtr<QVPMultichannelDest>& stream : m_streams)
        rate.buffered += stream->bufferedBytes();
    rate.timestamp = now();
    return rate;
}

void QVPMultichannelWriter::channelOutputStream(int64_t channel, NSmartPtr<NOutputStream>& out)
{
    out = nullptr;
    NMutexLocker locker(m_mutex);
    forgetFinishedStreams();
    for (const NSmartPtr<QVPMultichannelDest>& stream : m_streams) {
        if (stream->channel() == channel && !stream->isClosed()) {
            out = stream.get();
            return;
        }
    }
    if (m_cancelled)
        return;
    NSmartPtr<QVPMultichannelDest> stream = NMakeObject<QVPMultichannelDest>(this, channel, m_budget.get());
    m_streams.push_back(stream);
    out = stream.get();
}

void QVPMultichannelWriter::closeChannel(int64_t channel)
{
    NMutexLocker locker(m_mutex);
    for (const NSmartPtr<QVPMultichannelDest>& stream : m_streams) {
        if (stream->channel() == channel && !stream->isClosed())
            stream->close();
    }
    forgetFinishedStreams();
}

void QVPMultichannelWriter::forgetFinishedStreams()
{
    std::erase_if(m_streams, [](const NSmartPtr<QVPMultichannelDest>& stream) { return stream->isFinished(); });
}

NResult QVPMultichannelWriter::sendMessage(int32_t tag, const void* bytes, uint64_t length, double seconds)
{
    return NResult { kNResultFail };
}

void QVPMultichannelWriter::outputBudget(NSmartPtr<QVPOutputBudget>& out)
{
    out = m_budget;
}

NResult QVPMultichannelWriter::appendControlPacket(const uint8_t* bytes, uint64_t length)
{
    // Only whole packets: the thread cuts the queue at packet ends, and a
    // piece of a packet would stay in it for good.
    uint64_t position = 0;
    while (position < length) {
        QVPMultichannelPacket packet;
        if (QVPParseMultichannelPacket(bytes + position, length - position, packet).failed()) {
            NLog(kModule, this, 1, "control bytes that are no whole packets refused");
            return NResult { kNResultFail };
        }
        position += packet.size;
    }
    if (!length)
        return NResult { kNResultOK };
    NMutexLocker locker(m_mutex);
    if (m_cancelled)
        return NResult { kNResultCancelled };
    m_controlQueue.insert(m_controlQueue.end(), bytes, bytes + length);
    m_budget->add(length);
    m_wake = true;
    pthread_cond_broadcast(&m_condition);
    return NResult { kNResultOK };
}

NResult QVPMultichannelWriter::queueAck(const uint8_t* bytes, uint64_t length)
{
    QVPMultichannelPacket packet;
    if (!length || QVPParseMultichannelPacket(bytes, length, packet).failed() || packet.size != length) {
        NLog(kModule, this, 1, "acknowledgement that is no whole packet refused");
        return NResult { kNResultFail };
    }
    NMutexLocker locker(m_mutex);
    if (m_cancelled)
        return NResult { kNResultCancelled };
    // Each acknowledgement counts everything received so far: one that has
    // not left yet says nothing the new one does not.
    m_budget->remove(m_pendingAck.size());
    m_pendingAck.assign(bytes, bytes + length);
    m_budget->add(length);
    m_wake = true;
    pthread_cond_broadcast(&m_condition);
    return NResult { kNResultOK };
}

void QVPMultichannelWriter::takePendingAck()
{
    if (m_pendingAck.empty())
        return;
    m_controlQueue.insert(m_controlQueue.end(), m_pendingAck.begin(), m_pendingAck.end());
    m_pendingAck.clear();
}

void QVPMultichannelWriter::controlTaken(uint64_t length)
{
    m_budget->remove(length);
    m_bytesTaken += length;
}

void QVPMultichannelWriter::wake()
{
    // Either the thread sees the flag before it sleeps, or this sees it
    // sleeping (both sequentially consistent) and wakes it. Taking the mutex
    // once makes sure its wait has begun (it holds the mutex until then);
    // the broadcast comes after letting go of it, so the thread does not
    // wake only to wait for this mutex.
    m_wake.store(true);
    if (!m_sleeping.load())
        return;
    {
        NMutexLocker locker(m_mutex);
    }
    pthread_cond_broadcast(&m_condition);
}

void QVPMultichannelWriter::enableAckBookkeeping(bool on)
{
    NMutexLocker locker(m_mutex);
    m_ackBookkeeping = on;
    if (!on)
        m_sentLog.clear();
}

void QVPMultichannelWriter::writerLoop()
{
    {
        NMutexLocker locker(m_mutex);
        for (;;) {
            if (m_cancelled)
                break;
            m_wake = false;
            NResult result { kNResultOK };
            const char* failure = nullptr;
            while (!m_cancelled) {
                result = flushControl(locker);
                if (result.failed()) {
                    failure = "fail write1 %d";
                    break;
                }
                result = dataPass(locker);
                if (result.failed()) {
                    failure = "fail write2 %d";
                    break;
                }
                if (!anyBuffered() && m_controlQueue.empty() && m_pendingAck.empty())
                    break;
            }
            if (failure) {
                // A write that failed because the writer was being cancelled
                // is no news.
                if (!m_cancelled) {
                    NLog(kModule, this, 1, failure, int(result.m_code));
                    reportFailure(result.m_code, locker);
                }
                break;
            }
            if (m_cancelled)
                break;
            m_sleeping.store(true);
            if (!m_wake.load())
                NConditionWaitSeconds(&m_condition, &m_mutex.m_mutex, -1);
            m_sleeping.store(false);
        }
    }
    QVPLeaveThread(this);
}

void QVPMultichannelWriter::reportFailure(int32_t code, NMutexLocker& locker)
{
    QVPListenerSnapshot<QVPTransportFailure> listeners(m_failureListeners);
    // A listener may stop the connection, which takes the destination's and
    // the source's locks; the source's reader may hold those while it waits
    // for this mutex to hand over an acknowledgement.
    locker.unlock();
    listeners.invoke(code);
}

NResult QVPMultichannelWriter::writeOut(const uint8_t* bytes, uint64_t length, NMutexLocker& locker)
{
    NSmartPtr<NOutputStream> output = m_output;
    locker.unlock();
    NResult result = output->write(bytes, length);
    locker.relock();
    return result;
}

uint64_t QVPMultichannelWriter::controlBatchLength(const std::vector<uint8_t>& queue, uint64_t from)
{
    uint64_t size = queue.size();
    uint64_t position = from;
    while (position < size) {
        QVPMultichannelPacket packet;
        if (QVPParseMultichannelPacket(queue.data() + position, size - position, packet).failed())
            break; // cannot happen: only whole packets are queued
        if (position - from + packet.size > kQVPControlBatchLimit) {
            // A packet larger than a batch leaves on its own rather than
            // blocking the queue for good.
            if (position == from)
                position += packet.size;
            break;
        }
        position += packet.size;
    }
    return position - from;
}

NResult QVPMultichannelWriter::flushControl(NMutexLocker& locker)
{
    while (!m_cancelled) {
        takePendingAck();
        uint64_t length = controlBatchLength(m_controlQueue, 0);
        if (!length)
            return NResult { kNResultOK };
        uint8_t small[kQVPControlBatchLimit];
        std::vector<uint8_t> large;
        uint8_t* batch = small;
        if (length > sizeof small) {
            large.resize(length);
            batch = large.data();
        }
        std::memcpy(batch, m_controlQueue.data(), length);
        m_controlQueue.erase(m_controlQueue.begin(), m_controlQueue.begin() + std::ptrdiff_t(length));
        controlTaken(length);
        NResult result = writeOut(batch, length, locker);
        if (result.failed()) {
            NLog(kModule, this, 1, "write fail %d", int(result.m_code));
            return result;
        }
    }
    return NResult { kNResultOK };
}

NResult QVPMultichannelWriter::preRawPass(NMutexLocker& locker)
{
    for (size_t i = 0; i < m_streams.size(); ++i) {
        NSmartPtr<QVPMultichannelDest> stream = m_streams[i];
        while (stream->hasPreRaw()) {
            if (m_cancelled)
                return NResult { kNResultCancelled };
            uint64_t n = stream->takePreRaw(m_packet.get(), kQVPMaxDataPacketPayload);
            m_bytesTaken += n;
            NLog(kModule, this, 3, "writing pre raw");
            NResult result = writeOut(m_packet.get(), n, locker);
            if (m_cancelled)
                return NResult { kNResultCancelled };
            if (result.failed())
                return result;
        }
    }
    return NResult { kNResultOK };
}

NResult QVPMultichannelWriter::dataPass(NMutexLocker& locker)
{
    NResult result = preRawPass(locker);
    if (result.failed())
        return result;
    // Streams closed and sent leave the table first.
    forgetFinishedStreams();
    for (;;) {
        // High-priority channels share the link packet by packet, before
        // any other. The table may change while the mutex is let go of
        // during writes (streams are added, and closed ones forgotten):
        // hence indexes checked against its size and a retained stream.
        bool wrote;
        do {
            wrote = false;
            for (size_t i = 0; i < m_streams.size(); ++i) {
                if (m_cancelled)
                    return NResult { kNResultCancelled };
                NSmartPtr<QVPMultichannelDest> stream = m_streams[i];
                if (stream->priority() < kNStreamPriorityHigh || !stream->hasData() || behindOlderStream(i))
                    continue;
                result = writePacket(stream, locker);
                if (result.failed())
                    return result;
                wrote = true;
            }
        } while (wrote);
        // Then one packet of another channel that has data.
        NSmartPtr<QVPMultichannelDest> next = nextInTurn();
        if (!next)
            return NResult { kNResultOK };
        if (m_cancelled)
            return NResult { kNResultCancelled };
        result = writePacket(next, locker);
        if (result.failed())
            return result;
    }
}

NSmartPtr<QVPMultichannelDest> QVPMultichannelWriter::nextInTurn()
{
    // Channel 0 (the connection's own messages) first; then the channels
    // take turns, a packet each, so that a channel with a little to say
    // (a listing's answer) is not held behind one that always has more (a
    // download). A newer stream of a channel waits for the older ones.
    size_t count = m_streams.size();
    for (size_t i = 0; i < count; ++i) {
        if (m_streams[i]->channel() == 0 && m_streams[i]->hasData() && !behindOlderStream(i))
            return m_streams[i];
    }
    for (size_t step = 0; step < count; ++step) {
        size_t i = (m_turn + step) % count;
        if (m_streams[i]->hasData() && !behindOlderStream(i)) {
            m_turn = i + 1;
            return m_streams[i];
        }
    }
    return nullptr;
}

NResult QVPMultichannelWriter::writePacket(QVPMultichannelDest* stream, NMutexLocker& locker)
{
    std::unique_ptr<QVPMultichannelBlock> block = stream->takeBlock();
    if (!block)
        return NResult { kNResultOK };
    uint64_t length = block->m_length;
    m_bytesTaken += length;
    // The header goes into the room in front of the payload: the packet is
    // one piece, and the payload is not copied a second time.
    uint8_t header[kQVPMaxPacketHeader];
    uint64_t headerLength = QVPEncodePacketHeader(QVPC_ChannelData, stream->channel(), 0, length, header);
    uint8_t* packet = block->payload() - headerLength;
    std::memcpy(packet, header, headerLength);

    // Control packets queued since the last write go out right in front of
    // this packet (they come between the one before and this one): with an
    // output that takes gathered writes, in the same call as the packet,
    // else each batch with a write of its own. The packet itself is always
    // one write, or the last piece of one. An output that cares is told
    // when the stream still holds data after this packet: that data is
    // written soon, and the packet may wait for it in the output. The last
    // packet of what a producer wrote (a whole video frame, a message) is
    // never held back that way, whatever other channels still hold.
    NResult result { kNResultOK };
    bool moreFollows = m_moreFollows && stream->hasData();
    takePendingAck();
    if ((m_gather && !m_controlQueue.empty()) || moreFollows) {
        m_controlOut.clear();
        m_controlOut.swap(m_controlQueue);
        controlTaken(m_controlOut.size());
        m_pieces.clear();
        for (uint64_t offset = 0; offset < m_controlOut.size();) {
            uint64_t batch = controlBatchLength(m_controlOut, offset);
            m_pieces.push_back(NOutputPiece { m_controlOut.data() + offset, batch });
            offset += batch;
        }
        m_pieces.push_back(NOutputPiece { packet, headerLength + length });
        // The interfaces belong to the output, which the writer holds for
        // its whole life.
        locker.unlock();
        if (moreFollows)
            result = m_moreFollows->writeGatheredMoreFollows(m_pieces.data(), m_pieces.size());
        else
            result = m_gather->writeGathered(m_pieces.data(), m_pieces.size());
        locker.relock();
    } else {
        result = flushControl(locker);
        if (result.ok() && !m_cancelled)
            result = writeOut(packet, headerLength + length, locker);
    }
    stream->recycleBlock(std::move(block));
    if (m_cancelled)
        return NResult { kNResultCancelled };
    if (result.failed())
        return result;
    m_bytesSent += length;
    if (m_ackBookkeeping) {
        m_sentLog.push_back(SentEntry { m_bytesSent, stream->channel(), now() });
        if (m_sentLog.size() > m_sentLogLimit)
            m_sentLog.pop_front();
    }
    return result;
}

bool QVPMultichannelWriter::behindOlderStream(size_t index)
{
    int64_t channel = m_streams[index]->channel();
    for (size_t i = 0; i < index; ++i) {
        if (m_streams[i]->channel() == channel && m_streams[i]->hasData())
            return true;
    }
    return false;
}

NResult QVPMultichannelWriter::waitUntilSent(double idleSeconds, const std::function<int64_t()>& unsentBeneath)
{
    // Polled: the thread signals nobody when it goes idle, and this is
    // asked once, when the connection changes hands.
    constexpr double kPollSeconds = 0.002;
    int64_t idleLimit = int64_t(idleSeconds * 1e6);
    NMutexLocker locker(m_mutex);
    uint64_t taken = m_bytesTaken;
    int64_t unsent = unsentBeneath ? unsentBeneath() : -1;
    int64_t lastProgress = NTime::now();
    for (;;) {
        if (m_cancelled)
            return NResult { kNResultCancelled };
        // Idle: asleep on its condition (which lets go of the mutex) with
        // nothing queued and no wake-up pending.
        if (m_sleeping.load() && !m_wake.load() && m_controlQueue.empty() && m_pendingAck.empty() && !anyBuffered())
            return NResult { kNResultOK };
        // A slow reader is waited for as long as something moves: the
        // thread takes bytes, or the output beneath sends some of what it
        // holds (a socket's buffer may hold megabytes, which a slow reader
        // empties long before the thread may write again). One that took
        // nothing for the whole time has stopped reading.
        int64_t current = NTime::now();
        int64_t unsentNow = unsentBeneath ? unsentBeneath() : -1;
        bool moved = m_bytesTaken != taken || (unsentNow >= 0 && unsent >= 0 && unsentNow < unsent);
        taken = m_bytesTaken;
        unsent = unsentNow;
        if (moved)
            lastProgress = current;
        else if (current - lastProgress >= idleLimit)
            return NResult { kNResultSocketInProgress };
        locker.unlock();
        NThread::sleep(kPollSeconds);
        locker.relock();
    }
}

bool QVPMultichannelWriter::anyBuffered()
{
    for (const NSmartPtr<QVPMultichannelDest>& stream : m_streams) {
        if (stream->bufferedBytes())
            return true;
    }
    return false;
}

void QVPMultichannelWriter::onAck(uint32_t bytes, uint32_t lastDataTime, uint32_t builtTime)
{
    NMutexLocker locker(m_mutex);
    uint64_t previous = uint64_t(m_lastAckBytes) + m_wrapBase;
    // The peer's count is modulo 2^32; a smaller count has wrapped.
    if (bytes < m_lastAckBytes)
        m_wrapBase += uint64_t(1) << 32;
    uint64_t current = uint64_t(bytes) + m_wrapBase;
    if (current != previous) {
        if (m_lastAckBuiltTime != 0)
            measureRate(previous, current, lastDataTime);
        matchSentLog(current, lastDataTime, builtTime);
    }
    m_lastAckBytes = bytes;
    m_lastAckDataTime = lastDataTime;
    m_lastAckBuiltTime = builtTime;
}

void QVPMultichannelWriter::measureRate(uint64_t previous, uint64_t current, uint32_t lastDataTime)
{
    uint32_t elapsed = lastDataTime - m_lastAckDataTime;
    // New bytes with the same receive time: no rate can be told from them.
    if (!elapsed) {
        NLog(kModule, this, 3, "acknowledgement without receive time passing, no rate sample");
        return;
    }
    unsigned __int128 sample = (unsigned __int128)(current - previous) * 1000000 / elapsed;
    if (m_rate)
        sample = (sample + (unsigned __int128)m_rate * 9) / 10;
    m_rate = sample > UINT64_MAX ? UINT64_MAX : uint64_t(sample);
}

void QVPMultichannelWriter::matchSentLog(uint64_t acknowledged, uint32_t lastDataTime, uint32_t builtTime)
{
    size_t index = 0;
    while (index < m_sentLog.size() && m_sentLog[index].bytes < acknowledged)
        ++index;
    if (index < m_sentLog.size() && m_sentLog[index].bytes == acknowledged) {
        // The time the receiver held the data before it acknowledged is not
        // part of the round trip.
        int64_t held = int64_t(uint32_t(builtTime - lastDataTime));
        int64_t rtt = now() - m_sentLog[index].time - held;
        m_rtt = rtt < 0 ? 0 : rtt;
        m_sentLog.erase(m_sentLog.begin(), m_sentLog.begin() + std::ptrdiff_t(index + 1));
        return;
    }
    NLog(kModule, this, 3, "misflight");
    m_sentLog.erase(m_sentLog.begin(), m_sentLog.begin() + std::ptrdiff_t(index));
}

void QVPMultichannelWriter::logStatus()
{
    NMutexLocker locker(m_mutex);
    int64_t time = now();
    int64_t writeRate = 0;
    if (time - m_statusTime > 1000000) {
        writeRate = int64_t((m_bytesSent - m_statusBytes) * 1000000 / uint64_t(time - m_statusTime)) >> 10;
        m_statusBytes = m_bytesSent;
        m_statusTime = time;
    }
    uint64_t buffered = 0;
    for (const NSmartPtr<QVPMultichannelDest>& stream : m_streams)
        buffered += stream->bufferedBytes();
    uint32_t inFlight = uint32_t(m_bytesSent) - m_lastAckBytes;
    NLog(kWriterStatusModule, this, 3, "rate %d KB/s, write %d KB/s, rtt %d bp %d bf %d", int(m_rate >> 10),
        int(writeRate), int(m_rtt / 1000), int(buffered), int(inFlight));
}

void QVPMultichannelWriter::addFailureListener(NSmartPtr<NSelectorBase<QVPTransportFailure>> callback)
{
    NMutexLocker locker(m_mutex);
    m_failureListeners.add(std::move(callback));
}

void QVPMultichannelWriter::removeFailureListeners(const void* target)
{
    NMutexLocker locker(m_mutex);
    m_failureListeners.removeTarget(target);
}

void QVPMultichannelWriter::setClockForTesting(int64_t (*clock)())
{
    NMutexLocker locker(m_mutex);
    m_clock = clock;
}

void QVPMultichannelWriter::setBytesSentForTesting(uint64_t bytes)
{
    NMutexLocker locker(m_mutex);
    m_bytesSent = bytes;
}

uint64_t QVPMultichannelWriter::bytesSent()
{
    NMutexLocker locker(m_mutex);
    return m_bytesSent;
}

uint64_t QVPMultichannelWriter::controlQueuedForTesting()
{
    NMutexLocker locker(m_mutex);
    return m_controlQueue.size() + m_pendingAck.size();
}

uint64_t QVPMultichannelWriter::sentLogCountForTesting()
{
    NMutexLocker locker(m_mutex);
    return m_sentLog.size();
}

void QVPMultichannelWriter::setSentLogLimitForTesting(size_t limit)
{
    NMutexLocker locker(m_mutex);
    m_sentLogLimit = limit;
}
