#include "ZuShared/collections/NGUID.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/collections/PythonOracle.h"
#include "tests/support/NTestRealServers.h"

namespace {

NSmartPtr<NString> guidTestString(const char* text)
{
    NSmartPtr<NString> string;
    NString::withCString(text, string);
    return string;
}

std::string guidText(NGUID* guid)
{
    NSmartPtr<NString> text;
    guid->string(text);
    return text->cString();
}

std::string guidDescription(NGUID* guid)
{
    NSmartPtr<NString> text;
    guid->description(text);
    return text->cString();
}

TEST(NGUID, TextOfSmallNumbers)
{
    NSmartPtr<NGUID> guid;
    NGUID::withInt32(1, guid);
    EXPECT_EQ(guidText(guid), "00000000-0000-0000-0000-000000000001");
    EXPECT_EQ(guidDescription(guid), "{00000000-0000-0000-0000-000000000001}");
    NGUID::withInt32(0xDEADBEEF, guid);
    EXPECT_EQ(guidText(guid), "00000000-0000-0000-0000-0000DEADBEEF");
    EXPECT_EQ(guid->bytes()[12], 0xDE);

    // Memory order 00..0F: the first three groups read little-endian.
    NGUID::withHalves(0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull, guid);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(guid->bytes()[i], i);
    EXPECT_EQ(guidText(guid), "03020100-0504-0706-0809-0A0B0C0D0E0F");
    NSmartPtr<NData> data;
    guid->data(data);
    ASSERT_EQ(data->length(), 16u);
    EXPECT_EQ(std::memcmp(data->bytes(), guid->bytes(), 16), 0);
}

TEST(NGUID, ParseString)
{
    NSmartPtr<NGUID> original;
    NGUID::withHalves(0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull, original);
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        { "03020100-0504-0706-0809-0A0B0C0D0E0F", true },
        { "03020100-0504-0706-0809-0a0b0c0d0e0f", true },
        { " \t03020100-0504-0706-0809-0A0B0C0D0E0F\r\n", true },
        { "{03020100-0504-0706-0809-0A0B0C0D0E0F}", false },
        { "03020100-0504-0706-0809-0A0B0C0D0E0", false },
        { "03020100-0504-0706-0809-0A0B0C0D0E0F0", false },
        { "03020100-0504-0706-0809-0A0B0C0D0E0G", false },
        { "030201000-504-0706-0809-0A0B0C0D0E0F", false },
        { "03020100-0504-0706-0809+0A0B0C0D0E0F", false },
        { "03020100-+504-0706-0809-0A0B0C0D0E0F", false },
        { "0x020100-0504-0706-0809-0A0B0C0D0E0F", false },
        { "03020100 0504 0706 0809 0A0B0C0D0E0F", false },
        { "", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        NSmartPtr<NGUID> parsed;
        NGUID::withInt32(7, parsed);
        NResult result = parsed->parseString(guidTestString(c.text));
        NSmartPtr<NGUID> made;
        NGUID::withString(guidTestString(c.text), made);
        if (c.accepted) {
            EXPECT_EQ(result.m_code, 0);
            EXPECT_TRUE(parsed->isEqual(original));
            ASSERT_TRUE(made);
            EXPECT_TRUE(made->isEqual(original));
        } else {
            EXPECT_EQ(result.m_code, -1);
            EXPECT_EQ(guidText(parsed), "00000000-0000-0000-0000-000000000007");
            EXPECT_FALSE(made);
        }
    }
    NSmartPtr<NGUID> made;
    NGUID::withString(nullptr, made);
    EXPECT_FALSE(made);

    // A random identifier's own text and description.
    NSmartPtr<NGUID> random;
    NGUID::create(random);
    NSmartPtr<NGUID> back;
    NGUID::withString(guidTestString(guidText(random).c_str()), back);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(random));
    NGUID::withString(guidTestString(guidDescription(random).c_str()), back);
    EXPECT_FALSE(back);
}

// The text order is Python's uuid.UUID(bytes_le=...): our text of the bytes
// equals Python's, and Python's text parses back to the same bytes.
TEST(NGUID, TextOrderAgainstPython)
{
    std::mt19937_64 random(16);
    std::vector<NSmartPtr<NGUID>> guids;
    std::string input;
    for (int i = 0; i < 100; ++i) {
        NSmartPtr<NGUID> guid;
        NGUID::withHalves(random(), random(), guid);
        char hex[33];
        for (int b = 0; b < 16; ++b)
            snprintf(hex + 2 * b, 3, "%02x", guid->bytes()[b]);
        input += std::string(hex) + "\n";
        guids.push_back(guid);
    }
    const char* script = "import sys, uuid\n"
                         "for line in sys.stdin:\n"
                         "    u = uuid.UUID(bytes_le=bytes.fromhex(line.strip()))\n"
                         "    print(str(u).upper())\n"
                         "    print(str(u))\n";
    std::vector<std::string> lines;
    if (!NRunPythonOracle(script, input, lines))
        ZU_REAL_SERVER_MISSING("/usr/bin/python3 is not available");
    ASSERT_EQ(lines.size(), guids.size() * 2);
    for (size_t i = 0; i < guids.size(); ++i) {
        EXPECT_EQ(guidText(guids[i]), lines[2 * i]);
        NSmartPtr<NGUID> parsed;
        NGUID::withString(guidTestString(lines[2 * i + 1].c_str()), parsed);
        ASSERT_TRUE(parsed) << lines[2 * i + 1];
        EXPECT_TRUE(parsed->isEqual(guids[i]));
    }
}

TEST(NGUID, EqualityHashAndCopy)
{
    NSmartPtr<NGUID> a;
    NSmartPtr<NGUID> b;
    NGUID::withHalves(0x1111111122222222ull, 0x3333333344444444ull, a);
    NGUID::withHalves(0x1111111122222222ull, 0x3333333344444444ull, b);
    EXPECT_TRUE(a->isEqual(b));
    EXPECT_EQ(a->hash(), b->hash());
    // Every byte counts, keyed: identifiers whose words cancel under XOR
    // (each of these had hash 0) hash apart.
    std::vector<uint64_t> hashes;
    for (uint64_t i = 0; i < 64; ++i) {
        NSmartPtr<NGUID> cancelling;
        NGUID::withHalves(i << 32 | i, i << 32 | i, cancelling);
        hashes.push_back(cancelling->hash());
    }
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(std::adjacent_find(hashes.begin(), hashes.end()), hashes.end());
    EXPECT_FALSE(a->isEqual(nullptr));
    EXPECT_FALSE(a->isEqual(guidTestString("x")));

    NSmartPtr<NObject> copy;
    a->copy(copy);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), static_cast<NObject*>(a.get()));
    EXPECT_TRUE(copy->isEqual(a));
    EXPECT_STREQ(copy->className(), "NGUID");
    a->mutableCopy(copy);
    EXPECT_FALSE(copy);

    NSmartPtr<NGUID> c;
    NSmartPtr<NGUID> d;
    NGUID::create(c);
    NGUID::create(d);
    EXPECT_FALSE(c->isEqual(d));
}

} // namespace
