#include "ZuShared/coding/NPBKDF2.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

namespace {

std::string pbkdf2Hex(const std::string& password, const std::string& salt, int64_t iterations, size_t length)
{
    std::vector<uint8_t> key(length);
    NResult result = NPBKDF2SHA256(password.data(), password.size(), salt.data(), salt.size(), iterations, key.data(), length);
    return result.failed() ? "failed" : NOracle::hex(key);
}

TEST(NPBKDF2SHA256, PublishedVectors)
{
    // RFC 7914, section 11.
    EXPECT_EQ(pbkdf2Hex("passwd", "salt", 1, 64),
        "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
        "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    EXPECT_EQ(pbkdf2Hex("Password", "NaCl", 80000, 64),
        "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
        "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

TEST(NPBKDF2SHA256, RefusesWhatTheLibraryCannotTake)
{
    std::vector<uint8_t> key(16, 0xAA);
    EXPECT_EQ(NPBKDF2SHA256("a", 1, "s", 1, 0, key.data(), 16).m_code, kNResultInvalidArguments);
    EXPECT_EQ(key, std::vector<uint8_t>(16, 0));
    key.assign(16, 0xAA);
    EXPECT_EQ(NPBKDF2SHA256("a", 1, "s", 1, int64_t(INT_MAX) + 1, key.data(), 16).m_code, kNResultInvalidArguments);
    EXPECT_EQ(NPBKDF2SHA256("a", size_t(INT_MAX) + 1, "s", 1, 1, key.data(), 16).m_code, kNResultInvalidArguments);
    EXPECT_EQ(key, std::vector<uint8_t>(16, 0));
}

TEST(NPBKDF2SHA256, EmptyPasswordAndSalt)
{
    std::vector<uint8_t> key(16);
    ASSERT_EQ(NPBKDF2SHA256(nullptr, 0, nullptr, 0, 1, key.data(), 16).m_code, 0);
    EXPECT_EQ(NOracle::hex(key), "f7ce0b653d2d72a4108cf5abe912ffdd");
}

TEST(NPBKDF2SHA256, MatchesPythonHashlib)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    struct Case {
        const char* password;
        const char* salt;
        int iterations;
        size_t length;
    };
    const Case cases[] = {
        { "AB1234", "0123456789abcdef", 1000, 32 },
        { "p\xc3\xa4ssword", "", 3, 33 },
        { "", "salt", 2, 1 },
        { "long password long password long password long password long password", "x", 17, 100 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        std::string expected;
        std::string program = "import hashlib\nprint(hashlib.pbkdf2_hmac('sha256', bytes.fromhex('"
            + NOracle::hex(reinterpret_cast<const uint8_t*>(c.password), std::strlen(c.password)) + "'), bytes.fromhex('"
            + NOracle::hex(reinterpret_cast<const uint8_t*>(c.salt), std::strlen(c.salt)) + "'), "
            + std::to_string(c.iterations) + ", " + std::to_string(c.length) + ").hex())";
        ASSERT_TRUE(NOracle::python(program, {}, expected));
        EXPECT_EQ(pbkdf2Hex(c.password, c.salt, c.iterations, c.length) + "\n", expected);
    }
}

} // namespace

#include "ZuShared/collections/NData.h"

namespace {

TEST(NPBKDF2SHA256, DataForm)
{
    NSmartPtr<NData> password, salt, key;
    NData::withBytes("passwd", 6, password);
    NData::withBytes("salt", 4, salt);
    ASSERT_EQ(NPBKDF2SHA256(password, salt, 1, 64, key).m_code, 0);
    ASSERT_TRUE(key);
    EXPECT_EQ(NOracle::hex(key->bytes(), size_t(key->length())),
        "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
        "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    // A failing derivation gives no data.
    EXPECT_LT(NPBKDF2SHA256(password, salt, 0, 16, key).m_code, 0);
    EXPECT_FALSE(key);
    EXPECT_LT(NPBKDF2SHA256(password, salt, 1, -1, key).m_code, 0);
    EXPECT_FALSE(key);
}

} // namespace
