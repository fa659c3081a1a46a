#include "transport/QVPTransportSrc.h"

#include <algorithm>
#include <cstring>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/MStreamSeeking.h"
#include "ZuShared/stream/MStreamSocketInfo.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NThread.h"
#include "transport/MMultichannelSource.h"
#include "transport/MQVPTransportCallback.h"
#include "transport/QVPListenerSnapshot.h"
#include "transport/QVPOutputBudget.h"
#include "transport/QVPRecordingHeader.h"
#include "transport/QVPTransportDest.h"
#include "transport/QVPTransportThread.h"

#define kModule "QVPTransportSrc"

namespace {

// Each step of the reader waits at most this long for the stream.
constexpr double kSourceStepSeconds = 60.0;
// The longest single wait on the stream. A dropped stream is not closed
// (it has a new owner), so nothing else would end the reader's wait: it
// notices the drop within this time.
constexpr double kSourceWaitSlice = 0.25;

// The wait of one step: at most a slice; a negative time (no limit) is a
// slice too.
double transportSrcWaitTime(double seconds)
{
    return seconds < 0 || seconds > kSourceWaitSlice ? kSourceWaitSlice : seconds;
}

// A playback wait looks at the state at least this often.
constexpr double kPlaybackWaitSlice = 0.1;
// A reader this far behind the playback clock starts it again at the
// packet's time.
constexpr int64_t kPlaybackLagLimit = 100000;
// A recording's trailer is a small dictionary.
constexpr uint64_t kMaxRecordingTrailer = 16 << 20;

// The reader takes up to kSourceReadSize bytes from the stream at once, or
// the rest of the packet at the front of its buffer when that is more. While
// reads come back full the size doubles, up to kSourceReadAhead: a busy
// stream is read ahead in few reads (every complete packet in the buffer is
// then parsed before the next read), while a connection that has never
// been busy keeps a small buffer.
constexpr uint64_t kSourceReadSize = 8192;
constexpr uint64_t kSourceReadAhead = 256 << 10;

// The shortest interval between two acknowledgements the peer may ask for
// (in microseconds): a shorter one is raised to it. Each acknowledgement is
// a control packet written and a turn of the reader; one a microsecond
// would keep a core busy for nothing the peer can use.
constexpr int64_t kSourceMinAckInterval = 10000;

// The wait until an acknowledgement is due, in seconds: whole
// milliseconds, rounded up, so that a wait shorter than a millisecond does
// not turn into a poll that returns at once.
double transportSrcAckWait(int64_t dueMicroseconds)
{
    if (dueMicroseconds <= 0)
        return 0;
    return double((dueMicroseconds + 999) / 1000) / 1e3;
}

uint32_t transportSrcUInt32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// The source whose reader runs on this thread.
thread_local QVPTransportSrc* gReadingSource = nullptr;

} // namespace

QVPTransportChannelInfo::QVPTransportChannelInfo(int64_t channel, MQVPTransportCallback* handler, NObject* context)
    : m_channel(channel)
    , m_handler(handler)
    , m_context(context)
{
}

QVPTransportChannelInfo::~QVPTransportChannelInfo() = default;

void QVPTransportSrc::PendingBytes::append(const uint8_t* bytes, uint64_t length)
{
    if (!length)
        return;
    std::memcpy(reserve(length), bytes, length);
    grow(length);
}

uint8_t* QVPTransportSrc::PendingBytes::reserve(uint64_t length)
{
    // Consumed bytes are reclaimed only when the room runs out, so a busy
    // stream does not move its remainder on every read.
    if (storage.capacity - storage.count < length && start) {
        std::memmove(storage.items, storage.items + start, storage.count - start);
        storage.count -= start;
        start = 0;
    }
    if (storage.capacity - storage.count < length) {
        uint64_t kept = storage.count;
        storage.resize(kept + length);
        storage.count = kept;
    }
    return storage.items + storage.count;
}

void QVPTransportSrc::PendingBytes::consume(uint64_t length)
{
    start += length;
    if (start >= storage.count)
        clear();
}

QVPTransportSrc::QVPTransportSrc(QVPTransportDest* destination)
    : m_destination(destination)
    , m_stepSeconds(kSourceStepSeconds)
    , m_readSize(kSourceReadSize)
{
    NConditionInitMonotonic(&m_condition);
}

QVPTransportSrc::~QVPTransportSrc()
{
    NLog(kModule, this, 3, "dtor");
    pthread_cond_destroy(&m_condition);
}

void QVPTransportSrc::create(QVPTransportDest* destination, NSmartPtr<QVPTransportSrc>& out)
{
    out = NMakeObject<QVPTransportSrc>(destination);
}

int64_t QVPTransportSrc::now()
{
    return m_clock ? m_clock() : NTime::now();
}

void QVPTransportSrc::setClockForTesting(int64_t (*clock)())
{
    NMutexLocker locker(m_mutex);
    m_clock = clock;
}

void QVPTransportSrc::setStepTimeoutForTesting(double seconds)
{
    NMutexLocker locker(m_mutex);
    m_stepSeconds = seconds;
}

bool QVPTransportSrc::isStopped()
{
    NMutexLocker locker(m_mutex);
    return m_state == Dropped || m_state == Cancelled;
}

int32_t QVPTransportSrc::state()
{
    NMutexLocker locker(m_mutex);
    return m_state;
}

void QVPTransportSrc::setInputStream(NInputStream* stream)
{
    NSmartPtr<NSocket> socket;
    if (MStreamSocketInfo* info = NCast<MStreamSocketInfo>(stream))
        info->socket(socket);
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, 3, "replacing transport streams");
    m_input = stream;
    m_nativeSource = NCast<MMultichannelSource>(socket);
}

void QVPTransportSrc::enableMultichannel()
{
    NMutexLocker locker(m_mutex);
    m_multichannel = true;
}

void QVPTransportSrc::setVarintFraming()
{
    NMutexLocker locker(m_mutex);
    m_varintFraming = true;
}

