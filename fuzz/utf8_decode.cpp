// Feeds arbitrary bytes to the UTF-8 decoders and checks them against ICU's
// strict converter: the same verdict and the same units, an exact round trip
// back to the input, and agreement between the UTF-16, UTF-32 and counting
// forms. The same bytes read as UTF-16 units go through the encoder.

#include <unicode/ustring.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZuShared/text/NUTF8.h"
#include "fuzz/FuzzSupport.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkDecoding(const uint8_t* data, int64_t size)
{
    std::vector<NChar> units(size_t(size) + 1);
    int64_t count = -1;
    bool ok = NUTF8ToUTF16(units.data(), data, size, &count);
    check(count >= 0 && count <= size);

    std::vector<UChar> icuUnits(size_t(size) + 1);
    int32_t icuCount = 0;
    UErrorCode error = U_ZERO_ERROR;
    u_strFromUTF8(icuUnits.data(), int32_t(icuUnits.size()), &icuCount, reinterpret_cast<const char*>(data),
        int32_t(size), &error);
    check(ok == U_SUCCESS(error));

    std::vector<uint32_t> points(size_t(size) + 1);
    int64_t pointCount = -1;
    check(NUTF8ToUTF32(points.data(), data, size, &pointCount) == ok);
    check(NUTF8CharacterCount(data, size) == (ok ? pointCount : -1));
    check(NUTF8UTF16Length(data, size) == (ok ? count : -1));
    if (!ok)
        return;
    check(icuCount == count);
    check(count == 0 || std::memcmp(icuUnits.data(), units.data(), size_t(count) * 2) == 0);

    std::vector<uint8_t> back(size_t(count) * 3 + 1);
    int64_t consumed = -1;
    int64_t written = -1;
    check(NUTF16ToUTF8(back.data(), units.data(), count, &consumed, &written, true));
    check(consumed == count && written == size);
    check(size == 0 || std::memcmp(back.data(), data, size_t(size)) == 0);
}

void checkEncoding(const uint8_t* data, int64_t size)
{
    int64_t count = size / 2;
    std::vector<NChar> units(size_t(count) + 1);
    if (count)
        std::memcpy(units.data(), data, size_t(count) * 2);
    std::vector<uint8_t> bytes(size_t(count) * 3 + 1);
    int64_t consumed = -1;
    int64_t written = -1;
    bool ok = NUTF16ToUTF8(bytes.data(), units.data(), count, &consumed, &written, true);
    check(consumed >= 0 && consumed <= count && written >= 0 && written <= count * 3);
    check(ok == (consumed == count));

    // The converted prefix is valid UTF-8 that decodes to the consumed units.
    std::vector<NChar> again(size_t(written) + 1);
    int64_t againCount = -1;
    check(NUTF8ToUTF16(again.data(), bytes.data(), written, &againCount));
    check(againCount == consumed);
    check(consumed == 0 || std::memcmp(again.data(), units.data(), size_t(consumed) * 2) == 0);

    // ICU agrees on whether the whole input is well-formed UTF-16.
    UErrorCode error = U_ZERO_ERROR;
    int32_t needed = 0;
    std::vector<char> icuBytes(size_t(count) * 3 + 1);
    u_strToUTF8(icuBytes.data(), int32_t(icuBytes.size()), &needed, reinterpret_cast<const UChar*>(units.data()),
        int32_t(count), &error);
    check(U_SUCCESS(error) == ok);
    if (ok)
        check(needed == written && (written == 0 || std::memcmp(icuBytes.data(), bytes.data(), size_t(written)) == 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    if (size > 1 << 16)
        return 0;
    checkDecoding(data, int64_t(size));
    checkEncoding(data, int64_t(size));
    return 0;
}
