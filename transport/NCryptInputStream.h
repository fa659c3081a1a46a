#pragma once

#include <cstdint>

#include "ZuShared/stream/MSubstreamInfo.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NRingBuffer.h"

class NAESCryptorCBC;
class NData;

// The receiving half of an encrypted connection: reads the records that an
// NCryptOutputStream writes (see there for the layout) from the inner stream
// and delivers their data bytes. Records of up to 65535 bytes are accepted.
// Data is delivered as soon as its block is decrypted, before the rest of
// its record has arrived; whole blocks waiting in the ciphertext ring are
// decrypted together in one cipher call, and a caller with room for the
// body's blocks has them read and decrypted in its own buffer.
//
// Read by one thread (the transport source's reader); close() may come from
// any thread. Every failure sticks: a stream that ends inside a record
// (-6), carries a record of length 0 (-1) or fails underneath answers that
// code from then on, once the bytes decrypted before it are delivered.
class NCryptInputStream : public NInputStream, public MSubstreamInfo {
    N_CLASS(NCryptInputStream, NInputStream, MSubstreamInfo)
public:
    static constexpr uint64_t kBlock = 16;

    // `inner` is retained; nothing is decrypted until setKey.
    explicit NCryptInputStream(NInputStream* inner);
    ~NCryptInputStream() override;

    // The first 16 bytes of `key` are the AES-128 key: -5 for a shorter key,
    // or the cipher's failure. Called once, before the first read.
    NResult setKey(NData* key);

    // Decrypted data bytes: 0 with the count when any were delivered; -102
    // when none can be now; -103 at the end of the inner stream between two
    // records; -6 when it ends inside one; -120 before setKey.
    NResult read(void* buffer, uint64_t length, uint64_t* got) override;
    // 0 at once when decrypted bytes or a whole encrypted block are waiting;
    // otherwise the inner stream's wait.
    NResult wait(double seconds) override;
    // Closes this stream and the inner one, which ends a wait in it.
    void close() override;
    void runLoopSource(NSmartPtr<MRunLoopSource>& out) override;
    void substream(NSmartPtr<NStream>& out) override;

private:
    // Makes the next decrypted bytes ready (or skips the first block): 0,
    // -102 when more ciphertext is needed than is there, or the failure.
    NResult produce();
    NResult produceHeader();
    // Decrypts body blocks waiting in the ring straight into the caller's
    // buffer when they fit: 0 with the data bytes delivered (0 when this
    // path does not apply), or the refill's failure.
    NResult decryptBodyInto(uint8_t* out, uint64_t room, uint64_t* delivered);
    // Fills m_block from the ring to 16 bytes.
    NResult takeBlock();
    // Reads the inner stream into the empty ring until the ring is full or
    // nothing more is there now.
    NResult refill();
    void bodyDecrypted(uint64_t n);
    // Counts n body bytes decrypted into the caller's buffer: the data bytes
    // among them, and the end of the record when they were its last.
    void bodyDelivered(uint64_t n, uint64_t* delivered);
    bool insideRecord() const;

    NSmartPtr<NInputStream> m_inner;
    NSmartPtr<NAESCryptorCBC> m_cipher;
    NRingBuffer m_ring;
    uint8_t m_block[kBlock] = {};
    uint64_t m_blockFill = 0;
    bool m_skipFirstBlock = true;
    bool m_headerExpected = true;
    // Body bytes of the current record still to come (whole blocks) and the
    // data bytes in its last block.
    uint64_t m_bodyLeft = 0;
    uint64_t m_lastBlockValid = 0;
    const uint8_t* m_ready = nullptr;
    uint64_t m_readyCount = 0;
    int32_t m_error = 0;
    static constexpr uint64_t kPlainSize = 0x8000;
    uint8_t m_plain[kPlainSize];
};