void QVPTransportSrc::start()
{
    NSmartPtr<NThread> thread;
    {
        NMutexLocker locker(m_mutex);
        if (m_started)
            return;
        m_started = true;
        m_lastArrivalTime = now();
        // Registered: termination cancels the thread, which cancels this
        // source (closing the stream it waits on), and joins it.
        NThread::create(NSelectorWithTarget::create(this, &QVPTransportSrc::readerBody), "QVPTransportSrc", true,
            m_thread);
        thread = m_thread;
    }
    thread->addCancellable(this);
    thread->start();
}

void QVPTransportSrc::pause()
{
    NMutexLocker locker(m_mutex);
    if (m_state != Running) {
        NLog(kModule, this, 3, "transport in %d state, not pausing", int(m_state));
        return;
    }
    NLog(kModule, this, 3, "pausing");
    m_state = Paused;
    if (m_playbackClock.m_started)
        m_playbackClock.pause(now());
}

bool QVPTransportSrc::isPaused()
{
    NMutexLocker locker(m_mutex);
    return m_state == Paused;
}

void QVPTransportSrc::resume()
{
    NMutexLocker locker(m_mutex);
    if (m_state != Paused || m_endReached) {
        NLog(kModule, this, 3, "transport in %d state, not resuming", int(m_state));
        return;
    }
    NLog(kModule, this, 3, "resuming");
    m_state = Running;
    m_resumedAt = now();
    if (m_playbackClock.m_started)
        m_playbackClock.resume(now());
    pthread_cond_broadcast(&m_condition);
}

void QVPTransportSrc::dropStream()
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, 3, "drop stream");
    if (m_state != Cancelled)
        m_state = Dropped;
    m_input = nullptr;
    m_nativeSource = nullptr;
    pthread_cond_broadcast(&m_condition);
}

void QVPTransportSrc::cancel()
{
    NSmartPtr<NInputStream> input;
    NSmartPtr<NThread> thread;
    std::vector<NSmartPtr<QVPTransportChannelInfo>> handlers;
    {
        NMutexLocker locker(m_mutex);
        if (m_state == Cancelled)
            return;
        NLog(kModule, this, 3, "cancelling");
        m_state = Cancelled;
        input = m_input;
        thread = m_thread;
        handlers.swap(m_handlers);
        pthread_cond_broadcast(&m_condition);
    }
    // Closing ends a wait of the reader on the stream at once.
    if (input)
        input->close();
    // Cancels its cancellables, this source among them, which returns at
    // once now.
    if (thread)
        thread->cancel();
    // The handlers go here, without the mutex: a module may call back.
}

void QVPTransportSrc::waitUntilStopped()
{
    NSmartPtr<NThread> thread;
    {
        NMutexLocker locker(m_mutex);
        thread = m_thread;
    }
    QVPJoinUnlessCurrent(thread);
}

void QVPTransportSrc::addChannelHandler(int64_t channel, MQVPTransportCallback* handler, NObject* context)
{
    if (!handler)
        return;
    NSmartPtr<QVPTransportChannelInfo> info = NMakeObject<QVPTransportChannelInfo>(channel, handler, context);
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, 3, "add handler for channel %lld", (long long)channel);
    m_handlers.push_back(info);
}

void QVPTransportSrc::removeChannelHandler(MQVPTransportCallback* handler)
{
    NSmartPtr<QVPTransportChannelInfo> removed;
    NMutexLocker locker(m_mutex);
    for (auto entry = m_handlers.begin(); entry != m_handlers.end(); ++entry) {
        if ((*entry)->m_handler.get() == handler) {
            NLog(kModule, this, 3, "remove handler for channel %lld", (long long)(*entry)->m_channel);
            removed = *entry;
            m_handlers.erase(entry);
            break;
        }
    }
    locker.unlock();
}

void QVPTransportSrc::removeChannel(int64_t channel)
{
    NSmartPtr<QVPTransportChannelInfo> removed;
    NMutexLocker locker(m_mutex);
    for (auto entry = m_handlers.begin(); entry != m_handlers.end(); ++entry) {
        if ((*entry)->m_channel == channel) {
            removed = *entry;
            m_handlers.erase(entry);
            break;
        }
    }
    locker.unlock();
}

void QVPTransportSrc::removeAllChannelHandlers()
{
    std::vector<NSmartPtr<QVPTransportChannelInfo>> removed;
    NMutexLocker locker(m_mutex);
    removed.swap(m_handlers);
    locker.unlock();
}

void QVPTransportSrc::askForTurn(MQVPTransportCallback* handler)
{
    NMutexLocker locker(m_mutex);
    for (const MQVPTransportCallback* asked : m_turns) {
        if (asked == handler)
            return;
    }
    m_turns.push_back(handler);
}

void QVPTransportSrc::giveTurns()
{
    std::vector<NSmartPtr<MQVPTransportCallback>> due;
    {
        NMutexLocker locker(m_mutex);
        if (m_turns.empty())
            return;
        for (const MQVPTransportCallback* asked : m_turns) {
            for (const NSmartPtr<QVPTransportChannelInfo>& entry : m_handlers) {
                if (entry->m_handler.get() == asked) {
                    due.push_back(entry->m_handler);
                    break;
                }
            }
        }
        m_turns.clear();
    }
    // Each round begins one handler further on: a channel that takes the
    // room first and asks again at once must not have it every time.
    size_t first = due.empty() ? 0 : size_t(m_turnRounds++ % due.size());
    for (size_t i = 0; i < due.size(); ++i) {
        if (isStopped())
            return;
        due[(first + i) % due.size()]->onTurn();
    }
}

double QVPTransportSrc::boundByTurns(double seconds)
{
    NMutexLocker locker(m_mutex);
    if (m_turns.empty())
        return seconds;
    return seconds < 0 || seconds > kTurnSlice ? kTurnSlice : seconds;
}

uint64_t QVPTransportSrc::channelCount()
{
    NMutexLocker locker(m_mutex);
    std::vector<int64_t> channels;
    for (const NSmartPtr<QVPTransportChannelInfo>& entry : m_handlers) {
        if (entry->m_channel != 0 && std::find(channels.begin(), channels.end(), entry->m_channel) == channels.end())
            channels.push_back(entry->m_channel);
    }
    return channels.size();
}

