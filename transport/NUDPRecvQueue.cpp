#include "transport/NUDPRecvQueue.h"

#include <cstring>

#include "ZuShared/coding/NAESCryptorCBC.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/system/NLog.h"

#define kModule "NUDPRecvQueue"

NUDPRecvQueue::NUDPRecvQueue(uint64_t segmentSize, uint64_t capacity)
    : m_segmentSize(segmentSize)
    , m_capacity(capacity)
{
    NMutableData::create(m_messageBuffer);
}

NUDPRecvQueue::~NUDPRecvQueue()
{
    // The records go with their blocks.
    m_queue.freeStorage();
}

NUDPPacket* NUDPRecvQueue::allocRecord()
{
    return m_recordBlocks.take();
}

void NUDPRecvQueue::releaseAt(uint64_t index)
{
    NUDPPacket* record = m_queue.items[index];
    if (record->isMessage())
        --m_messageRecords;
    m_queue.removeAt(index);
    m_recordBlocks.give(record);
}

uint64_t NUDPRecvQueue::freeWindowLocked()
{
    if (m_queuedBytes < 0 || uint64_t(m_queuedBytes) >= m_capacity)
        return 0;
    return m_capacity - uint64_t(m_queuedBytes);
}

uint64_t NUDPRecvQueue::freeWindow()
{
    NMutexLocker locker(m_mutex);
    return freeWindowLocked();
}

