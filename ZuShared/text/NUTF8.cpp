#include "ZuShared/text/NUTF8.h"

#include <emmintrin.h>

#include <cstring>

#include "ZuShared/system/NConsoleLog.h"

namespace {

// Why a sequence was refused; each has the message the debug output shows.
enum UTF8Fault : int {
    kUTF8FaultTwoByte = -1,  // truncated, or no continuation byte
    kUTF8FaultLong = -2,     // three or four bytes: truncated or broken
    kUTF8FaultLead = -3,     // a continuation byte, C0, C1 or F5-FF as lead
    kUTF8FaultOverlong = -4, // a shorter form exists
    kUTF8FaultSurrogate = -5, // an encoded surrogate (three bytes)
    kUTF8FaultRange = -6,     // above U+10FFFF (four bytes)
};

const char* utf8FaultText(int fault, bool counting)
{
    switch (fault) {
    case kUTF8FaultTwoByte:
        return counting ? "len utf8 fail1" : "conv utf8 fail1";
    case kUTF8FaultLong:
        return counting ? "len utf8 fail2" : "conv utf8 fail2";
    case kUTF8FaultLead:
        return counting ? "len utf8 fail3" : "conv utf8 fail3";
    case kUTF8FaultOverlong:
        return "conv utf8 fail overlong";
    case kUTF8FaultSurrogate:
        return "conv utf8 fail surrogate1";
    default:
        return "utf8 fail surrogate1";
    }
}

// A malformed input is debugging news, not an event of the program: it goes
// to the console (the whole input as a hex dump, then the message) and never
// to the log, where every string built from outside bytes could flood it.
// The console's own output converts text too, so a report that faults
// again on the same thread is dropped instead of reported without end.
void reportUTF8Fault(int fault, const uint8_t* bytes, int64_t count, bool counting)
{
    static thread_local bool reporting = false;
    if (reporting)
        return;
    reporting = true;
    const char* message = utf8FaultText(fault, counting);
    if (counting) {
        NConsoleLogC("%s", message);
        NConsoleHexDumpAtLevel(bytes, uint64_t(count), 2);
    } else if (NConsoleLevel() >= 3) {
        NConsoleHexDumpAtLevel(bytes, uint64_t(count), 3);
        NConsoleWriteLine(message);
    }
    reporting = false;
}

inline bool isContinuation(uint8_t byte)
{
    return (byte & 0xC0) == 0x80;
}

// Answers the sequence length (1-4) or a negative UTF8Fault.
inline int decodeUTF8(const uint8_t* s, int64_t n, uint32_t* out)
{
    uint8_t b = s[0];
    if (b < 0x80) {
        *out = b;
        return 1;
    }
    if ((b & 0xE0) == 0xC0) {
        if (n < 2 || !isContinuation(s[1]))
            return kUTF8FaultTwoByte;
        if (b < 0xC2)
            return kUTF8FaultOverlong;
        *out = (uint32_t(b & 0x1F) << 6) | (s[1] & 0x3F);
        return 2;
    }
    if ((b & 0xF0) == 0xE0) {
        if (n < 3 || !isContinuation(s[1]) || !isContinuation(s[2]))
            return kUTF8FaultLong;
        uint32_t value = (uint32_t(b & 0x0F) << 12) | (uint32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
        if (value < 0x800)
            return kUTF8FaultOverlong;
        if (value >= 0xD800 && value <= 0xDFFF)
            return kUTF8FaultSurrogate;
        *out = value;
        return 3;
    }
    if ((b & 0xF8) == 0xF0) {
        if (n < 4 || !isContinuation(s[1]) || !isContinuation(s[2]) || !isContinuation(s[3]))
            return kUTF8FaultLong;
        uint32_t value = (uint32_t(b & 0x07) << 18) | (uint32_t(s[1] & 0x3F) << 12) | (uint32_t(s[2] & 0x3F) << 6)
            | (s[3] & 0x3F);
        if (value < 0x10000)
            return kUTF8FaultOverlong;
        if (value > 0x10FFFF)
            return kUTF8FaultRange;
        *out = value;
        return 4;
    }
    return kUTF8FaultLead;
}

// Length of the run of ASCII bytes at the start, checked eight at a time.
inline int64_t asciiRun(const uint8_t* s, int64_t n)
{
    int64_t i = 0;
    while (i + 8 <= n) {
        uint64_t word;
        std::memcpy(&word, s + i, 8);
        if (word & 0x8080808080808080ULL)
            break;
        i += 8;
    }
    while (i < n && s[i] < 0x80)
        ++i;
    return i;
}

// Widens the ASCII bytes, eight at a time where it can.
inline void widenASCII(NChar* destination, const uint8_t* source, int64_t n)
{
    int64_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(source + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), _mm_unpacklo_epi8(bytes, zero));
    }
    for (; i < n; ++i)
        destination[i] = source[i];
}