void QVPTransportSrc::channelHandler(int64_t channel, NSmartPtr<QVPTransportChannelInfo>& out)
{
    out = nullptr;
    NMutexLocker locker(m_mutex);
    for (const NSmartPtr<QVPTransportChannelInfo>& entry : m_handlers) {
        if (entry->m_channel == channel) {
            out = entry;
            return;
        }
    }
}

int64_t QVPTransportSrc::lastReceiveTime()
{
    NMutexLocker locker(m_mutex);
    return m_lastDataTime;
}

int64_t QVPTransportSrc::lastArrivalTime()
{
    NMutexLocker locker(m_mutex);
    return m_lastArrivalTime;
}

int64_t QVPTransportSrc::lastPausedTime()
{
    NMutexLocker locker(m_mutex);
    return m_state == Paused ? now() : m_resumedAt;
}

uint64_t QVPTransportSrc::acknowledgementsReceived()
{
    NMutexLocker locker(m_mutex);
    return m_acksReceived;
}

int64_t QVPTransportSrc::lastHeldArrivalTime()
{
    NMutexLocker locker(m_mutex);
    return m_lastHeldArrivalTime;
}

void QVPTransportSrc::noteArrival(uint64_t count, bool held)
{
    if (!count)
        return;
    NMutexLocker locker(m_mutex);
    m_lastArrivalTime = now();
    if (held)
        m_lastHeldArrivalTime = m_lastArrivalTime;
}

void QVPTransportSrc::readAsideWhileHeld()
{
    if (gReadingSource)
        gReadingSource->readAside();
}

void QVPTransportSrc::readAside()
{
    NSmartPtr<NInputStream> stream;
    {
        NMutexLocker locker(m_mutex);
        // Reading ahead is for multichannel packets on a stream: before
        // them the stream may change hands between two messages, and a
        // socket's own channels are read a message at a time.
        if (!m_multichannel || m_nativeSource || m_state == Dropped || m_state == Cancelled)
            return;
        stream = m_input;
    }
    if (!stream || m_heldInputEnded || m_heldInput.size() >= kHeldInputLimit)
        return;
    uint64_t wanted = kHeldInputLimit - m_heldInput.size();
    uint64_t got = 0;
    NResult result = stream->read(m_heldInput.reserve(wanted), wanted, &got);
    if (result.ok() && got) {
        m_heldInput.grow(got <= wanted ? got : wanted);
        noteArrival(got, true);
        return;
    }
    if (result.failed() && result.m_code != kNResultSocketEmpty)
        m_heldInputEnded = true;
}

template<typename Signature, typename... Args>
void QVPTransportSrc::notify(NSelectorList<Signature>& list, Args... arguments)
{
    QVPListenerSnapshot<Signature> listeners;
    {
        NMutexLocker locker(m_mutex);
        if (m_state == Dropped || m_state == Cancelled)
            return;
        listeners.take(list);
    }
    listeners.invoke(arguments...);
}

NResult QVPTransportSrc::waitForOutputRoom()
{
    NSmartPtr<QVPTransportDest> destination;
    {
        NMutexLocker locker(m_mutex);
        destination = m_destination;
    }
    if (!destination)
        return NResult { kNResultOK };
    // Before multichannel mode the answers go through the channel-zero
    // streaming buffer, whose writes wait for room with the server's locks
    // held: a request is handled only once what was answered before has
    // left it and the socket takes more.
    for (;;) {
        if (isStopped())
            return NResult { kNResultCancelled };
        NResult room = destination->waitForChannelZeroRoom(kSourceWaitSlice);
        if (room.m_code != kNResultSocketInProgress)
            break;
        if (!m_channelZeroStalls++)
            NLog(kModule, this, 2, "channel-zero answers not yet sent: reading waits");
    }
    // Over the budget the reader goes on: the channels hold back what would
    // add to the output, and what is acted on at once answers little. Only
    // once those small answers pass their room too does it wait.
    NSmartPtr<QVPOutputBudget> budget;
    destination->outputBudget(budget);
    if (!budget || !budget->answersOverRoom())
        return NResult { kNResultOK };
    if (!m_budgetStalls++)
        NLog(kModule, this, 2, "output holds %llu bytes, over its budget of %llu, %llu of them answers made meanwhile: reading waits",
            (unsigned long long)budget->held(), (unsigned long long)budget->limit(),
            (unsigned long long)budget->answeredWhileOver());
    // In slices: a dropped stream is noticed within one (a cancel closes the
    // budget).
    while (budget->answersOverRoom()) {
        if (isStopped())
            return NResult { kNResultCancelled };
        readAside();
        NResult waited = budget->waitForRoom(kSourceWaitSlice);
        if (waited.m_code == kNResultCancelled)
            break;
    }
    return isStopped() ? NResult { kNResultCancelled } : NResult { kNResultOK };
}

void QVPTransportSrc::waitWhilePaused()
{
    NMutexLocker locker(m_mutex);
    while (m_state == Paused)
        NConditionWaitSeconds(&m_condition, &m_mutex.m_mutex, 0.01);
}

void QVPTransportSrc::readerBody()
{
    gReadingSource = this;
    for (;;) {
        bool multichannel;
        NSmartPtr<MMultichannelSource> native;
        double seconds;
        {
            NMutexLocker locker(m_mutex);
            if (m_state == Dropped || m_state == Cancelled)
                break;
            multichannel = m_multichannel;
            native = m_nativeSource;
            seconds = m_stepSeconds;
        }
        m_readerSteps.fetch_add(1, std::memory_order_relaxed);
        NResult result;
        if (!multichannel)
            result = rawStep(seconds);
        else if (native)
            result = nativeStep(native, seconds);
        else
            result = multichannelStep(seconds);
        if (result.ok()) {
            waitWhilePaused();
            continue;
        }
        QVPListenerSnapshot<QVPTransportFailure> listeners;
        {
            NMutexLocker locker(m_mutex);
            // Ended on purpose: nothing to report.
            if (m_state == Dropped || m_state == Cancelled)
                continue;
            listeners.take(m_failureListeners);
        }
        NLog(kModule, this, 2, "reading failed with %d", int(result.m_code));
        listeners.invoke(result.m_code);
        break;
    }
    NLog(kModule, this, 3, "thread finished");
    gReadingSource = nullptr;
    QVPLeaveThread(this);
}

