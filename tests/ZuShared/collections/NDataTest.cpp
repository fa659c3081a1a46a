#include "ZuShared/collections/NData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/collections/NConstData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/collections/CollectionsTestSupport.h"

namespace {

NSmartPtr<NData> dataOf(const std::vector<uint8_t>& bytes)
{
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    return data;
}

std::vector<uint8_t> bytesOf(NData* data)
{
    const uint8_t* start = data->bytes();
    return start ? std::vector<uint8_t>(start, start + data->length()) : std::vector<uint8_t>();
}

TEST(NData, EmptyDatasHaveNoStorageAndAgree)
{
    NSmartPtr<NData> fromNull;
    NSmartPtr<NData> fromZero;
    uint8_t byte = 7;
    NData::withBytes(nullptr, 5, fromNull);
    NData::withBytes(&byte, 0, fromZero);
    NSmartPtr<NMutableData> mutableEmpty;
    NMutableData::withCapacity(32, mutableEmpty);

    for (NData* data : { fromNull.get(), fromZero.get() }) {
        ASSERT_TRUE(data);
        EXPECT_EQ(data->bytes(), nullptr);
        EXPECT_EQ(data->length(), 0u);
        EXPECT_EQ(data->hash(), 0u);
        EXPECT_EQ(describeObject(data), "<data: >");
        EXPECT_EQ(data->byteString(), "");
    }
    EXPECT_TRUE(fromNull->isEqual(fromZero));
    EXPECT_TRUE(fromNull->isEqual(mutableEmpty));
    EXPECT_TRUE(mutableEmpty->isEqual(fromNull));
    EXPECT_EQ(mutableEmpty->hash(), 0u);
    EXPECT_EQ(describeObject(mutableEmpty), "<data: >");
}

TEST(NData, DescriptionShowsUpTo63BytesInHex)
{
    EXPECT_EQ(describeObject(dataOf({ 0x01, 0xAB })), "<data: 01AB>");

    std::vector<uint8_t> bytes(63, 0xfe);
    std::string hex;
    for (int i = 0; i < 63; ++i)
        hex += "FE";
    EXPECT_EQ(describeObject(dataOf(bytes)), "<data: " + hex + ">");
    bytes.push_back(0);
    EXPECT_EQ(describeObject(dataOf(bytes)), "<data: huge amount (64) of uninteresting bytes>");
}

TEST(NData, HashCountsEveryByteKeyed)
{
    // Every byte at every position, and the length, reach the hash: blobs
    // one byte apart anywhere (also past the first 128 bytes, and in a tail
    // shorter than a word) and every prefix hash apart.
    std::vector<uint8_t> bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 37 + 11);
    std::vector<uint64_t> seen;
    for (size_t at = 0; at < bytes.size(); ++at) {
        std::vector<uint8_t> changed = bytes;
        changed[at] ^= 0x40;
        seen.push_back(dataOf(changed)->hash());
    }
    for (size_t length = 1; length <= bytes.size(); ++length)
        seen.push_back(dataOf(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(length)))->hash());
    // Two equal words, which a XOR of words made cancel out.
    for (uint64_t i = 0; i < 64; ++i) {
        uint64_t words[2] = { i, i };
        NSmartPtr<NData> pair;
        NData::withBytes(words, sizeof words, pair);
        seen.push_back(pair->hash());
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());

    // An unaligned start gives the same hash as an aligned copy.
    NSmartPtr<NData> unaligned;
    NConstData::withBytesNoCopy(bytes.data() + 1, 17, NBytesOwnership::Borrowed, unaligned);
    EXPECT_EQ(unaligned->hash(), dataOf(std::vector<uint8_t>(bytes.begin() + 1, bytes.begin() + 18))->hash());

    // A blob and a text of the same bytes hash apart.
    NSmartPtr<NString> text;
    NString::withCString("ab", text);
    const NChar* units = text->characters();
    NSmartPtr<NData> sameBytes;
    NData::withBytes(units, 4, sameBytes);
    EXPECT_NE(sameBytes->hash(), text->hash());
}

