#include "transport/NUDPSender.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "ZuShared/coding/NAESCryptorCBC.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/NThread.h"
#include "transport/NUDPCC.h"
#include "transport/QVPOutputBudget.h"

#define kModule "NUDPSender"

namespace {

// Segment sizes outside this range would give packets the peer's reader
// refuses (above) or no room for a payload (below).
constexpr uint64_t kNUDPSenderMinSegment = 64;
constexpr uint64_t kNUDPSenderMaxSegment = 1480;
// The most packets the queue may hold: serial comparison orders numbers
// only within half the 16-bit space.
constexpr uint64_t kNUDPSenderMaxQueued = 0x7000;

double nudpMonotonicSeconds()
{
    return double(NTime::now()) / 1e6;
}

} // namespace

NUDPSender::NUDPSender(NSocket* udpSocket, NSocketEndpoint* remoteEndpoint, uint64_t segmentSize,
    uint64_t windowLimit)
    : m_segmentSize(segmentSize)
    , m_remoteEndpoint(remoteEndpoint)
    , m_udpSocket(udpSocket)
    , m_peerWindow(windowLimit)
    , m_budget(NMakeObject<QVPOutputBudget>())
{
    if (m_segmentSize < kNUDPSenderMinSegment || m_segmentSize > kNUDPSenderMaxSegment) {
        NLog(kModule, this, 1, "segment size %llu out of range, using %llu", (unsigned long long)m_segmentSize,
            (unsigned long long)kNUDPSegmentSize);
        m_segmentSize = kNUDPSegmentSize;
    }
    m_startTime = now();
    m_pendingAck = NUDPPacket::make(NUDP_Ack);
    m_keepAlivePacket = NUDPPacket::make(NUDP_Data);
    m_connectPacket = NUDPPacket::make(NUDP_ConnectRequest);
    m_congestion = NSmartPtr<MNUDPCC>(NMakeObject<NUDPCC>(windowLimit, m_segmentSize).get());
    NMutableArray::create(m_streams);
    m_batchBytes.resize(size_t(kBurstLimit) * NUDPPacket::kWriteBufferSize);
    m_batchDatagrams.resize(size_t(kBurstLimit));
}

NUDPSender::~NUDPSender()
{
    stop();
    // The records go with their blocks; the stream blocks their payloads
    // are in go back.
    for (uint64_t i = 0; i < m_queue.count; ++i)
        releasePayload(m_queue.items[i]);
    m_queue.freeStorage();
}

double NUDPSender::now()
{
    return m_clock ? m_clock() : nudpMonotonicSeconds();
}

void NUDPSender::numberTransmissionsAfter(uint16_t number)
{
    NMutexLocker locker(m_mutex);
    if (m_transmissionsMade)
        return;
    m_nextTransmission = uint16_t(number + 1);
    // Acknowledgements echoing `number` or anything before it are older
    // than the first transmission.
    m_lastEcho = number;
}

void NUDPSender::start()
{
    NMutexLocker locker(m_mutex);
    if (m_thread || m_stopping)
        return;
    // A registered thread keeps its body's target, the sender, alive until
    // the body returns; the owner ends it with stop(), the class factory at
    // termination by cancelling it.
    NThread::create(NSelectorWithTarget::create(this, &NUDPSender::threadMain), "NUDPSender", true, m_thread);
    m_thread->start();
}

void NUDPSender::stop()
{
    NSmartPtr<NThread> thread;
    {
        NMutexLocker locker(m_mutex);
        if (!m_stopping)
            NLog(kModule, this, 3, "stopping sender");
        m_stopping = true;
        thread = m_thread;
        if (thread)
            thread->cancel();
        m_wake.raise();
        for (uint64_t i = 0; i < m_streams->count(); ++i)
            streamAt(i)->close();
    }
    // Nothing more leaves: whoever waits for room stops waiting.
    m_budget->close();
    if (!thread)
        return;
    NSmartPtr<NThread> current;
    NThread::currentThread(current);
    // Stopped from a failure listener, the thread is the caller: it ends
    // when the listener returns.
    if (current.get() != thread.get())
        thread->join();
    {
        NMutexLocker locker(m_mutex);
        if (m_thread == thread)
            m_thread = nullptr;
    }
    NLog(kModule, this, 3, "stopped sender");
}

void NUDPSender::startConnect(uint32_t window)
{
    NMutexLocker locker(m_mutex);
    m_connectPacket = NUDPPacket::make(NUDP_ConnectRequest);
    m_connectPacket.window = window;
    m_connecting = true;
    m_connectAttempts = 0;
    m_connectDue = now();
    m_wake.raise();
}

void NUDPSender::connectDone()
{
    NMutexLocker locker(m_mutex);
    m_connecting = false;
}

void NUDPSender::setWindowLimit(uint64_t bytes)
{
    NMutexLocker locker(m_mutex);
    m_congestion->setWindowLimit(bytes);
}

NResult NUDPSender::setEncryptionKey(NData* key)
{
    NMutexLocker locker(m_mutex);
    if (!key) {
        m_key = nullptr;
        m_cryptor = nullptr;
        return NResult { kNResultOK };
    }
    if (key->length() < 16) {
        NLog(kModule, this, 1, "write key of %llu bytes is too short", (unsigned long long)key->length());
        return NResult { kNResultInvalidArguments };
    }
    NSmartPtr<NAESCryptorCBC> cryptor;
    NResult result = NAESCryptorCBC::create(key->bytes(), 128, NUDPPacket::kFixedIV, cryptor);
    if (result.failed()) {
        NLog(kModule, this, 1, "cannot make the write cryptor: %d", int(result.m_code));
        return result;
    }
    m_key = key;
    m_cryptor = cryptor;
    return NResult { kNResultOK };
}

NUDPDestStream* NUDPSender::streamAt(uint64_t index)
{
    return static_cast<NUDPDestStream*>(m_streams->objectAtIndexNoRetain(index));
}

void NUDPSender::streamForChannel(uint8_t channel, NCondition* writeCondition, uint64_t capacity,
    NSmartPtr<NUDPDestStream>& out)
{
    NMutexLocker locker(m_mutex);
    for (uint64_t i = 0; i < m_streams->count(); ++i) {
        if (streamAt(i)->channel() == channel) {
            out = streamAt(i);
            return;
        }
    }
    out = NMakeObject<NUDPDestStream>(&m_wake, writeCondition, channel, capacity, m_budget.get());
    // A stream made after stop() is closed at once: nothing will drain it.
    if (m_stopping)
        out->close();
    m_streams->addObject(out);
}