bool QVPTransportSrc::rawModeChanged(bool varint)
{
    NMutexLocker locker(m_mutex);
    return m_multichannel || m_varintFraming != varint;
}

NResult QVPTransportSrc::readRaw(NInputStream* stream, uint64_t needed, bool varint, double seconds)
{
    bool waitSaidReady = false;
    while (m_raw.size() < needed) {
        // Once dropped, the stream's bytes belong to its next owner.
        if (isStopped())
            return NResult { kNResultCancelled };
        // Switched from another thread between two messages: the next step
        // reads in the new mode.
        if (!m_raw.size() && rawModeChanged(varint))
            return NResult { kNResultOK };
        uint64_t wanted = needed - m_raw.size();
        uint64_t got = 0;
        NResult result = stream->read(m_raw.reserve(wanted), wanted, &got);
        if (isStopped())
            return NResult { kNResultCancelled };
        if (result.ok() && got) {
            noteArrival(got);
            m_raw.grow(got <= wanted ? got : wanted);
            waitSaidReady = false;
            continue;
        }
        if (result.failed() && result.m_code != kNResultSocketEmpty)
            return result;
        // A stream that says it is readable and then has nothing is taken
        // as a time-out, so it cannot keep the reader spinning here.
        if (waitSaidReady)
            return NResult { kNResultOK };
        NResult waited = stream->wait(transportSrcWaitTime(seconds));
        if (isStopped())
            return NResult { kNResultCancelled };
        if (!m_raw.size() && rawModeChanged(varint))
            return NResult { kNResultOK };
        if (waited.m_code == kNResultSocketEmpty || waited.m_code == kNResultTimeout)
            return NResult { kNResultOK };
        if (waited.failed())
            return waited;
        waitSaidReady = true;
    }
    return NResult { 1 };
}

NResult QVPTransportSrc::rawStep(double seconds)
{
    NSmartPtr<NInputStream> stream;
    bool varint;
    {
        NMutexLocker locker(m_mutex);
        stream = m_input;
        varint = m_varintFraming;
    }
    if (!stream) {
        NLog(kModule, this, 1, "no input stream");
        return NResult { kNResultNotReady };
    }
    // What a time-out leaves read stays in m_raw for the next step, so the
    // stream never loses its place inside a message.
    NResult result { kNResultOK };
    if (!varint) {
        result = readRaw(stream, 4, varint, seconds);
        if (result.m_code != 1)
            return result;
        uint64_t bodyLength = uint64_t(m_raw.data()[2]) | uint64_t(m_raw.data()[3]) << 8;
        result = readRaw(stream, 4 + bodyLength, varint, seconds);
        if (result.m_code != 1)
            return result;
    } else {
        // One byte at a time: nothing after the message may be read, as the
        // stream may change hands or framing right after it.
        int64_t lengthSize;
        while ((lengthSize = NByteReader::varintLength(m_raw.data(), m_raw.size())) < 0) {
            if (lengthSize == -2) {
                NLog(kModule, this, 1, "bad varint");
                return NResult { kNResultFail };
            }
            result = readRaw(stream, m_raw.size() + 1, varint, seconds);
            if (result.m_code != 1)
                return result;
        }
        NByteReader reader { m_raw.data(), m_raw.size(), 0 };
        int64_t framed = 0;
        if (reader.readVarint(&framed).failed()) {
            NLog(kModule, this, 1, "bad varint");
            return NResult { kNResultFail };
        }
        if (framed < 0 || uint64_t(framed) > kQVPMaxChannelZeroMessage) {
            NLog(kModule, this, 1, "channel-zero message of %lld bytes refused", (long long)framed);
            return NResult { kNResultOverflow };
        }
        result = readRaw(stream, uint64_t(lengthSize) + uint64_t(framed), varint, seconds);
        if (result.m_code != 1)
            return result;
    }
    QVPChannelZeroMessage message;
    QVPChannelZeroFraming framing = varint ? QVPChannelZeroFraming::Varint : QVPChannelZeroFraming::Legacy;
    result = QVPParseChannelZeroMessage(framing, m_raw.data(), m_raw.size(), message);
    if (result.failed()) {
        m_raw.clear();
        return NResult { kNResultFail };
    }
    // Each request may be answered: it waits until the answers before it
    // have left.
    result = waitForOutputRoom();
    if (result.failed())
        return result;
    {
        QVPOutputBudget::AnswerScope answering;
        deliverChannelZeroMessage(message.type, message.body, message.length);
    }
    m_raw.clear();
    return NResult { kNResultOK };
}

NResult QVPTransportSrc::nativeStep(MMultichannelSource* source, double seconds)
{
    NSmartPtr<NInputStream> stream;
    {
        NMutexLocker locker(m_mutex);
        stream = m_input;
    }
    if (!stream)
        return NResult { kNResultNotReady };
    giveTurns();
    NResult waited = stream->wait(transportSrcWaitTime(boundByTurns(seconds)));
    if (waited.m_code == kNResultSocketEmpty || waited.m_code == kNResultTimeout)
        return NResult { kNResultOK };
    if (waited.failed())
        return waited;
    if (isStopped())
        return NResult { kNResultCancelled };
    // What is not read stays in the socket's receive queue, whose window
    // then holds the peer back.
    NResult room = waitForOutputRoom();
    if (room.failed())
        return room;
    dropNativeMessages(source);
    uint8_t buffer[kSourceReadSize];
    int64_t channel = 0;
    uint64_t count = 0;
    NResult result = source->readChannelData(&channel, buffer, sizeof buffer, &count);
    noteArrival(result.m_code == 0 ? count : 0);
    // Readable with no channel data waiting (the message just dropped, say)
    // is nothing yet, not the end of the connection.
    if (result.m_code == kNResultSocketEmpty)
        return NResult { kNResultOK };
    if (result.m_code != 0)
        return result;
    if (count > sizeof buffer)
        return NResult { kNResultFail };
    QVPOutputBudget::AnswerScope answering;
    return dispatchData(channel, buffer, count);
}