TEST(NData, EqualityComparesBytesAcrossClasses)
{
    NSmartPtr<NData> constant = dataOf({ 1, 2, 3 });
    NSmartPtr<NMutableData> mutableData;
    NMutableData::withBytes("\x01\x02\x03", 3, mutableData);
    EXPECT_TRUE(constant->isEqual(mutableData));
    EXPECT_TRUE(mutableData->isEqual(constant));
    EXPECT_EQ(constant->hash(), mutableData->hash());
    EXPECT_FALSE(constant->isEqual(dataOf({ 1, 2 })));
    EXPECT_FALSE(constant->isEqual(dataOf({ 1, 2, 4 })));
    EXPECT_FALSE(constant->isEqual(nullptr));
    NSmartPtr<NString> text;
    NString::withCString("abc", text);
    EXPECT_FALSE(constant->isEqual(text));
}

TEST(NData, HexParsing)
{
    struct Case {
        const char* text;
        bool valid;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        { "0a", true, { 0x0a } },
        { "0A", true, { 0x0a } },
        { "", true, {} },
        { "00ff7F80", true, { 0x00, 0xff, 0x7f, 0x80 } },
        { "abc", false, {} },
        { "0g", false, {} },
        { "g0", false, {} },
        { " 0a", false, {} },
        { "0x0a", false, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        NSmartPtr<NString> string;
        NString::withCString(c.text, string);
        NSmartPtr<NData> fromString;
        NSmartPtr<NData> fromCString;
        NData::withHexString(string, fromString);
        NData::withHexCString(c.text, fromCString);
        ASSERT_EQ(bool(fromString), c.valid);
        ASSERT_EQ(bool(fromCString), c.valid);
        if (c.valid) {
            EXPECT_EQ(bytesOf(fromString), c.bytes);
            EXPECT_EQ(bytesOf(fromCString), c.bytes);
        }
    }
    NSmartPtr<NData> none;
    NData::withHexString(nullptr, none);
    EXPECT_FALSE(none);
    NData::withHexCString(nullptr, none);
    EXPECT_FALSE(none);
}

TEST(NData, SearchInRange)
{
    // "abcabcab" at offsets 0..7
    NSmartPtr<NData> data = dataOf({ 'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b' });
    struct Case {
        const char* label;
        const char* pattern;
        uint32_t options;
        uint64_t location;
        uint64_t length;
        NRange expected;
    };
    const NRange none { NNotFound, 0 };
    const Case cases[] = {
        { "first match", "ca", 0, 0, 8, { 2, 2 } },
        { "first match inside the range", "ab", 0, 1, 7, { 3, 2 } },
        { "match must end inside the range", "ab", 0, 4, 3, none },
        { "pattern longer than the data", "abcabcabc", 0, 0, 8, none },
        { "empty pattern", "", 0, 0, 8, { 0, 0 } },
        { "empty pattern inside a range", "", 0, 3, 2, { 3, 0 } },
        { "range past the end", "ab", 0, 4, 5, none },
        { "location past the end", "", 0, 9, 0, none },
        { "range shorter than the pattern", "abc", 0, 0, 2, none },
        { "anchored at the start", "ab", kNDataSearchAnchored, 3, 5, { 3, 2 } },
        { "anchored at the end", "ca", kNDataSearchAnchored, 0, 7, { 5, 2 } },
        { "anchored misses the middle", "ca", kNDataSearchAnchored, 0, 8, none },
        { "anchored at location 4", "bc", kNDataSearchAnchored, 4, 2, { 4, 2 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NRange found = data->rangeOfBytesInRange(c.pattern, std::strlen(c.pattern), c.options, c.location, c.length);
        EXPECT_EQ(found.location, c.expected.location);
        EXPECT_EQ(found.length, c.expected.length);
    }
    EXPECT_EQ(data->rangeOfBytes("cab", 3, 0), (NRange { 2, 3 }));
    EXPECT_EQ(data->rangeOfBytes("abcabcabc", 9, 0), none);
    EXPECT_EQ(data->rangeOfBytes("", 0, 0), (NRange { 0, 0 }));
    EXPECT_EQ(data->rangeOfDataInRange(dataOf({ 'b', 'c' }), 0, 3, 5), (NRange { 4, 2 }));

    // The range check must not wrap around.
    EXPECT_EQ(data->rangeOfBytesInRange("a", 1, 0, 2, UINT64_MAX), none);
    EXPECT_EQ(data->rangeOfBytesInRange("a", 1, 0, UINT64_MAX, 2), none);
}

TEST(NData, CopiesAndSubdata)
{
    NSmartPtr<NMutableData> source;
    NMutableData::withBytes("hello world", 11, source);

    NSmartPtr<NObject> copy;
    source->copy(copy);
    ASSERT_TRUE(copy);
    EXPECT_STREQ(copy->className(), "NConstData");
    EXPECT_TRUE(copy->isEqual(source));
    NSmartPtr<NObject> mutableCopy;
    NCast<NData>(copy)->mutableCopy(mutableCopy);
    EXPECT_STREQ(mutableCopy->className(), "NMutableData");
    EXPECT_NE(NCast<NData>(mutableCopy)->bytes(), source->bytes());
    EXPECT_TRUE(mutableCopy->isEqual(copy));

    NSmartPtr<NData> sub;
    source->subdataWithRange(6, 5, sub);
    EXPECT_EQ(sub->byteString(), "world");
    EXPECT_STREQ(sub->className(), "NConstData");
    source->subdataWithRange(3, 0, sub);
    EXPECT_EQ(sub->length(), 0u);

    char buffer[20];
    std::memset(buffer, '#', sizeof buffer);
    source->getBytes(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "hello world#########");
    source->getBytes(nullptr, 5);
    std::memset(buffer, '#', sizeof buffer);
    source->getBytes(buffer, 2);
    EXPECT_EQ(std::string(buffer, 4), "he##");

    EXPECT_TRUE(NCast<NData>(copy));
    EXPECT_TRUE(NCast<NConstData>(copy));
    EXPECT_FALSE(NCast<NMutableData>(copy));
}

TEST(NData, WrappedBytesAreFreedOnlyWhenOwned)
{
    // ASan reports a leak if owned bytes are not freed, and a bad free if
    // borrowed ones are.
    char borrowed[4] = { 'a', 'b', 'c', 'd' };
    {
        NSmartPtr<NData> data;
        NConstData::withBytesNoCopy(borrowed, 4, NBytesOwnership::Borrowed, data);
        EXPECT_EQ(data->bytes(), reinterpret_cast<uint8_t*>(borrowed));
    }
    void* owned = NMalloc(3);
    std::memcpy(owned, "xyz", 3);
    NSmartPtr<NData> data;
    NConstData::withOwnedBytes(owned, 3, data);
    EXPECT_EQ(data->byteString(), "xyz");
    // Owned bytes of length 0 become the empty state and are freed at once.
    NConstData::withBytesNoCopy(NMalloc(8), 0, NBytesOwnership::FreeWhenDone, data);
    EXPECT_EQ(data->bytes(), nullptr);
}

TEST(NMutableData, EditsAndLengths)
{
    NSmartPtr<NMutableData> data;
    NMutableData::create(data);
    EXPECT_EQ(data->length(), 0u);
    data->appendByte('a');
    data->appendBytes("bcd", 3);
    data->appendBytes(nullptr, 0);
    data->appendData(dataOf({ 'e', 'f' }));
    data->appendData(nullptr);
    EXPECT_EQ(data->byteString(), "abcdef");

    data->replaceBytesInRange(1, 2, "XYZW", 4);
    EXPECT_EQ(data->byteString(), "aXYZWdef");
    data->replaceBytesInRange(1, 4, "q", 1);
    EXPECT_EQ(data->byteString(), "aqdef");
    data->replaceBytesInRange(0, 1, "!", 1);
    EXPECT_EQ(data->byteString(), "!qdef");
    data->deleteBytesInRange(1, 2);
    EXPECT_EQ(data->byteString(), "!ef");
    data->appendData(data);
    EXPECT_EQ(data->byteString(), "!ef!ef");

    data->setLength(40);
    EXPECT_EQ(data->length(), 40u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->bytes()), 6), "!ef!ef") << "old bytes kept";
    data->setLength(2);
    EXPECT_EQ(data->byteString(), "!e");

    data->setData(dataOf({ 1, 2, 3 }));
    EXPECT_EQ(bytesOf(data), (std::vector<uint8_t> { 1, 2, 3 }));
    data->setData(nullptr);
    EXPECT_EQ(data->length(), 0u);
    data->mutableBytes();

    NSmartPtr<NMutableData> zeroed;
    NMutableData::withLength(5, zeroed);
    EXPECT_EQ(bytesOf(zeroed), std::vector<uint8_t>(5, 0));

    NSmartPtr<NMutableData> reserved;
    NMutableData::withCapacity(100, reserved);
    EXPECT_EQ(reserved->length(), 0u);
    EXPECT_EQ(reserved->capacity(), 100u);
}

TEST(NMutableData, StorageGrowsByPowersOfTwo)
{
    NSmartPtr<NMutableData> data;
    NMutableData::create(data);
    data->setLength(9);
    EXPECT_EQ(data->capacity(), 16u);
    data->setLength(4);
    EXPECT_EQ(data->capacity(), 16u) << "shrinks only below half";
    data->setLength(64);
    data->setLength(17);
    EXPECT_EQ(data->capacity(), 64u);
    data->setLength(16);
    EXPECT_EQ(data->capacity(), 16u);
    for (int i = 0; i < 1000; ++i)
        data->appendByte(uint8_t(i));
    EXPECT_EQ(data->capacity(), 1024u);
}

} // namespace

