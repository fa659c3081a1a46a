#include "ZuShared/coding/NCRC.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/NDigestSamples.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

namespace {

TEST(NCRC, CheckValues)
{
    EXPECT_EQ(NCRC::crc32("123456789", 9), 0x0376E6E7u);
    EXPECT_EQ(NCRC::crc32("", 0), 0xFFFFFFFFu);
    EXPECT_EQ(NCRC::crc32(nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(NCRC::crc16("123456789", 9), 0x5118u);
    EXPECT_EQ(NCRC::crc16("", 0), 0x0000u);
    // Not zlib's reflected CRC-32 (0xCBF43926 for the same text).
    EXPECT_NE(NCRC::crc32("123456789", 9), 0xCBF43926u);
}

// crcmod's CRC-32/MPEG-2, and its CRC-16 with poly 0x8005 whose register
// starts at initCrc XOR xorOut = 0xFFFF and is complemented at the end.
TEST(NCRC, MatchesPythonCrcmod)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    std::vector<std::vector<uint8_t>> samples = NDigestSamples::inputs();
    std::string output;
    bool ran = NOracle::python(NDigestSamples::pythonLoop(
                                   "import crcmod, crcmod.predefined\n"
                                   "crc32 = crcmod.predefined.mkCrcFun('crc-32-mpeg')\n"
                                   "crc16 = crcmod.mkCrcFun(0x18005, initCrc=0, rev=False, xorOut=0xFFFF)",
                                   "'%08x %04x' % (crc32(b), crc16(b))"),
        NDigestSamples::framed(samples), output);
    if (!ran)
        ZU_REAL_SERVER_MISSING("python3-crcmod is missing");
    std::vector<std::string> expected = NDigestSamples::lines(output);
    ASSERT_EQ(expected.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        char ours[16];
        std::snprintf(ours, sizeof ours, "%08x %04x", NCRC::crc32(samples[i].data(), samples[i].size()),
            unsigned(NCRC::crc16(samples[i].data(), samples[i].size())));
        EXPECT_EQ(ours, expected[i]) << samples[i].size() << " bytes";
    }
}

} // namespace

namespace {

TEST(NCRC, SharedInstanceFromTheFactory)
{
    NSmartPtr<NCRC> first, second;
    NCRC::sharedInstance(first);
    NCRC::sharedInstance(second);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_STREQ(first->className(), "NCRC");
}

} // namespace