// Nothing here takes the messages a socket carries beside its channels, so
// each one is read and dropped: left there, it would keep the socket
// readable (the reader would find no channel data and turn again at once),
// and the socket would keep everything that arrived after it until it is
// read.
void QVPTransportSrc::dropNativeMessages(MMultichannelSource* source)
{
    for (;;) {
        int32_t tag = 0;
        int32_t reserved = 0;
        NSmartPtr<NData> message;
        if (source->readMessage(&tag, &reserved, message).failed())
            return;
        if (!m_droppedMessages++)
            NLog(kModule, this, 2, "dropping messages beside the channels, which nothing reads (the first: tag %d, %llu bytes)",
                int(tag), (unsigned long long)(message ? message->length() : 0));
    }
}

void QVPTransportSrc::maybeSendAck()
{
    NSmartPtr<QVPTransportDest> destination;
    int64_t time;
    uint64_t bytes;
    int64_t lastData;
    {
        NMutexLocker locker(m_mutex);
        if (!m_acking || m_ackInterval <= 0 || !m_destination)
            return;
        time = now();
        if (time - m_lastAckTime < m_ackInterval)
            return;
        m_lastAckTime = time;
        destination = m_destination;
        bytes = m_bytesReceived;
        lastData = m_lastDataTime;
    }
    destination->sendAck(time, bytes, lastData);
}

NResult QVPTransportSrc::multichannelStep(double seconds)
{
    // What came while the reader was held back follows what it held.
    if (m_heldInput.size()) {
        m_packets.append(m_heldInput.data(), m_heldInput.size());
        m_heldInput.clear();
        m_heldInputEnded = false;
        return parsePackets();
    }
    m_heldInputEnded = false;
    // What the channels held back while the output was full, once it has
    // room, before what comes next.
    giveTurns();
    // One that is due goes first: the wait below then lasts until the next.
    maybeSendAck();
    NSmartPtr<NInputStream> stream;
    double bound = seconds;
    {
        NMutexLocker locker(m_mutex);
        stream = m_input;
        // The wait ends when the next acknowledgement is due, so they go
        // out while no data arrives too.
        if (m_acking && m_destination) {
            if (m_ackInterval > 0)
                bound = transportSrcAckWait(m_ackInterval - (now() - m_lastAckTime));
            else
                bound = -1;
        }
    }
    if (!stream) {
        NLog(kModule, this, 1, "no input stream");
        return NResult { kNResultNotReady };
    }
    if (isStopped())
        return NResult { kNResultCancelled };
    // Read before waiting: while data streams in, a wait would only cost a
    // system call per read.
    uint64_t want = m_packetMissing > m_readSize ? m_packetMissing : m_readSize;
    uint64_t got = 0;
    NResult result = stream->read(m_packets.reserve(want), want, &got);
    if (result.m_code == kNResultSocketEmpty) {
        NResult waited = stream->wait(transportSrcWaitTime(boundByTurns(bound)));
        if (isStopped())
            return NResult { kNResultCancelled };
        maybeSendAck();
        if (waited.m_code == kNResultSocketEmpty || waited.m_code == kNResultTimeout)
            return NResult { kNResultOK };
        if (waited.failed())
            return waited;
        result = stream->read(m_packets.reserve(want), want, &got);
    } else {
        maybeSendAck();
    }
    if (isStopped())
        return NResult { kNResultCancelled };
    if (result.m_code == kNResultSocketEmpty || result.m_code == kNResultTimeout)
        return NResult { kNResultOK };
    if (result.failed())
        return result;
    noteArrival(got);
    if (got >= want && m_readSize < kSourceReadAhead)
        m_readSize *= 2;
    m_packets.grow(got <= want ? got : want);
    return parsePackets();
}

NResult QVPTransportSrc::processInput(const uint8_t* bytes, uint64_t length)
{
    m_packets.append(bytes, length);
    return parsePackets();
}

void QVPTransportSrc::takeUnreadInput(NSmartPtr<NData>& out)
{
    out = nullptr;
    if (m_channelZero.size() > m_messageInHand) {
        NLog(kModule, this, 1, "dropping %llu clear channel-zero bytes behind a stream switch",
            (unsigned long long)(m_channelZero.size() - m_messageInHand));
        m_channelZero.truncate(m_messageInHand);
    }
    // Outside packet parsing the reader holds nothing ahead: the raw phase
    // reads exactly one message at a time. What came while the reader was
    // held back follows the packets it held.
    uint64_t ahead = m_packetInHand && m_packets.size() > m_packetInHand ? m_packets.size() - m_packetInHand : 0;
    if (!ahead && !m_heldInput.size())
        return;
    NSmartPtr<NMutableData> unread;
    NMutableData::withCapacity(ahead + m_heldInput.size(), unread);
    if (ahead)
        unread->appendBytes(m_packets.data() + m_packetInHand, ahead);
    if (m_heldInput.size())
        unread->appendBytes(m_heldInput.data(), m_heldInput.size());
    if (ahead)
        m_packets.truncate(m_packetInHand);
    m_heldInput.clear();
    out = unread.get();
}

NResult QVPTransportSrc::parsePackets()
{
    for (;;) {
        QVPMultichannelPacket packet;
        NResult result = QVPParseMultichannelPacket(m_packets.data(), m_packets.size(), packet);
        // A packet not yet complete waits for more bytes.
        if (result.m_code == kNResultInsufficientData) {
            m_packetMissing = packet.size > m_packets.size() ? packet.size - m_packets.size() : 0;
            return NResult { kNResultOK };
        }
        m_packetMissing = 0;
        if (result.failed()) {
            NLog(kModule, this, 1, "bad packet header: %d", int(result.m_code));
            return result;
        }
        // Every packet may be a request answered at once: past the room of
        // such answers over the budget, it waits.
        NResult room = waitForOutputRoom();
        if (room.failed())
            return room;
        m_packetInHand = packet.size;
        {
            QVPOutputBudget::AnswerScope answering;
            result = dispatchPacket(packet);
        }
        m_packetInHand = 0;
        m_packets.consume(packet.size);
        if (result.failed())
            return result;
        // A pause takes effect between two packets.
        waitWhilePaused();
        if (isStopped())
            return NResult { kNResultCancelled };
    }
}