namespace {

// Room reserved at creation stays through small contents and emptying, so
// a buffer reused message after message does not go back to 8 bytes and
// grow again; past it the usual rule applies.
TEST(NMutableData, ReservedRoomIsKept)
{
    NSmartPtr<NMutableData> data;
    NMutableData::withCapacity(4096, data);
    data->appendBytes("abcde", 5);
    EXPECT_EQ(data->capacity(), 4096u);
    data->setLength(0);
    EXPECT_EQ(data->capacity(), 4096u);
    data->appendByte('x');
    data->replaceBytesInRange(0, 1, "yz", 2);
    data->deleteBytesInRange(0, 1);
    EXPECT_EQ(bytesOf(data), (std::vector<uint8_t> { 'z' }));
    EXPECT_EQ(data->capacity(), 4096u);

    data->setLength(5000);
    EXPECT_EQ(data->capacity(), 8192u);
    data->setLength(0);
    EXPECT_GE(data->capacity(), 4096u) << "never below the room reserved";

    // Without a reserve the storage follows the rule alone.
    NSmartPtr<NMutableData> plain;
    NMutableData::create(plain);
    plain->setLength(4096);
    plain->setLength(5);
    EXPECT_EQ(plain->capacity(), 8u);
}

// Writers that produce a few bytes at a time reserve room, write, and
// commit what they wrote; bytes before stay.
TEST(NMutableData, ReserveAndCommitAppend)
{
    NSmartPtr<NMutableData> data;
    NMutableData::create(data);
    data->appendBytes("ab", 2);
    for (int round = 0; round < 100; ++round) {
        uint8_t* room = data->reserveAppend(20);
        room[0] = uint8_t('0' + round % 10);
        data->commitAppend(1);
    }
    ASSERT_EQ(data->length(), 102u);
    EXPECT_EQ(data->bytes()[0], 'a');
    EXPECT_EQ(data->bytes()[1], 'b');
    for (int round = 0; round < 100; ++round)
        EXPECT_EQ(data->bytes()[2 + round], '0' + round % 10);
    EXPECT_GE(data->capacity(), 102u);
}

TEST(NData, HexStringIsLowerCase)
{
    NSmartPtr<NMutableString> hex;
    dataOf({ 0x01, 0xAB, 0x00, 0xff })->hexString(hex);
    ASSERT_TRUE(hex);
    EXPECT_STREQ(hex->cString(), "01ab00ff");
    dataOf({})->hexString(hex);
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->length(), 0u);

    // Round trip through the parser.
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = uint8_t(i);
    dataOf(all)->hexString(hex);
    NSmartPtr<NData> back;
    NData::withHexString(hex, back);
    ASSERT_TRUE(back);
    EXPECT_EQ(bytesOf(back), all);
}

} // namespace
