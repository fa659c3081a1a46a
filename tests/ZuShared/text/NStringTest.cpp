#include "ZuShared/text/NString.h"

#include <gtest/gtest.h>

#include <unicode/uloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/object/NHashKey.h"
#include "ZuShared/text/NMutableString.h"
#include "tests/ZuShared/text/TextTestSupport.h"

namespace {

using texttest::fromHex;
using texttest::text;
using texttest::toHex;
using texttest::utf8;

NSmartPtr<NString> fromUnits(const std::vector<NChar>& units)
{
    NSmartPtr<NString> string;
    NString::withCharacters(units.data(), units.size(), string);
    return string;
}

std::vector<NChar> unitsOf(NString* string)
{
    return std::vector<NChar>(string->characters(), string->characters() + string->length());
}

TEST(NString, LiteralsAreConvertedOnceAndLiveForever)
{
    auto site = []() { return NSTR("caf\u00e9 \u20ac \U0001F600"); };
    NString* first = site();
    NString* second = site();
    EXPECT_EQ(first, second); // one object per call site
    EXPECT_EQ(first->length(), 9u); // the emoji takes two units
    EXPECT_EQ(first->characterAtIndex(3), 0xE9);
    EXPECT_EQ(first->characterAtIndex(5), 0x20AC);
    EXPECT_EQ(first->characterAtIndex(7), 0xD83D);
    EXPECT_EQ(first->characterAtIndex(8), 0xDE00);
    EXPECT_STREQ(first->cString(), "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
    EXPECT_EQ(first->characters()[9], 0); // zero-terminated units

    // Retains and releases from holders leave it alive.
    int32_t count = first->retainCount();
    {
        NSmartPtr<NString> a = first;
        NSmartPtr<NString> b = a;
    }
    EXPECT_EQ(first->retainCount(), count);

    EXPECT_TRUE(NSTR("")->length() == 0);
    NSmartPtr<NString> empty;
    NString::emptyString(empty);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->length(), 0u);
    EXPECT_STREQ(empty->cString(), "");
}

TEST(NString, ConstructorsFromCStringsAndBytes)
{
    NSmartPtr<NString> s;
    NString::withCString(nullptr, s);
    EXPECT_FALSE(s);
    NString::withCString("plain", kNStringEncodingASCII, s);
    ASSERT_TRUE(s);
    EXPECT_EQ(text(s), "plain");
    NString::withCString("caf\xe9", kNStringEncodingASCII, s);
    EXPECT_FALSE(s); // a byte of 0x80 or more is no ASCII
    NString::withBytes("\x80", 1, kNStringEncodingASCII, s);
    EXPECT_FALSE(s);
    NString::withCString("caf\xc3", s);
    EXPECT_FALSE(s); // truncated UTF-8
    NString::withUTF8String("\xc0\xaf", s);
    EXPECT_FALSE(s); // overlong "/"
    NString::withStdString(std::string("std"), kNStringEncodingUTF8, s);
    EXPECT_EQ(text(s), "std");

    // Three bytes of UTF-16 big-endian: one unit, the odd byte ignored.
    NString::withBytes("\x00\x41\x42", 3, kNStringEncodingUTF16BE, s);
    ASSERT_TRUE(s);
    EXPECT_EQ(unitsOf(s), std::vector<NChar>({ 0x41 }));
    NString::withBytes("\x41\x00\x42", 3, kNStringEncodingUTF16LE, s);
    EXPECT_EQ(unitsOf(s), std::vector<NChar>({ 0x41 }));

    // Encoding 10: a mark gives the order and is dropped; none means big-endian.
    NString::withBytes("\xff\xfe\x41\x00", 4, kNStringEncodingUnicode, s);
    EXPECT_EQ(unitsOf(s), std::vector<NChar>({ 0x41 }));
    NString::withBytes("\xfe\xff\x00\x41", 4, kNStringEncodingUnicode, s);
    EXPECT_EQ(unitsOf(s), std::vector<NChar>({ 0x41 }));
    NString::withBytes("\x00\x41", 2, kNStringEncodingUnicode, s);
    EXPECT_EQ(unitsOf(s), std::vector<NChar>({ 0x41 }));

    // UTF-32: whole units of Unicode scalars only.
    NString::withBytes("\x00\xf6\x01\x00", 4, kNStringEncodingUTF32LE, s);
    ASSERT_TRUE(s);
    EXPECT_EQ(unitsOf(s), std::vector<NChar>({ 0xD83D, 0xDE00 }));
    NString::withBytes("\x00\x00\xd8\x00", 4, kNStringEncodingUTF32BE, s);
    EXPECT_FALSE(s);
    NString::withBytes("\x00\x11\x00\x00", 4, kNStringEncodingUTF32BE, s);
    EXPECT_FALSE(s);
    NString::withBytes("\x41\x00\x00", 3, kNStringEncodingUTF32LE, s);
    EXPECT_FALSE(s);

    // Any unknown number means Mac Roman.
    NString::withBytes("\xa5", 1, 12345, s);
    ASSERT_TRUE(s);
    EXPECT_EQ(unitsOf(s), std::vector<NChar>({ 0x2022 }));
    NString::withBytes("\x98", 1, kNStringEncodingWindowsCP1251, s);
    EXPECT_FALSE(s); // undefined in the code page

    const NChar units[] = { 0x48, 0x49, 0, 0x4A };
    NString::withCharacters(units, s);
    EXPECT_EQ(text(s), "HI");
    NString::withCharacters(nullptr, s);
    EXPECT_FALSE(s);
    NString::withBytes(nullptr, 0, kNStringEncodingUTF8, s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->length(), 0u);
}

// One random text per line, each encoding checked against Python's codecs:
// the bytes of every representable text, and the refusal of the rest.
TEST(NString, EncodingsAgreeWithPython)
{
    struct Encoding {
        NStringEncoding number;
        const char* python;
    };
    const Encoding encodings[] = { { kNStringEncodingASCII, "ascii" }, { kNStringEncodingUTF8, "utf-8" },
        { kNStringEncodingUnicode, "utf-16" }, { kNStringEncodingWindowsCP1251, "cp1251" },
        { kNStringEncodingMacRoman, "mac_roman" }, { kNStringEncodingUTF16BE, "utf-16-be" },
        { kNStringEncodingUTF16LE, "utf-16-le" }, { kNStringEncodingUTF32BE, "utf-32-be" },
        { kNStringEncodingUTF32LE, "utf-32-le" } };
    const std::vector<std::vector<NChar>> pools = {
        { 'a', 'Z', '0', ' ', '~', 0x7F, 0x01 },
        { 0xE9, 0xC4, 0xA9, 0xB0, 0xFF, 0xA0 },
        { 0x410, 0x44F, 0x401, 0x451, 0x490, 0x2116 },
        { 0x2020, 0x2122, 0xF8FF, 0x3C0, 0x2248, 0xFB01, 0x20AC, 0x131 },
        { 0x4E2D, 0x6587, 0xAC00, 0x3042 },
        { 0xD83D, 0xDE00, 0xDBFF, 0xDFFF },
    };
    std::mt19937 random(1116);
    std::vector<std::vector<NChar>> texts;
    for (int n = 0; n < 400; ++n) {
        std::vector<NChar> units;
        size_t length = random() % 7;
        for (size_t i = 0; i < length; ++i) {
            const std::vector<NChar>& pool = pools[random() % pools.size()];
            if (&pool == &pools.back() && random() % 4) {
                units.push_back(0xD83D); // mostly well-formed pairs
                units.push_back(NChar(0xDE00 + random() % 64));
            } else {
                units.push_back(pool[random() % pool.size()]);
            }
        }
        texts.push_back(units);
    }
    std::vector<std::string> lines;
    for (const std::vector<NChar>& units : texts)
        for (const Encoding& encoding : encodings)
            lines.push_back(std::string(encoding.python) + " " + toHex(units.data(), units.size() * 2));
    // UTF-16 output keeps lone surrogates as they are (surrogatepass); every
    // other encoding refuses them.
    const char* script = R"(
import sys
for line in open(sys.argv[1]):
    name, _, hexUnits = line.strip().partition(' ')
    s = bytes.fromhex(hexUnits).decode('utf-16-le', 'surrogatepass')
    errors = 'surrogatepass' if name.startswith('utf-16') else 'strict'
    try:
        print(s.encode(name, errors).hex())
    except UnicodeError:
        print('ERR')
)";
    std::vector<std::string> expected = texttest::runPython(script, lines);
    ASSERT_EQ(expected.size(), lines.size()) << "python3 did not answer";
    size_t line = 0;
    int representable = 0;
    for (const std::vector<NChar>& units : texts) {
        for (const Encoding& encoding : encodings) {
            const std::string& want = expected[line++];
            SCOPED_TRACE(encoding.python + std::string(" ") + toHex(units.data(), units.size() * 2));
            std::vector<uint8_t> bytes(size_t(NStringEncodedCapacity(int64_t(units.size()), encoding.number)) + 1);
            int64_t count = NStringEncodeUnits(units.data(), int64_t(units.size()), encoding.number, true, bytes.data());
            if (want == "ERR") {
                EXPECT_EQ(count, -1);
                NSmartPtr<NString> string = fromUnits(units);
                EXPECT_EQ(string->cString(encoding.number), nullptr);
                NSmartPtr<NData> data;
                string->dataUsingEncoding(encoding.number, data);
                EXPECT_FALSE(data);
                continue;
            }
            ++representable;
            ASSERT_GE(count, 0);
            EXPECT_EQ(toHex(bytes.data(), size_t(count)), want);
            // And back: the bytes decode to the same units.
            std::vector<NChar> decoded(size_t(count) + 1);
            int64_t unitCount = NStringDecodeBytes(bytes.data(), count, encoding.number, decoded.data());
            ASSERT_EQ(unitCount, int64_t(units.size()));
            EXPECT_TRUE(std::equal(units.begin(), units.end(), decoded.begin()));
            // cString and data hand out the same bytes (encoding 10 with its
            // byte-order mark), and the data reads back in the same encoding
            // as the same text.
            NSmartPtr<NString> string = fromUnits(units);
            NSmartPtr<NData> data;
            string->dataUsingEncoding(encoding.number, data);
            ASSERT_TRUE(data);
            if (!units.empty())
                EXPECT_EQ(toHex(data->bytes(), size_t(data->length())), want);
            NSmartPtr<NString> fromData;
            NString::withData(data, encoding.number, fromData);
            ASSERT_TRUE(fromData);
            EXPECT_TRUE(fromData->isEqual(string));
            // Without a mark, encoding 10 is written big-endian, as such
            // text is read.
            if (encoding.number == kNStringEncodingUnicode) {
                int64_t bare = NStringEncodeUnits(units.data(), int64_t(units.size()), encoding.number, false, bytes.data());
                ASSERT_GE(bare, 0);
                std::vector<NChar> again(size_t(bare) + 1);
                ASSERT_EQ(NStringDecodeBytes(bytes.data(), bare, encoding.number, again.data()), int64_t(units.size()));
                EXPECT_TRUE(std::equal(units.begin(), units.end(), again.begin()));
            }
            const char* c = string->cString(encoding.number);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(toHex(c, size_t(count)), want);
            EXPECT_EQ(std::string(c + count, c + count + 4), std::string(4, '\0'));
        }
    }
    EXPECT_GT(representable, 1000);
}