NResult QVPTransportSrc::dispatchPacket(const QVPMultichannelPacket& packet)
{
    if (packet.type >= QVPC_RecordedChannelData) {
        bool playback;
        {
            NMutexLocker locker(m_mutex);
            m_lastRecordedTime = packet.time;
            playback = m_playback;
        }
        if (playback) {
            NResult paced = pacePlayback(packet.time);
            if (paced.failed())
                return paced;
            if (packet.type == QVPC_RecordedChannelData)
                return dispatchRecordedData(packet);
        }
    }
    switch (packet.type) {
    case QVPC_RecordedChannelData:
    case QVPC_ChannelData:
        return dispatchData(packet.channel, packet.payload, packet.length);
    default:
        break;
    }
    if ((packet.type >= QVPC_AckRequest && packet.type <= QVPC_FileServerStats)
        || (packet.type >= QVPC_RecordedChannelOpen && packet.type <= QVPC_RecordedEnd))
        return dispatchControl(packet);
    NLog(kModule, this, 3, "unknown qvpc packet type %d, ignoring", int(packet.type));
    return NResult { kNResultOK };
}

NResult QVPTransportSrc::dispatchData(int64_t channel, const uint8_t* bytes, uint64_t length)
{
    NSmartPtr<QVPTransportChannelInfo> entry;
    {
        NMutexLocker locker(m_mutex);
        // Every data byte counts, channel 0 included: the sender counts the
        // same bytes to match the acknowledgements.
        m_bytesReceived += length;
        m_lastDataTime = now();
        if (channel != 0) {
            for (const NSmartPtr<QVPTransportChannelInfo>& candidate : m_handlers) {
                if (candidate->m_channel == channel) {
                    entry = candidate;
                    break;
                }
            }
        }
    }
    if (channel == 0) {
        m_channelZero.append(bytes, length);
        return deliverChannelZeroMessages();
    }
    if (!entry) {
        NLog(kModule, this, 3, "ignoring channel data on unknown channel %lld", (long long)channel);
        return NResult { kNResultOK };
    }
    if (!length || isStopped())
        return NResult { kNResultOK };
    NResult handled = entry->m_handler->onChannelData(channel, bytes, length);
    (void)handled; // a module reports its own failures
    return NResult { kNResultOK };
}

NResult QVPTransportSrc::deliverChannelZeroMessages()
{
    for (;;) {
        bool varint;
        {
            NMutexLocker locker(m_mutex);
            varint = m_varintFraming;
        }
        // The framing is read again for every message: a listener may switch
        // it between two of them.
        QVPChannelZeroFraming framing = varint ? QVPChannelZeroFraming::Varint : QVPChannelZeroFraming::Legacy;
        QVPChannelZeroMessage message;
        NResult result = QVPParseChannelZeroMessage(framing, m_channelZero.data(), m_channelZero.size(), message);
        if (result.m_code == kNResultInsufficientData)
            return NResult { kNResultOK };
        if (result.failed())
            return result;
        // Several requests may come in one packet: each is looked at.
        NResult room = waitForOutputRoom();
        if (room.failed())
            return room;
        m_messageInHand = message.size;
        deliverChannelZeroMessage(message.type, message.body, message.length);
        m_messageInHand = 0;
        m_channelZero.consume(message.size);
        if (isStopped())
            return NResult { kNResultCancelled };
        waitWhilePaused();
    }
}

void QVPTransportSrc::deliverChannelZeroMessage(int32_t type, const uint8_t* bytes, uint64_t length)
{
    notify(m_channelZeroMessageListeners, type, bytes, length);
}

NResult QVPTransportSrc::dispatchControl(const QVPMultichannelPacket& packet)
{
    NByteReader reader { packet.payload, packet.length, 0 };
    NResult result { kNResultOK };
    switch (packet.type) {
    case QVPC_AckRequest:
        return handleAckRequest(reader);
    case QVPC_Ack:
        return handleAck(packet);
    case QVPC_NetInfoRequest: {
        int64_t interval = 0;
        result = reader.readVarint(&interval);
        if (result.ok())
            notify(m_netInfoRequestListeners, interval);
        return result;
    }
    case QVPC_NetInfo:
        return handleNetInfo(reader);
    case QVPC_AskAuthRequest:
        return handleAskAuthRequest(reader);
    case QVPC_AskAuthResponse: {
        int64_t answer = 0;
        result = reader.readVarint(&answer);
        if (result.ok())
            notify(m_askAuthResponseListeners, int32_t(answer));
        return result;
    }
    case QVPC_ChannelPriority:
        return handleChannelPriority(reader);
    case QVPC_InjectSAS:
        notify(m_injectSASListeners);
        return result;
    case QVPC_CurtainMode:
        return handleCurtainMode(packet, reader);
    case QVPC_CurtainModeStatus:
        return handleCurtainModeStatus(packet, reader);
    case QVPC_QueryCurtainModeStatus:
        NLog(kModule, this, 3, "query curtain mode status");
        notify(m_queryCurtainModeStatusListeners);
        return result;
    case QVPC_PeerInfo:
        return handlePeerInfo(packet);
    case QVPC_FileServerStats: {
        uint64_t first = 0;
        uint64_t second = 0;
        result = reader.readUInt64(&first);
        if (result.ok())
            result = reader.readUInt64(&second);
        if (result.ok())
            notify(m_fileServerStatsListeners, int64_t(first), int64_t(second));
        return result;
    }
    case QVPC_RecordedChannelOpen:
        return handleRecordedChannelOpen(reader);
    case QVPC_RecordedChannelClose: {
        int64_t channel = 0;
        result = reader.readVarint(&channel);
        if (result.failed()) {
            NLog(kModule, this, 1, "failed to parse QVPC_RecordedChannelClose");
            return result;
        }
        notify(m_recordedChannelCloseListeners, channel);
        return result;
    }
    case QVPC_RecordedMarker:
        notify(m_recordedMarkerListeners);
        return result;
    case QVPC_RecordedEnd:
        return handleRecordedEnd();
    default:
        return result;
    }
}