void NUDPSender::outputBudget(NSmartPtr<QVPOutputBudget>& out)
{
    out = m_budget;
}

uint64_t NUDPSender::dataPayloadSize() const
{
    uint64_t plain = m_segmentSize - NUDPPacket::kDataHeaderLength;
    if (!m_cryptor)
        return plain;
    // The ciphertext must fit the same segment: whole blocks holding the
    // payload, its 2-byte length and a random byte.
    return (plain & ~uint64_t(15)) - 3;
}

uint64_t NUDPSender::fragmentSize() const
{
    if (!m_cryptor)
        return m_segmentSize - NUDPPacket::kMessageHeaderLength;
    return (m_segmentSize - 10) & ~uint64_t(15);
}

NUDPPacket* NUDPSender::allocRecord()
{
    return m_recordBlocks.take();
}

void NUDPSender::releaseRecord(NUDPPacket* record)
{
    releasePayload(record);
    m_recordBlocks.give(record);
}

void NUDPSender::releasePayload(NUDPPacket* record)
{
    if (record->chunk)
        record->chunk->release();
    record->chunk = nullptr;
    record->external = nullptr;
}

NResult NUDPSender::queueMessage(uint16_t tag, const void* bytes, uint64_t length, double seconds)
{
    (void)seconds;
    if (!length)
        return NResult { kNResultOK };
    if (!bytes)
        return NResult { kNResultInvalidArguments };
    NMutexLocker locker(m_mutex);
    uint64_t fragment = fragmentSize();
    uint64_t count = (length + fragment - 1) / fragment;
    if (count > kNUDPSenderMaxQueued || m_queue.count + count > kNUDPSenderMaxQueued) {
        NLog(kModule, this, 1, "message of %llu bytes does not fit the queue, dropped", (unsigned long long)length);
        return NResult { kNResultOverflow };
    }
    const uint8_t* cursor = static_cast<const uint8_t*>(bytes);
    uint64_t left = length;
    for (uint64_t i = 0; i < count; ++i) {
        NUDPPacketType type = NUDP_MessageMiddle;
        if (count == 1)
            type = NUDP_MessageWhole;
        else if (i == 0)
            type = NUDP_MessageFirst;
        else if (i == count - 1)
            type = NUDP_MessageLast;
        NUDPPacket* record = allocRecord();
        record->reset(type);
        record->sequence = m_nextSequence++;
        record->tag = tag;
        uint64_t n = left < fragment ? left : fragment;
        std::memcpy(record->payload, cursor, n);
        record->payloadLength = uint32_t(n);
        cursor += n;
        left -= n;
        m_queue.append(record);
    }
    m_wake.raise();
    return NResult { kNResultOK };
}

// Writing one packet to the peer, encrypted when a key is set. -101 means
// "not now": the socket's buffer is full.
NResult NUDPSender::writePacket(const NUDPPacket& packet)
{
    uint8_t buffer[NUDPPacket::kWriteBufferSize];
    uint64_t length = 0;
    NResult result = m_cryptor ? packet.writeEncrypted(buffer, &length, m_cryptor) : packet.write(buffer, &length);
    if (result.failed()) {
        NLog(kModule, this, 3, "packetize %d error %d", int(packet.type), int(result.m_code));
        return result;
    }
    uint64_t sent = 0;
    result = m_udpSocket->send(buffer, length, &sent, m_remoteEndpoint);
    if (result.m_code == kNResultSocketInProgress || result.m_code == kNResultBufferFull) {
        NLog(kModule, this, 3, "in progress");
        return NResult { kNResultSocketInProgress };
    }
    if (result.failed()) {
        NLog(kModule, this, 3, "failed write UDP %d sz %d target %N", int(result.m_code), int(length),
            m_remoteEndpoint);
        return result;
    }
    return NResult { kNResultOK };
}

void NUDPSender::leaveFlight(NUDPPacket* packet)
{
    if (!packet->inFlight)
        return;
    packet->inFlight = 0;
    m_bytesInFlight -= packet->payloadLength;
    m_packetsInFlight -= 1;
}

NResult NUDPSender::transmit(NUDPPacket* packet, double now)
{
    uint16_t previous = packet->transmission;
    packet->transmission = m_nextTransmission;
    NResult result = writePacket(*packet);
    if (result.failed()) {
        // Not sent: the packet keeps the number of its last real sending.
        packet->transmission = previous;
        if (result.m_code != kNResultSocketInProgress)
            NLog(kModule, this, 3, "write packet fail %d", int(result.m_code));
        return result;
    }
    advanceTransmissions(1);
    noteWritten(packet, now);
    return result;
}

void NUDPSender::noteWritten(NUDPPacket* packet, double now)
{
    if (packet->lastSendTime >= 0)
        ++m_retransmissions;
    packet->lastSendTime = now;
    if (!packet->inFlight) {
        packet->inFlight = 1;
        m_bytesInFlight += packet->payloadLength;
        m_packetsInFlight += 1;
    }
}

// The immediate retransmission of a lost data packet (and of the oldest one
// when the retransmission timer fires). A packet that could not be written
// stays as it was: one still in flight is written again when the
// retransmission timer fires, one out of flight by the next sending pass.
void NUDPSender::advanceTransmissions(uint64_t count)
{
    m_nextTransmission = uint16_t(m_nextTransmission + count);
    m_transmissionsMade += count;
}

bool NUDPSender::madeTransmission(uint16_t number) const
{
    // How far back from the newest number the echo lies: the numbers made
    // are the last m_transmissionsMade ones (all of them once they wrapped).
    uint64_t back = uint16_t(uint16_t(m_nextTransmission - 1) - number);
    return back < m_transmissionsMade;
}

NResult NUDPSender::retransmitNow(NUDPPacket* packet, double now)
{
    NResult result = transmit(packet, now);
    if (result.ok())
        return result;
    if (result.m_code == kNResultSocketInProgress)
        NLog(kModule, this, 3, "can't send FR now, postponing");
    else
        NLog(kModule, this, 3, "send FR failed %d", int(result.m_code));
    return result;
}