// Every byte and every BMP character through both code pages, against
// Python's tables.
TEST(NString, CodePagesMatchPythonExhaustively)
{
    const char* script = R"(
import sys
for line in open(sys.argv[1]):
    name = line.strip()
    decoded = []
    for b in range(256):
        try:
            decoded.append('%04x' % ord(bytes([b]).decode(name)))
        except UnicodeError:
            decoded.append('----')
    print(''.join(decoded))
    encodable = []
    for u in range(0x80, 0x10000):
        if 0xD800 <= u <= 0xDFFF:
            continue
        try:
            encodable.append('%04x%02x' % (u, chr(u).encode(name)[0]))
        except UnicodeError:
            pass
    print(''.join(encodable))
)";
    std::vector<std::string> expected = texttest::runPython(script, { "cp1251", "mac_roman" });
    ASSERT_EQ(expected.size(), 4u) << "python3 did not answer";
    const NStringEncoding encodings[] = { kNStringEncodingWindowsCP1251, kNStringEncodingMacRoman };
    for (int e = 0; e < 2; ++e) {
        std::string decoded;
        char buffer[8];
        for (int b = 0; b < 256; ++b) {
            uint8_t byte = uint8_t(b);
            NChar unit = 0;
            int64_t count = NStringDecodeBytes(&byte, 1, encodings[e], &unit);
            if (count == 1)
                snprintf(buffer, sizeof buffer, "%04x", unit);
            else
                snprintf(buffer, sizeof buffer, "----");
            decoded += buffer;
        }
        EXPECT_EQ(decoded, expected[2 * e]) << encodings[e];
        std::string encodable;
        for (uint32_t u = 0x80; u < 0x10000; ++u) {
            if (u >= 0xD800 && u <= 0xDFFF)
                continue;
            NChar unit = NChar(u);
            uint8_t byte = 0;
            if (NStringEncodeUnits(&unit, 1, encodings[e], false, &byte) == 1) {
                snprintf(buffer, sizeof buffer, "%04x%02x", u, byte);
                encodable += buffer;
            }
        }
        EXPECT_EQ(encodable, expected[2 * e + 1]) << encodings[e];
    }
}