// Narrows the units of a leading run of ASCII, eight at a time; answers
// how many it took (a multiple of 8; the caller takes the rest one by one).
inline int64_t narrowASCIIBlocks(uint8_t* destination, const NChar* source, int64_t n)
{
    int64_t i = 0;
    const __m128i high = _mm_set1_epi16(int16_t(0xFF80));
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, high), zero)) != 0xFFFF)
            break;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + i), _mm_packus_epi16(units, units));
    }
    return i;
}

} // namespace

int NUTF8SequenceLength(uint8_t lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead & 0xC0) == 0x80)
        return -1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    if ((lead & 0xFC) == 0xF8)
        return 5;
    if ((lead & 0xFE) == 0xFC)
        return 6;
    return -1;
}

int NUTF8DecodeSequence(const uint8_t* bytes, int64_t count, uint32_t* codePoint)
{
    if (count <= 0)
        return -1;
    uint32_t value = 0;
    int length = decodeUTF8(bytes, count, &value);
    if (length < 0)
        return -1;
    *codePoint = value;
    return length;
}

bool NUTF8ToUTF16(NChar* destination, const uint8_t* source, int64_t count, int64_t* outCount)
{
    int64_t i = 0;
    int64_t written = 0;
    bool ok = true;
    while (i < count) {
        int64_t run = asciiRun(source + i, count - i);
        widenASCII(destination + written, source + i, run);
        written += run;
        i += run;
        if (i >= count)
            break;
        uint32_t value = 0;
        int length = decodeUTF8(source + i, count - i, &value);
        if (length < 0) {
            reportUTF8Fault(length, source, count, false);
            ok = false;
            break;
        }
        if (value >= 0x10000) {
            destination[written++] = NChar(0xD800 + ((value - 0x10000) >> 10));
            destination[written++] = NChar(0xDC00 + (value & 0x3FF));
        } else {
            destination[written++] = NChar(value);
        }
        i += length;
    }
    if (outCount)
        *outCount = written;
    return ok;
}

bool NUTF8ToUTF32(uint32_t* destination, const uint8_t* source, int64_t count, int64_t* outCount)
{
    int64_t i = 0;
    int64_t written = 0;
    bool ok = true;
    while (i < count) {
        uint32_t value = 0;
        int length = decodeUTF8(source + i, count - i, &value);
        if (length < 0) {
            reportUTF8Fault(length, source, count, false);
            ok = false;
            break;
        }
        destination[written++] = value;
        i += length;
    }
    if (outCount)
        *outCount = written;
    return ok;
}

bool NUTF16ToUTF8(uint8_t* destination, const NChar* source, int64_t count, int64_t* outConsumed,
    int64_t* outWritten, bool allowNonASCII)
{
    int64_t i = 0;
    int64_t written = 0;
    while (i < count) {
        NChar unit = source[i];
        if (unit < 0x80) {
            int64_t block = narrowASCIIBlocks(destination + written, source + i, count - i);
            if (block) {
                written += block;
                i += block;
                continue;
            }
            destination[written++] = uint8_t(unit);
            ++i;
            continue;
        }
        if (!allowNonASCII)
            break;
        if (unit < 0xD800 || unit > 0xDFFF) {
            NUTF8EncodeCodePoint(unit, destination, written);
            ++i;
            continue;
        }
        // A surrogate: only a high one followed by a low one converts.
        if (unit > 0xDBFF || i + 1 >= count || (source[i + 1] & 0xFC00) != 0xDC00)
            break;
        uint32_t value = 0x10000 + (uint32_t(unit - 0xD800) << 10) + (source[i + 1] - 0xDC00);
        NUTF8EncodeCodePoint(value, destination, written);
        i += 2;
    }
    if (outConsumed)
        *outConsumed = i;
    if (outWritten)
        *outWritten = written;
    return i >= count;
}