NUDPDestStream* NUDPSender::takeFromStreams(uint64_t& position, bool highOnly, NUDPPacket* record)
{
    uint64_t n = m_streams->count();
    uint64_t room = dataPayloadSize();
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t index = position % n;
        position = (index + 1) % n;
        NUDPDestStream* stream = streamAt(index);
        if (highOnly && stream->priority() < kNStreamPriorityHigh)
            continue;
        uint8_t* const buffers[1] = { record->payload };
        uint32_t length = 0;
        const uint8_t* external = nullptr;
        NUDPStreamChunk* chunk = nullptr;
        if (stream->takePackets(buffers, &length, 1, room, &external, &chunk)) {
            record->payloadLength = length;
            record->external = external;
            record->chunk = chunk;
            return stream;
        }
    }
    return nullptr;
}

NUDPPacket* NUDPSender::takeNextDataPacket()
{
    if (!m_streams->count() || m_queue.count >= kNUDPSenderMaxQueued)
        return nullptr;
    NUDPPacket* record = allocRecord();
    record->reset(NUDP_Data);
    NUDPDestStream* stream = takeFromStreams(m_nextStreamPriority, true, record);
    if (!stream)
        stream = takeFromStreams(m_nextStreamAll, false, record);
    if (!stream) {
        releaseRecord(record);
        return nullptr;
    }
    record->channel = stream->channel();
    record->sequence = m_nextSequence++;
    m_bytesTaken += record->payloadLength;
    m_queue.append(record);
    return record;
}

uint64_t NUDPSender::takeDataPackets(NUDPPacket** out, uint64_t wanted)
{
    uint64_t n = m_streams->count();
    uint64_t room = dataPayloadSize();
    uint64_t got = 0;
    while (got < wanted && n && m_queue.count < kNUDPSenderMaxQueued) {
        // The stream the round robin would serve: the only one of the
        // high-priority pass holding bytes, or, with none there, the only one
        // of all. Where several hold bytes, they take turns a packet each.
        uint64_t highIndex = 0;
        uint64_t highCount = 0;
        uint64_t anyIndex = 0;
        uint64_t anyCount = 0;
        for (uint64_t i = 0; i < n; ++i) {
            int32_t priority = 0;
            uint64_t buffered = 0;
            streamAt(i)->peek(&priority, &buffered);
            if (!buffered)
                continue;
            if (priority >= kNStreamPriorityHigh) {
                highIndex = i;
                ++highCount;
            }
            anyIndex = i;
            ++anyCount;
        }
        if (!anyCount)
            break;
        bool single = highCount == 1 || (!highCount && anyCount == 1);
        if (!single) {
            NUDPPacket* packet = takeNextDataPacket();
            if (!packet)
                break;
            out[got++] = packet;
            continue;
        }
        uint64_t index = highCount ? highIndex : anyIndex;
        NUDPDestStream* stream = streamAt(index);
        uint64_t count = std::min(wanted - got, kNUDPSenderMaxQueued - m_queue.count);
        uint8_t* buffers[kBurstLimit];
        uint32_t lengths[kBurstLimit];
        const uint8_t* external[kBurstLimit];
        NUDPStreamChunk* chunks[kBurstLimit];
        NUDPPacket* records[kBurstLimit];
        count = std::min<uint64_t>(count, uint64_t(kBurstLimit));
        for (uint64_t i = 0; i < count; ++i) {
            records[i] = allocRecord();
            buffers[i] = records[i]->payload;
        }
        uint64_t filled = stream->takePackets(buffers, lengths, count, room, external, chunks);
        for (uint64_t i = filled; i < count; ++i)
            releaseRecord(records[i]);
        if (!filled)
            break;
        // Where a packet at a time would have left the round robin: past
        // the stream served (the high pass, when it found nothing, has gone
        // round once and is back where it was).
        if (highCount)
            m_nextStreamPriority = (index + 1) % n;
        else
            m_nextStreamAll = (index + 1) % n;
        for (uint64_t i = 0; i < filled; ++i) {
            NUDPPacket* record = records[i];
            record->reset(NUDP_Data);
            record->payloadLength = lengths[i];
            record->external = external[i];
            record->chunk = chunks[i];
            record->channel = stream->channel();
            record->sequence = m_nextSequence++;
            m_bytesTaken += record->payloadLength;
            m_queue.append(record);
            out[got++] = record;
        }
    }
    return got;
}

// What may be in flight: the peer's free window (one payload when it
// advertises none) or the congestion window, whichever is smaller.
int64_t NUDPSender::sendLimit()
{
    int64_t limit = m_peerWindow ? int64_t(m_peerWindow) : int64_t(dataPayloadSize());
    int64_t window = int64_t(m_congestion->window());
    return window < limit ? window : limit;
}

