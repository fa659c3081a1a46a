#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/stream/MOutputStreamAsyncWrite.h"
#include "ZuShared/stream/MSubstreamInfo.h"
#include "ZuShared/stream/NOutputStream.h"

class NAESCryptorCBC;
class NData;
class NMutableData;
class NRandomStream;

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
// the multichannel writer costs the socket one call, not one per record.
//
// Written by one thread at a time (the channel-zero streaming buffer's or
// the multichannel writer's); m_writeMutex keeps records whole and in chain
// order even when two threads write. close() may come from any thread and
// ends a write blocked in the inner stream.
class NCryptOutputStream : public NOutputStream, public MOutputStreamAsyncWrite, public MSubstreamInfo {
    N_CLASS(NCryptOutputStream, NOutputStream, MOutputStreamAsyncWrite, MSubstreamInfo)
public:
    // The most data bytes one record carries as this side writes them.
    static constexpr uint64_t kMaxRecord = 32766;
    static constexpr uint64_t kBlock = 16;
    // The most wire bytes one inner write carries (a single record may not
    // be cut, so a batch always holds at least one).
    static constexpr uint64_t kMaxBatch = 256 << 10;

    // `inner` is retained; nothing is encrypted until setKey.
    explicit NCryptOutputStream(NOutputStream* inner);
    ~NCryptOutputStream() override;

    // The first 16 bytes of `key` are the AES-128 key: -5 for a shorter key,
    // or the cipher's failure. Called once, before the first write.
    NResult setKey(NData* key);

    // Cuts the bytes into records and writes them with one inner write per
    // batch: 0 when all went out (also for an empty write, which writes
    // nothing), else the first failing write's code; -120 before setKey.
    NResult write(const void* buffer, uint64_t length) override;
    // Closes this stream and the inner one.
    void close() override;

    // The same record cutting, each batch handed to the inner stream's
    // writeAsync with this run loop and completion: 0, the first negative
    // answer, or -1 when the inner stream cannot write asynchronously.
    NResult writeAsync(NRunLoop* runLoop, const void* bytes, uint64_t length,
        NSmartPtr<NOutputStreamWriteCompletion> completion) override;
    void cancelAsyncWrite() override;
    void substream(NSmartPtr<NStream>& out) override;

    // Wire bytes of a record of k data bytes.
    static uint64_t recordSize(uint64_t k) { return kBlock * ((k + 2 + kBlock - 1) / kBlock); }

private:
    // Encrypts the next record of `length` (1 to kMaxRecord) bytes into
    // `out`, which has room for it (and for the random block when it is
    // due): 0, or the cipher's or the random source's failure.
    NResult sealRecord(const uint8_t* bytes, uint64_t length, uint8_t* out);
    // Encrypts the records of the first bytes of `length` that fit in one
    // batch into m_record (m_recordLength wire bytes); `consumed` gets how
    // many data bytes they carry.
    NResult sealBatch(const uint8_t* bytes, uint64_t length, uint64_t* consumed);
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
};
