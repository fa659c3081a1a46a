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

// The in-order part of the queue: the records from the head without a hole
// (a sequence a shift skipped is no hole). Every queued sequence lies within
// half the sequence space after nextExpected (anything else is stale and
// never queued), so the queue's distances from it strictly increase. Up to a
// shift's target every record is in order; beyond it record i is in order
// exactly when its distance from the first sequence there is i less the
// records before: binary searches find both ends. Each acknowledgement asks,
// and a reader that lags leaves hundreds of records in order. `last` gets the
// last sequence of the in-order part (the cumulative point).
uint64_t NUDPRecvQueue::inOrderCount(uint16_t* last)
{
    uint64_t first = 0;
    uint16_t base = m_nextExpected;
    if (m_skipping) {
        uint16_t skipped = uint16_t(m_skipThrough - m_nextExpected);
        uint64_t low = 0;
        uint64_t high = m_queue.count;
        while (low < high) {
            uint64_t middle = low + (high - low) / 2;
            if (uint16_t(m_queue.items[middle]->sequence - m_nextExpected) <= skipped)
                low = middle + 1;
            else
                high = middle;
        }
        first = low;
        base = uint16_t(m_skipThrough + 1);
    }
    uint64_t low = first;
    uint64_t high = m_queue.count;
    while (low < high) {
        uint64_t middle = low + (high - low) / 2;
        if (uint16_t(m_queue.items[middle]->sequence - base) == middle - first)
            low = middle + 1;
        else
            high = middle;
    }
    if (last)
        *last = uint16_t(base + (low - first) - 1);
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
    uint64_t inOrder = inOrderCount(nullptr);
    for (uint64_t i = 0; i < inOrder; ++i) {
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
    ack->built = ++m_acksBuilt;
    uint16_t cumulative = 0;
    uint64_t inOrder = inOrderCount(&cumulative);
    ack->sequence = cumulative;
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

// From the head, while records are in order and consumed, they go back to
// the pool and nextExpected advances past them. Up to a shift's target it
// also advances past the sequences that never arrived and past fragments of
// messages that cannot complete (abandoned by the peer); unread stream data
// and complete messages stop it there as anywhere.
void NUDPRecvQueue::advanceHead()
{
    uint64_t n = 0;
    for (;;) {
        NUDPPacket* record = n < m_queue.count ? m_queue.items[n] : nullptr;
        if (record && record->sequence == m_nextExpected) {
            if (!record->consumed) {
                uint64_t last = 0;
                if (!m_skipping || !record->isMessage() || messageCompleteAt(n, &last))
                    break;
                NLog(kModule, this, 3, "dropping fragment %u of an abandoned message", unsigned(record->sequence));
                m_queuedBytes -= record->payloadLength;
            }
            if (record->isMessage())
                --m_messageRecords;
            m_recordBlocks.give(record);
            ++n;
            ++m_nextExpected;
        } else if (m_skipping) {
            // Missing, and skipped: on to the next record or past the target.
            uint16_t stop = uint16_t(m_skipThrough + 1);
            if (record && uint16_t(record->sequence - m_nextExpected) < uint16_t(stop - m_nextExpected))
                stop = record->sequence;
            m_nextExpected = stop;
        } else {
            break;
        }
        if (m_skipping && m_nextExpected == uint16_t(m_skipThrough + 1)) {
            m_skipping = false;
            m_readBeyondSkip = false;
        }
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
    if (queueIt && m_readBeyondSkip && NUDPSerialBefore(record->sequence, m_readThrough)) {
        // A sequence the peer told us to skip, arriving after stream data
        // beyond it was read: its place in the stream has gone by.
        NLog(kModule, this, 3, "late packet %d behind data already read, dropping", int(record->sequence));
        queueIt = false;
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

// The peer stops waiting for everything up to the target: sequences that
// never arrived are skipped, and fragments of messages that cannot complete
// are dropped, as the head reaches them. Stream data that arrived stays, to
// be read in order (and acknowledged data is the peer's to forget: dropping
// it would lose those bytes for good); so do complete messages not yet read.
void NUDPRecvQueue::shift(const NUDPPacket& packet, bool* readable, NUDPPacket* ack)
{
    NMutexLocker locker(m_mutex);
    uint16_t target = packet.sequence;
    NLog(kModule, this, 3, "got shiftSeqNum %u", unsigned(target));
    if (!NUDPSerialBefore(target, m_nextExpected)) {
        // A target behind an earlier one still in force changes nothing.
        if (!m_skipping || uint16_t(target - m_nextExpected) > uint16_t(m_skipThrough - m_nextExpected))
            m_skipThrough = target;
        m_skipping = true;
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
    uint64_t inOrder = inOrderCount(nullptr);
    for (uint64_t i = 0; i < inOrder && copied < size; ++i) {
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
        // While sequences are being skipped, a late packet for one of them
        // before what is read here would come out of order.
        if (m_skipping && (!m_readBeyondSkip || NUDPSerialAfter(record->sequence, m_readThrough))) {
            m_readThrough = record->sequence;
            m_readBeyondSkip = true;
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