bool NUTF8EncodeCodePoint(uint32_t codePoint, uint8_t* destination, int64_t& position)
{
    uint8_t* out = destination + position;
    if (codePoint < 0x80) {
        out[0] = uint8_t(codePoint);
        position += 1;
        return true;
    }
    if (codePoint < 0x800) {
        out[0] = uint8_t(0xC0 | (codePoint >> 6));
        out[1] = uint8_t(0x80 | (codePoint & 0x3F));
        position += 2;
        return true;
    }
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF)
        return false;
    if (codePoint < 0x10000) {
        out[0] = uint8_t(0xE0 | (codePoint >> 12));
        out[1] = uint8_t(0x80 | ((codePoint >> 6) & 0x3F));
        out[2] = uint8_t(0x80 | (codePoint & 0x3F));
        position += 3;
        return true;
    }
    if (codePoint > 0x10FFFF)
        return false;
    out[0] = uint8_t(0xF0 | (codePoint >> 18));
    out[1] = uint8_t(0x80 | ((codePoint >> 12) & 0x3F));
    out[2] = uint8_t(0x80 | ((codePoint >> 6) & 0x3F));
    out[3] = uint8_t(0x80 | (codePoint & 0x3F));
    position += 4;
    return true;
}

int64_t NUTF8ValidPrefixLength(const uint8_t* bytes, int64_t count)
{
    int64_t i = 0;
    while (i < count) {
        i += asciiRun(bytes + i, count - i);
        if (i >= count)
            break;
        uint32_t value = 0;
        int length = decodeUTF8(bytes + i, count - i, &value);
        if (length < 0)
            break;
        i += length;
    }
    return i;
}

int64_t NUTF8CharacterCount(const uint8_t* bytes, int64_t count)
{
    int64_t i = 0;
    int64_t characters = 0;
    while (i < count) {
        int64_t run = asciiRun(bytes + i, count - i);
        characters += run;
        i += run;
        if (i >= count)
            break;
        uint32_t value = 0;
        int length = decodeUTF8(bytes + i, count - i, &value);
        if (length < 0) {
            reportUTF8Fault(length, bytes, count, true);
            return -1;
        }
        ++characters;
        i += length;
    }
    return characters;
}

int64_t NUTF8UTF16Length(const uint8_t* bytes, int64_t count)
{
    int64_t i = 0;
    int64_t units = 0;
    while (i < count) {
        int64_t run = asciiRun(bytes + i, count - i);
        units += run;
        i += run;
        if (i >= count)
            break;
        uint32_t value = 0;
        int length = decodeUTF8(bytes + i, count - i, &value);
        if (length < 0)
            return -1;
        units += length == 4 ? 2 : 1;
        i += length;
    }
    return units;
}

uint32_t NUTF16NextCodePoint(const NChar* units, uint64_t count, uint64_t& index)
{
    uint32_t codePoint = units[index++];
    if ((codePoint & 0xFC00) == 0xD800 && index < count && (units[index] & 0xFC00) == 0xDC00)
        return 0x10000 + ((codePoint - 0xD800) << 10) + (units[index++] - 0xDC00);
    if ((codePoint & 0xF800) == 0xD800)
        return 0xFFFD;
    return codePoint;
}

std::string NUTF16ToUTF8Replacing(const NChar* units, uint64_t count)
{
    std::string out;
    out.reserve(size_t(count));
    uint64_t index = 0;
    while (index < count) {
        uint8_t bytes[4];
        int64_t length = 0;
        NUTF8EncodeCodePoint(NUTF16NextCodePoint(units, count, index), bytes, length);
        out.append(reinterpret_cast<const char*>(bytes), size_t(length));
    }
    return out;
}
