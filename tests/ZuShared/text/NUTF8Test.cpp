#include "ZuShared/text/NUTF8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ZuShared/system/NConsoleLog.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/text/TextTestSupport.h"
#include "tests/support/NLogCapture.h"

namespace {

using texttest::fromHex;
using texttest::toHex;

std::string unitsHex(const NChar* units, int64_t count)
{
    std::string out;
    char buffer[8];
    for (int64_t i = 0; i < count; ++i) {
        snprintf(buffer, sizeof buffer, "%04X", units[i]);
        if (i)
            out += ' ';
        out += buffer;
    }
    return out;
}

// What a conversion prints on the console at a console level, and whether
// anything of NUTF8 reached the log.
struct UTF8Report {
    std::string console;
    std::string log;
};

UTF8Report utf8Report(int32_t level, const std::vector<uint8_t>& bytes)
{
    int32_t saved = NConsoleLevel();
    NConsoleSetLevel(level);
    NLogCapture log;
    testing::internal::CaptureStdout();
    std::vector<NChar> units(bytes.size() + 1);
    NSmartPtr<NString> string;
    NString::withBytes(bytes.data(), bytes.size(), kNStringEncodingUTF8, string);
    EXPECT_FALSE(string);
    EXPECT_FALSE(NUTF8ToUTF16(units.data(), bytes.data(), int64_t(bytes.size()), nullptr));
    UTF8Report report { testing::internal::GetCapturedStdout(), log.text() };
    NConsoleSetLevel(saved);
    return report;
}

TEST(NUTF8, FaultsGoToTheConsoleWithAHexDumpNotToTheLog)
{
    const std::vector<uint8_t> bytes = { 'A', 'B', 0xC3, 0x28 };
    UTF8Report debug = utf8Report(3, bytes);
    // Once for the string, once for the direct call.
    EXPECT_EQ(debug.console, "0000  4142C328  AB.(\nconv utf8 fail1\n0000  4142C328  AB.(\nconv utf8 fail1\n");
    EXPECT_EQ(debug.log, "");

    UTF8Report quiet = utf8Report(2, bytes);
    EXPECT_EQ(quiet.console, "");
    EXPECT_EQ(quiet.log, "");
}

TEST(NUTF8, SequenceLengthFromLeadByte)
{
    struct Case {
        uint8_t lead;
        int length;
    };
    const Case cases[] = { { 0x00, 1 }, { 0x7F, 1 }, { 0x80, -1 }, { 0xBF, -1 }, { 0xC0, 2 }, { 0xDF, 2 },
        { 0xE0, 3 }, { 0xEF, 3 }, { 0xF0, 4 }, { 0xF7, 4 }, { 0xF8, 5 }, { 0xFB, 5 }, { 0xFC, 6 }, { 0xFD, 6 },
        { 0xFE, -1 }, { 0xFF, -1 } };
    for (const Case& c : cases)
        EXPECT_EQ(NUTF8SequenceLength(c.lead), c.length) << int(c.lead);
}

// Well-formed input decodes; every malformed form is refused, overlong forms
// included (C0 80 would otherwise smuggle a NUL, C0 AF and E0 80 AF a "/").
TEST(NUTF8, ToUTF16AcceptsWellFormedRefusesMalformed)
{
    struct Case {
        const char* bytes;
        const char* units; // null: refused
        const char* prefix; // units kept before the bad sequence
    };
    const Case cases[] = {
        { "", "", "" },
        { "41", "0041", "" },
        { "c3a9", "00E9", "" },
        { "e282ac", "20AC", "" },
        { "f09f9880", "D83D DE00", "" },
        { "f0908080", "D800 DC00", "" },
        { "f4808080", "DBC0 DC00", "" },
        { "f48fbfbf", "DBFF DFFF", "" },
        { "efbfbf", "FFFF", "" },
        { "eda080", nullptr, "" },       // encoded surrogate
        { "edbfbf", nullptr, "" },       // encoded low surrogate
        { "ed9fbf", "D7FF", "" },
        { "ee8080", "E000", "" },
        { "80", nullptr, "" },           // lone continuation
        { "c080", nullptr, "" },         // overlong NUL
        { "c0af", nullptr, "" },         // overlong "/"
        { "c1bf", nullptr, "" },
        { "c280", "0080", "" },
        { "e080af", nullptr, "" },       // overlong "/" in three bytes
        { "e09f80", nullptr, "" },
        { "e0a080", "0800", "" },
        { "f08f bfbf", nullptr, "" },
        { "f0808080", nullptr, "" },
        { "f4908080", nullptr, "" },     // above U+10FFFF
        { "f5808080", nullptr, "" },
        { "f888808080", nullptr, "" },   // old five-byte form
        { "fc8480808080", nullptr, "" }, // old six-byte form
        { "fe", nullptr, "" },
        { "ff", nullptr, "" },
        { "41c3", nullptr, "0041" },     // truncated at the end
        { "41e282", nullptr, "0041" },
        { "4142f09f98", nullptr, "0041 0042" },
        { "c341", nullptr, "" },         // no continuation byte
        { "41e2412c", nullptr, "0041" },
        { "00", "0000", "" },
    };
    for (const Case& c : cases) {
        std::string hex = c.bytes;
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        std::vector<uint8_t> bytes = fromHex(hex);
        SCOPED_TRACE(hex);
        std::vector<NChar> units(bytes.size() + 1);
        int64_t count = -1;
        bool ok = NUTF8ToUTF16(units.data(), bytes.data(), int64_t(bytes.size()), &count);
        EXPECT_EQ(ok, c.units != nullptr);
        EXPECT_EQ(unitsHex(units.data(), count), c.units ? c.units : c.prefix);
        EXPECT_EQ(NUTF8UTF16Length(bytes.data(), int64_t(bytes.size())), c.units ? count : -1);
        EXPECT_EQ(NUTF8CharacterCount(bytes.data(), int64_t(bytes.size())) >= 0, c.units != nullptr);
    }
    // A non-positive count converts nothing and succeeds.
    int64_t count = 5;
    EXPECT_TRUE(NUTF8ToUTF16(nullptr, nullptr, 0, &count));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(NUTF8ToUTF16(nullptr, nullptr, -3, nullptr));
}

TEST(NUTF8, ToUTF32AndCharacterCount)
{
    const std::vector<uint8_t> bytes = fromHex("41c3a9e282acf09f9880");
    uint32_t points[16];
    int64_t count = 0;
    ASSERT_TRUE(NUTF8ToUTF32(points, bytes.data(), int64_t(bytes.size()), &count));
    ASSERT_EQ(count, 4);
    EXPECT_EQ(points[0], 0x41u);
    EXPECT_EQ(points[1], 0xE9u);
    EXPECT_EQ(points[2], 0x20ACu);
    EXPECT_EQ(points[3], 0x1F600u);
    EXPECT_EQ(NUTF8CharacterCount(bytes.data(), int64_t(bytes.size())), 4);
    EXPECT_EQ(NUTF8UTF16Length(bytes.data(), int64_t(bytes.size())), 5);

    // The same strictness as the UTF-16 decoder.
    for (const char* bad : { "c080", "eda080", "f4908080", "e282" }) {
        std::vector<uint8_t> b = fromHex(bad);
        EXPECT_FALSE(NUTF8ToUTF32(points, b.data(), int64_t(b.size()), &count)) << bad;
        EXPECT_EQ(count, 0) << bad;
        EXPECT_EQ(NUTF8CharacterCount(b.data(), int64_t(b.size())), -1) << bad;
    }
}

TEST(NUTF8, FromUTF16StopsAtLoneSurrogates)
{
    struct Case {
        std::vector<NChar> units;
        bool allowNonASCII;
        bool ok;
        int64_t consumed;
        const char* bytes;
    };
    const Case cases[] = {
        { { 0xD83D, 0xDE00 }, true, true, 2, "f09f9880" },
        { { 0xD800, 0xDC00 }, true, true, 2, "f0908080" },
        { { 0xD840, 0xDC00 }, true, true, 2, "f0a08080" },
        { { 0xDBFF, 0xDFFF }, true, true, 2, "f48fbfbf" },
        { { 0xDE00 }, true, false, 0, "" },
        { { 0x0041, 0xD83D }, true, false, 1, "41" },
        { { 0x0041, 0xD83D, 0x0042 }, true, false, 1, "41" },
        { { 0x0041, 0x00E9 }, false, false, 1, "41" },
        { { 0x0041, 0x00E9, 0x20AC, 0xFFFF }, true, true, 4, "41c3a9e282acefbfbf" },
        { { 0x0000 }, true, true, 1, "00" },
        { {}, true, true, 0, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(unitsHex(c.units.data(), int64_t(c.units.size())));
        uint8_t out[64];
        int64_t consumed = -1;
        int64_t written = -1;
        bool ok = NUTF16ToUTF8(out, c.units.data(), int64_t(c.units.size()), &consumed, &written, c.allowNonASCII);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(consumed, c.consumed);
        EXPECT_EQ(toHex(out, size_t(written)), c.bytes);
    }
}

// ASCII goes eight units at a time: a non-ASCII unit, a lone surrogate or
// the end at every offset of a long run converts exactly as unit by unit.
TEST(NUTF8, LongASCIIRunsConvertAtEveryOffset)
{
    for (int64_t length = 0; length <= 40; ++length) {
        for (int64_t at = -1; at < length; ++at) {
            for (NChar odd : { NChar(0x00E9), NChar(0xD800) }) {
                SCOPED_TRACE(testing::Message() << length << " " << at << " " << odd);
                std::vector<NChar> units;
                std::string bytes;
                for (int64_t i = 0; i < length; ++i) {
                    NChar unit = i == at ? odd : NChar('a' + i % 26);
                    units.push_back(unit);
                    if (unit == 0xD800)
                        break;
                    bytes += unit == 0x00E9 ? std::string("\xC3\xA9") : std::string(1, char(unit));
                }
                std::vector<uint8_t> out(units.size() * 3 + 8, 0xEE);
                int64_t consumed = -1;
                int64_t written = -1;
                bool stops = odd == 0xD800 && at >= 0;
                EXPECT_EQ(NUTF16ToUTF8(out.data(), units.data(), int64_t(units.size()), &consumed, &written, true), !stops);
                EXPECT_EQ(consumed, stops ? at : length);
                EXPECT_EQ(std::string(out.begin(), out.begin() + written), bytes);
                if (stops)
                    continue;
                std::vector<NChar> back(bytes.size() + 8, 0xEEEE);
                int64_t count = -1;
                EXPECT_TRUE(NUTF8ToUTF16(back.data(), reinterpret_cast<const uint8_t*>(bytes.data()), int64_t(bytes.size()), &count));
                EXPECT_EQ(std::vector<NChar>(back.begin(), back.begin() + count), units);
                EXPECT_EQ(back[size_t(count)], 0xEEEE) << "nothing written past the end";
            }
        }
    }
}

TEST(NUTF8, EncodeCodePointRefusesSurrogatesAndBeyondRange)
{
    struct Case {
        uint32_t codePoint;
        const char* bytes; // null: refused
    };
    const Case cases[] = { { 0, "00" }, { 0x7F, "7f" }, { 0x80, "c280" }, { 0x7FF, "dfbf" }, { 0x800, "e0a080" },
        { 0xFFFF, "efbfbf" }, { 0x10000, "f0908080" }, { 0x10FFFF, "f48fbfbf" }, { 0xD800, nullptr },
        { 0xDFFF, nullptr }, { 0x110000, nullptr }, { 0x1FFFFF, nullptr } };
    for (const Case& c : cases) {
        uint8_t out[8] = { 0xAA, 0xAA };
        int64_t position = 1;
        bool ok = NUTF8EncodeCodePoint(c.codePoint, out, position);
        EXPECT_EQ(ok, c.bytes != nullptr) << c.codePoint;
        EXPECT_EQ(out[0], 0xAA);
        EXPECT_EQ(toHex(out + 1, size_t(position - 1)), c.bytes ? c.bytes : "") << c.codePoint;
    }
}

TEST(NUTF8, ValidPrefixLength)
{
    struct Case {
        const char* bytes;
        int64_t prefix;
    };
    const Case cases[] = { { "", 0 }, { "414243", 3 }, { "41e282ac42", 5 }, { "41e282", 1 }, { "41c0af42", 1 },
        { "80", 0 }, { "f09f98804180", 5 }, { "4142eda080", 2 } };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = fromHex(c.bytes);
        EXPECT_EQ(NUTF8ValidPrefixLength(bytes.data(), int64_t(bytes.size())), c.prefix) << c.bytes;
    }
}

TEST(NUTF8, DecodeSequenceReadsOneAtATime)
{
    const std::vector<uint8_t> bytes = fromHex("41e282acc0");
    uint32_t point = 0;
    EXPECT_EQ(NUTF8DecodeSequence(bytes.data(), 5, &point), 1);
    EXPECT_EQ(point, 0x41u);
    EXPECT_EQ(NUTF8DecodeSequence(bytes.data() + 1, 4, &point), 3);
    EXPECT_EQ(point, 0x20ACu);
    point = 7;
    EXPECT_EQ(NUTF8DecodeSequence(bytes.data() + 1, 2, &point), -1); // cut short
    EXPECT_EQ(NUTF8DecodeSequence(bytes.data() + 4, 1, &point), -1);
    EXPECT_EQ(NUTF8DecodeSequence(bytes.data(), 0, &point), -1);
    EXPECT_EQ(point, 7u);
}

// Random byte strings, biased towards the bytes that matter, decoded by us and
// by Python's strict UTF-8 codec: the same verdict and the same units.
TEST(NUTF8, AgreesWithPythonOnRandomBytes)
{
    std::mt19937 random(20240611);
    const uint8_t interesting[] = { 0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
        0xE0, 0xED, 0xEE, 0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFC, 0xFE, 0xFF };
    std::vector<std::string> inputs;
    for (int n = 0; n < 3000; ++n) {
        size_t length = random() % 9;
        std::string bytes;
        for (size_t i = 0; i < length; ++i) {
            if (random() % 3 == 0)
                bytes += char(random() % 256);
            else
                bytes += char(interesting[random() % sizeof interesting]);
        }
        inputs.push_back(toHex(bytes.data(), bytes.size()));
    }
    const char* script = R"(
import sys
for line in open(sys.argv[1]):
    b = bytes.fromhex(line.strip())
    try:
        print(b.decode('utf-8').encode('utf-16-le').hex())
    except UnicodeDecodeError:
        print('ERR')
)";
    std::vector<std::string> expected = texttest::runPython(script, inputs);
    ASSERT_EQ(expected.size(), inputs.size()) << "python3 did not answer";
    int valid = 0;
    for (size_t n = 0; n < inputs.size(); ++n) {
        std::vector<uint8_t> bytes = fromHex(inputs[n]);
        std::vector<NChar> units(bytes.size() + 1);
        int64_t count = 0;
        bool ok = NUTF8ToUTF16(units.data(), bytes.data(), int64_t(bytes.size()), &count);
        if (expected[n] == "ERR") {
            EXPECT_FALSE(ok) << inputs[n];
            continue;
        }
        ++valid;
        ASSERT_TRUE(ok) << inputs[n];
        EXPECT_EQ(toHex(units.data(), size_t(count) * 2), expected[n]) << inputs[n];
        // And back to the same bytes.
        std::vector<uint8_t> back(size_t(count) * 3 + 1);
        int64_t consumed = 0;
        int64_t written = 0;
        EXPECT_TRUE(NUTF16ToUTF8(back.data(), units.data(), count, &consumed, &written, true));
        EXPECT_EQ(toHex(back.data(), size_t(written)), inputs[n]);
    }
    EXPECT_GT(valid, 200);
}

} // namespace