NResult NUDPSender::transmitBatch(NUDPPacket** packets, uint64_t count, double now, uint64_t* sent)
{
    *sent = 0;
    NSocketDatagram* datagrams = m_batchDatagrams.data();
    uint16_t previous[kBurstLimit];
    uint64_t laidOut = 0;
    for (; laidOut < count && laidOut < uint64_t(kBurstLimit); ++laidOut) {
        NUDPPacket* packet = packets[laidOut];
        previous[laidOut] = packet->transmission;
        packet->transmission = uint16_t(m_nextTransmission + laidOut);
        uint64_t length = 0;
        // Plain packets go out from their records (a payload its stream
        // keeps from there, after a header laid out in the record); a
        // ciphertext needs a buffer of its own.
        const uint8_t* tail = nullptr;
        const uint8_t* inPlace = nullptr;
        if (!m_cryptor) {
            if (packet->external) {
                inPlace = packet->layOutHeader(&length);
                tail = inPlace ? packet->external : nullptr;
            } else {
                inPlace = packet->layOutInPlace(&length);
            }
        }
        uint8_t* buffer = m_batchBytes.data() + laidOut * NUDPPacket::kWriteBufferSize;
        NResult result { kNResultOK };
        if (!inPlace)
            result = m_cryptor ? packet->writeEncrypted(buffer, &length, m_cryptor) : packet->write(buffer, &length);
        if (result.failed()) {
            NLog(kModule, this, 3, "packetize %d error %d", int(packet->type), int(result.m_code));
            packet->transmission = previous[laidOut];
            if (!laidOut)
                return result;
            break;
        }
        datagrams[laidOut].bytes = inPlace ? const_cast<uint8_t*>(inPlace) : buffer;
        datagrams[laidOut].length = length;
        datagrams[laidOut].tail = tail;
        datagrams[laidOut].tailLength = tail ? packet->payloadLength : 0;
    }
    // The socket may take a batch in parts (a system call has its limit):
    // what it took counts; a refusal after a part leaves the rest for the
    // next pass.
    uint64_t taken = 0;
    NResult result { kNResultOK };
    while (taken < laidOut) {
        uint64_t part = 0;
        result = m_udpSocket->sendBatch(datagrams + taken, laidOut - taken, m_remoteEndpoint, &part);
        if (result.m_code == kNResultBufferFull)
            result = NResult { kNResultSocketInProgress };
        if (result.failed() || !part)
            break;
        taken += part;
    }
    if (result.failed()) {
        if (result.m_code == kNResultSocketInProgress)
            NLog(kModule, this, 3, "in progress");
        else
            NLog(kModule, this, 3, "failed write UDP %d target %N", int(result.m_code), m_remoteEndpoint);
        if (taken)
            result = NResult { kNResultOK };
    }
    // Packets not taken keep the number of their last real sending.
    for (uint64_t i = taken; i < laidOut; ++i)
        packets[i]->transmission = previous[i];
    for (uint64_t i = 0; i < taken; ++i)
        noteWritten(packets[i], now);
    advanceTransmissions(taken);
    *sent = taken;
    return result;
}

NResult NUDPSender::sendWindow(double now, int64_t* written)
{
    *written = 0;
    int64_t limit = sendLimit();
    NUDPPacket* batch[kBurstLimit];
    uint64_t count = 0;
    int64_t planned = m_bytesInFlight;

    // Packets already queued: data the peer lost (or that could not be
    // written), and message fragments not yet sent. Lost fragments are
    // abandoned, never sent again.
    for (uint64_t i = 0; i < m_queue.count && planned < limit && count < uint64_t(kBurstLimit); ++i) {
        NUDPPacket* packet = m_queue.items[i];
        if (packet->acked || packet->inFlight)
            continue;
        if (packet->isMessage() && packet->lossCount)
            continue;
        batch[count++] = packet;
        planned += packet->payloadLength;
    }
    // Then new stream data. Packets the socket does not take stay queued and
    // the next pass's first loop writes them.
    if (count < uint64_t(kBurstLimit) && planned < limit) {
        // A packet is taken while the plan stays below the limit: as many as
        // full payloads fit in what is left, and one more for a remainder.
        uint64_t room = dataPayloadSize();
        uint64_t fit = (uint64_t(limit - planned) + room - 1) / room;
        uint64_t wanted = std::min<uint64_t>(fit, uint64_t(kBurstLimit) - count);
        uint64_t taken = takeDataPackets(batch + count, wanted);
        for (uint64_t i = 0; i < taken; ++i)
            planned += batch[count + i]->payloadLength;
        count += taken;
    }
    if (!count)
        return NResult { kNResultOK };
    uint64_t sent = 0;
    NResult result = transmitBatch(batch, count, now, &sent);
    *written = int64_t(sent);
    if (result.failed() && result.m_code != kNResultSocketInProgress)
        return result;
    return NResult { kNResultOK };
}

void NUDPSender::armTimers(double now)
{
    m_keepAliveDue = -1;
    if (m_queue.count) {
        m_rto = 1.0;
        m_rtoDue = now + 1.0;
        return;
    }
    m_keepAliveCount = 0;
    m_keepAliveDue = now + kKeepAliveInterval;
    m_rtoDue = -1;
}

void NUDPSender::beginRun(double now)
{
    m_runStarted = true;
    armTimers(now);
}

NResult NUDPSender::connectTurn(double now)
{
    if (!m_connecting || now < m_connectDue)
        return NResult { kNResultOK };
    if (m_connectAttempts >= kConnectAttempts) {
        NLog(kModule, this, 3, "max connect attempts, failing");
        return NResult { kNResultSocketHostDown };
    }
    m_connectPacket.counter = m_nextTransmission;
    advanceTransmissions(1);
    NResult result = writePacket(m_connectPacket);
    if (result.m_code == kNResultSocketInProgress)
        NLog(kModule, this, 3, "connect write in progress");
    else if (result.failed())
        NLog(kModule, this, 3, "connect write fail, EPIC");
    m_connectDue = now + kConnectInterval;
    ++m_connectAttempts;
    return NResult { kNResultOK };
}

NResult NUDPSender::retransmissionTimerFired(double now)
{
    if (m_rto >= kMaxRetransmissionInterval) {
        NLog(kModule, this, 3, "fail timer fail, EPIC FAIL");
        return NResult { kNResultTimeout };
    }
    ++m_timerExpiries;
    m_congestion->reset();
    for (uint64_t i = 0; i < m_queue.count; ++i) {
        NUDPPacket* packet = m_queue.items[i];
        if (!packet->isData() || packet->acked)
            continue;
        NResult result = retransmitNow(packet, now);
        if (result.failed() && result.m_code != kNResultSocketInProgress)
            return result;
        break;
    }
    for (uint64_t i = 0; i < m_queue.count; ++i) {
        NUDPPacket* packet = m_queue.items[i];
        if (packet->isMessage() && packet->inFlight) {
            ++packet->lossCount;
            leaveFlight(packet);
        }
    }
    sendShiftIfNeeded(now);
    m_rto *= 2;
    m_rtoDue = now + m_rto;
    return NResult { kNResultOK };
}

NResult NUDPSender::keepAliveTimerFired(double now)
{
    if (m_keepAliveCount >= kKeepAliveAttempts) {
        NLog(kModule, this, 3, "keep alive fail, EPIC FAIL");
        return NResult { kNResultTimeout };
    }
    ++m_keepAliveCount;
    m_keepAlivePacket.transmission = m_nextTransmission;
    NResult result = writePacket(m_keepAlivePacket);
    if (result.ok()) {
        advanceTransmissions(1);
    } else if (result.m_code == kNResultSocketInProgress) {
        NLog(kModule, this, 3, "keep alive can't write, in progress");
    } else {
        NLog(kModule, this, 3, "keep alive send fail, EPIC FAIL");
        return NResult { kNResultTimeout };
    }
    m_keepAliveDue = now + kKeepAliveInterval;
    return NResult { kNResultOK };
}

