#pragma once

#include <zlib.h>

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NData;
class NMutableData;

// The framing of deflate data, and with it zlib's window-bits value.
typedef int32_t NZLibFormat;
constexpr NZLibFormat kNZLibFormatRaw = 0;  // bare deflate (-15)
constexpr NZLibFormat kNZLibFormatZLib = 1; // zlib header and Adler-32 (15)
constexpr NZLibFormat kNZLibFormatGZip = 2; // gzip header and CRC-32 (31)

// The most inflateData gives by default: compressed data from outside may
// stand for far more than anyone can hold.
constexpr uint64_t kNZLibInflateDataMaxLength = uint64_t(256) << 20;

// One inflate and one deflate stream of zlib for buffer-level work; each is
// set up on first use (in the framing of that call) and ended with the
// helper. Results: 0; -130 for a zlib error (logged under "NZLibHelper"),
// -131 when no progress is possible with the buffers given, -103 when the
// compressed stream has ended.
//
// A helper has no lock and serves one stream on one thread at a time.
class NZLibHelper : public NObject {
    N_CLASS(NZLibHelper, NObject)
public:
    NZLibHelper();
    ~NZLibHelper() override;

    // zlib's window bits for a format; anything unknown is taken as zlib.
    static int windowBits(NZLibFormat format);

    // One inflate step of zlib-framed data with a sync flush. -103 when the
    // compressed stream ends within it; -5 for lengths beyond 32 bits.
    NResult decompressBuffer(const void* source, uint64_t sourceLength, void* destination, uint64_t destinationLength);
    // zlib's one-shot uncompress of zlib-framed data: 0 with the inflated
    // length in `destinationLength`, -131 when the destination is too small,
    // -1 for anything else (a damaged or truncated stream included).
    static NResult uncompress(const void* source, uint64_t sourceLength, void* destination, uint64_t* destinationLength);
    // One inflate step (a sync flush when `flush`), the input and output
    // positions and counts read before and written back after it; an
    // initialisation failure writes nothing back, and the next call tries
    // again.
    NResult decompressBufferPart(const uint8_t** input, uint32_t* inputLength, uint8_t** output, uint32_t* outputLength,
        bool flush, NZLibFormat format);
    // One deflate step with zlib's flush value (Z_NO_FLUSH, Z_SYNC_FLUSH,
    // Z_FINISH); input and inputLength may be null for no new input. After an
    // initialisation failure every call answers -130.
    NResult compressBufferPart(const uint8_t** input, uint32_t* inputLength, uint8_t** output, uint32_t* outputLength,
        int flush, NZLibFormat format, int level);

    // Starts the inflate stream afresh (the next gzip member), keeping its
    // framing; nothing before the first use.
    void resetInflate();
    // Whether the bytes can begin a gzip member (one byte: its first).
    static bool startsGZipMember(const uint8_t* bytes, uint64_t length);

    // Inflates the whole data into a new data in `out` (which is never
    // null), straight into the result's storage: made to `expectedLength`
    // when the caller knows the inflated length (for gzip the trailer's
    // stated size serves when it does not), grown geometrically otherwise.
    // gzip data may hold several members, one after the other: all are
    // inflated. 0 when the compressed stream came to its end with the data;
    // -130 for damaged data, the wrong framing or bytes after the end of the
    // stream (or the last gzip member) that are none of it, -6 when the data
    // ends before the stream does, -4 when the result would pass
    // `maxLength`; `out` then holds what was inflated before (at most
    // `maxLength` bytes), and the failure is logged.
    static NResult inflateData(NData* data, NZLibFormat format, NSmartPtr<NMutableData>& out,
        uint64_t maxLength = kNZLibInflateDataMaxLength, uint64_t expectedLength = 0);

private:
    z_stream m_inflate;
    bool m_inflateInitialised = false;
    z_stream m_deflate;
    bool m_deflateInitialised = false;
    bool m_deflateBroken = false;
};
