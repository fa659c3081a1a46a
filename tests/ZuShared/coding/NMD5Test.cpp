#include "ZuShared/coding/NMD5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/text/NString.h"
#include "tests/support/NDigestSamples.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

namespace {

std::string md5Hex(const void* bytes, size_t length)
{
    uint8_t out[NMD5::kDigestLength];
    EXPECT_EQ(NMD5::digest(bytes, length, out).m_code, 0);
    return NOracle::hex(out, sizeof out);
}

TEST(NMD5, PublishedValues)
{
    struct Case {
        const char* text;
        const char* digest;
    };
    // RFC 1321, appendix A.5.
    const Case cases[] = {
        { "", "d41d8cd98f00b204e9800998ecf8427e" },
        { "a", "0cc175b9c0f1b6a831c399e269772661" },
        { "abc", "900150983cd24fb0d6963f7d28e17f72" },
        { "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
        { "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
            "57edf4a22be3c955ac49da2e2107b67a" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(md5Hex(c.text, std::strlen(c.text)), c.digest) << c.text;
}

TEST(NMD5, HexDigestOfStringInBothCases)
{
    NSmartPtr<NString> empty;
    NString::withCString("", empty);
    NSmartPtr<NString> lower;
    NMD5::hexDigestOfString(empty, false, lower);
    ASSERT_TRUE(lower);
    EXPECT_STREQ(lower->cString(), "d41d8cd98f00b204e9800998ecf8427e");
    NSmartPtr<NString> upper;
    NMD5::hexDigestOfString(empty, true, upper);
    ASSERT_TRUE(upper);
    EXPECT_STREQ(upper->cString(), "D41D8CD98F00B204E9800998ECF8427E");

    NSmartPtr<NString> abc;
    NString::withCString("abc", abc);
    NMD5::hexDigestOfString(abc, false, lower);
    EXPECT_STREQ(lower->cString(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(NMD5, PiecesGiveTheSameDigestAsOneCall)
{
    std::vector<std::vector<uint8_t>> samples = NDigestSamples::inputs();
    for (const auto& bytes : samples) {
        std::string whole = md5Hex(bytes.data(), bytes.size());
        for (size_t piece : { size_t(1), size_t(7), size_t(64) }) {
            SCOPED_TRACE(testing::Message() << bytes.size() << " bytes in pieces of " << piece);
            NMD5 md5;
            for (size_t at = 0; at < bytes.size(); at += piece)
                ASSERT_EQ(md5.update(bytes.data() + at, std::min(piece, bytes.size() - at)).m_code, 0);
            uint8_t out[NMD5::kDigestLength];
            ASSERT_EQ(md5.finish(out).m_code, 0);
            EXPECT_EQ(NOracle::hex(out, sizeof out), whole);
        }
    }
}

TEST(NMD5, FinishedObjectRefusesMore)
{
    NMD5 md5;
    uint8_t out[NMD5::kDigestLength];
    ASSERT_EQ(md5.finish(out).m_code, 0);
    EXPECT_EQ(md5.update("a", 1).m_code, kNResultFail);
    EXPECT_EQ(md5.finish(out).m_code, kNResultFail);
    EXPECT_EQ(NOracle::hex(out, sizeof out), std::string(32, '0'));
}

TEST(NMD5, MatchesPythonHashlib)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    std::vector<std::vector<uint8_t>> samples = NDigestSamples::inputs();
    std::string output;
    ASSERT_TRUE(NOracle::python(NDigestSamples::pythonLoop("import hashlib", "hashlib.md5(b).hexdigest()"),
        NDigestSamples::framed(samples), output));
    std::vector<std::string> expected = NDigestSamples::lines(output);
    ASSERT_EQ(expected.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(md5Hex(samples[i].data(), samples[i].size()), expected[i]) << samples[i].size() << " bytes";
}

} // namespace

namespace {

TEST(NMD5, HexDigestOfStringTakesTheUTF8Form)
{
    NSmartPtr<NString> accented;
    NString::withCString("\xc3\xa9", accented); // U+00E9
    NSmartPtr<NString> digest;
    NMD5::hexDigestOfString(accented, false, digest);
    ASSERT_TRUE(digest);
    EXPECT_STREQ(digest->utf8String(), "66ddcd97cfdeabb2f6fb8a999b4bc76f");

    // A lone surrogate has no UTF-8 form, so no digest either.
    const NChar lone[] = { 'a', 0xD800 };
    NSmartPtr<NString> broken;
    NString::withCharacters(lone, 2, broken);
    ASSERT_TRUE(broken);
    NMD5::hexDigestOfString(broken, false, digest);
    EXPECT_FALSE(digest);
}

} // namespace