NResult NUDPSender::turn(double now, double* wait)
{
    // Acknowledgements that came during the last pass, before anything
    // else. This pass answers one accepted acknowledgement.
    (void)takeMailedAcks();
    if (m_ackTurnsOwed)
        --m_ackTurnsOwed;
    NResult result = connectTurn(now);
    if (result.failed())
        return result;

    // An acknowledgement held back is written once the pacing interval
    // since the previous one has passed (at once when none was written yet,
    // which happens when the first one found the socket full).
    if (m_ackPending && (m_lastAckSentTime < 0 || now - m_lastAckSentTime > kAckDelay)) {
        NResult written = writeAck(m_pendingAck, now);
        (void)written;
    }

    if (m_rtoDue >= 0 && now >= m_rtoDue) {
        result = retransmissionTimerFired(now);
        if (result.failed())
            return result;
    }
    if (m_keepAliveDue >= 0 && now >= m_keepAliveDue) {
        result = keepAliveTimerFired(now);
        if (result.failed())
            return result;
    }

    int64_t written = 0;
    result = sendWindow(now, &written);
    if (result.failed()) {
        NLog(kModule, this, 3, "sendWindow failure %d", int(result.m_code));
        return result;
    }
    // After a pass that wrote something the thread looks again within a
    // millisecond (a stream write or an acknowledgement wakes it sooner).
    // Otherwise, also when the socket took nothing, it waits for a wake-up,
    // at most a tenth of a second.
    if (written) {
        armTimers(now);
        *wait = kPassInterval;
    } else {
        *wait = kIdleInterval;
        // What the acknowledgements let go of is written.
        m_ackTurnsOwed = 0;
    }
    // Never past the handshake's next request, a paced acknowledgement or
    // a timer.
    double due = nextDue();
    if (due >= 0)
        *wait = std::min(*wait, std::max(due - now, kPassInterval));
    // An acknowledgement accepted beside the one that woke the thread gets
    // its pass at once, as if it had woken the thread by itself.
    if (m_ackTurnsOwed)
        *wait = 0;
    return NResult { kNResultOK };
}

void NUDPSender::threadMain()
{
    NMutexLocker locker(m_mutex);
    beginRun(now());
    while (!m_stopping && !NThread::isCurrentThreadCancelled()) {
        double wait = 0.1;
        NResult result = turn(now(), &wait);
        if (result.failed()) {
            giveUp(result.m_code, locker);
            return;
        }
        if (wait <= 0)
            continue;
        m_threadWakeAt = now() + wait;
        m_wake.wait(m_mutex, wait);
        m_threadWakeAt = -1;
    }
}

void NUDPSender::giveUp(int32_t code, NMutexLocker& locker)
{
    // Declared first so that it is let go of last: a listener may drop the
    // owner's reference, and nothing after it touches the sender.
    NSmartPtr<NUDPSender> protectedThis;
    std::vector<NSmartPtr<NUDPSenderFailureCallback>> listeners;
    if (!m_stopping && !NThread::isCurrentThreadCancelled() && retainUnlessReleased()) {
        protectedThis = NSmartPtr<NUDPSender>::adopt(this);
        NLog(kModule, this, 2, "giving up: %d", int(code));
        listeners.reserve(m_failureListeners.count());
        for (uint64_t i = 0; i < m_failureListeners.count(); ++i) {
            NUDPSenderFailureCallback* listener = m_failureListeners.at(i);
            // A target on its way out (its last reference is gone) is not
            // called: it removes itself before it is destroyed.
            if (listener->retainTargetUnlessReleased())
                listeners.emplace_back(listener);
        }
    }
    // The listener (the socket) stops the sender, which takes this mutex.
    locker.unlock();
    for (const NSmartPtr<NUDPSenderFailureCallback>& listener : listeners) {
        listener->invoke(code);
        listener->releaseTarget();
    }
}

void NUDPSender::addFailureListener(NSmartPtr<NUDPSenderFailureCallback> callback)
{
    NMutexLocker locker(m_mutex);
    m_failureListeners.add(callback);
}

void NUDPSender::removeFailureListeners(const void* target)
{
    NMutexLocker locker(m_mutex);
    m_failureListeners.removeTarget(target);
}

// Acknowledgements of this side's receiver ---------------------------------

NResult NUDPSender::writeAck(NUDPPacket& ack, double now)
{
    ack.setAckSentTime(now - m_startTime);
    NResult result = writePacket(ack);
    if (result.ok()) {
        ++m_acksWritten;
        m_ackPending = false;
        m_lastAckedSequenceSent = ack.sequence;
        m_lastAckSentTime = now;
    } else if (result.m_code == kNResultSocketInProgress) {
        NLog(kModule, this, 3, "in progress on ack");
    }
    return result;
}