// stdString ends at the first NUL; encodedBytes keeps the whole text.
TEST(NString, EncodedBytesKeepNULCharacters)
{
    NSmartPtr<NString> text;
    NString::withBytes("a\0b\xC3\xA9", 5, kNStringEncodingUTF8, text);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->stdString(), "a");
    EXPECT_EQ(text->encodedBytes(), std::string("a\0b\xC3\xA9", 5));
    EXPECT_EQ(text->encodedBytes(kNStringEncodingUTF16BE), std::string("\0a\0\0\0b\0\xE9", 8));
    const NChar lone[] = { 0xDC00 };
    NSmartPtr<NString> unencodable;
    NString::withCharacters(lone, 1, unencodable);
    EXPECT_EQ(unencodable->encodedBytes(), "");
}

TEST(NString, EqualityAndHash)
{
    NSmartPtr<NString> a = utf8("h\xc3\xa9llo");
    NSmartPtr<NString> b = utf8("h\xc3\xa9llo");
    NSmartPtr<NMutableString> m;
    NMutableString::withString(a, m);
    EXPECT_TRUE(a->isEqual(b));
    EXPECT_TRUE(a->isEqual(m));
    EXPECT_TRUE(m->isEqual(a));
    EXPECT_FALSE(a->isEqual(utf8("hello")));
    EXPECT_FALSE(a->isEqual(nullptr));
    NSmartPtr<NObject> plain = NMakeObject<NObject>();
    EXPECT_FALSE(a->isEqual(plain));
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_EQ(a->hash(), m->hash());

    // The keyed hash, computed again by Python from its description with
    // this process's key: lengths on both sides of every branch (up to 4,
    // 16, 48 and over 48 bytes), surrogate pairs included.
    const char* script = R"(
import sys
M = (1 << 64) - 1
def fold(a, b):
    p = a * b
    return (p & M) ^ (p >> 64)
def r(b, i, n):
    return int.from_bytes(b[i:i + n], 'little')
lines = open(sys.argv[1]).read().split()
seed0, s0, s1, s2, s3 = (int(word, 16) for word in lines[0].split(','))
for line in lines[1:]:
    p = bytes.fromhex(line[1:]).decode('utf-8').encode('utf-16-le', 'surrogatepass')
    n = len(p)
    seed = seed0
    a = b = 0
    if n <= 16:
        if n >= 4:
            mid = (n >> 3) << 2
            a = (r(p, 0, 4) << 32) | r(p, mid, 4)
            b = (r(p, n - 4, 4) << 32) | r(p, n - 4 - mid, 4)
        elif n > 0:
            a = (p[0] << 16) | (p[n >> 1] << 8) | p[n - 1]
    else:
        i, left = 0, n
        if left > 48:
            second = third = seed
            while left > 48:
                seed = fold(r(p, i, 8) ^ s1, r(p, i + 8, 8) ^ seed)
                second = fold(r(p, i + 16, 8) ^ s2, r(p, i + 24, 8) ^ second)
                third = fold(r(p, i + 32, 8) ^ s3, r(p, i + 40, 8) ^ third)
                i += 48
                left -= 48
            seed ^= second ^ third
        while left > 16:
            seed = fold(r(p, i, 8) ^ s1, r(p, i + 8, 8) ^ seed)
            i += 16
            left -= 16
        a = r(p, i + left - 16, 8)
        b = r(p, i + left - 8, 8)
    product = (a ^ s1) * (b ^ seed)
    print('%016x' % fold((product & M) ^ s0 ^ n, (product >> 64) ^ s1))
)";
    const std::vector<std::string> samples = { "", "a", "ab", "key", "h\xc3\xa9llo", "eight ch", "seventeen chars!!",
        "\xf0\x9f\x98\x80 smile", "a text of forty-one units, a little longer",
        "a text of sixty units: three lanes of forty-eight bytes, then", };
    const NHashKey& key = NProcessHashKey();
    char keyText[96];
    snprintf(keyText, sizeof keyText, "%016llx,%016llx,%016llx,%016llx,%016llx",
        static_cast<unsigned long long>(key.seed), static_cast<unsigned long long>(key.secret[0]),
        static_cast<unsigned long long>(key.secret[1]), static_cast<unsigned long long>(key.secret[2]),
        static_cast<unsigned long long>(key.secret[3]));
    std::vector<std::string> lines = { keyText };
    for (const std::string& s : samples)
        lines.push_back("x" + toHex(s.data(), s.size()));
    std::vector<std::string> expected = texttest::runPython(script, lines);
    ASSERT_EQ(expected.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        char hex[24];
        snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(utf8(samples[i].c_str())->hash()));
        EXPECT_EQ(hex, expected[i]) << samples[i];
    }

    // Every unit counts: texts one unit apart, at every position, all hash
    // apart.
    std::vector<NChar> units(40, 'a');
    std::vector<uint64_t> seen;
    for (size_t at = 0; at < units.size(); ++at) {
        for (NChar unit : { NChar('b'), NChar(0x0161), NChar(0xD83D) }) {
            std::vector<NChar> changed = units;
            changed[at] = unit;
            seen.push_back(NStringHashUnits(changed.data(), changed.size()));
        }
    }
    for (size_t length = 0; length <= units.size(); ++length)
        seen.push_back(NStringHashUnits(units.data(), length));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());

    // A mutable string's hash follows its text.
    uint64_t before = m->hash();
    m->appendUTF8String("!");
    EXPECT_NE(m->hash(), before);
}

