// What reading one message costs in memory at its height, whatever the
// message holds: at most about 32 times its size for a property list (a
// broker frame) or a JSON text (a gateway answer). The shapes are those
// that cost most per byte: many small distinct objects, and lists that
// declare far more objects than they read. Measured through the sanitizer's
// allocation hooks (the bytes the thread holds, at their peak); skipped in a
// build without them.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/collections/NSet.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/coding/PlistBuilder.h"
#include "tests/support/NAllocationHook.h"

namespace {

using plisttest::PlistBuilder;

constexpr int64_t kMostPerByte = 32;
// What the sanitizer adds to each object the JSON reader makes in its arena
// (a poisoned header and gap of 16 bytes each, see NObjectArena), which a
// build without it does not pay.
constexpr int64_t kArenaRedZones = 32;

// The peak of reading the list, and what the read answered.
int64_t plistPeak(const std::vector<uint8_t>& list, NSmartPtr<NObject>& tree)
{
    return NAllocationHook::peakBytesOf([&] { NPropertyList::withBinaryBytes(list.data(), list.size(), tree); });
}

int64_t jsonPeak(const std::string& text, NSmartPtr<NObject>& tree)
{
    NSmartPtr<NString> string;
    NString::withBytes(text.data(), text.size(), kNStringEncodingUTF8, string);
    return NAllocationHook::peakBytesOf([&] { EXPECT_TRUE(NJSON::parse(string, tree).ok()); });
}

// A list whose top is an array of `arrays` arrays, each of `count` distinct
// objects of one kind (`object` bytes each), references and offsets three
// bytes wide as a list of that size needs.
std::vector<uint8_t> plistOfArrays(int arrays, uint32_t count, const std::vector<uint8_t>& object)
{
    PlistBuilder builder;
    uint32_t top = builder.add({});
    std::vector<uint32_t> tops;
    for (int a = 0; a < arrays; ++a) {
        uint32_t array = builder.add({});
        std::vector<uint32_t> members;
        for (uint32_t i = 0; i < count; ++i)
            members.push_back(builder.add(object));
        builder.set(array, PlistBuilder::container(0xA, members, 3));
        tops.push_back(array);
    }
    builder.set(top, PlistBuilder::container(0xA, tops, 3));
    return builder.list(3, 3);
}

class ReaderMemory : public testing::Test {
protected:
    void SetUp() override
    {
        if (!NAllocationHook::available())
            GTEST_SKIP() << "no allocation hooks in this build";
    }
};

TEST_F(ReaderMemory, PropertyListsOfManySmallObjects)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> object;
    };
    const Case cases[] = {
        { "empty dictionaries", { 0xD0 } },
        { "empty arrays", { 0xA0 } },
        { "empty sets", { 0xC0 } },
        { "empty data", { 0x40 } },
        { "empty strings", { 0x50 } },
        { "one-byte integers", { 0x10, 0x7F } },
        { "reals", { 0x22, 0x3F, 0x80, 0x00, 0x00 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> list = plistOfArrays(2, 1 << 17, c.object);
        NSmartPtr<NObject> tree;
        int64_t peak = plistPeak(list, tree);
        NArray* top = NCast<NArray>(tree);
        ASSERT_TRUE(top);
        ASSERT_EQ(top->count(), 2u);
        EXPECT_EQ(NCast<NArray>(top->objectAtIndexNoRetain(1))->count(), 1u << 17);
        EXPECT_LE(peak, kMostPerByte * int64_t(list.size()))
            << peak / int64_t(list.size()) << " bytes a byte of " << list.size();
    }
}

// A list that declares far more objects than it reads costs what it reads:
// a trailer that declares more objects than the object span has bytes is
// refused, and one whose objects are there but never reached costs nothing
// for them.
TEST_F(ReaderMemory, PropertyListsDeclaringObjectsTheyDoNotRead)
{
    const uint64_t declared = 1 << 20;
    // One integer, then a table of one-byte offsets for a million objects.
    std::vector<uint8_t> list = { 'b', 'p', 'l', 'i', 's', 't', '0', '0', 0x10, 0x01 };
    list.insert(list.end(), declared, uint8_t(8));
    std::vector<uint8_t> trailer(6, 0);
    trailer.push_back(1);
    trailer.push_back(3);
    PlistBuilder::appendBigEndian(trailer, declared, 8);
    PlistBuilder::appendBigEndian(trailer, 0, 8);
    PlistBuilder::appendBigEndian(trailer, 10, 8);
    list.insert(list.end(), trailer.begin(), trailer.end());
    {
        SCOPED_TRACE("more objects than bytes");
        NSmartPtr<NObject> tree;
        // Once before, for what the first refusal costs once (the log's
        // own set-up).
        NPropertyList::withBinaryBytes(list.data(), list.size(), tree);
        int64_t peak = plistPeak(list, tree);
        EXPECT_FALSE(tree);
        EXPECT_LE(peak, 64 << 10);
    }

    // The same integer at the top of a list whose million other objects
    // are there (one byte each) but never referred to.
    PlistBuilder builder;
    builder.add({ 0x10, 0x01 });
    for (uint64_t i = 1; i < declared; ++i)
        builder.add({ 0x09 });
    std::vector<uint8_t> sparse = builder.list(3, 3);
    {
        SCOPED_TRACE("objects never reached");
        NSmartPtr<NObject> tree;
        int64_t peak = plistPeak(sparse, tree);
        NNumber* number = NCast<NNumber>(tree);
        ASSERT_TRUE(number);
        EXPECT_EQ(number->intValue(), 1);
        EXPECT_LE(peak, 64 << 10) << "for a list of " << sparse.size() << " bytes";
    }
}

TEST_F(ReaderMemory, JSONOfManySmallValues)
{
    struct Case {
        const char* what;
        const char* value;
    };
    // Each value is one object of the reader's arena.
    const Case cases[] = {
        { "empty objects", "{}" },
        { "empty arrays", "[]" },
        { "objects of one pair", "{\"\":0}" },
        { "numbers", "10" },
        { "reals", "1.5" },
    };
    const int count = 1 << 17;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = "[";
        for (int i = 0; i < count; ++i)
            text += (i ? "," : "") + std::string(c.value);
        text += "]";
        NSmartPtr<NObject> tree;
        int64_t peak = jsonPeak(text, tree);
        NArray* top = NCast<NArray>(tree);
        ASSERT_TRUE(top);
        EXPECT_EQ(top->count(), uint64_t(count));
        EXPECT_LE(peak - kArenaRedZones * (count + 1), kMostPerByte * int64_t(text.size()))
            << (peak - kArenaRedZones * (count + 1)) / int64_t(text.size()) << " bytes a byte of " << text.size();
    }
}

// An empty table holds no buckets: a message of empty dictionaries pays for
// the dictionaries alone.
TEST_F(ReaderMemory, EmptyTablesHoldNoBuckets)
{
    EXPECT_LE(sizeof(NMutableDictionary), 64u);
    EXPECT_LE(sizeof(NMutableSet), 64u);
    NSmartPtr<NString> absent;
    NString::withCString("absent", absent);
    int64_t empty = NAllocationHook::peakBytesOf([&] {
        NSmartPtr<NMutableDictionary> dictionary;
        NMutableDictionary::create(dictionary);
        EXPECT_EQ(dictionary->count(), 0u);
        NSmartPtr<NObject> none;
        dictionary->objectForKey(absent, none);
        dictionary->removeObjectForKey(absent);
        EXPECT_FALSE(none);
        EXPECT_EQ(dictionary->table().bucketCount(), 8u);
    });
    EXPECT_LE(empty, int64_t(sizeof(NMutableDictionary)));
}

} // namespace