NResult QVPTransportSrc::handleAckRequest(NByteReader& reader)
{
    int64_t interval = 0;
    NResult result = reader.readVarint(&interval);
    if (result.failed()) {
        NLog(kModule, this, 1, "bad ack request");
        return result;
    }
    NMutexLocker locker(m_mutex);
    if (interval == -1) {
        NLog(kModule, this, 3, "ack request - no acking");
        m_acking = false;
        return result;
    }
    NLog(kModule, this, 3, "ack request - every %d ms", int(interval / 1000));
    m_acking = true;
    if (interval > 0 && interval < kSourceMinAckInterval) {
        NLog(kModule, this, 2, "acknowledgement interval of %lld us raised to %lld us", (long long)interval,
            (long long)kSourceMinAckInterval);
        interval = kSourceMinAckInterval;
    }
    m_ackInterval = interval;
    return result;
}

NResult QVPTransportSrc::handleAck(const QVPMultichannelPacket& packet)
{
    if (packet.length < 12)
        return NResult { kNResultOK };
    NSmartPtr<QVPTransportDest> destination;
    {
        NMutexLocker locker(m_mutex);
        ++m_acksReceived;
        destination = m_destination;
    }
    if (destination) {
        destination->onAck(transportSrcUInt32(packet.payload), transportSrcUInt32(packet.payload + 4),
            transportSrcUInt32(packet.payload + 8));
    }
    return NResult { kNResultOK };
}

NResult QVPTransportSrc::handleNetInfo(NByteReader& reader)
{
    int64_t values[3] = {};
    for (int64_t& value : values) {
        NResult result = reader.readVarint(&value);
        if (result.failed())
            return result;
    }
    NSmartPtr<QVPTransportDest> destination;
    {
        NMutexLocker locker(m_mutex);
        destination = m_destination;
    }
    if (destination)
        destination->storeNetInfo(values[0], values[1], values[2]);
    return NResult { kNResultOK };
}

NResult QVPTransportSrc::handleAskAuthRequest(NByteReader& reader)
{
    int64_t kind = 0;
    int64_t length = 0;
    NResult result = reader.readVarint(&kind);
    if (result.ok())
        result = reader.readVarint(&length);
    if (result.failed())
        return result;
    NSmartPtr<NDictionary> dictionary;
    if (length > 0) {
        if (reader.m_length - reader.m_position < uint64_t(length))
            return NResult { kNResultInsufficientData };
        NSmartPtr<NObject> root;
        NPropertyList::withBinaryBytes(reader.m_data + reader.m_position, uint64_t(length), root);
        dictionary = NCast<NDictionary>(root);
    }
    notify(m_askAuthRequestListeners, int32_t(kind), dictionary.get());
    return NResult { kNResultOK };
}

NResult QVPTransportSrc::handleChannelPriority(NByteReader& reader)
{
    int64_t channel = 0;
    NResult result = reader.readVarint(&channel);
    if (result.failed())
        return result;
    if (reader.m_position >= reader.m_length)
        return NResult { kNResultInsufficientData };
    notify(m_channelPriorityListeners, channel, reader.m_data[reader.m_position]);
    return NResult { kNResultOK };
}

NResult QVPTransportSrc::handleCurtainMode(const QVPMultichannelPacket& packet, NByteReader& reader)
{
    if (!packet.length)
        return NResult { kNResultInsufficientData };
    bool on = packet.payload[0] != 0;
    NSmartPtr<NString> message;
    if (packet.length > 1) {
        reader.m_position = 1;
        NResult result = readVarintString(reader, message);
        if (result.failed())
            return result;
    }
    notify(m_curtainModeListeners, on, message.get());
    return NResult { kNResultOK };
}

NResult QVPTransportSrc::handleCurtainModeStatus(const QVPMultichannelPacket& packet, NByteReader& reader)
{
    if (packet.length < 2)
        return NResult { kNResultInsufficientData };
    int64_t value = 0;
    if (packet.length > 2) {
        reader.m_position = 2;
        NResult result = reader.readVarint(&value);
        if (result.failed())
            return result;
    }
    notify(m_curtainModeStatusListeners, packet.payload[0] != 0, packet.payload[1] != 0, int32_t(value));
    return NResult { kNResultOK };
}

NResult QVPTransportSrc::handlePeerInfo(const QVPMultichannelPacket& packet)
{
    NSmartPtr<NObject> root;
    NPropertyList::withBinaryBytes(packet.payload, packet.length, root);
    NSmartPtr<NDictionary> dictionary = NCast<NDictionary>(root);
    if (!dictionary) {
        NLog(kModule, this, 1, "Bad peer info");
        return NResult { kNResultOK };
    }
    NLog(kModule, this, 3, "Got peer info");
    notify(m_peerInfoListeners, dictionary.get());
    return NResult { kNResultOK };
}

NResult QVPTransportSrc::handleRecordedChannelOpen(NByteReader& reader)
{
    int64_t channel = 0;
    int64_t length = 0;
    NResult result = reader.readVarint(&channel);
    if (result.ok())
        result = reader.readVarint(&length);
    if (result.ok() && (length < 0 || uint64_t(length) > reader.m_length - reader.m_position))
        result = NResult { kNResultInsufficientData };
    if (result.failed()) {
        NLog(kModule, this, 1, "failed to parse QVPC_RecordedChannelOpen");
        return result;
    }
    NSmartPtr<NData> name;
    NData::withBytes(reader.m_data + reader.m_position, uint64_t(length), name);
    notify(m_recordedChannelOpenListeners, channel, name.get());
    return NResult { kNResultOK };
}

