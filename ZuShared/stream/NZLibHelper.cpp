#include "ZuShared/stream/NZLibHelper.h"

#include <algorithm>
#include <cstring>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/system/NLog.h"

#define kModule "NZLibHelper"

namespace {

const char* zlibMessage(const z_stream& stream)
{
    return stream.msg ? stream.msg : "";
}

constexpr uInt kInflateDataStep = 65536;

// The size a gzip member's trailer states (modulo 2^32), read from the last
// four bytes, as a first guess of what the data inflates to; 0 when it
// cannot be one (too short, or more than deflate can expand the data to).
uint64_t inflateDataGZipSizeHint(const uint8_t* bytes, uint64_t length)
{
    if (!bytes || length < 18)
        return 0;
    const uint8_t* size = bytes + length - 4;
    uint64_t stated = uint64_t(size[0]) | uint64_t(size[1]) << 8 | uint64_t(size[2]) << 16 | uint64_t(size[3]) << 24;
    return stated <= length * 1032 ? stated : 0;
}

// A gzip member begins with these two bytes; what follows the end of one
// member is either another (as `cat a.gz b.gz` makes) or not gzip at all.
constexpr uint8_t kGZipMagic0 = 0x1f;
constexpr uint8_t kGZipMagic1 = 0x8b;

} // namespace

NZLibHelper::NZLibHelper()
{
    std::memset(&m_inflate, 0, sizeof m_inflate);
    std::memset(&m_deflate, 0, sizeof m_deflate);
}

NZLibHelper::~NZLibHelper()
{
    if (m_inflateInitialised)
        inflateEnd(&m_inflate);
    if (m_deflateInitialised)
        deflateEnd(&m_deflate);
}

int NZLibHelper::windowBits(NZLibFormat format)
{
    switch (format) {
    case kNZLibFormatRaw: return -15;
    case kNZLibFormatGZip: return 31;
    default: return 15;
    }
}

NResult NZLibHelper::decompressBuffer(const void* source, uint64_t sourceLength, void* destination,
    uint64_t destinationLength)
{
    if (sourceLength > UINT32_MAX || destinationLength > UINT32_MAX)
        return NResult { kNResultInvalidArguments };
    m_inflate.next_in = static_cast<Bytef*>(const_cast<void*>(source));
    m_inflate.avail_in = uInt(sourceLength);
    m_inflate.next_out = static_cast<Bytef*>(destination);
    m_inflate.avail_out = uInt(destinationLength);
    if (!m_inflateInitialised) {
        int status = inflateInit(&m_inflate);
        if (status != Z_OK) {
            NLog(kModule, this, 2, "decompressBuffer(): init error %d %s", status, zlibMessage(m_inflate));
            return NResult { kNResultZLibError };
        }
        m_inflateInitialised = true;
    }
    int status = inflate(&m_inflate, Z_SYNC_FLUSH);
    if (status == Z_OK)
        return NResult { kNResultOK };
    // The end of the compressed stream is no error.
    if (status == Z_STREAM_END)
        return NResult { kNResultEOF };
    NLog(kModule, this, 2, "decompressBuffer(): inflate error %d %s.", status, zlibMessage(m_inflate));
    NLog(kModule, this, 2, "decompressBuffer(): initial src: %p %d dst: %p %d.", source, int(sourceLength),
        destination, int(destinationLength));
    NLog(kModule, this, 2, "decompressBuffer(): now in: %p %d, out: %p %d.", static_cast<void*>(m_inflate.next_in),
        int(m_inflate.avail_in), static_cast<void*>(m_inflate.next_out), int(m_inflate.avail_out));
    return NResult { kNResultZLibError };
}