TEST(NString, DescriptionCopyAndMutableCopy)
{
    NSmartPtr<NString> s = utf8("text");
    NSmartPtr<NString> description;
    s->description(description);
    EXPECT_EQ(description.get(), s.get());
    EXPECT_EQ(s->retainCount(), 2);

    NSmartPtr<NObject> copy;
    s->copy(copy);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), s.get());
    EXPECT_TRUE(copy->isEqual(s));
    EXPECT_FALSE(NCast<NMutableString>(copy));

    NSmartPtr<NObject> mutableCopy;
    s->mutableCopy(mutableCopy);
    NMutableString* editable = NCast<NMutableString>(mutableCopy);
    ASSERT_NE(editable, nullptr);
    editable->appendUTF8String("!");
    EXPECT_EQ(text(s), "text");
    EXPECT_EQ(text(editable), "text!");
    EXPECT_STREQ(editable->className(), "NMutableString");
    EXPECT_STREQ(s->className(), "NString");

    NSmartPtr<NMutableString> fromStatic;
    NString::mutableStringCopy(s, fromStatic);
    EXPECT_TRUE(fromStatic->isEqual(s));
}

// A conversion is built once and kept: the same pointer every time, other
// conversions leave it alone.
TEST(NString, ImmutableConversionsAreKeptForLife)
{
    NSmartPtr<NString> s = utf8("caf\xc3\xa9");
    const char* first = s->cString(kNStringEncodingUTF8);
    EXPECT_EQ(s->cString(kNStringEncodingUTF8), first);
    const char* roman = s->cString(kNStringEncodingMacRoman);
    ASSERT_NE(roman, nullptr);
    EXPECT_STREQ(roman, "caf\x8e");
    EXPECT_EQ(s->cString(777), roman); // any unknown number is Mac Roman
    EXPECT_EQ(s->cString(kNStringEncodingASCII), nullptr);
    const NChar* units = s->characters();
    EXPECT_EQ(s->cString(kNStringEncodingUTF8), first);
    EXPECT_STREQ(first, "caf\xc3\xa9");
    EXPECT_EQ(units[4], 0);
    EXPECT_EQ(s->stdString(kNStringEncodingWindowsCP1251), std::string()); // no "é" in 1251
}