NResult NUDPSender::queueAck(const NUDPPacket& incoming, bool keepAlive, bool windowUpdate)
{
    NMutexLocker locker(m_mutex);
    // The newest acknowledgement supersedes the one held: both report the
    // same cumulative state, the newer one more recently. One the receive
    // side built before the one held is older, whatever the order it comes
    // in: it may carry the window before a read freed room (down to 0), and
    // taking it would tell the peer that stale window until the next one.
    if (incoming.built && incoming.built < m_ackBuilt) {
        NLog(kModule, this, 3, "dropping ack %llu built before %llu", (unsigned long long)incoming.built,
            (unsigned long long)m_ackBuilt);
        return NResult { kNResultOK };
    }
    if (incoming.built)
        m_ackBuilt = incoming.built;
    double at = now();
    NUDPPacket& ack = m_pendingAck;
    // A window update reports no new arrival: it keeps the time of the
    // latest regular acknowledgement.
    if (!windowUpdate)
        m_lastAckGeneratedTime = at;
    double generated = m_lastAckGeneratedTime;

    // Pacing: at most one acknowledgement per interval, unless it moves the
    // cumulative point on by more than two, reports a hole, or answers a
    // keep-alive (whose sender is waiting for it).
    uint16_t advance = uint16_t(incoming.sequence - m_lastAckedSequenceSent);
    bool writeNow = m_lastAckSentTime < 0 || at - m_lastAckSentTime > kAckDelay || advance > 2
        || (incoming.payloadLength > 0 && !windowUpdate) || keepAlive;

    ack = incoming;
    ack.type = NUDP_Ack;
    ack.setAckGeneratedTime(generated < 0 ? 0 : generated - m_startTime);
    if (!writeNow) {
        // The thread may be asleep for longer than the pacing interval: it
        // looks again and sleeps only until the acknowledgement is due. A
        // thread that wakes before it is due anyway (it sleeps a millisecond
        // after a pass, or for the pacing interval of an earlier
        // acknowledgement) is left asleep: the reader's window updates would
        // otherwise wake it once each only to go back to sleep.
        if (!m_ackPending && !threadWakesBy(m_lastAckSentTime + kAckDelay))
            m_wake.raise();
        m_ackPending = true;
        return NResult { kNResultOK };
    }
    NResult result = writeAck(ack, at);
    if (result.m_code == kNResultSocketInProgress) {
        NLog(kModule, this, 3, "can't send ack now, in progress, pending");
        m_ackPending = true;
        return NResult { kNResultOK };
    }
    return result;
}

// The thread sleeps and wakes by itself no later than `due`; false while it
// runs, before it first sleeps, and without a thread.
bool NUDPSender::threadWakesBy(double due) const
{
    return m_threadWakeAt >= 0 && m_threadWakeAt <= due;
}

// The earliest time the thread has something to do on its own: the
// handshake, a paced acknowledgement or a timer; -1 for none.
double NUDPSender::nextDue() const
{
    double due = -1;
    auto consider = [&due](double at) {
        if (at >= 0 && (due < 0 || at < due))
            due = at;
    };
    if (m_connecting)
        consider(m_connectDue);
    if (m_ackPending && m_lastAckSentTime >= 0)
        consider(m_lastAckSentTime + kAckDelay);
    consider(m_rtoDue);
    consider(m_keepAliveDue);
    return due;
}

// The peer's acknowledgements --------------------------------------------

void NUDPSender::updateRoundTrip(double sample)
{
    if (!(sample > 0))
        return;
    if (m_rtoCandidate == 0) {
        m_srtt = sample;
        m_rttvar = sample / 2;
    } else {
        m_rttvar = 0.75 * m_rttvar + 0.25 * std::fabs(m_srtt - sample);
        m_srtt = 0.875 * m_srtt + 0.125 * sample;
    }
    m_rtoCandidate = m_srtt + 4 * m_rttvar;
    m_rto = 2 * m_rtoCandidate > m_rto ? 2 * m_rtoCandidate : 1.0;
}

bool NUDPSender::checkRuns(const NUDPPacket& ack, uint64_t pairs)
{
    if (!m_queue.count) {
        NLog(kModule, this, 3, "queue empty, failing");
        return false;
    }
    uint16_t head = m_queue.items[0]->sequence;
    uint64_t next = 0;
    for (uint64_t k = 0; k < pairs; ++k) {
        const uint8_t* pair = ack.payload + 4 * k;
        uint16_t first = uint16_t((pair[0] << 8) | pair[1]);
        uint16_t last = uint16_t((pair[2] << 8) | pair[3]);
        uint64_t firstPosition = uint16_t(first - head);
        uint64_t lastPosition = uint16_t(last - head);
        // In the queue, in ascending order, and not overlapping the previous
        // run; anything else is a broken acknowledgement.
        if (firstPosition >= m_queue.count || lastPosition >= m_queue.count || firstPosition > lastPosition
            || firstPosition < next) {
            NLog(kModule, this, 3, "bad ack packet index, failing");
            return false;
        }
        next = lastPosition + 1;
    }
    return true;
}

void NUDPSender::declareLost(NUDPPacket* packet, double now, LossScan& scan)
{
    scan.detected = true;
    if (packet->lossCount == 0)
        ++scan.newlyLost;
    ++packet->lossCount;
    ++m_packetsLost;
    if (packet->isData() && !scan.retransmitted) {
        scan.retransmitted = true;
        if (retransmitNow(packet, now).failed())
            scan.postponed = packet;
        return;
    }
    // Data goes out again with a later sending pass; fragments never.
    leaveFlight(packet);
}

void NUDPSender::detectLoss(const NUDPPacket& ack, uint64_t pairs, double now, LossScan& scan)
{
    if (!m_queue.count)
        return;
    uint16_t echo = ack.transmission;
    uint16_t head = m_queue.items[0]->sequence;
    // A packet is lost when the peer has not acknowledged it although it was
    // written before the packet this acknowledgement answers, and it lies in
    // a hole before a run or is still counted in flight. A packet never
    // written cannot be lost: its transmission number is none it went out
    // with.
    auto lostCandidate = [echo](const NUDPPacket* packet) {
        return !packet->acked && packet->lastSendTime >= 0 && NUDPSerialBefore(packet->transmission, echo);
    };
    uint64_t gapStart = 0;
    for (uint64_t k = 0; k < pairs; ++k) {
        const uint8_t* pair = ack.payload + 4 * k;
        uint64_t firstPosition = uint16_t(uint16_t((pair[0] << 8) | pair[1]) - head);
        uint64_t lastPosition = uint16_t(uint16_t((pair[2] << 8) | pair[3]) - head);
        for (uint64_t i = gapStart; i < firstPosition; ++i) {
            NUDPPacket* packet = m_queue.items[i];
            if (lostCandidate(packet))
                declareLost(packet, now, scan);
        }
        // Runs ascend: each hole's end is the highest so far.
        if (firstPosition > gapStart) {
            scan.havePoint = true;
            scan.point = m_queue.items[firstPosition - 1]->sequence;
        }
        gapStart = lastPosition + 1;
    }
    bool foundInFlight = false;
    uint16_t highest = 0;
    for (uint64_t i = 0; i < m_queue.count; ++i) {
        NUDPPacket* packet = m_queue.items[i];
        if (!packet->inFlight || !lostCandidate(packet) || packet == scan.postponed)
            continue;
        // Queue order is sequence order.
        highest = packet->sequence;
        foundInFlight = true;
        declareLost(packet, now, scan);
    }
    if (foundInFlight && (!scan.havePoint || NUDPSerialAfter(highest, scan.point))) {
        scan.havePoint = true;
        scan.point = highest;
    }
}