NResult NZLibHelper::uncompress(const void* source, uint64_t sourceLength, void* destination,
    uint64_t* destinationLength)
{
    uLongf length = uLongf(*destinationLength);
    int status = ::uncompress(static_cast<Bytef*>(destination), &length, static_cast<const Bytef*>(source),
        uLong(sourceLength));
    if (status == Z_OK) {
        *destinationLength = length;
        return NResult { kNResultOK };
    }
    return NResult { status == Z_BUF_ERROR ? kNResultZLibBufError : kNResultFail };
}

NResult NZLibHelper::decompressBufferPart(const uint8_t** input, uint32_t* inputLength, uint8_t** output,
    uint32_t* outputLength, bool flush, NZLibFormat format)
{
    m_inflate.next_in = const_cast<Bytef*>(*input);
    m_inflate.avail_in = *inputLength;
    m_inflate.next_out = *output;
    m_inflate.avail_out = *outputLength;
    if (!m_inflateInitialised) {
        int status = inflateInit2(&m_inflate, windowBits(format));
        if (status != Z_OK) {
            NLog(kModule, this, 2, "decompressBufferPart(): init error %d %s", status, zlibMessage(m_inflate));
            return NResult { kNResultZLibError };
        }
        m_inflateInitialised = true;
    }
    int status = inflate(&m_inflate, flush ? Z_SYNC_FLUSH : Z_NO_FLUSH);
    NResult result;
    switch (status) {
    case Z_OK: result = NResult { kNResultOK }; break;
    case Z_BUF_ERROR: result = NResult { kNResultZLibBufError }; break;
    case Z_STREAM_END: result = NResult { kNResultEOF }; break;
    default:
        NLog(kModule, this, 2, "decompressBufferPart(): inflate error %d %s", status, zlibMessage(m_inflate));
        result = NResult { kNResultZLibError };
        break;
    }
    *input = m_inflate.next_in;
    *inputLength = m_inflate.avail_in;
    *output = m_inflate.next_out;
    *outputLength = m_inflate.avail_out;
    return result;
}

void NZLibHelper::resetInflate()
{
    if (m_inflateInitialised)
        inflateReset(&m_inflate);
}

bool NZLibHelper::startsGZipMember(const uint8_t* bytes, uint64_t length)
{
    return length >= 1 && bytes[0] == kGZipMagic0 && (length == 1 || bytes[1] == kGZipMagic1);
}

NResult NZLibHelper::compressBufferPart(const uint8_t** input, uint32_t* inputLength, uint8_t** output,
    uint32_t* outputLength, int flush, NZLibFormat format, int level)
{
    if (m_deflateBroken)
        return NResult { kNResultZLibError };
    m_deflate.next_in = input && inputLength ? const_cast<Bytef*>(*input) : nullptr;
    m_deflate.avail_in = input && inputLength ? *inputLength : 0;
    m_deflate.next_out = *output;
    m_deflate.avail_out = *outputLength;
    if (!m_deflateInitialised) {
        int status = deflateInit2(&m_deflate, level, Z_DEFLATED, windowBits(format), 8, Z_DEFAULT_STRATEGY);
        if (status != Z_OK) {
            NLog(kModule, this, 2, "compressBufferPart(): init error %d %s", status, zlibMessage(m_deflate));
            m_deflateBroken = true;
            return NResult { kNResultZLibError };
        }
        m_deflateInitialised = true;
    }
    int status = deflate(&m_deflate, flush);
    NResult result;
    switch (status) {
    case Z_OK: result = NResult { kNResultOK }; break;
    case Z_BUF_ERROR: result = NResult { kNResultZLibBufError }; break;
    case Z_STREAM_END:
        NLog(kModule, this, 3, "compressBufferPart(): deflate stream finish");
        result = NResult { kNResultEOF };
        break;
    default:
        NLog(kModule, this, 3, "compressBufferPart(): deflate error %d %s", status, zlibMessage(m_deflate));
        result = NResult { kNResultZLibError };
        break;
    }
    if (input && inputLength) {
        *input = m_deflate.next_in;
        *inputLength = m_deflate.avail_in;
    }
    *output = m_deflate.next_out;
    *outputLength = m_deflate.avail_out;
    return result;
}

