#pragma once

#include <cstdint>

#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "transport/NUDPPacket.h"

class NAESCryptorCBC;
class NData;
class NMutableData;

// The receive queue of one reliable UDP connection. It keeps the data
// packets and message fragments that arrived and were not yet passed by its
// head, sorted by sequence number; drops stale packets and duplicates;
// decrypts payloads when a key is set; hands the byte stream out in order
// (per channel when asked) and each message as soon as all its fragments are
// there, even while earlier packets are still missing; carries out the peer's
// shift requests; and builds every acknowledgement of the connection: the
// cumulative point, the free window and the runs received beyond a hole.
//
// Every operation takes the queue's own mutex, which is never held while
// calling out.
class NUDPRecvQueue : public NObject {
    N_CLASS(NUDPRecvQueue, NObject)
public:
    // Beyond this many times the capacity of unread bytes, packets that do not
    // continue the in-order part are dropped (and acknowledged): a peer that
    // ignores the announced window cannot make the queue grow without bound.
    static constexpr uint64_t kOverCapacityFactor = 4;

    NUDPRecvQueue(uint64_t segmentSize, uint64_t capacity);
    ~NUDPRecvQueue() override;

    // One data packet or message fragment. `readable` says whether something
    // can be read now, `keepAlive` whether the packet carried nothing (it is
    // then not queued). `ack` always receives the acknowledgement to send.
    void insert(const NUDPPacket& packet, bool* readable, NUDPPacket* ack, bool* keepAlive);
    // The same for a packet read with NUDPPacket::readHeader: its payload is
    // the packet's payloadLength bytes at `payload` (in the received
    // datagram), copied straight into the record that keeps them.
    void insert(const NUDPPacket& header, const uint8_t* payload, bool* readable, NUDPPacket* ack, bool* keepAlive);
    // The peer's shift packet: stop waiting for everything up to its target
    // (sequences that never came, fragments of messages that cannot
    // complete); received stream data stays and is read in order. A skipped
    // sequence that arrives once stream data beyond it was read is late
    // and dropped.
    void shift(const NUDPPacket& packet, bool* readable, NUDPPacket* ack);
    // Up to `size` in-order stream bytes: with `channel`, only consecutive
    // bytes of one channel, whose number is stored there; without, across
    // channels. `count` gets the bytes copied. When the read passed at least
    // one whole record, `windowUpdate` is set and `ack` receives an
    // acknowledgement announcing the new free window.
    void readData(int64_t* channel, void* buffer, uint64_t size, uint64_t* count, bool* windowUpdate, NUDPPacket* ack);
    // The next complete message: 0 with its tag and the queue's reassembly
    // buffer (the same object every time: the next call overwrites it), or
    // -102 when none is complete. `reserved` (optional) is set to 0.
    NResult readMessage(int32_t* tag, int32_t* reserved, NSmartPtr<NMutableData>& out);
    bool hasReadable();
    uint64_t freeWindow();
    // With a key (at least 16 bytes, the first 16 used) payloads are
    // decrypted from now on; null switches decryption off. -5 for a shorter
    // key, which changes nothing.
    NResult setKey(NData* key);

    // Tests and diagnostics.
    uint16_t nextExpected();
    uint64_t queuedRecords();
    int64_t queuedBytes();

private:
    bool hasReadableLocked();
    bool messageCompleteAt(uint64_t index, uint64_t* last);
    uint64_t inOrderCount(uint16_t* last);
    void buildAck(uint16_t echo, NUDPPacket* ack);
    void advanceHead();
    void releaseAt(uint64_t index);
    NUDPPacket* allocRecord();
    uint64_t freeWindowLocked();
    void insertLocked(const NUDPPacket& packet, const uint8_t* payload, bool* readable, bool* keepAlive);

    NMutexInlineRec m_mutex;
    uint64_t m_segmentSize;
    // Owns every record, and lists those not in use.
    NUDPRecordBlocks m_recordBlocks;
    NGrowableArray<NUDPPacket*> m_queue = NGrowableArray<NUDPPacket*>::make(NGrowableArray<NUDPPacket*>::kGrowable);
    uint16_t m_nextExpected = 1;
    // A shift's target not yet passed by the head: every sequence up to it
    // is in order, received or not.
    bool m_skipping = false;
    uint16_t m_skipThrough = 0;
    // While skipping: the latest sequence stream bytes were read from. A
    // packet for an earlier sequence that arrives now is dropped as late
    // (and acknowledged): delivered, it would come after data beyond it.
    bool m_readBeyondSkip = false;
    uint16_t m_readThrough = 0;
    uint64_t m_capacity;
    int64_t m_queuedBytes = 0;
    uint16_t m_lastEcho = 0;
    // Acknowledgements built so far: each is numbered, so that the sender
    // can tell an older one that reaches it late.
    uint64_t m_acksBuilt = 0;
    // Message fragments in the queue: when there are none, no complete
    // message needs to be looked for.
    uint64_t m_messageRecords = 0;
    NSmartPtr<NMutableData> m_messageBuffer;
    NSmartPtr<NData> m_key;
    NSmartPtr<NAESCryptorCBC> m_cryptor;
};