// The records from the head without a hole. Every queued sequence lies
// within half the sequence space after nextExpected (anything else is stale
// and never queued), so the queue's distances from it strictly increase and
// record i is in order exactly when its distance is i: a binary search finds
// the first hole. Each acknowledgement asks, and a reader that lags leaves
// hundreds of records in order.
uint64_t NUDPRecvQueue::inOrderCount()
{
    uint64_t low = 0;
    uint64_t high = m_queue.count;
    while (low < high) {
        uint64_t middle = low + (high - low) / 2;
        if (uint16_t(m_queue.items[middle]->sequence - m_nextExpected) == middle)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// A complete message starts at `index`: a whole fragment, or a first fragment
// followed without a hole by the middle fragments and the last one of its
// tag. Records of another tag in between are passed over. `last` gets the
// index of the last fragment.
bool NUDPRecvQueue::messageCompleteAt(uint64_t index, uint64_t* last)
{
    const NUDPPacket* first = m_queue.items[index];
    if (first->type == NUDP_MessageWhole) {
        *last = index;
        return true;
    }
    if (first->type != NUDP_MessageFirst)
        return false;
    uint16_t previous = first->sequence;
    for (uint64_t j = index + 1; j < m_queue.count; ++j) {
        const NUDPPacket* record = m_queue.items[j];
        if (record->sequence != uint16_t(previous + 1))
            return false;
        previous = record->sequence;
        if (!record->isMessage() || record->tag != first->tag || record->consumed)
            continue;
        if (record->type == NUDP_MessageLast) {
            *last = j;
            return true;
        }
        if (record->type != NUDP_MessageMiddle)
            return false;
    }
    return false;
}

bool NUDPRecvQueue::hasReadableLocked()
{
    uint16_t expected = m_nextExpected;
    for (uint64_t i = 0; i < m_queue.count && m_queue.items[i]->sequence == expected; ++i, ++expected) {
        const NUDPPacket* record = m_queue.items[i];
        if (record->isData() && !record->consumed && record->payloadLength)
            return true;
    }
    if (!m_messageRecords)
        return false;
    uint64_t last = 0;
    for (uint64_t i = 0; i < m_queue.count; ++i) {
        if (!m_queue.items[i]->consumed && messageCompleteAt(i, &last))
            return true;
    }
    return false;
}

bool NUDPRecvQueue::hasReadable()
{
    NMutexLocker locker(m_mutex);
    return hasReadableLocked();
}

void NUDPRecvQueue::buildAck(uint16_t echo, NUDPPacket* ack)
{
    ack->reset(NUDP_Ack);
    uint64_t inOrder = inOrderCount();
    ack->sequence = inOrder ? m_queue.items[inOrder - 1]->sequence : uint16_t(m_nextExpected - 1);
    ack->transmission = echo;
    ack->freeWindow = uint32_t(freeWindowLocked() > 0xFFFFFFFFull ? 0xFFFFFFFFull : freeWindowLocked());
    // Runs of consecutive records beyond the first hole, a pair of 16-bit
    // words each, while the words written stay below what one segment holds.
    uint64_t wordLimit = m_segmentSize > NUDPPacket::kAckHeaderLength ? (m_segmentSize - NUDPPacket::kAckHeaderLength) / 2 : 0;
    uint64_t words = 0;
    uint8_t* out = ack->payload;
    uint64_t i = inOrder;
    while (i < m_queue.count && words < wordLimit && (words + 2) * 2 <= NUDPPacket::kPayloadCapacity) {
        uint16_t first = m_queue.items[i]->sequence;
        uint16_t last = first;
        ++i;
        while (i < m_queue.count && m_queue.items[i]->sequence == uint16_t(last + 1)) {
            last = m_queue.items[i]->sequence;
            ++i;
        }
        out[0] = uint8_t(first >> 8);
        out[1] = uint8_t(first);
        out[2] = uint8_t(last >> 8);
        out[3] = uint8_t(last);
        out += 4;
        words += 2;
    }
    ack->payloadLength = uint32_t(words * 2);
}

void NUDPRecvQueue::advanceHead()
{
    uint64_t n = 0;
    while (n < m_queue.count && m_queue.items[n]->sequence == m_nextExpected && m_queue.items[n]->consumed) {
        NUDPPacket* record = m_queue.items[n];
        if (record->isMessage())
            --m_messageRecords;
        m_recordBlocks.give(record);
        ++m_nextExpected;
        ++n;
    }
    if (n)
        m_queue.replace(0, n, nullptr, 0);
}

void NUDPRecvQueue::insert(const NUDPPacket& packet, bool* readable, NUDPPacket* ack, bool* keepAlive)
{
    insert(packet, packet.payload, readable, ack, keepAlive);
}

void NUDPRecvQueue::insert(const NUDPPacket& header, const uint8_t* payload, bool* readable, NUDPPacket* ack,
    bool* keepAlive)
{
    NMutexLocker locker(m_mutex);
    insertLocked(header, payload, readable, keepAlive);
    buildAck(m_lastEcho, ack);
}

void NUDPRecvQueue::insertInBatch(const NUDPPacket& packet, bool* readable, bool* keepAlive)
{
    insertInBatch(packet, packet.payload, readable, keepAlive);
}

void NUDPRecvQueue::insertInBatch(const NUDPPacket& header, const uint8_t* payload, bool* readable, bool* keepAlive)
{
    NMutexLocker locker(m_mutex);
    insertLocked(header, payload, readable, keepAlive);
    if (!m_runsInBatch && inOrderCount() < m_queue.count)
        m_runsInBatch = true;
}

void NUDPRecvQueue::takeBatchAck(NUDPPacket* ack, bool* reportedRuns)
{
    NMutexLocker locker(m_mutex);
    buildAck(m_lastEcho, ack);
    *reportedRuns = m_runsInBatch || ack->payloadLength > 0;
    m_runsInBatch = false;
}

void NUDPRecvQueue::insertLocked(const NUDPPacket& packet, const uint8_t* payload, bool* readable, bool* keepAlive)
{
    *readable = false;
    *keepAlive = false;
    if (packet.payloadLength > NUDPPacket::kPayloadCapacity) {
        NLog(kModule, this, 3, "payload of %u bytes does not fit a record, dropping", unsigned(packet.payloadLength));
        return;
    }
    m_lastEcho = packet.transmission;
    bool queueIt = true;
    if (!packet.payloadLength) {
        *keepAlive = true;
        queueIt = false;
    }

    // Decrypted in a record of the pool, which becomes the queued one.
    NUDPPacket* record = nullptr;
    if (queueIt) {
        record = allocRecord();
        std::memcpy(record, &packet, offsetof(NUDPPacket, payload));
        std::memcpy(record->payload, payload, packet.payloadLength);
        record->acked = 0;
        record->inFlight = 0;
        record->consumed = 0;
        if (m_cryptor && record->decryptPayload(m_cryptor).failed()) {
            NLog(kModule, this, 3, "packet %d failed to decrypt", int(packet.sequence));
            queueIt = false;
        } else if (!record->payloadLength) {
            *keepAlive = true;
            queueIt = false;
        }
    }

    if (queueIt && NUDPSerialBefore(record->sequence, m_nextExpected)) {
        queueIt = false; // stale: already passed
    }

    uint64_t position = m_queue.count;
    if (queueIt) {
        // Sorted by serial order; most packets arrive in order, so the place
        // is looked for from the tail.
        while (position > 0 && NUDPSerialAfter(m_queue.items[position - 1]->sequence, record->sequence))
            --position;
        if (position > 0 && m_queue.items[position - 1]->sequence == record->sequence)
            queueIt = false; // duplicate
    }
    if (queueIt && m_queuedBytes > int64_t(kOverCapacityFactor * m_capacity) && record->sequence != m_nextExpected) {
        NLog(kModule, this, 3, "queue over its bound, dropping packet %d", int(record->sequence));
        queueIt = false;
    }

    if (queueIt) {
        m_queue.insertAt(position, record);
        if (record->isMessage())
            ++m_messageRecords;
        m_queuedBytes += record->payloadLength;
        *readable = hasReadableLocked();
    } else if (record) {
        m_recordBlocks.give(record);
    }
}

void NUDPRecvQueue::shift(const NUDPPacket& packet, bool* readable, NUDPPacket* ack)
{
    NMutexLocker locker(m_mutex);
    uint16_t target = packet.sequence;
    NLog(kModule, this, 3, "got shiftSeqNum %u", unsigned(target));
    if (!NUDPSerialBefore(target, m_nextExpected)) {
        uint64_t n = 0;
        while (n < m_queue.count && !NUDPSerialAfter(m_queue.items[n]->sequence, target)) {
            NUDPPacket* record = m_queue.items[n];
            if (!record->consumed)
                m_queuedBytes -= record->payloadLength;
            if (record->isMessage())
                --m_messageRecords;
            m_recordBlocks.give(record);
            ++n;
        }
        if (n)
            m_queue.replace(0, n, nullptr, 0);
        m_nextExpected = uint16_t(target + 1);
        // Messages already delivered beyond the target may now lie at the head.
        advanceHead();
    }
    *readable = hasReadableLocked();
    m_lastEcho = packet.transmission;
    buildAck(m_lastEcho, ack);
}

void NUDPRecvQueue::readData(int64_t* channel, void* buffer, uint64_t size, uint64_t* count, bool* windowUpdate,
    NUDPPacket* ack)
{
    NMutexLocker locker(m_mutex);
    *count = 0;
    *windowUpdate = false;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t copied = 0;
    bool haveChannel = false;
    bool passed = false;
    uint16_t expected = m_nextExpected;
    for (uint64_t i = 0; i < m_queue.count && m_queue.items[i]->sequence == expected && copied < size; ++i, ++expected) {
        NUDPPacket* record = m_queue.items[i];
        if (record->consumed || !record->isData()) {
            passed = true;
            continue;
        }
        if (channel) {
            if (!haveChannel) {
                haveChannel = true;
                *channel = record->channel;
            } else if (int64_t(record->channel) != *channel) {
                break;
            }
        }
        uint64_t wanted = size - copied;
        if (record->payloadLength <= wanted) {
            std::memcpy(out + copied, record->payload, record->payloadLength);
            copied += record->payloadLength;
            m_queuedBytes -= record->payloadLength;
            record->consumed = 1;
            passed = true;
            continue;
        }
        std::memcpy(out + copied, record->payload, wanted);
        std::memmove(record->payload, record->payload + wanted, record->payloadLength - wanted);
        record->payloadLength -= uint32_t(wanted);
        m_queuedBytes -= int64_t(wanted);
        copied += wanted;
        break;
    }
    *count = copied;
    if (!passed)
        return;
    advanceHead();
    buildAck(m_lastEcho, ack);
    *windowUpdate = true;
}

NResult NUDPRecvQueue::readMessage(int32_t* tag, int32_t* reserved, NSmartPtr<NMutableData>& out)
{
    NMutexLocker locker(m_mutex);
    out = nullptr;
    if (reserved)
        *reserved = 0;
    if (!m_messageRecords)
        return NResult { kNResultSocketEmpty };
    for (uint64_t i = 0; i < m_queue.count; ++i) {
        uint64_t last = 0;
        if (m_queue.items[i]->consumed || !messageCompleteAt(i, &last))
            continue;
        NUDPPacket* first = m_queue.items[i];
        uint16_t messageTag = first->tag;
        m_messageBuffer->setLength(0);
        if (tag)
            *tag = messageTag;
        for (uint64_t j = i; j <= last; ++j) {
            NUDPPacket* record = m_queue.items[j];
            if (record->consumed || !record->isMessage() || record->tag != messageTag)
                continue;
            m_messageBuffer->appendBytes(record->payload, record->payloadLength);
            m_queuedBytes -= record->payloadLength;
            record->consumed = 1;
        }
        advanceHead();
        out = m_messageBuffer;
        return NResult { kNResultOK };
    }
    return NResult { kNResultSocketEmpty };
}

NResult NUDPRecvQueue::setKey(NData* key)
{
    NMutexLocker locker(m_mutex);
    if (!key) {
        m_key = nullptr;
        m_cryptor = nullptr;
        return NResult { kNResultOK };
    }
    if (key->length() < 16) {
        NLog(kModule, this, 1, "read key of %llu bytes is too short", (unsigned long long)key->length());
        return NResult { kNResultInvalidArguments };
    }
    NSmartPtr<NAESCryptorCBC> cryptor;
    NResult result = NAESCryptorCBC::create(key->bytes(), 128, NUDPPacket::kFixedIV, cryptor);
    if (result.failed()) {
        NLog(kModule, this, 1, "cannot make the read cryptor: %d", int(result.m_code));
        return result;
    }
    m_key = key;
    m_cryptor = cryptor;
    return NResult { kNResultOK };
}

uint16_t NUDPRecvQueue::nextExpected()
{
    NMutexLocker locker(m_mutex);
    return m_nextExpected;
}

uint64_t NUDPRecvQueue::queuedRecords()
{
    NMutexLocker locker(m_mutex);
    return m_queue.count;
}

int64_t NUDPRecvQueue::queuedBytes()
{
    NMutexLocker locker(m_mutex);
    return m_queuedBytes;
}