void NUDPSender::onAck(const NUDPPacket& ack)
{
    double at = now();
    bool accepted = false;
    if (m_mutex.tryLock()) {
        accepted = takeMailedAcks();
        accepted = takeAckOwingTurn(ack, at) || accepted;
        m_mutex.unlock();
    } else {
        // The thread is in its pass: the acknowledgement waits for it in
        // the mailbox rather than the receiver for the mutex, and the
        // thread's next turn takes it first. Only a full mailbox waits.
        bool mailed = false;
        {
            std::lock_guard<std::mutex> guard(m_mailboxLock);
            if (m_mailbox.size() < kAckMailboxLimit) {
                m_mailbox.push_back(MailedAck { ack, at });
                m_mailboxCount.store(m_mailbox.size(), std::memory_order_release);
                mailed = true;
            }
        }
        if (mailed) {
            m_wake.raise();
            return;
        }
        NMutexLocker locker(m_mutex);
        accepted = takeMailedAcks();
        accepted = takeAckOwingTurn(ack, at) || accepted;
    }
    // Once the mutex is let go of: the woken thread takes it at once rather
    // than waking only to wait for this one.
    if (accepted)
        m_wake.raise();
}

bool NUDPSender::takeMailedAcks()
{
    if (!m_mailboxCount.load(std::memory_order_acquire))
        return false;
    {
        std::lock_guard<std::mutex> guard(m_mailboxLock);
        m_mailboxTaken.swap(m_mailbox);
        m_mailboxCount.store(0, std::memory_order_release);
    }
    bool accepted = false;
    // In the order they came.
    for (const MailedAck& mailed : m_mailboxTaken)
        accepted = takeAckOwingTurn(mailed.ack, mailed.at) || accepted;
    m_mailboxTaken.clear();
    return accepted;
}

bool NUDPSender::takeAckOwingTurn(const NUDPPacket& ack, double at)
{
    if (!takeAck(ack, at))
        return false;
    ++m_ackTurnsOwed;
    return true;
}

bool NUDPSender::takeAck(const NUDPPacket& ack, double at)
{
    if (ack.type != NUDP_Ack)
        return false;
    // An acknowledgement echoes the transmission that caused it: one that
    // echoes a number this sender never wrote (the listener's proof of
    // address, answered again once the connection exists, or a number made
    // up) tells nothing of this sender's packets. Taken, its echo would
    // become the newest and every real acknowledgement after it would be
    // dropped as older.
    if (!madeTransmission(ack.transmission)) {
        NLog(kModule, this, 3, "ack echoes transmission %d never made, dropping", int(ack.transmission));
        return false;
    }
    if (NUDPSerialBefore(ack.transmission, m_lastEcho)) {
        NLog(kModule, this, 3, "dropping unordered loss %d, cum ts %d", int(ack.transmission), int(m_lastEcho));
        return false;
    }
    // Nothing past the last sequence number handed out can have arrived.
    uint16_t lastSequence = uint16_t(m_nextSequence - 1);
    if (NUDPSerialAfter(ack.sequence, lastSequence)) {
        NLog(kModule, this, 3, "ack %d beyond the last sequence %d, dropping", int(ack.sequence), int(lastSequence));
        return false;
    }
    m_peerWindow = ack.freeWindow;
    double ackDelay = ack.ackSentTime() - ack.ackGeneratedTime();

    // Cumulative part: everything up to the cumulative point has arrived.
    m_cumulativeAcked = ack.sequence;
    m_lastEcho = ack.transmission;
    uint64_t ackedBytes = 0;
    double sample = -1;
    uint64_t done = 0;
    while (done < m_queue.count && !NUDPSerialAfter(m_queue.items[done]->sequence, ack.sequence)) {
        NUDPPacket* packet = m_queue.items[done];
        if (packet->isData()) {
            if (packet->inFlight && !packet->acked)
                ackedBytes += packet->payloadLength;
        } else if (packet->acked || packet->lossCount == 0) {
            ackedBytes += packet->payloadLength;
        }
        leaveFlight(packet);
        if (packet->transmission == ack.transmission && packet->lastSendTime >= 0)
            sample = at - packet->lastSendTime - ackDelay;
        releaseRecord(packet);
        ++done;
    }
    if (done)
        m_queue.replace(0, done, nullptr, 0);
    updateRoundTrip(sample);

    // Selective part: runs of packets received beyond a hole. A broken run
    // list changes nothing beyond the cumulative part.
    uint64_t runBytes = ack.payloadLength;
    if (runBytes & 2) {
        NLog(kModule, this, 3, "uneven indexes, broken packet, failing");
        NLog(kModule, this, 3, "bad ack packet, skipping");
        return false;
    }
    uint64_t pairs = runBytes / 4;
    if (pairs && !checkRuns(ack, pairs)) {
        NLog(kModule, this, 3, "bad ack packet, skipping");
        return false;
    }
    sample = -1;
    if (pairs) {
        uint16_t head = m_queue.items[0]->sequence;
        for (uint64_t k = 0; k < pairs; ++k) {
            const uint8_t* pair = ack.payload + 4 * k;
            uint64_t firstPosition = uint16_t(uint16_t((pair[0] << 8) | pair[1]) - head);
            uint64_t lastPosition = uint16_t(uint16_t((pair[2] << 8) | pair[3]) - head);
            for (uint64_t i = firstPosition; i <= lastPosition; ++i) {
                NUDPPacket* packet = m_queue.items[i];
                if (packet->acked)
                    continue;
                packet->acked = 1;
                leaveFlight(packet);
                ackedBytes += packet->payloadLength;
                // Runs ascend, so each newly acknowledged packet is the newest
                // so far.
                if (packet->transmission == ack.transmission && packet->lastSendTime >= 0)
                    sample = at - packet->lastSendTime - ackDelay;
            }
        }
    }

    LossScan scan;
    detectLoss(ack, pairs, at, scan);
    updateRoundTrip(sample);

    // A recovery lasts until the cumulative point reaches the loss point of
    // the loss that began it: further losses meanwhile cut the window no
    // more. A loss of a few packets begins one; a larger one (more than
    // kRecoveryLossLimit newly lost) only cuts the window, and the next
    // acknowledgement that finds packets lost cuts it again.
    if (m_inRecovery && !NUDPSerialAfter(m_recoveryPoint, ack.sequence)) {
        m_inRecovery = false;
        m_congestion->clearAccumulator();
    }
    if (m_inRecovery) {
        if (scan.detected)
            sendShiftIfNeeded(at);
    } else if (scan.detected) {
        if (scan.newlyLost <= kRecoveryLossLimit) {
            m_inRecovery = true;
            m_recoveryPoint = scan.point;
        }
        m_congestion->onLoss(scan.newlyLost);
        ++m_reductions;
        sendShiftIfNeeded(at);
    } else {
        m_congestion->onAck(ackedBytes, uint64_t(m_bytesInFlight), m_srtt, at);
    }
    armTimers(at);
    return true;
}