TEST(NString, SharedStringsConvertSafelyFromManyThreads)
{
    NString* literal = NSTR("shared \u00e9 text \u0416");
    NSmartPtr<NString> built = utf8("built \xc3\xa9 text");
    constexpr int kThreads = 8;
    struct Seen {
        const char* utf8 = nullptr;
        const char* roman = nullptr;
        const char* cyrillic = nullptr;
        const char* unicode = nullptr;
        const char* path = nullptr;
        const char* builtUTF8 = nullptr;
        uint64_t hash = 0;
        bool ok = true;
    };
    std::vector<Seen> seen(kThreads);
    std::atomic<int> ready { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t]() {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            Seen& mine = seen[t];
            for (int round = 0; round < 200; ++round) {
                // Each thread asks in another order, so first builds race.
                switch ((t + round) % 4) {
                case 0:
                    mine.utf8 = literal->cString();
                    break;
                case 1:
                    mine.cyrillic = literal->cString(kNStringEncodingWindowsCP1251);
                    break;
                case 2:
                    mine.unicode = literal->cString(kNStringEncodingUnicode);
                    break;
                default:
                    mine.path = literal->fileSystemRepresentation();
                    break;
                }
                mine.roman = literal->cString(kNStringEncodingMacRoman);
                mine.builtUTF8 = built->cString();
                mine.hash = built->hash();
                if (mine.utf8 && std::strcmp(mine.utf8, "shared \xc3\xa9 text \xd0\x96") != 0)
                    mine.ok = false;
                if (std::strcmp(mine.builtUTF8, "built \xc3\xa9 text") != 0)
                    mine.ok = false;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(seen[t].ok);
        EXPECT_EQ(seen[t].utf8, seen[0].utf8);
        EXPECT_EQ(seen[t].roman, seen[0].roman);
        EXPECT_EQ(seen[t].cyrillic, seen[0].cyrillic);
        EXPECT_EQ(seen[t].unicode, seen[0].unicode);
        EXPECT_EQ(seen[t].path, seen[0].path);
        EXPECT_EQ(seen[t].builtUTF8, seen[0].builtUTF8);
        EXPECT_EQ(seen[t].hash, seen[0].hash);
    }
    EXPECT_EQ(seen[0].roman, nullptr); // Ж is not in Mac Roman
    EXPECT_EQ(seen[0].cyrillic, nullptr); // é is not in 1251
    ASSERT_NE(seen[0].unicode, nullptr);
    EXPECT_EQ(uint8_t(seen[0].unicode[0]), 0xFF);
    EXPECT_EQ(uint8_t(seen[0].unicode[1]), 0xFE);
    EXPECT_STREQ(seen[0].path, "shared \xc3\xa9 text \xd0\x96");
}

TEST(NString, FileSystemRepresentationRoundTripsAnyName)
{
    struct Case {
        const char* bytes;
        std::vector<NChar> units;
    };
    const Case cases[] = {
        { "plain/name.txt", {} },
        { "caf\xc3\xa9", { 'c', 'a', 'f', 0xE9 } },
        { "bad\xff\xfe", { 'b', 'a', 'd', 0xDCFF, 0xDCFE } },
        { "cut\xc3", { 'c', 'u', 't', 0xDCC3 } },
        { "\xc0\xaf", { 0xDCC0, 0xDCAF } }, // an overlong "/" stays two bytes, not a separator
        { "\xf0\x9f\x98\x80", { 0xD83D, 0xDE00 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toHex(c.bytes, std::strlen(c.bytes)));
        NSmartPtr<NString> name;
        NString::withFileSystemRepresentation(c.bytes, name);
        ASSERT_TRUE(name);
        if (!c.units.empty()) {
            EXPECT_EQ(unitsOf(name), c.units);
        }
        EXPECT_STREQ(name->fileSystemRepresentation(), c.bytes);
    }
    // A NUL or any other lone surrogate cannot name a file.
    NSmartPtr<NString> s = fromUnits({ 'a', 0, 'b' });
    EXPECT_EQ(s->fileSystemRepresentation(), nullptr);
    s = fromUnits({ 'a', 0xD800 });
    EXPECT_EQ(s->fileSystemRepresentation(), nullptr);
    s = fromUnits({ 0xDC41 });
    EXPECT_EQ(s->fileSystemRepresentation(), nullptr);
}

TEST(NString, IntegerParsing)
{
    struct Case {
        const char* text;
        int base;
        int32_t result;
        int64_t value;
    };
    const Case cases[] = {
        { " 42 ", 10, 0, 42 },
        { "\t\r\n42\n", 10, 0, 42 },
        { "+42", 10, 0, 42 },
        { "-42", 10, 0, -42 },
        { " - 42", 10, -1, 0 },
        { "4 2", 10, -1, 0 },
        { "42abc", 10, -1, 0 },
        { "abc", 10, -1, 0 },
        { "", 10, -1, 0 },
        { "   ", 10, -1, 0 },
        { "+", 10, -1, 0 },
        { "1F", 16, 0, 31 },
        { "1f", 16, 0, 31 },
        { "0x1F", 16, -1, 0 },
        { "19", 8, 0, 17 }, // "9" counts in every base
        { "zz", 36, 0, 35 * 36 + 35 },
        { "1g", 16, -1, 0 },
        { "9223372036854775807", 10, 0, INT64_MAX },
        { "-9223372036854775808", 10, 0, INT64_MIN },
        { "18446744073709551617", 10, 0, 1 }, // twenty digits wrap to 64 bits
        { "\x0b" "5", 10, -1, 0 }, // vertical tab is no white space here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t value = 99;
        NResult result = utf8(c.text)->getInt64(&value, c.base);
        EXPECT_EQ(result.m_code, c.result);
        EXPECT_EQ(value, c.result == 0 ? c.value : 99);
    }
    EXPECT_EQ(utf8("5")->getInt64(nullptr, 10).m_code, 0);
    EXPECT_EQ(utf8("5")->getInt64(nullptr, 1).m_code, kNResultInvalidArguments);

    uint64_t unsignedValue = 7;
    EXPECT_EQ(utf8(" -5")->getUInt64(&unsignedValue, 10).m_code, -1);
    EXPECT_EQ(unsignedValue, 7u);
    EXPECT_EQ(utf8("+18446744073709551615")->getUInt64(&unsignedValue, 10).m_code, 0);
    EXPECT_EQ(unsignedValue, UINT64_MAX);

    int32_t small = 3;
    EXPECT_EQ(utf8("3000000000")->getInt(&small, 10).m_code, kNResultOverflow);
    EXPECT_EQ(utf8("-2147483649")->getInt(&small, 10).m_code, kNResultOverflow);
    EXPECT_EQ(small, 3);
    EXPECT_EQ(utf8("-2147483648")->getInt(&small, 10).m_code, 0);
    EXPECT_EQ(small, INT32_MIN);
    int64_t longValue = 0;
    EXPECT_EQ(utf8("123")->getLong(&longValue, 10).m_code, 0);
    EXPECT_EQ(longValue, 123);

    EXPECT_EQ(utf8("letters")->intValue(), 0);
    EXPECT_EQ(utf8("3000000000")->intValue(), 0);
    EXPECT_EQ(utf8(" 77 ")->intValue(), 77);
    EXPECT_EQ(utf8("-77")->longValue(), -77);
    EXPECT_EQ(utf8("-77")->int64Value(), -77);
    EXPECT_EQ(utf8("-77")->uint64Value(), 0u);
    EXPECT_EQ(utf8("77")->uint64Value(), 77u);
}

TEST(NString, DoubleParsing)
{
    struct Case {
        const char* text;
        double value;
    };
    const Case cases[] = {
        { "3.25", 3.25 },
        { "  -0.5xyz", -0.5 },
        { "+.5", 0.5 },
        { "5.", 5.0 },
        { "1e3", 1000.0 },
        { "1e", 1.0 },
        { "1e+", 1.0 },
        { "2.5E-1 tail", 0.25 },
        { "letters", 0.0 },
        { "", 0.0 },
        { ".", 0.0 },
        { "0x10", 0.0 }, // only decimal numbers
        { "inf", 0.0 },
        { "nan", 0.0 },
        { "12,5", 12.0 }, // "." is the decimal point whatever the locale
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        double value = -1;
        EXPECT_EQ(utf8(c.text)->getDouble(&value).m_code, 0);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(utf8(c.text)->doubleValue(), c.value);
    }
}

TEST(NString, ComparisonOrdersByUnitsWithOptions)
{
    struct Case {
        const char* a;
        const char* b;
        uint32_t options;
        int result;
    };
    const Case cases[] = {
        { "abc", "abc", 0, 0 },
        { "abc", "abcd", 0, -1 }, // before its own extension
        { "abcd", "abc", 0, 1 },
        { "abd", "abc", 0, 1 },
        { "B", "a", 0, -1 },      // by unit value
        { "", "", 0, 0 },
        { "", "a", 0, -1 },
        { "Hello", "hELLO", kNStringCaseInsensitive, 0 },
        { "Hello", "hELLO", 0, -1 },
        { "stra\xc3\x9f" "e", "STRASSE", kNStringCaseInsensitive, 0 }, // full case folding
        { "\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", kNStringCaseInsensitive, 0 },
        { "file9", "file10", 0, 1 },
        { "file9", "file10", kNStringNumeric, -1 },
        { "file010", "file10", kNStringNumeric, 0 },
        { "a2b10", "a2b9", kNStringNumeric, 1 },
        { "File9", "file10", kNStringNumeric | kNStringCaseInsensitive, -1 },
        { "99999999999999999999999", "100000000000000000000000", kNStringNumeric, -1 },
        { "abc", "abc", kNStringBackwards | kNStringAnchored, 0 }, // no effect on ordering
        { "Hello", "hELLO", 0x100 | kNStringCaseInsensitive, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(utf8(c.a)->compareWithOptions(utf8(c.b), c.options), c.result);
        EXPECT_EQ(utf8(c.b)->compareWithOptions(utf8(c.a), c.options), -c.result);
    }
    EXPECT_EQ(utf8("abc")->compare(utf8("abd")), -1);
    EXPECT_EQ(utf8("xabcx")->compareWithOptionsInRange(utf8("abc"), 0, 1, 3), 0);
    EXPECT_EQ(utf8("xabcx")->compareWithOptionsInRange(utf8("ABC"), kNStringCaseInsensitive, 1, 3), 0);
    EXPECT_EQ(utf8("xabcx")->compareWithOptionsInRange(utf8("abcx"), 0, 1, 3), -1);

    EXPECT_EQ(NCompareStrings(nullptr, nullptr, 0), 0);
    EXPECT_EQ(NCompareStrings(nullptr, utf8("a"), 0), -1);
    EXPECT_EQ(NCompareStrings(utf8("a"), nullptr, 0), 1);
    EXPECT_EQ(NCompareStrings(utf8("a"), utf8("A"), kNStringCaseInsensitive), 0);

    EXPECT_EQ(utf8("abc")->compareCString("abc", kNStringEncodingUTF8), 0);
    EXPECT_EQ(utf8("abc")->compareCString("abe", kNStringEncodingUTF8), 'c' - 'e');
    EXPECT_EQ(utf8("caf\xc3\xa9")->compareCString("caf\x8e", kNStringEncodingMacRoman), 0);
    EXPECT_GT(utf8("abcd")->compareCString("abc", kNStringEncodingUTF8), 0);
}

TEST(NString, DataConversionsLongAndShort)
{
    NSmartPtr<NData> data;
    NSTR("")->dataUsingEncoding(kNStringEncodingUTF8, data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->length(), 0u);

    // Past the stack buffer the bytes go straight into a mutable data.
    std::string big;
    for (int i = 0; i < 3000; ++i)
        big += "\xc3\xa9";
    NSmartPtr<NString> s = utf8(big.c_str());
    s->dataUsingEncoding(kNStringEncodingUTF8, data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->byteString(), big);
    s->dataUsingEncoding(kNStringEncodingUTF16BE, data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->length(), 6000u);
    EXPECT_EQ(data->bytes()[0], 0x00);
    EXPECT_EQ(data->bytes()[1], 0xE9);
    s->dataUsingEncoding(kNStringEncodingASCII, data);
    EXPECT_FALSE(data);

    NSmartPtr<NData> raw;
    NData::withBytes("\xff\xfe", 2, raw);
    NSmartPtr<NString> decoded;
    NString::withData(raw, kNStringEncodingUTF8, decoded);
    EXPECT_FALSE(decoded);
    NString::withData(raw, kNStringEncodingMacRoman, decoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(unitsOf(decoded), std::vector<NChar>({ 0x02C7, 0x02DB }));
    NString::withData(nullptr, kNStringEncodingUTF8, decoded);
    EXPECT_FALSE(decoded);
    NSmartPtr<NMutableString> editable;
    NMutableString::withData(raw, kNStringEncodingUTF16LE, editable);
    ASSERT_TRUE(editable);
    EXPECT_EQ(unitsOf(editable), std::vector<NChar>({ 0xFEFF }));
    NMutableString::withData(raw, kNStringEncodingASCII, editable);
    EXPECT_FALSE(editable);
}

TEST(NString, SearchWithOptions)
{
    struct Case {
        const char* text;
        const char* target;
        uint32_t options;
        uint64_t location;
        uint64_t length; // of the match; location NNotFound when absent
    };
    const uint64_t none = NNotFound;
    const Case cases[] = {
        { "abcabc", "bc", 0, 1, 2 },
        { "abcabc", "bc", kNStringBackwards, 4, 2 },
        { "abcabc", "ab", kNStringAnchored, 0, 2 },
        { "abcabc", "bc", kNStringAnchored, none, 0 },
        { "abcabc", "bc", kNStringAnchored | kNStringBackwards, 4, 2 },
        { "abcabc", "ab", kNStringAnchored | kNStringBackwards, none, 0 },
        { "abcabc", "BC", 0, none, 0 },
        { "abcabc", "BC", kNStringCaseInsensitive, 1, 2 },
        { "abcabc", "BC", kNStringCaseInsensitive | kNStringBackwards, 4, 2 },
        { "xABC", "abc", kNStringCaseInsensitive | kNStringAnchored | kNStringBackwards, 1, 3 },
        { "xABC", "abc", kNStringCaseInsensitive | kNStringAnchored, none, 0 },
        { "Stra\xc3\x9f" "e", "STRASSE", kNStringCaseInsensitive, 0, 6 }, // folding spans units
        { "Strasse", "\xc3\x9f", kNStringCaseInsensitive, 4, 2 },
        { "Stras", "\xc3\x9f", kNStringCaseInsensitive, none, 0 }, // half a fold is no match
        { "\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9", kNStringCaseInsensitive, 0, 3 },
        { "a\xf0\x9f\x98\x80" "b", "\xf0\x9f\x98\x80", kNStringCaseInsensitive, 1, 2 },
        { "abc", "", 0, none, 0 },
        { "", "a", 0, none, 0 },
        { "ab", "abc", 0, none, 0 },
        { "abc", "abc", kNStringBackwards, 0, 3 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.target + " / " + std::to_string(c.options));
        NRange range = utf8(c.text)->rangeOfStringWithOptions(utf8(c.target), c.options);
        EXPECT_EQ(range.location, c.location);
        EXPECT_EQ(range.length, c.length);
    }
    EXPECT_EQ(NSTR("anything")->rangeOfString(NSTR("")), NMakeRange(NNotFound, 0));
    EXPECT_EQ(NSTR("anything")->rangeOfString(nullptr), NMakeRange(NNotFound, 0));
    EXPECT_EQ(NSTR("a.b.c")->rangeOfString(NSTR(".")), NMakeRange(1, 1));
    // Inside a range only.
    NSmartPtr<NString> s = utf8("aXaXaXa");
    EXPECT_EQ(s->rangeOfStringInRange(utf8("X"), 0, 2, 3), NMakeRange(3, 1));
    EXPECT_EQ(s->rangeOfStringInRange(utf8("X"), kNStringBackwards, 2, 3), NMakeRange(3, 1));
    EXPECT_EQ(s->rangeOfStringInRange(utf8("X"), 0, 4, 1), NMakeRange(NNotFound, 0));
    EXPECT_EQ(s->rangeOfStringInRange(utf8("aXa"), kNStringAnchored | kNStringBackwards, 0, 5), NMakeRange(2, 3));
    EXPECT_EQ(s->rangeOfStringInRange(utf8("xa"), kNStringCaseInsensitive, 4, 3), NMakeRange(5, 2));
    EXPECT_EQ(s->rangeOfStringInRange(utf8("xa"), kNStringCaseInsensitive, 4, 2), NMakeRange(NNotFound, 0));
}

TEST(NString, ComponentsSeparatedByString)
{
    struct Case {
        const char* text;
        const char* separator;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        { "", ",", {} },
        { ",", ",", { "" } },
        { "a,b,", ",", { "a", "b" } },
        { ",a", ",", { "", "a" } },
        { "a,,b", ",", { "a", "", "b" } },
        { "abc", ",", { "abc" } },
        { "abc", "", { "abc" } },
        { "a::b::c", "::", { "a", "b", "c" } },
        { "aXbxc", "x", { "aXb", "c" } }, // literal and case-sensitive
        { "GET / HTTP/1.1", " ", { "GET", "/", "HTTP/1.1" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " by " + c.separator);
        NSmartPtr<NMutableArray> pieces;
        utf8(c.text)->componentsSeparatedByString(utf8(c.separator), pieces);
        ASSERT_TRUE(pieces);
        ASSERT_EQ(pieces->count(), c.pieces.size());
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            NString* piece = NCast<NString>(pieces->objectAtIndexNoRetain(i));
            ASSERT_NE(piece, nullptr);
            EXPECT_FALSE(piece->isMutable());
            EXPECT_EQ(text(piece), c.pieces[i]);
        }
    }
}

TEST(NString, PrefixSuffixAndSubstrings)
{
    NSmartPtr<NString> s = utf8("prefix-body-suffix");
    EXPECT_TRUE(s->hasPrefix(utf8("prefix")));
    EXPECT_FALSE(s->hasPrefix(utf8("Prefix")));
    EXPECT_FALSE(s->hasPrefix(utf8("")));
    EXPECT_FALSE(s->hasPrefix(nullptr));
    EXPECT_TRUE(s->hasSuffix(utf8("-suffix")));
    EXPECT_FALSE(s->hasSuffix(utf8("")));
    EXPECT_FALSE(utf8("ab")->hasSuffix(utf8("xab")));
    EXPECT_TRUE(s->hasPrefix(s));

    NSmartPtr<NString> part;
    s->substringWithRange(7, 4, part);
    EXPECT_EQ(text(part), "body");
    s->substringFromIndex(12, part);
    EXPECT_EQ(text(part), "suffix");
    s->substringToIndex(6, part);
    EXPECT_EQ(text(part), "prefix");
    s->substringWithRange(3, 0, part);
    EXPECT_EQ(part->length(), 0u);

    NSmartPtr<NString> joined;
    utf8("ab")->stringByAppendingString(utf8("cd"), joined);
    EXPECT_EQ(text(joined), "abcd");
    utf8("ab")->stringByAppendingString(nullptr, joined);
    EXPECT_EQ(text(joined), "ab");
}

// The case mapping follows the locale: an "i" becomes a dotted capital I in
// Turkish.
TEST(NString, CaseMappingFollowsLocale)
{
    NSmartPtr<NMutableString> out;
    utf8("stra\xc3\x9f" "e \xc3\xa9t\xc3\xa9 i")->uppercaseString(out);
    EXPECT_EQ(text(out), "STRASSE \xc3\x89T\xc3\x89 I");
    utf8("\xc3\x89T\xc3\x89 I \xce\xa3")->lowercaseString(out);
    EXPECT_EQ(text(out), "\xc3\xa9t\xc3\xa9 i \xcf\x83");

    std::string saved = uloc_getDefault();
    UErrorCode error = U_ZERO_ERROR;
    uloc_setDefault("tr_TR", &error);
    ASSERT_TRUE(U_SUCCESS(error));
    utf8("i")->uppercaseString(out);
    std::string turkishUpper = text(out);
    utf8("I")->lowercaseString(out);
    std::string turkishLower = text(out);
    error = U_ZERO_ERROR;
    uloc_setDefault(saved.c_str(), &error);
    EXPECT_EQ(turkishUpper, "\xc4\xb0");
    EXPECT_EQ(turkishLower, "\xc4\xb1");
}

TEST(NString, TrimmingRemovesUnicodeWhiteSpace)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        { "  text  ", "text" },
        { "\t\n\r\x0b\x0c text \xc2\x85", "text" },
        { "\xc2\xa0\xe3\x80\x80text\xe2\x80\xa8\xe2\x80\xa9", "text" }, // NBSP, ideographic space, LS, PS
        { "a b", "a b" },
        { "   ", "" },
        { "", "" },
        { "\xe2\x80\x8bzero-width\xe2\x80\x8b", "\xe2\x80\x8bzero-width\xe2\x80\x8b" }, // not white space
    };
    for (const Case& c : cases) {
        NSmartPtr<NMutableString> out;
        utf8(c.in)->stringByTrimmingWhitespace(out);
        EXPECT_EQ(text(out), c.out) << c.in;
    }
}

TEST(NString, NormalizationForms)
{
    NSmartPtr<NString> composed = utf8("\xc3\xa9\xef\xac\x81"); // é, ﬁ
    NSmartPtr<NMutableString> out;
    composed->decomposedString(out);
    EXPECT_EQ(unitsOf(out), std::vector<NChar>({ 'e', 0x301, 0xFB01 }));
    composed->compatibilityDecomposedString(out);
    EXPECT_EQ(unitsOf(out), std::vector<NChar>({ 'e', 0x301, 'f', 'i' }));
    NSmartPtr<NString> decomposed = fromUnits({ 'e', 0x301, 0xFB01 });
    decomposed->precomposedString(out);
    EXPECT_EQ(unitsOf(out), std::vector<NChar>({ 0xE9, 0xFB01 }));
    decomposed->compatibilityPrecomposedString(out);
    EXPECT_EQ(unitsOf(out), std::vector<NChar>({ 0xE9, 'f', 'i' }));
    EXPECT_TRUE(NCast<NMutableString>(out));
}

TEST(NString, PercentEscapesAgreeWithPython)
{
    const std::vector<std::string> samples = { "a b", "/path/to:file", "-_.!~*'();?@&=+$,", "100%", "caf\xc3\xa9",
        "\xf0\x9f\x98\x80", "#[]{}<>\"\\^`|", "\t\n", "A-Z a-z 0-9", "" };
    std::vector<std::string> lines;
    for (const std::string& s : samples)
        lines.push_back(toHex(s.data(), s.size()));
    const char* script = R"(
import sys, urllib.parse
for line in open(sys.argv[1]):
    s = bytes.fromhex(line.strip()).decode('utf-8')
    print(urllib.parse.quote(s, safe="-_.!~*'();?@&=+$,"))
)";
    std::vector<std::string> expected = texttest::runPython(script, lines);
    ASSERT_EQ(expected.size(), samples.size()) << "python3 did not answer";
    for (size_t i = 0; i < samples.size(); ++i) {
        NSmartPtr<NString> escaped;
        utf8(samples[i].c_str())->stringByAddingPercentEscapes(escaped);
        ASSERT_TRUE(escaped);
        EXPECT_EQ(text(escaped), expected[i]) << samples[i];
        NSmartPtr<NString> back;
        escaped->stringByReplacingPercentEscapes(back);
        ASSERT_TRUE(back);
        EXPECT_EQ(text(back), samples[i]);
    }
    EXPECT_EQ(text([] {
        NSmartPtr<NString> out;
        NSTR("a b/c:d")->stringByAddingPercentEscapes(out);
        return out;
    }()),
        "a%20b%2Fc%3Ad");

    struct Case {
        const char* in;
        const char* out; // null: refused
    };
    const Case cases[] = {
        { "%41%42c", "ABc" },
        { "%e2%82%ac", "\xe2\x82\xac" },
        { "caf\xc3\xa9%20x", "caf\xc3\xa9 x" }, // non-ASCII text passes through
        { "%zz", nullptr },
        { "%4", nullptr },
        { "%", nullptr },
        { "abc%", nullptr },
        { "%ff", nullptr },      // not UTF-8
        { "%c0%af", nullptr },   // overlong "/"
        { "%00", "" },
        { "plain", "plain" },
    };
    for (const Case& c : cases) {
        NSmartPtr<NString> out;
        utf8(c.in)->stringByReplacingPercentEscapes(out);
        if (!c.out) {
            EXPECT_FALSE(out) << c.in;
            continue;
        }
        ASSERT_TRUE(out) << c.in;
        EXPECT_EQ(text(out), c.out) << c.in;
    }
    NSmartPtr<NString> out;
    fromUnits({ 'a', 0xD800 })->stringByAddingPercentEscapes(out);
    EXPECT_FALSE(out);
}

TEST(NString, ReplacingOccurrencesAndRanges)
{
    struct Case {
        const char* in;
        const char* target;
        const char* replacement;
        const char* out;
    };
    const Case cases[] = {
        { "a.b.c", ".", "::", "a::b::c" },
        { "aaaa", "aa", "b", "bb" },      // no overlaps
        { "aaa", "aa", "b", "ba" },
        { "abc", "x", "y", "abc" },
        { "abc", "", "y", "abc" },
        { "ABCabc", "abc", "-", "ABC-" }, // case-sensitive
        { "xx", "x", "", "" },
    };
    for (const Case& c : cases) {
        NSmartPtr<NString> out;
        utf8(c.in)->stringByReplacingOccurrencesOfString(utf8(c.target), utf8(c.replacement), out);
        EXPECT_EQ(text(out), c.out) << c.in;
        EXPECT_FALSE(NCast<NMutableString>(out));
    }
    NSmartPtr<NString> out;
    utf8("a-a-a-a")->stringByReplacingOccurrencesOfStringInRange(utf8("a"), utf8("b"), kNStringCaseInsensitive, 2, 3,
        out);
    EXPECT_EQ(text(out), "a-b-b-a");
    utf8("hello world")->stringByReplacingCharactersInRange(0, 5, utf8("goodbye"), out);
    EXPECT_EQ(text(out), "goodbye world");
}

} // namespace