NResult QVPTransportSrc::handleRecordedEnd()
{
    {
        NMutexLocker locker(m_mutex);
        m_endReached = true;
    }
    pause();
    notify(m_recordedEndListeners);
    return NResult { kNResultOK };
}

NResult QVPTransportSrc::dispatchRecordedData(const QVPMultichannelPacket& packet)
{
    // The recorder puts the byte count before the data; the channel gets
    // exactly the bytes that were recorded.
    NByteReader reader { packet.payload, packet.length, 0 };
    int64_t count = 0;
    NResult result = reader.readVarint(&count);
    if (result.failed() || count < 0 || uint64_t(count) != packet.length - reader.m_position) {
        NLog(kModule, this, 1, "bad recorded data on channel %lld", (long long)packet.channel);
        return NResult { kNResultFail };
    }
    return dispatchData(packet.channel, packet.payload + reader.m_position, uint64_t(count));
}

NResult QVPTransportSrc::pacePlayback(int64_t time)
{
    NMutexLocker locker(m_mutex);
    if (!m_playbackClock.m_started) {
        m_playbackClock.start(time, now());
        NLog(kModule, this, 3, "play reset ts %f clock %f", double(time) / 1e6,
            double(m_playbackClock.value(now())) / 1e6);
    }
    for (;;) {
        if (m_state != Running)
            break;
        int64_t clock = m_playbackClock.value(now());
        if (time <= clock)
            break;
        double speed = double(m_playbackClock.m_numerator) / double(m_playbackClock.m_denominator);
        double wait = double(time - clock) / 1e6 / speed;
        NConditionWaitSeconds(&m_condition, &m_mutex.m_mutex, wait < kPlaybackWaitSlice ? wait : kPlaybackWaitSlice);
    }
    if (m_state == Dropped || m_state == Cancelled)
        return NResult { kNResultCancelled };
    if (!m_playbackClock.m_paused && m_playbackClock.value(now()) - time > kPlaybackLagLimit)
        m_playbackClock.start(time, now());
    return NResult { kNResultOK };
}

NResult QVPTransportSrc::openRecording(NInputStream* stream, QVPRecordingHeader& version,
    NSmartPtr<NDictionary>& information)
{
    information = nullptr;
    MStreamSeeking* seeking = stream ? NCast<MStreamSeeking>(stream) : nullptr;
    if (!seeking)
        return NResult { kNResultInvalidArguments };
    uint8_t text[QVPRecordingHeader::kLength];
    uint64_t got = 0;
    NResult result = stream->readFully(text, sizeof text, &got);
    if (result.m_code == kNResultEOF)
        return NResult { kNResultInsufficientData };
    if (result.failed())
        return result;
    NByteReader header { text, sizeof text, 0 };
    result = version.decode(header);
    if (result.failed())
        return result;

    // The trailer's length is read from the end and must fit between the
    // version string and itself.
    uint64_t afterHeader = seeking->tell();
    uint64_t size = seeking->seekToEnd();
    uint8_t lengthBytes[4];
    if (size == ~uint64_t(0) || size < afterHeader + sizeof lengthBytes || seeking->seek(size - 4).failed()
        || stream->readFully(lengthBytes, 4, &got).failed()) {
        NLog(kModule, nullptr, 1, "bad header");
        return NResult { kNResultFail };
    }
    uint64_t length = transportSrcUInt32(lengthBytes);
    if (length > size - 4 - afterHeader || length > kMaxRecordingTrailer) {
        NLog(kModule, nullptr, 1, "bad header");
        return NResult { kNResultFail };
    }
    NSmartPtr<NMutableData> trailer;
    NMutableData::withLength(length, trailer);
    if (seeking->seek(size - 4 - length).failed()
        || (length && stream->readFully(trailer->mutableBytes(), length, &got).failed())) {
        NLog(kModule, nullptr, 1, "bad header");
        return NResult { kNResultFail };
    }
    NByteReader reader { trailer->bytes(), length, 0 };
    int64_t trailerVersion = 0;
    if (reader.readVarint(&trailerVersion).failed()) {
        NLog(kModule, nullptr, 1, "bad header");
        return NResult { kNResultFail };
    }
    if (trailerVersion != 2) {
        NLog(kModule, nullptr, 1, "recording trailer version %lld", (long long)trailerVersion);
        return NResult { kNResultIncompatibleVersion };
    }
    NSmartPtr<NObject> root;
    NPropertyList::withBinaryBytes(trailer->bytes() + reader.m_position, length - reader.m_position, root);
    NSmartPtr<NDictionary> dictionary = NCast<NDictionary>(root);
    if (!dictionary)
        return NResult { kNResultFail };
    result = seeking->seek(afterHeader);
    if (result.failed())
        return result;
    information = dictionary;
    return NResult { kNResultOK };
}

NResult QVPTransportSrc::startPlayback(NInputStream* stream, QVPRecordingHeader& version,
    NSmartPtr<NDictionary>& information)
{
    NResult result = openRecording(stream, version, information);
    if (result.failed()) {
        NLog(kModule, this, 1, "bad playback info");
        NLog(kModule, this, 3, "opening the recording gave %d", int(result.m_code));
        return NResult { kNResultBadRecording };
    }
    setInputStream(stream);
    NMutexLocker locker(m_mutex);
    m_multichannel = true;
    m_playback = true;
    m_endReached = false;
    m_playbackClock.m_started = false;
    m_playbackClock.m_paused = false;
    return result;
}

void QVPTransportSrc::setPlaybackSpeed(int32_t numerator, int32_t denominator)
{
    if (numerator <= 0 || denominator <= 0)
        return;
    NMutexLocker locker(m_mutex);
    m_playbackClock.setSpeed(numerator, denominator, now());
    pthread_cond_broadcast(&m_condition);
}

int64_t QVPTransportSrc::playbackClock()
{
    NMutexLocker locker(m_mutex);
    return m_playbackClock.m_started ? m_playbackClock.value(now()) : 0;
}