// Tells the peer to stop waiting for abandoned message fragments. The target
// never passes a data packet still queued: the receiver drops everything up
// to the target, and stream bytes must never be skipped.
void NUDPSender::sendShiftIfNeeded(double now)
{
    bool found = false;
    uint16_t target = 0;
    for (uint64_t i = 0; i < m_queue.count; ++i) {
        NUDPPacket* packet = m_queue.items[i];
        if (packet->isData())
            break;
        if (!packet->lossCount)
            continue;
        found = true;
        target = packet->sequence;
        if (packet->type != NUDP_MessageFirst && packet->type != NUDP_MessageMiddle)
            continue;
        // The rest of that message is abandoned with it.
        while (i + 1 < m_queue.count) {
            NUDPPacket* next = m_queue.items[++i];
            ++next->lossCount;
            target = next->sequence;
            if (next->type == NUDP_MessageLast)
                break;
        }
    }
    if (!found || !NUDPSerialAfter(target, m_cumulativeAcked))
        return;
    NLog(kModule, this, 3, "sending shiftseq %d", int(target));
    NUDPPacket shift = NUDPPacket::make(NUDP_ShiftSeqNum);
    shift.sequence = target;
    shift.transmission = m_nextTransmission;
    if (writePacket(shift).ok())
        advanceTransmissions(1);
}

// Figures ----------------------------------------------------------------

NNetworkRate NUDPSender::statistics()
{
    NMutexLocker locker(m_mutex);
    NNetworkRate rate;
    if (m_rtoCandidate != 0 && m_srtt > 0) {
        rate.rtt = int64_t(m_srtt * 1e6);
        rate.rate = uint64_t(double(m_congestion->window()) / m_srtt);
    }
    for (uint64_t i = 0; i < m_streams->count(); ++i)
        rate.buffered += streamAt(i)->bufferedBytes();
    rate.timestamp = NTime::now();
    return rate;
}

NResult NUDPSender::waitUntilSent()
{
    for (;;) {
        {
            NMutexLocker locker(m_mutex);
            if (m_stopping)
                return NResult { kNResultCancelled };
            bool buffered = false;
            for (uint64_t i = 0; i < m_streams->count() && !buffered; ++i)
                buffered = streamAt(i)->bufferedBytes() > 0;
            if (!buffered && m_bytesInFlight <= 0)
                return NResult { kNResultOK };
        }
        NThread::sleep(0.01);
    }
}

uint64_t NUDPSender::bytesTaken()
{
    NMutexLocker locker(m_mutex);
    return m_bytesTaken;
}

// Tests ------------------------------------------------------------------

void NUDPSender::setClockForTesting(std::function<double()> clock)
{
    NMutexLocker locker(m_mutex);
    m_clock = std::move(clock);
    m_startTime = now();
}

void NUDPSender::setCongestionControlForTesting(MNUDPCC* controller)
{
    NMutexLocker locker(m_mutex);
    m_congestion = controller;
}

NResult NUDPSender::runTurnForTesting(double* wait)
{
    NMutexLocker locker(m_mutex);
    double at = now();
    if (!m_runStarted)
        beginRun(at);
    double ignored = 0;
    NResult result = turn(at, wait ? wait : &ignored);
    if (result.failed())
        giveUp(result.m_code, locker);
    return result;
}

NUDPSenderState NUDPSender::stateForTesting()
{
    NMutexLocker locker(m_mutex);
    NUDPSenderState state;
    state.queued = m_queue.count;
    state.bytesInFlight = m_bytesInFlight;
    state.packetsInFlight = m_packetsInFlight;
    state.inRecovery = m_inRecovery;
    state.recoveryPoint = m_recoveryPoint;
    state.cumulativeAcked = m_cumulativeAcked;
    state.lastEcho = m_lastEcho;
    state.nextSequence = m_nextSequence;
    state.nextTransmission = m_nextTransmission;
    state.peerWindow = m_peerWindow;
    state.window = m_congestion->window();
    state.threshold = m_congestion->threshold();
    state.srtt = m_srtt;
    state.rttvar = m_rttvar;
    state.rto = m_rto;
    state.rtoDue = m_rtoDue;
    state.keepAliveDue = m_keepAliveDue;
    state.keepAliveCount = m_keepAliveCount;
    state.connectAttempts = m_connectAttempts;
    state.connecting = m_connecting;
    state.ackPending = m_ackPending;
    state.heldAckWindow = m_pendingAck.freeWindow;
    state.bytesTaken = m_bytesTaken;
    state.packetsLost = m_packetsLost;
    state.retransmissions = m_retransmissions;
    state.reductions = m_reductions;
    state.timerExpiries = m_timerExpiries;
    state.acksWritten = m_acksWritten;
    state.ackTurnsOwed = m_ackTurnsOwed;
    return state;
}

bool NUDPSender::takeWakeForTesting()
{
    return m_wake.takeForTesting();
}

bool NUDPSender::queuedPacketForTesting(uint64_t index, NUDPPacket& out)
{
    NMutexLocker locker(m_mutex);
    if (index >= m_queue.count)
        return false;
    const NUDPPacket& packet = *m_queue.items[index];
    out = packet;
    // The copy has its payload in itself, and no reference to a block.
    if (packet.external)
        std::memcpy(out.payload, packet.external, packet.payloadLength);
    out.external = nullptr;
    out.chunk = nullptr;
    return true;
}