NResult NZLibHelper::inflateData(NData* data, NZLibFormat format, NSmartPtr<NMutableData>& out, uint64_t maxLength,
    uint64_t expectedLength)
{
    const uint8_t* next = data ? data->bytes() : nullptr;
    uint64_t remaining = data ? data->length() : 0;
    // The result is inflated straight into its own storage: made to the
    // size when it is known (given, or the size a gzip trailer states),
    // grown geometrically from a guess when not.
    if (!expectedLength && format == kNZLibFormatGZip)
        expectedLength = inflateDataGZipSizeHint(next, remaining);
    if (expectedLength && expectedLength <= maxLength) {
        NMutableData::withCapacity(expectedLength, out);
    } else {
        NMutableData::create(out);
        uint64_t guess = remaining * 4 > kInflateDataStep ? remaining * 4 : kInflateDataStep;
        (void)out->reserveAppend(guess < maxLength ? guess : maxLength + 1);
    }
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    int status = inflateInit2(&stream, windowBits(format));
    if (status != Z_OK) {
        NLog(kModule, nullptr, 1, "inflateData(): init error %d %s", status, zlibMessage(stream));
        return NResult { kNResultZLibError };
    }
    // zlib counts in 32 bits: longer input is handed over in pieces.
    auto refill = [&]() {
        if (stream.avail_in != 0 || remaining == 0)
            return;
        uInt piece = uInt(std::min<uint64_t>(remaining, UINT32_MAX));
        stream.next_in = const_cast<Bytef*>(next);
        stream.avail_in = piece;
        next += piece;
        remaining -= piece;
    };
    NResult result { kNResultOK };
    for (;;) {
        refill();
        uint64_t length = out->length();
        uint64_t room = out->capacity() - length;
        if (room == 0)
            room = length > kInflateDataStep ? length : kInflateDataStep;
        // One byte beyond the bound shows that it would be passed.
        uint64_t allowed = maxLength - length;
        if (allowed < room)
            room = allowed + 1;
        room = std::min<uint64_t>(room, UINT32_MAX);
        stream.next_out = out->reserveAppend(room);
        stream.avail_out = uInt(room);
        status = inflate(&stream, Z_NO_FLUSH);
        uint64_t produced = room - stream.avail_out;
        if (produced > allowed) {
            out->commitAppend(allowed);
            NLog(kModule, nullptr, 1, "inflateData(): more than %llu bytes refused", (unsigned long long)maxLength);
            result = NResult { kNResultOverflow };
            break;
        }
        out->commitAppend(produced);
        if (status == Z_STREAM_END) {
            refill();
            uint64_t after = stream.avail_in + remaining;
            if (after == 0)
                break;
            // gzip -d reads every member of a file; the next one starts a
            // fresh inflate.
            if (format == kNZLibFormatGZip && startsGZipMember(stream.next_in, stream.avail_in)) {
                inflateReset(&stream);
                continue;
            }
            NLog(kModule, nullptr, 1, "inflateData(): %llu bytes after the end of the compressed stream",
                (unsigned long long)after);
            result = NResult { kNResultZLibError };
            break;
        }
        if (status == Z_OK)
            continue;
        if (status == Z_BUF_ERROR && stream.avail_in == 0) {
            if (remaining > 0)
                continue;
            // The input is used up and the stream has not ended: a cut-off
            // stream is a failure, not a short success.
            NLog(kModule, nullptr, 1, "inflateData(): compressed data ends before its stream (%llu bytes inflated)",
                (unsigned long long)out->length());
            result = NResult { kNResultIncomplete };
            break;
        }
        NLog(kModule, nullptr, 1, "inflateData(): inflate error %d %s (%llu bytes inflated)", status,
            zlibMessage(stream), (unsigned long long)out->length());
        result = NResult { kNResultZLibError };
        break;
    }
    inflateEnd(&stream);
    return result;
}
