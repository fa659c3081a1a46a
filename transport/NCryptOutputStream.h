#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/stream/MOutputStreamAsyncWrite.h"
#include "ZuShared/stream/MOutputStreamFlush.h"
#include "ZuShared/stream/MOutputStreamGather.h"
#include "ZuShared/stream/MOutputStreamMoreFollows.h"
#include "ZuShared/stream/MSubstreamInfo.h"
#include "ZuShared/stream/NOutputStream.h"

class NAESCryptorCBC;
class NData;
class NMutableData;
class NRandomStream;
class NThread;

// The sending half of an encrypted connection: everything written goes to
// the inner stream as AES-128-CBC records. The direction starts with one
// encrypted block of random bytes; then each record of k data bytes (1 to
// kMaxRecord) is a header block (k as 16-bit big-endian, the first up to 14
// data bytes, random padding) followed by the remaining bytes in 16-byte
// blocks, the last one padded with random bytes: 16 * ceil((k + 2) / 16)
// bytes on the wire. One CBC chain, started at an all-zero IV, runs through
// the whole direction; there is no integrity check.
//
// The records of one write leave in one write of the inner stream (in
// batches of at most kMaxBatch wire bytes for a long write), so a packet of
// the multichannel writer costs the socket one call, not one per record. A
// gathered write is sealed as one write of its pieces' concatenation would
// be: the same records, in one inner write.
//
// Written by one thread at a time (the channel-zero streaming buffer's or
// the multichannel writer's); m_writeMutex keeps records whole and in chain
// order even when two threads write. close() may come from any thread and
// ends a write blocked in the inner stream.
//
// With write-behind enabled, a write seals its records into one of two
// buffers and leaves them to a sender thread of this stream, which writes
// the other buffer meanwhile: sealing (one CBC chain, so one thread) and the
// socket write overlap instead of taking turns. Records sealed while the
// sender is busy gather in the free buffer (up to kMaxQueued wire bytes) and
// leave in one inner write. A short write that finds nothing queued still
// goes out at once on the caller's thread. The records of a write whose
// writer says that more follows at once wait, the sender asleep (it does
// not take them when it comes back from a write either), until kMaxBatch
// wire bytes wait or a write without that hint comes, so a stream of
// packets wakes the sender and writes the socket once per batch, not once
// per packet. Between batches the sender looks for the next one for a few
// microseconds, while the writer is sealing it, before it sleeps. A failed
// inner write sticks: every later write and flush() answers its code. The
// sender ends after a short idle time and at close().
class NCryptOutputStream : public NOutputStream,
                           public MOutputStreamAsyncWrite,
                           public MOutputStreamFlush,
                           public MOutputStreamGather,
                           public MOutputStreamMoreFollows,
                           public MSubstreamInfo {
    N_CLASS(NCryptOutputStream, NOutputStream, MOutputStreamAsyncWrite, MOutputStreamFlush, MOutputStreamGather,
        MOutputStreamMoreFollows, MSubstreamInfo)
public:
    // The most data bytes one record carries as this side writes them.
    static constexpr uint64_t kMaxRecord = 32766;
    static constexpr uint64_t kBlock = 16;
    // The most wire bytes one batch of records carries, and one inner write
    // without write-behind (a single record may not be cut, so a batch
    // always holds at least one).
    static constexpr uint64_t kMaxBatch = 256 << 10;

    // `inner` is retained; nothing is encrypted until setKey.
    explicit NCryptOutputStream(NOutputStream* inner);
    ~NCryptOutputStream() override;

    // The first 16 bytes of `key` are the AES-128 key: -5 for a shorter key,
    // or the cipher's failure. Called once, before the first write.
    NResult setKey(NData* key);

    // From now on writes are handed to the sender thread (see above). Called
    // once, by the owner of the connection, before writes begin.
    void enableWriteBehind();
    // Tests: how long an idle sender thread waits for work before it ends;
    // whether it is waiting for work now.
    void setSenderIdleSecondsForTesting(double seconds);
    bool senderWaitingForTesting();
    // Tests: called on the writer's thread each time it begins to seal a
    // batch of write-behind records, without the queue's lock.
    void setSealingHookForTesting(std::function<void()> hook);
    // Tests: whether close() has begun.
    bool closingForTesting();

    // Cuts the bytes into records and writes them with one inner write per
    // batch: 0 when all went out (also for an empty write, which writes
    // nothing), else the first failing write's code; -120 before setKey.
    // With write-behind: 0 once the records are sealed and queued; the code
    // of an earlier failed inner write; -3 once the stream is closing.
    NResult write(const void* buffer, uint64_t length) override;
    // The same for the concatenation of the pieces.
    NResult writeGathered(const NOutputPiece* pieces, uint64_t count) override;
    // The same, from a writer that writes again at once: with write-behind,
    // the records may wait in the queue, the sender not woken, until
    // kMaxBatch wire bytes wait or a write without the hint comes.
    NResult writeGatheredMoreFollows(const NOutputPiece* pieces, uint64_t count) override;
    // Waits until every record written so far has reached the inner stream
    // (flushing the inner stream too when it holds bytes back): 0, or the
    // failure that stopped them.
    NResult flush() override;
    // Closes this stream and the inner one. With write-behind, records
    // already queued get up to kCloseDrainSeconds to leave first (a last
    // message written just before close still reaches the peer; a peer that
    // stopped reading cannot hold close() for longer); then the inner
    // stream is closed, which ends a write blocked in it, and the sender
    // thread is joined.
    void close() override;

    // The same record cutting, each batch handed to the inner stream's
    // writeAsync with this run loop and completion: 0, the first negative
    // answer, or -1 when the inner stream cannot write asynchronously.
    NResult writeAsync(NRunLoop* runLoop, const void* bytes, uint64_t length,
        NSmartPtr<NOutputStreamWriteCompletion> completion) override;
    void cancelAsyncWrite() override;
    void substream(NSmartPtr<NStream>& out) override;

    // The most wire bytes that gather for the sender while it writes: one
    // buffer's worth, so a writer runs that far ahead of the socket.
    static constexpr uint64_t kMaxQueued = 1 << 20;
    // A write-behind write of at most this many bytes that finds nothing
    // queued is written on the caller's thread.
    static constexpr uint64_t kInlineWrite = 16 << 10;
    static constexpr double kCloseDrainSeconds = 0.25;
    // How long the sender looks for the batch the writer is sealing before
    // it sleeps.
    static constexpr double kSpinSeconds = 0.000005;
    // The sender thread ends after this long without work.
    static constexpr double kSenderIdleSeconds = 0.5;

    // Wire bytes of a record of k data bytes.
    static uint64_t recordSize(uint64_t k) { return kBlock * ((k + 2 + kBlock - 1) / kBlock); }

private:
    // The bytes of one write, in pieces; records are cut from their
    // concatenation.
    struct Source {
        const NOutputPiece* pieces;
        uint64_t count;
        uint64_t index = 0;
        uint64_t offset = 0;
        // The next `n` bytes in one run: in place when one piece holds them,
        // else copied into `scratch` (room for kMaxRecord bytes).
        const uint8_t* take(uint64_t n, uint8_t* scratch);
    };

    // Encrypts the next record of `length` (1 to kMaxRecord) bytes into
    // `out`, which has room for it (and for the random block when it is
    // due): 0, or the cipher's or the random source's failure.
    NResult sealRecord(const uint8_t* bytes, uint64_t length, uint8_t* out);
    // How many of the first `length` bytes the next batch carries, and its
    // wire bytes (the random block included when it is due).
    uint64_t planBatch(uint64_t length, uint64_t* wire) const;
    // Encrypts the records of the first bytes of `length` that fit in one
    // batch into m_record (m_recordLength wire bytes); `consumed` gets how
    // many data bytes they carry.
    NResult sealBatch(Source& source, uint64_t length, uint64_t* consumed);
    // Encrypts the next `taken` bytes (one planned batch) as records into
    // `out`.
    NResult sealRecords(Source& source, uint64_t taken, uint8_t* out);
    NResult writeSource(Source& source, uint64_t length, bool moreFollows);
    // The synchronous write, also the write-behind one's short path.
    NResult writeThrough(Source& source, uint64_t length);
    NResult writeBehind(Source& source, uint64_t length, bool moreFollows);
    // A short write-behind write that found nothing queued: written at once,
    // its failure kept like the sender's.
    NResult writeInline(Source& source, uint64_t length, std::unique_lock<std::mutex>& lock);
    // Waits until nothing is queued, being sealed or in flight, or a write
    // failed: the failure's code or 0.
    NResult waitUntilSent(std::unique_lock<std::mutex>& lock);
    // Wakes every thread waiting on m_queueChanged (rare events: failures,
    // close, the sender's end); the busy path wakes only a waiting side.
    void wakeLocked() { m_queueChanged.notify_all(); }
    // A sender asleep beside records that nobody is going to release (a
    // flush, a close or a writer waiting for room is about to wait for
    // them) is woken.
    void releaseHeldLocked();
    bool idleLocked() const { return !m_inFlight && !m_sealing && !m_slots[m_filling].length; }
    // Starts the sender thread; called without m_queueMutex.
    void startSender();
    void senderLoop();
    // Spins briefly, without m_queueMutex, until the writer commits a batch:
    // whether it did.
    bool spinForCommit(std::unique_lock<std::mutex>& lock);
    // Keeps the first failure and drops what was queued behind it.
    void failLocked(int32_t code);
    // `n` random bytes from the pool, refilled in bulk when used up.
    NResult takeRandom(uint8_t* out, uint64_t n);

    NMutexInlineRec m_writeMutex;
    NSmartPtr<NOutputStream> m_inner;
    NSmartPtr<NAESCryptorCBC> m_cipher;
    NSmartPtr<NMutableData> m_record;
    uint64_t m_recordLength = 0;
    NSmartPtr<NRandomStream> m_random;
    bool m_firstRecord = true;
    // Random padding is read from the system in pieces of this size, not
    // once per record.
    static constexpr uint64_t kRandomPool = 4096;
    uint8_t m_randomPool[kRandomPool];
    uint64_t m_randomLeft = 0;
    // A record whose bytes span two pieces of a gathered write is put
    // together here first (made on first use).
    std::unique_ptr<uint8_t[]> m_scratch;

    // Write-behind. m_queueMutex guards the slots and the flags below; the
    // filling slot's bytes belong to the writer while m_sealing is set, the
    // other slot's to the sender while m_inFlight is set.
    struct Slot {
        NSmartPtr<NMutableData> data;
        uint64_t length = 0;
        uint64_t dataBytes = 0;
    };
    std::mutex m_queueMutex;
    std::condition_variable m_queueChanged;
    bool m_writeBehind = false;
    Slot m_slots[2];
    int m_filling = 0;
    // Every commit into the filling slot so far came from a write whose
    // writer writes again at once: its records may wait for the next one.
    bool m_fillingHeld = false;
    bool m_sealing = false;
    bool m_inFlight = false;
    bool m_closing = false;
    bool m_senderRunning = false;
    double m_senderIdleSeconds = kSenderIdleSeconds;
    std::function<void()> m_sealingHook;
    // Whether the sender waits for work, and how many other threads wait
    // for room, for the queue to empty or for close().
    bool m_senderWaiting = false;
    // Batches committed so far, for the sender's short spin before it sleeps.
    std::atomic<uint64_t> m_commits { 0 };
    int m_waiters = 0;
    int32_t m_sendError = 0;
    NSmartPtr<NThread> m_sender;
};
