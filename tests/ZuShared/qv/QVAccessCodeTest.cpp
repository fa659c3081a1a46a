#include "ZuShared/qv/QVAccessCode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/qv/QVAccessCodeGenerator.h"
#include "ZuShared/qv/QVAgentAccessCodeSettings.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/text/NString.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

namespace {

std::string hashOf(const char* code)
{
    NSmartPtr<NString> text;
    NString::withCString(code, text);
    NSmartPtr<NString> hash;
    hashAccessCode(text, hash);
    return hash ? hash->stdString() : std::string("(null)");
}

// A random source that hands out a fixed run of bytes and then fails, as a
// broken device would.
NSmartPtr<NDataInputStream> bytesSource(const std::vector<uint8_t>& bytes)
{
    NSmartPtr<NDataInputStream> stream;
    NDataInputStream::withBytes(bytes.data(), bytes.size(), stream);
    return stream;
}

std::string generated(const std::vector<uint8_t>& bytes, int32_t count, NResult* result = nullptr)
{
    NSmartPtr<NDataInputStream> source = bytesSource(bytes);
    NSmartPtr<NString> code;
    NResult r = generateAccessCode(source, count, code);
    if (result)
        *result = r;
    return code ? code->stdString() : std::string("(null)");
}

TEST(QVAccessCodeHash, KnownCodes)
{
    struct Case {
        const char* code;
        const char* hash;
    };
    const Case cases[] = {
        { "AB1234", "cb58321c1034e8f845e386c1639ce44b59fe5a497ace7c697041e8f60489809c" },
        { "aa0000", "7a98e6169b4df1c30b404068185e1c21b7956ad5e4d06ca60ac661d192b432c4" },
        { "", "6b2b62f25666df6b14e081ba9d3b12abf0a6dac1eb37c4e10ce118994817c633" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(hashOf(c.code), c.hash);
        // The same code always gives the same hash.
        EXPECT_EQ(hashOf(c.code), c.hash);
    }
    NSmartPtr<NString> hash;
    hashAccessCode(nullptr, hash);
    EXPECT_FALSE(hash);
}

TEST(QVAccessCodeHash, MatchesPythonHashlib)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    // Codes arrive one per line; the oracle hashes each line's UTF-8 bytes.
    const char* codes[] = { "Kq4821", "1z6590", "custom code with spaces", "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c\xe2\x82\xac",
        "\xf0\x9f\x94\x91key" };
    std::string input;
    for (const char* code : codes)
        input += std::string(code) + "\n";
    std::string output;
    ASSERT_TRUE(NOracle::python(
        "import sys, hashlib\n"
        "for line in sys.stdin.buffer.read().split(b'\\n')[:-1]:\n"
        "    print(hashlib.pbkdf2_hmac('sha256', line, b'quivertoadsy', 5000, 32).hex())\n",
        std::vector<uint8_t>(input.begin(), input.end()), output));
    std::string expected;
    for (const char* code : codes)
        expected += hashOf(code) + "\n";
    EXPECT_EQ(output, expected);
}

TEST(QVAccessCodeHash, HashIsLowerCaseHexAndImmutable)
{
    NSmartPtr<NString> code;
    NString::withCString("Zz9999", code);
    NSmartPtr<NString> hash;
    hashAccessCode(code, hash);
    ASSERT_TRUE(hash);
    EXPECT_FALSE(hash->isMutable());
    std::string text = hash->stdString();
    ASSERT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(QVAccessCodeHash, TextThatIsNoUnicodeHasNoHash)
{
    const NChar units[] = { 'a', 0xD800, 'b' }; // a lone surrogate
    NSmartPtr<NString> code;
    NString::withCharacters(units, 3, code);
    ASSERT_TRUE(code);
    NSmartPtr<NString> hash;
    NLogCapture log;
    hashAccessCode(code, hash);
    EXPECT_FALSE(hash);
}

TEST(QVAccessCodeHash, NeverLogsTheCodeOrTheHash)
{
    NLogCapture log;
    EXPECT_EQ(hashOf("Secret42"), hashOf("Secret42"));
    EXPECT_EQ(log.text().find("Secret42"), std::string::npos);
    EXPECT_EQ(log.text().find(hashOf("Secret42").substr(0, 16)), std::string::npos);
}

TEST(QVAccessCodeGenerator, MapsEachByteByItsPosition)
{
    struct Case {
        std::vector<uint8_t> bytes;
        int32_t count;
        const char* code;
    };
    const Case cases[] = {
        // 0 -> "1", 55 -> "z", then digits by byte mod 10.
        { { 0, 55, 56, 255, 9, 10 }, 6, "1z6590" },
        // 56 wraps to the first character; 255 mod 56 = 31 is "Y", the last of
        // the more frequent 32.
        { { 56, 255, 0, 1, 2, 3 }, 6, "1Y0123" },
        { { 7, 8 }, 2, "89" },
        { {}, 0, "" },
        // Longer codes keep taking digits.
        { { 1, 2, 3, 4, 5, 6, 7, 8 }, 8, "23345678" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        NResult result;
        EXPECT_EQ(generated(c.bytes, c.count, &result), c.code);
        EXPECT_EQ(result.m_code, 0);
    }
}

TEST(QVAccessCodeGenerator, EveryByteGivesAValidCode)
{
    // All 256 byte values in each position: two alphabet characters, then
    // four digits.
    std::vector<uint8_t> bytes;
    for (int round = 0; round < 256; ++round) {
        for (int position = 0; position < 6; ++position)
            bytes.push_back(uint8_t(round + position * 37));
    }
    NSmartPtr<NDataInputStream> source = bytesSource(bytes);
    for (int round = 0; round < 256; ++round) {
        NSmartPtr<NString> code;
        ASSERT_EQ(generateAccessCode(source, kQVAccessCodeLength, code).m_code, 0);
        std::string text = code->stdString();
        ASSERT_EQ(text.size(), 6u);
        EXPECT_NE(std::strchr(kQVAccessCodeAlphabet, text[0]), nullptr);
        EXPECT_NE(std::strchr(kQVAccessCodeAlphabet, text[1]), nullptr);
        EXPECT_EQ(text.find_first_not_of(kQVAccessCodeDigits, 2), std::string::npos) << text;
    }
}

TEST(QVAccessCodeGenerator, FailsClosedWithoutRandomBytes)
{
    NLogCapture log;
    // The source runs dry after three bytes: no partial code.
    NResult result;
    EXPECT_EQ(generated({ 1, 2, 3 }, 6, &result), "(null)");
    EXPECT_TRUE(result.failed());

    NSmartPtr<NString> code;
    EXPECT_EQ(generateAccessCode(nullptr, 6, code).m_code, kNResultInvalidArguments);
    EXPECT_FALSE(code);
    NSmartPtr<NDataInputStream> source = bytesSource({ 1, 2 });
    EXPECT_EQ(generateAccessCode(source, -1, code).m_code, kNResultInvalidArguments);
    EXPECT_FALSE(code);
}

TEST(QVAgentAccessCodeSettings, NewRecord)
{
    QVAgentAccessCodeSettings record;
    EXPECT_EQ(record.m_mode, 0);
    EXPECT_EQ(record.m_expirationTimeout, 21600);
    EXPECT_FALSE(record.m_accessCodeHash);
    EXPECT_FALSE(record.m_accessCode);
    EXPECT_EQ(record.m_lastUpdateTS, 0.0);
}

TEST(QVAgentAccessCodeSettings, CopiesShareTheStrings)
{
    QVAgentAccessCodeSettings record;
    NString::withCString("AB1234", record.m_accessCode);
    hashAccessCode(record.m_accessCode, record.m_accessCodeHash);
    int32_t before = record.m_accessCode->retainCount();
    {
        QVAgentAccessCodeSettings copy = record;
        EXPECT_EQ(copy.m_accessCode.get(), record.m_accessCode.get());
        EXPECT_EQ(record.m_accessCode->retainCount(), before + 1);
    }
    EXPECT_EQ(record.m_accessCode->retainCount(), before);
}

TEST(QVAgentAccessCodeSettings, Expiry)
{
    struct Case {
        int32_t timeout;
        double lastUpdate;
        double now;
        bool expired;
    };
    const Case cases[] = {
        { 21600, 1000, 1000 + 21600, false }, // exactly the lifetime: still valid
        { 21600, 1000, 1000 + 21601, true },
        { 3600, 0, 3600.5, true },
        { -1, 0, 1e9, false }, // never
        { 0, 0, 1e9, false },  // below 1 never expires either
        { 1, 10, 11, false },
        { 1, 10, 11.001, true },
        { 604800, 5e8, 4e8, false }, // a clock set back: not expired
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        QVAgentAccessCodeSettings record;
        record.m_expirationTimeout = c.timeout;
        record.m_lastUpdateTS = c.lastUpdate;
        EXPECT_EQ(record.hasExpiredAt(c.now), c.expired);
    }
}

} // namespace

namespace {

TEST(QVAccessCodeGenerator, CodesFromTheSystemRandomStream)
{
    NSmartPtr<QVAccessCodeGenerator> generator = NMakeObject<QVAccessCodeGenerator>();
    std::set<std::string> codes;
    for (int i = 0; i < 2000; ++i) {
        NSmartPtr<NString> code;
        ASSERT_EQ(generator->generate(kQVAccessCodeLength, code).m_code, 0);
        std::string text = code->stdString();
        ASSERT_EQ(text.size(), 6u);
        ASSERT_NE(std::strchr(kQVAccessCodeAlphabet, text[0]), nullptr) << text;
        ASSERT_NE(std::strchr(kQVAccessCodeAlphabet, text[1]), nullptr) << text;
        ASSERT_EQ(text.find_first_not_of(kQVAccessCodeDigits, 2), std::string::npos) << text;
        codes.insert(text);
    }
    // 31 million codes are possible: 2000 draws repeat a handful at most,
    // unless the bytes are not random at all.
    EXPECT_GT(codes.size(), 1990u);
}

} // namespace
