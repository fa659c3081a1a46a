#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/stream/NRingBuffer.h"
#include "transport/MOutputStreamBufferInfo.h"
#include "transport/MStreamPriority.h"
#include "transport/QVPMultichannelFormat.h"

class QVPMultichannelWriter;
class QVPOutputBudget;

// One packet's worth of channel data, with room in front of it for the
// packet header: the writer sends header and payload with one write call
// straight from the block, without copying the payload a second time.
struct QVPMultichannelBlock {
    static constexpr uint64_t kHeaderRoom = 32;
    static_assert(kHeaderRoom >= kQVPMaxPacketHeader, "room for any header");

    uint8_t* payload() { return m_bytes + kHeaderRoom; }

    uint64_t m_length = 0;
    uint8_t m_bytes[kHeaderRoom + kQVPMaxDataPacketPayload];
};

// The output stream of one logical channel of a multichannel writer. A
// producer's write never waits for the network: the bytes go into a buffer
// that grows as needed, and the writer's thread takes them out as packets.
// Producers hold themselves back through bufferedBytes() and
// waitUntilBufferedBelow().
//
// Any thread may call any operation. The stream's mutex (the base's) guards
// the buffers and the writer pointer; the writer takes it while holding its
// own, so the stream never calls into the writer with it held. The priority
// and the buffered counts are also kept in atomics, so the writer's thread
// looks at them without waiting for a producer that is copying in. Bytes
// still buffered when the stream is closed are still sent, as long as the
// writer runs. What the stream holds counts against the connection's output
// budget (the writer's), which the producers that make output on threads of
// their own wait for.
class QVPMultichannelDest : public NOutputStream, public MOutputStreamBufferInfo, public MStreamPriority {
    N_CLASS(QVPMultichannelDest, NOutputStream, MOutputStreamBufferInfo, MStreamPriority)
public:
    // Blocks kept for reuse once sent, so that a busy channel does not
    // allocate (and fault in) fresh memory for every packet: up to 512 KiB.
    // Two are made at once.
    static constexpr size_t kSpareBlocks = 8;
    static constexpr size_t kInitialBlocks = 2;

    // The writer is not retained: it closes the stream before it goes away.
    // `budget` (retained; may be null) counts the bytes the stream holds.
    QVPMultichannelDest(QVPMultichannelWriter* writer, int64_t channel, QVPOutputBudget* budget = nullptr);
    ~QVPMultichannelDest() override;

    // Queues the bytes and wakes the writer: 0; -3 once the stream is
    // closed; -4 (nothing queued) when no memory is left for them.
    NResult write(const void* buffer, uint64_t length) override;
    // Closes the stream, forgets the writer, releases waiting producers.
    void close() override;

    // The same as write(), into the buffer of bytes that leave unframed,
    // before any packet of any channel.
    NResult writePreRaw(const void* buffer, uint64_t length);
    void setPriority(int32_t priority) override;
    int32_t priority() override;
    // Main buffer and pre-buffer.
    uint64_t bufferedBytes() override;
    // Waits once while the main buffer holds more than `limit` bytes: until
    // the time-out, or until the buffer is down to half the limit.
    NResult waitUntilBufferedBelow(uint64_t limit, int64_t timeoutMicroseconds) override;
    void outputBudget(NSmartPtr<QVPOutputBudget>& out) override;

    int64_t channel() const { return m_channel; }
    // Closed, and everything written before sent: the writer forgets it.
    bool isFinished();
    // The writer the stream belongs to, retained; null once the stream is
    // closed.
    void writer(NSmartPtr<QVPMultichannelWriter>& out);

private:
    friend class QVPMultichannelWriter;

    // After bytes were queued (m_mutex held): the counts, and the writer to
    // wake once the mutex is let go of.
    void queued(uint64_t length, NSmartPtr<QVPMultichannelWriter>& writer);
    // A spare block or a new one; null when none can be allocated. m_mutex
    // is held.
    std::unique_ptr<QVPMultichannelBlock> newBlock();
    void updateCounts();

    // For the writer, which holds its own mutex: the oldest block of data (at
    // most one packet's payload), releasing producers that wait; and the
    // block back once written.
    std::unique_ptr<QVPMultichannelBlock> takeBlock();
    void recycleBlock(std::unique_ptr<QVPMultichannelBlock> block);
    // Up to `size` bytes out of the pre-buffer.
    uint64_t takePreRaw(uint8_t* destination, uint64_t size);
    bool hasData();
    bool hasPreRaw();

    QVPMultichannelWriter* m_writer; // not retained; null once closed
    const int64_t m_channel;
    const NSmartPtr<QVPOutputBudget> m_budget;
    std::atomic<int32_t> m_priority { kNStreamPriorityDefault };
    // Every block but the last is full: a write tops up the last block, and
    // the writer takes blocks from the front.
    std::deque<std::unique_ptr<QVPMultichannelBlock>> m_blocks;
    std::vector<std::unique_ptr<QVPMultichannelBlock>> m_spare;
    uint64_t m_queued = 0;
    NRingBuffer m_preBuffer;
    // The sizes of the two buffers, set under the mutex whenever they change.
    std::atomic<uint64_t> m_bufferCount { 0 };
    std::atomic<uint64_t> m_preBufferCount { 0 };
    // Broadcast whenever the writer takes data or the stream closes: it
    // releases the producers waiting for room.
    pthread_cond_t m_taken;
    // Producers waiting for room: with none, a take has nobody to wake.
    int m_roomWaiters = 0;
};
