#include "ZuShared/text/NStreamToString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/stream/NDataInputStream.h"

namespace {

struct StreamToStringFixture {
    StreamToStringFixture(const std::string& bytes, NStringEncoding encoding = kNStringEncodingUTF8)
    {
        NSmartPtr<NData> data;
        NData::withBytes(bytes.data(), bytes.size(), data);
        NDataInputStream::withData(data, stream);
        reader = NMakeObject<NStreamToString>();
        EXPECT_EQ(reader->setStream(stream, encoding).m_code, 0);
    }
    NSmartPtr<NDataInputStream> stream;
    NSmartPtr<NStreamToString> reader;
};

} // namespace

TEST(NStreamToString, SupplementaryCharacterGivesTwoUnitsFromOneRead)
{
    StreamToStringFixture f("\xF0\x9F\x98\x80");
    EXPECT_NE(NCast<MTextInput>(f.reader), nullptr);
    NChar unit = 0;
    EXPECT_EQ(f.reader->readCharacter(&unit).m_code, 0);
    EXPECT_EQ(unit, 0xD83D);
    EXPECT_EQ(f.stream->tell(), 4u);
    EXPECT_EQ(f.reader->readCharacter(&unit).m_code, 0);
    EXPECT_EQ(unit, 0xDE00);
    EXPECT_EQ(f.stream->tell(), 4u) << "the pending unit came without reading";
    EXPECT_EQ(f.reader->readCharacter(&unit).m_code, kNResultEOF);
}

TEST(NStreamToString, UTF8UnitsAndBadBytes)
{
    // ASCII, two, three and four bytes; a stray continuation byte; an
    // overlong "/"; then text that must still come through.
    StreamToStringFixture f(std::string("a\xC3\xA9\xE2\x82\xAC") + "\x80" + "\xC0\xAF" + "z");
    std::vector<int32_t> results;
    std::vector<NChar> units;
    for (;;) {
        NChar unit = 0;
        NResult result = f.reader->readCharacter(&unit);
        results.push_back(result.m_code);
        if (result.m_code == kNResultEOF)
            break;
        units.push_back(result.m_code == 0 ? unit : 0);
    }
    EXPECT_EQ(results, (std::vector<int32_t> { 0, 0, 0, kNResultFail, kNResultFail, 0, kNResultEOF }));
    EXPECT_EQ(units, (std::vector<NChar> { 'a', 0xE9, 0x20AC, 0, 0, 'z' }));
}

TEST(NStreamToString, TruncatedSequenceAtTheEnd)
{
    StreamToStringFixture f("\xE2\x82");
    NChar unit;
    EXPECT_EQ(f.reader->readCharacter(&unit).m_code, kNResultEOF);
    StreamToStringFixture g("\xE2\x82");
    uint32_t codePoint;
    EXPECT_EQ(g.reader->readCodePoint(&codePoint).m_code, kNResultFail);
    EXPECT_EQ(g.reader->readCodePoint(&codePoint).m_code, kNResultEOF);
}

TEST(NStreamToString, SingleByteEncodingKeepsByteValues)
{
    StreamToStringFixture f("A\x8A\xFF", kNStringEncodingMacRoman);
    std::vector<NChar> units;
    NChar unit;
    while (f.reader->readCharacter(&unit).m_code == 0)
        units.push_back(unit);
    EXPECT_EQ(units, (std::vector<NChar> { 'A', 0x8A, 0xFF }));
}

TEST(NStreamToString, CodePoints)
{
    struct Case {
        std::string bytes;
        std::vector<uint32_t> codePoints;
        int32_t last;
    };
    const Case cases[] = {
        { "\xF0\x9F\x98\x80" "A", { 0x1F600, 'A' }, kNResultEOF },
        { "\xF0\xA0\x80\x80", { 0x20000 }, kNResultEOF },
        { "\xE2\x82\xAC\xC3\xA9", { 0x20AC, 0xE9 }, kNResultEOF },
        { "\xED\xA0\x80", {}, kNResultFail },
        { "\xF8\x88\x80\x80\x80", {}, kNResultFail },
        { "", {}, kNResultEOF },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        StreamToStringFixture f(c.bytes);
        std::vector<uint32_t> got;
        NResult result { 0 };
        for (;;) {
            uint32_t codePoint = 0;
            result = f.reader->readCodePoint(&codePoint);
            if (result.m_code != 0)
                break;
            got.push_back(codePoint);
        }
        EXPECT_EQ(got, c.codePoints);
        EXPECT_EQ(result.m_code, c.last);
    }
}

TEST(NStreamToString, WithoutAStream)
{
    NSmartPtr<NStreamToString> reader = NMakeObject<NStreamToString>();
    NChar unit;
    EXPECT_EQ(reader->readCharacter(&unit).m_code, kNResultNotReady);
    uint32_t codePoint;
    EXPECT_EQ(reader->readCodePoint(&codePoint).m_code, kNResultNotReady);
}
