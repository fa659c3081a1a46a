#include "ZuShared/coding/NPropertyList.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ZuShared/coding/NCodingLimits.h"
#include "ZuShared/coding/NPropertyListWriter.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NSet.h"
#include "ZuShared/stream/NOutputStream.h"
#include "tests/ZuShared/coding/CodingTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"
#include "tests/support/TestTemporaryPath.h"

using namespace CodingTest;

namespace {

std::vector<uint8_t> encode(NObject* object)
{
    NSmartPtr<NMutableData> data;
    NPropertyList::binaryData(object, data);
    EXPECT_TRUE(data);
    if (!data)
        return {};
    return std::vector<uint8_t>(data->bytes(), data->bytes() + data->length());
}

Object decode(const std::vector<uint8_t>& bytes)
{
    Object object;
    NPropertyList::withBinaryBytes(bytes.data(), bytes.size(), object);
    return object;
}

std::string textOfList(const std::vector<uint8_t>& list)
{
    return std::string(list.begin(), list.end());
}

std::vector<uint8_t> hexBytes(const char* text)
{
    std::string digits;
    for (const char* p = text; *p; ++p)
        if (*p != ' ')
            digits += *p;
    return NOracle::fromHex(digits);
}

struct Trailer {
    int offsetSize;
    int referenceSize;
    uint64_t objectCount;
    uint64_t topIndex;
    uint64_t tableOffset;
};

uint64_t bigEndian(const uint8_t* p, int size)
{
    uint64_t value = 0;
    for (int i = 0; i < size; ++i)
        value = value << 8 | p[i];
    return value;
}

Trailer trailerOf(const std::vector<uint8_t>& list)
{
    const uint8_t* t = list.data() + list.size() - 32;
    return Trailer { t[6], t[7], bigEndian(t + 8, 8), bigEndian(t + 16, 8), bigEndian(t + 24, 8) };
}

// The bytes of object `index` of a list our writer made, up to the next
// object (or the offset table).
std::vector<uint8_t> objectBytes(const std::vector<uint8_t>& list, uint64_t index)
{
    Trailer t = trailerOf(list);
    auto offset = [&](uint64_t i) { return bigEndian(list.data() + t.tableOffset + i * t.offsetSize, t.offsetSize); };
    uint64_t start = offset(index);
    uint64_t end = index + 1 < t.objectCount ? offset(index + 1) : t.tableOffset;
    return std::vector<uint8_t>(list.begin() + int64_t(start), list.begin() + int64_t(end));
}

// Assembles a list from object bytes; the trailer's fields can be spoiled
// afterwards through the returned layout.
std::vector<uint8_t> assemble(const std::vector<std::vector<uint8_t>>& objects, int referenceSize = 1,
    uint64_t topIndex = 0)
{
    std::vector<uint8_t> list = { 'b', 'p', 'l', 'i', 's', 't', '0', '0' };
    std::vector<uint64_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(list.size());
        list.insert(list.end(), object.begin(), object.end());
    }
    uint64_t tableOffset = list.size();
    for (uint64_t offset : offsets)
        list.push_back(uint8_t(offset));
    uint8_t trailer[32] = {};
    trailer[6] = 1;
    trailer[7] = uint8_t(referenceSize);
    for (int i = 0; i < 8; ++i) {
        trailer[8 + i] = uint8_t(uint64_t(objects.size()) >> (56 - 8 * i));
        trailer[16 + i] = uint8_t(topIndex >> (56 - 8 * i));
        trailer[24 + i] = uint8_t(tableOffset >> (56 - 8 * i));
    }
    list.insert(list.end(), trailer, trailer + 32);
    return list;
}

void setTrailerField(std::vector<uint8_t>& list, int at, int size, uint64_t value)
{
    uint8_t* t = list.data() + list.size() - 32;
    for (int i = 0; i < size; ++i)
        t[at + i] = uint8_t(value >> (8 * (size - 1 - i)));
}

// An array of n distinct integers: n + 1 objects.
Object distinctIntegers(uint64_t n)
{
    NSmartPtr<NMutableArray> list;
    NMutableArray::create(list);
    for (uint64_t i = 0; i < n; ++i)
        list->addObject(integer(int64_t(i) + 1000));
    return list.get();
}

TEST(NPropertyList, WritesTheOneKeyDictionaryByteForByte)
{
    Object tree = dictionary({ { str("a"), integer(1) } });
    std::vector<uint8_t> list = encode(tree);
    EXPECT_EQ(NOracle::hex(list),
        "62706c6973743030" "d10102" "5161" "1001" "080b0d"
        "0000000000000101" "0000000000000003" "0000000000000000" "000000000000000f");
    EXPECT_EQ(treeText(decode(list)), "{s\"a\"=i1}");

    // An array holding the same string twice has two objects.
    std::vector<uint8_t> twice = encode(array({ str("a"), str("a") }));
    EXPECT_EQ(trailerOf(twice).objectCount, 2u);
    EXPECT_EQ(NOracle::hex(objectBytes(twice, 0)), "a20101");
}

TEST(NPropertyList, ReferenceAndOffsetWidthsFollowTheCounts)
{
    struct Case {
        uint64_t objects;
        int referenceSize;
    };
    const Case cases[] = { { 255, 1 }, { 256, 2 }, { 65536, 2 }, { 65537, 4 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.objects);
        std::vector<uint8_t> list = encode(distinctIntegers(c.objects - 1));
        Trailer t = trailerOf(list);
        EXPECT_EQ(t.objectCount, c.objects);
        EXPECT_EQ(t.referenceSize, c.referenceSize);
        EXPECT_EQ(t.offsetSize, t.tableOffset < 256 ? 1 : t.tableOffset < 65537 ? 2 : 4);
        Object back = decode(list);
        ASSERT_TRUE(back);
        EXPECT_EQ(NCast<NArray>(back)->count(), c.objects - 1);
    }
    // Offsets: a table starting below 256 takes 1 byte, beyond 65,536 4 bytes.
    EXPECT_EQ(trailerOf(encode(str("x"))).offsetSize, 1);
    EXPECT_EQ(trailerOf(encode(bytes(std::string(70000, 'z')))).offsetSize, 4);
}

TEST(NPropertyList, SharesEqualScalarsButWritesEveryContainer)
{
    Object when = date(1000.5);
    Object tree = array({
        str("k"), str("k"), integer(5), boolean(true), integer(1), bytes("ab"), bytes("ab"), when, date(1000.5),
        array({ str("k") }), array({ str("k") }), dictionary({ { str("k"), integer(5) } }),
        dictionary({ { str("k"), integer(5) } }) });
    NSmartPtr<NNumber> five64 = NMakeObject<NNumber>(int64_t(5));
    NCast<NMutableArray>(tree)->addObject(five64);
    std::vector<uint8_t> list = encode(tree);
    // top, "k", 5, true, 1, <ab>, date, [k], [k], {k:5}, {k:5}
    Trailer t = trailerOf(list);
    EXPECT_EQ(t.objectCount, 11u);
    // References of the top array: equal containers all point to the last one
    // written; the earlier copies stay unreferenced.
    EXPECT_EQ(NOracle::hex(objectBytes(list, 0)), "ae01010203040505060608080a0a02");
    EXPECT_EQ(NOracle::hex(objectBytes(list, 7)), "a101");
    EXPECT_EQ(NOracle::hex(objectBytes(list, 9)), "d10102");
    EXPECT_EQ(treeText(decode(list)), treeText(tree));
}

TEST(NPropertyList, EncodesEachScalarKindExactly)
{
    struct Case {
        const char* name;
        Object object;
        const char* bytes;
    };
    NSmartPtr<NNumber> u64;
    NNumber::withUInt64(0xFFFFFFFFull, u64); // kind uint64: the 16-byte form
    NSmartPtr<NNumber> u32;
    NNumber::withUnsignedInt(0x80000000u, u32);
    NSmartPtr<NNumber> single;
    NNumber::withFloat(1.5f, single);
    const Case cases[] = {
        { "-1", integer(-1), "13ffffffffffffffff" },
        { "0", integer(0), "1000" },
        { "255", integer(255), "10ff" },
        { "256", integer(256), "110100" },
        { "65535", integer(65535), "11ffff" },
        { "65536", integer(65536), "1200010000" },
        { "2^32", integer(int64_t(1) << 32), "130000000100000000" },
        { "uint32", u32.get(), "1280000000" },
        { "uint64", u64.get(), "140000000000000000" "00000000ffffffff" },
        { "false", boolean(false), "08" },
        { "true", boolean(true), "09" },
        { "float", single.get(), "223fc00000" },
        { "double", real(0.5), "233fe0000000000000" },
        { "date", date(1.0), "333ff0000000000000" },
        { "empty string", str(""), "50" },
        { "e-acute", str("\xc3\xa9"), "6100e9" },
        { "ascii", str("abc"), "53616263" },
        { "surrogates", str("\xf0\x9f\x98\x80"), "62d83dde00" },
        { "14 bytes", bytes("abcdefghijklmn"), "4e6162636465666768696a6b6c6d6e" },
        { "15 bytes", bytes("abcdefghijklmno"), "4f100f6162636465666768696a6b6c6d6e6f" },
        { "empty data", bytes(""), "40" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> list = encode(c.object);
        EXPECT_EQ(NOracle::hex(objectBytes(list, 0)), c.bytes);
        Object back = decode(list);
        EXPECT_EQ(treeText(back), treeText(c.object));
        NNumber* number = NCast<NNumber>(back);
        if (number && NCast<NNumber>(c.object)->isFloat()) {
            EXPECT_EQ(number->type(), NCast<NNumber>(c.object)->type());
        }
    }
    NSmartPtr<NMutableArray> fifteen;
    NMutableArray::create(fifteen);
    for (int i = 0; i < 14; ++i)
        fifteen->addObject(integer(i));
    EXPECT_EQ(NOracle::hex(objectBytes(encode(fifteen), 0)).substr(0, 2), "ae");
    fifteen->addObject(integer(14));
    EXPECT_EQ(NOracle::hex(objectBytes(encode(fifteen), 0)).substr(0, 6), "af100f");
}

TEST(NPropertyList, ReadsIntegersByTheirWidth)
{
    struct Case {
        const char* object;
        int32_t kind;
        const char* text;
    };
    const Case cases[] = {
        { "10ff", NNumber::kInt32, "i255" },
        { "11ffff", NNumber::kInt32, "i65535" },
        { "127fffffff", NNumber::kInt32, "i2147483647" },
        { "1280000000", NNumber::kUInt32, "i2147483648" },
        { "13fffffffffffffffe", NNumber::kInt32, "i-2" },
        { "130000000100000000", NNumber::kInt64, "i4294967296" },
        { "14" "ffffffffffffffff" "fffffffffffffffe", NNumber::kUInt64, "i18446744073709551614" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        Object back = decode(assemble({ hexBytes(c.object) }));
        NNumber* number = NCast<NNumber>(back);
        ASSERT_TRUE(number);
        EXPECT_EQ(number->type(), c.kind);
        EXPECT_EQ(treeText(number), c.text);
    }
}

TEST(NPropertyList, HeaderAndLengthRules)
{
    std::vector<uint8_t> list = encode(dictionary({ { str("a"), integer(1) } }));
    list[7] = '9'; // only "bplist0" is checked
    EXPECT_TRUE(decode(list));
    list[6] = '1';
    EXPECT_FALSE(decode(list));

    // 38 bytes never read; 39 can.
    std::vector<uint8_t> small = assemble({ hexBytes("09") });
    ASSERT_EQ(small.size(), 42u);
    std::vector<uint8_t> cut(small.begin(), small.begin() + 38);
    EXPECT_FALSE(decode(cut));
    EXPECT_EQ(treeText(decode(small)), "b1");
}

// Lists that break a rule: each reads as null, with a log line where the
// reader says why.
TEST(NPropertyList, RefusesListsThatBreakTheRules)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> list;
        const char* log; // null: no particular text
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, std::vector<uint8_t> list, const char* log) {
        cases.push_back(Case { name, std::move(list), log });
    };

    add("reference equal to the object count", assemble({ hexBytes("a20102"), hexBytes("09") }),
        "NPropertyList: out of bounds");
    {
        auto list = assemble({ hexBytes("09") });
        setTrailerField(list, 8, 8, 0);
        add("no objects", list, nullptr);
        setTrailerField(list, 8, 8, uint64_t(1) << 63);
        add("2^63 objects", list, nullptr);
        setTrailerField(list, 8, 8, 1000);
        add("more objects than the table holds", list, "NPropertyList: out of bounds");
    }
    {
        auto list = assemble({ hexBytes("09") });
        setTrailerField(list, 16, 8, 1);
        add("top index past the objects", list, nullptr);
    }
    {
        auto list = assemble({ hexBytes("09") });
        setTrailerField(list, 24, 8, 8);
        add("table offset 8", list, nullptr);
        setTrailerField(list, 24, 8, list.size() - 32);
        add("table offset in the trailer", list, nullptr);
        setTrailerField(list, 24, 8, ~uint64_t(0));
        add("table offset beyond 2^63", list, nullptr);
    }
    {
        auto list = assemble({ hexBytes("09") });
        setTrailerField(list, 6, 1, 0);
        add("offset size 0", list, nullptr);
        setTrailerField(list, 6, 1, 9);
        add("offset size 9", list, "NPropertyList: out of bounds");
    }
    {
        auto list = assemble({ hexBytes("a10000"), hexBytes("09") });
        setTrailerField(list, 7, 1, 0);
        add("reference size 0", list, nullptr);
    }
    {
        auto list = assemble({ hexBytes("09") });
        list[list.size() - 33] = 200; // the one offset points into the table
        add("object offset past the objects", list, "NPropertyList: out of bounds");
        list[list.size() - 33] = 3;
        add("object offset inside the header", list, "NPropertyList: out of bounds");
    }
    add("string longer than the list", assemble({ hexBytes("5f10ff61") }), "NPropertyList: out of bounds");
    add("utf-16 length overflowing", assemble({ hexBytes("6f13" "8000000000000001" "0041") }),
        "NPropertyList: out of bounds");
    add("data past the end", assemble({ hexBytes("4f1300000000ffffffff00") }), "NPropertyList: out of bounds");
    add("count marker cut off", assemble({ hexBytes("af") }), "NPropertyList: out of bounds");
    add("array count past the end", assemble({ hexBytes("af13ffffffffffffffff00") }), "NPropertyList: out of bounds");
    add("dictionary count past the end", assemble({ hexBytes("df137fffffffffffffff00") }),
        "NPropertyList: out of bounds");
    add("count that is no integer", assemble({ hexBytes("af5100") }), "NPropertyList: bad int");
    add("count of 32 bytes", assemble({ hexBytes("af15") }), "int bigger than 16 bytes in bin plist");
    add("integer of 32 bytes", assemble({ hexBytes("15") }), "int bigger than 16 bytes in bin plist");
    add("integer cut off", assemble({ hexBytes("13ffff") }), "NPropertyList: out of bounds");
    add("real of 2 bytes", assemble({ hexBytes("210000") }), "float less than 4 or bigger than 8 bytes in bin plist");
    add("double cut off", assemble({ hexBytes("2300") }), "NPropertyList: out of bounds");
    add("date cut off", assemble({ hexBytes("330000") }), "NPropertyList: out of bounds");
    add("unknown marker", assemble({ hexBytes("70") }), "unknown encoding in bin plist");
    add("fill byte", assemble({ hexBytes("0f") }), "unknown encoding in bin plist");
    add("array holding itself", assemble({ hexBytes("a100") }), "contains itself");
    add("cycle through two arrays", assemble({ hexBytes("a101"), hexBytes("a100") }), "contains itself");
    add("dictionary value failing", assemble({ hexBytes("d10102"), hexBytes("5161"), hexBytes("70") }),
        "NPropertyList: fail");
    {
        // A chain of arrays deeper than the nesting limit, with two-byte
        // references and offsets.
        std::vector<std::vector<uint8_t>> objects;
        for (int i = 0; i < kNPropertyListMaxDepth + 1; ++i)
            objects.push_back({ 0xA1, uint8_t((i + 1) >> 8), uint8_t(i + 1) });
        objects.push_back({ 0x09 });
        std::vector<uint8_t> list = { 'b', 'p', 'l', 'i', 's', 't', '0', '0' };
        std::vector<uint64_t> offsets;
        for (const auto& object : objects) {
            offsets.push_back(list.size());
            list.insert(list.end(), object.begin(), object.end());
        }
        uint64_t tableOffset = list.size();
        for (uint64_t offset : offsets) {
            list.push_back(uint8_t(offset >> 8));
            list.push_back(uint8_t(offset));
        }
        list.resize(list.size() + 32, 0);
        setTrailerField(list, 6, 1, 2);
        setTrailerField(list, 7, 1, 2);
        setTrailerField(list, 8, 8, objects.size());
        setTrailerField(list, 24, 8, tableOffset);
        // One level less reads.
        std::vector<uint8_t> shallower = list;
        setTrailerField(shallower, 16, 8, 1);
        EXPECT_TRUE(decode(shallower));
        add("nesting deeper than the limit", list, "nesting deeper than");
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NLogCapture log;
        EXPECT_FALSE(decode(c.list));
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        }
    }
}

TEST(NPropertyList, NullAndUidHaveNoValue)
{
    // At the top: null, like a list that fails.
    EXPECT_FALSE(decode(assemble({ hexBytes("00") })));
    EXPECT_FALSE(decode(assemble({ hexBytes("80aa") })));
    // Inside containers the element, or the pair, is left out; so is a string
    // whose bytes are not ASCII.
    Object list = decode(assemble({ hexBytes("a401020304"), hexBytes("00"), hexBytes("5161"), hexBytes("8001"),
        hexBytes("51ff") }));
    EXPECT_EQ(treeText(list), "[s\"a\"]");
    Object map = decode(assemble({ hexBytes("d3010203 040506"), hexBytes("5161"), hexBytes("5162"), hexBytes("5163"),
        hexBytes("1001"), hexBytes("00"), hexBytes("8000") }));
    EXPECT_EQ(treeText(map), "{s\"a\"=i1}");
    // Sets read as sets, their null members left out too.
    Object set = decode(assemble({ hexBytes("c3010203"), hexBytes("5161"), hexBytes("1002"), hexBytes("00") }));
    EXPECT_TRUE(NCast<NSet>(set));
    EXPECT_EQ(treeText(set), "(i2,s\"a\")");
}

// Arrays that each name the next twice, `levels` deep, ending in a string:
// 2^levels paths through levels + 1 objects.
std::vector<uint8_t> doublingChain(int levels)
{
    std::vector<std::vector<uint8_t>> objects;
    for (int i = 0; i < levels; ++i)
        objects.push_back({ 0xA2, uint8_t(i + 1), uint8_t(i + 1) });
    objects.push_back({ 0x51, 'x' });
    return assemble(objects);
}

TEST(NPropertyList, SharedObjectsCountEveryTimeTheyAreNamed)
{
    // A few levels of sharing read, and the shared object is one object.
    Object small = decode(doublingChain(4));
    ASSERT_TRUE(small);
    NArray* outer = NCast<NArray>(small);
    ASSERT_EQ(outer->count(), 2u);
    EXPECT_EQ(outer->objectAtIndexNoRetain(0), outer->objectAtIndexNoRetain(1));
    EXPECT_EQ(treeText(small).size(), 2 * treeText(outer->objectAtIndexNoRetain(0)).size() + 3);

    // 40 levels in a couple of hundred bytes: a tree of 2^41 nodes that
    // hashing, comparing, describing or writing it would walk in full. Each
    // repeat counts, and the list is refused at once.
    for (int levels : { 20, 40, 60 }) {
        SCOPED_TRACE(levels);
        std::vector<uint8_t> list = doublingChain(levels);
        NLogCapture log;
        auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(decode(list));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        EXPECT_TRUE(log.contains("NPropertyList: shared objects expand past")) << log.text();
    }

    // A large list of leaves named many times over stays within its budget:
    // 30000 references to one string.
    std::vector<uint8_t> many = { 0xAF, 0x11, 0x75, 0x30 };
    for (int i = 0; i < 30000; ++i)
        many.push_back(0);
    Object wide = decode(assemble({ hexBytes("5161"), many }, 1, 1));
    ASSERT_TRUE(NCast<NArray>(wide));
    EXPECT_EQ(NCast<NArray>(wide)->count(), 30000u);
}

TEST(NPropertyList, WriterRefusesATreeTooBigForAList)
{
    // Built in memory, where nothing bounds the sharing: every occurrence of
    // a container is written as an object of its own, 2^60 of them cannot
    // fit a list, and the writer says so at once instead of trying.
    Object top = str("x");
    for (int i = 0; i < 60; ++i)
        top = array({ top, top });
    NLogCapture log;
    auto started = std::chrono::steady_clock::now();
    NSmartPtr<NMutableData> data;
    NMutableData::create(data);
    EXPECT_EQ(NPropertyList::writeBinaryToData(top, data).m_code, kNResultOverflow);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_TRUE(log.contains("NPropertyListWriter: list of 2 GiB or more refused")) << log.text();

    // A shared container that fits is written once per occurrence.
    Object shared = array({ str("s") });
    std::vector<uint8_t> list = encode(array({ shared, shared }));
    EXPECT_EQ(trailerOf(list).objectCount, 4u);
    EXPECT_EQ(NOracle::hex(objectBytes(list, 0)), "a20303");
}

// A container of more entries than any real message holds is refused with
// a log line, whether it is an array, a set or a dictionary; one at the
// bound is read (its entries all name one integer here).
TEST(NPropertyList, EntriesOfOneContainerAreBounded)
{
    auto listOf = [](uint8_t kind, uint64_t count) {
        std::vector<uint8_t> container = { uint8_t(kind << 4 | 0x0F), 0x12 };
        for (int i = 3; i >= 0; --i)
            container.push_back(uint8_t(count >> (8 * i)));
        container.resize(container.size() + (kind == 0xD ? 2 * count : count), 0);
        // The integer first, so that both offsets fit one byte.
        return assemble({ { 0x10, 0x05 }, container }, 1, 1);
    };
    struct Case {
        const char* name;
        uint8_t kind;
        uint64_t countAtBound; // what the container read at the bound counts
    };
    const Case cases[] = {
        { "array", 0xA, kNCodingMaxEntries },
        { "set", 0xC, 1 },
        { "dictionary", 0xD, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Object read = decode(listOf(c.kind, kNCodingMaxEntries));
        ASSERT_TRUE(read);
        uint64_t count = 0;
        if (NArray* array = NCast<NArray>(read))
            count = array->count();
        else if (NSet* set = NCast<NSet>(read))
            count = set->count();
        else if (NDictionary* dictionary = NCast<NDictionary>(read))
            count = dictionary->count();
        EXPECT_EQ(count, c.countAtBound);

        NLogCapture capture;
        EXPECT_FALSE(decode(listOf(c.kind, kNCodingMaxEntries + 1)));
        EXPECT_TRUE(capture.contains("container of 1048577 entries refused")) << capture.text();
    }
}

TEST(NPropertyList, RefusesObjectsThatShareTheirBytes)
{
    // Many objects whose offsets all name one big array: each would be a
    // container of its own, so a list of tens of kilobytes would build
    // millions of references. The objects of a list cannot together read
    // more bytes than the list holds.
    const uint64_t kSharers = 1000;
    const uint64_t kReferences = 20000;
    uint64_t bigIndex = kSharers + 1;
    uint64_t trueIndex = kSharers + 2;
    std::vector<uint8_t> list = { 'b', 'p', 'l', 'i', 's', 't', '0', '0' };
    std::vector<uint64_t> offsets;
    auto push16 = [&](uint64_t value) {
        list.push_back(uint8_t(value >> 8));
        list.push_back(uint8_t(value));
    };
    auto pushArray = [&](uint64_t count) {
        list.push_back(0xAF);
        list.push_back(0x11);
        push16(count);
    };
    offsets.push_back(list.size()); // the top: every sharer once
    pushArray(kSharers);
    for (uint64_t i = 1; i <= kSharers; ++i)
        push16(i);
    uint64_t bigOffset = list.size();
    pushArray(kReferences);
    for (uint64_t i = 0; i < kReferences; ++i)
        push16(trueIndex);
    for (uint64_t i = 1; i <= kSharers + 1; ++i)
        offsets.push_back(bigOffset);
    offsets.push_back(list.size());
    list.push_back(0x09);
    ASSERT_EQ(offsets.size(), trueIndex + 1);
    uint64_t tableOffset = list.size();
    for (uint64_t offset : offsets)
        push16(offset);
    ASSERT_LT(tableOffset, 65536u);
    list.resize(list.size() + 32, 0);
    setTrailerField(list, 6, 1, 2);
    setTrailerField(list, 7, 1, 2);
    setTrailerField(list, 8, 8, offsets.size());
    setTrailerField(list, 24, 8, tableOffset);

    // With the big array named once it reads.
    std::vector<uint8_t> once = list;
    setTrailerField(once, 16, 8, bigIndex);
    Object big = decode(once);
    ASSERT_TRUE(NCast<NArray>(big));
    EXPECT_EQ(NCast<NArray>(big)->count(), kReferences);

    NLogCapture log;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(decode(list));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_TRUE(log.contains("NPropertyList: objects overlap")) << log.text();
}

TEST(NPropertyList, WritesSets)
{
    NSmartPtr<NMutableSet> first;
    NMutableSet::withObjects(first, str("x").get(), integer(7).get(), nullptr);
    NSmartPtr<NMutableSet> second;
    NMutableSet::withObjects(second, integer(7).get(), str("x").get(), nullptr);
    Object tree = array({ first.get(), second.get(), str("x") });
    std::vector<uint8_t> list = encode(tree);
    // top, the first set, its two members, the second set.
    EXPECT_EQ(trailerOf(list).objectCount, 5u);
    // Equal sets: both written, the references go to the later one.
    std::vector<uint8_t> top = objectBytes(list, 0);
    ASSERT_EQ(top.size(), 4u);
    EXPECT_EQ(top[0], 0xA3);
    EXPECT_EQ(top[1], 4);
    EXPECT_EQ(top[2], 4);
    EXPECT_EQ(objectBytes(list, 1)[0], 0xC2);
    EXPECT_EQ(objectBytes(list, 4)[0], 0xC2);
    Object back = decode(list);
    EXPECT_EQ(treeText(back), "[(i7,s\"x\"),(i7,s\"x\"),s\"x\"]");
    EXPECT_TRUE(NCast<NSet>(NCast<NArray>(back)->objectAtIndexNoRetain(0)));
}

// An output stream that takes a number of bytes and then fails.
class LimitedStream : public NOutputStream {
    N_CLASS(LimitedStream, NOutputStream)
public:
    explicit LimitedStream(uint64_t room)
        : m_room(room)
    {
    }
    NResult write(const void* buffer, uint64_t length) override
    {
        ++m_writes;
        if (length > m_room)
            return NResult { kNResultSocketBrokenPipe };
        m_room -= length;
        m_taken.append(static_cast<const char*>(buffer), length);
        return NResult { kNResultOK };
    }
    uint64_t m_room;
    int m_writes = 0;
    std::string m_taken;
};

TEST(NPropertyList, WriterPassesTheStreamsFailureOn)
{
    // A list of about 200 KiB goes out in 64 KiB pieces; the stream refuses
    // the second piece, and the writer answers with its code.
    Object tree = array({ bytes(std::string(200000, 'q')) });
    NSmartPtr<LimitedStream> stream = NMakeObject<LimitedStream>(65536 + 100);
    NSmartPtr<NPropertyListWriter> writer = NMakeObject<NPropertyListWriter>(stream.get());
    EXPECT_EQ(writer->write(tree).m_code, kNResultSocketBrokenPipe);
    EXPECT_EQ(stream->m_writes, 2);
    EXPECT_EQ(stream->m_taken.substr(0, 8), "bplist00");

    // With room enough the pieces add up to the list binaryData makes.
    stream = NMakeObject<LimitedStream>(UINT64_MAX);
    writer = NMakeObject<NPropertyListWriter>(stream.get());
    EXPECT_EQ(writer->write(tree).m_code, 0);
    EXPECT_GE(stream->m_writes, 4);
    std::vector<uint8_t> whole = encode(tree);
    EXPECT_EQ(stream->m_taken, std::string(whole.begin(), whole.end()));
    // A writer is used again with fresh state.
    stream->m_taken.clear();
    EXPECT_EQ(writer->write(str("again")).m_code, 0);
    EXPECT_EQ(stream->m_taken, textOfList(encode(str("again"))));
}

TEST(NPropertyList, ReadsAndWritesFiles)
{
    std::string folder = testpath::temporaryPattern("zu-plist");
    ASSERT_TRUE(mkdtemp(folder.data()));
    std::string path = std::string(folder) + "/settings.plist";
    NSmartPtr<NString> file;
    NString::withCString(path.c_str(), file);
    Object tree = dictionary({ { str("port"), integer(5950) }, { str("name"), str("caf\xc3\xa9") } });
    EXPECT_EQ(NPropertyList::writeBinaryFile(tree, file).m_code, 0);
    Object back;
    NPropertyList::withBinaryFile(file, back);
    EXPECT_EQ(treeText(back), treeText(tree));

    // A tree that cannot be written leaves the file as it was.
    EXPECT_EQ(NPropertyList::writeBinaryFile(array({ null() }), file).m_code, kNResultFail);
    NPropertyList::withBinaryFile(file, back);
    EXPECT_EQ(treeText(back), treeText(tree));

    NSmartPtr<NString> missing;
    NString::withCString((std::string(folder) + "/missing/x.plist").c_str(), missing);
    EXPECT_EQ(NPropertyList::writeBinaryFile(tree, missing).m_code, kNResultFail);
    NPropertyList::withBinaryFile(missing, back);
    EXPECT_FALSE(back);
    NSmartPtr<NString> directory;
    NString::withCString(folder.c_str(), directory);
    NPropertyList::withBinaryFile(directory, back);
    EXPECT_FALSE(back);

    unlink(path.c_str());
    rmdir(folder.c_str());
}

TEST(NPropertyList, WriterRefusesWhatItCannotWrite)
{
    struct Case {
        const char* name;
        Object tree;
        const char* log;
    };
    NSmartPtr<NMutableDictionary> nullValue;
    NMutableDictionary::create(nullValue);
    nullValue->setObjectForKey(nullptr, str("k"));
    NSmartPtr<NMutableArray> deep;
    NMutableArray::create(deep);
    NSmartPtr<NMutableArray> inner = deep;
    for (int i = 0; i < kNPropertyListMaxDepth + 1; ++i) {
        NSmartPtr<NMutableArray> next;
        NMutableArray::create(next);
        inner->addObject(next);
        inner = next;
    }
    const Case cases[] = {
        { "null object", array({ null() }), "NPropertyListWriter: unsupported data type NNull" },
        { "value stored as null", nullValue.get(), "NPropertyListWriter: unsupported data type (null)" },
        { "too deep", deep.get(), "NPropertyListWriter: nesting deeper than" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NLogCapture log;
        NSmartPtr<NMutableData> data;
        NPropertyList::binaryData(c.tree, data);
        EXPECT_FALSE(data);
        // Appending keeps what was written before the failure.
        NSmartPtr<NMutableData> target;
        NMutableData::withBytes("xy", 2, target);
        EXPECT_EQ(NPropertyList::writeBinaryToData(c.tree, target).m_code, kNResultFail);
        EXPECT_EQ(target->byteString(), "xybplist00");
        EXPECT_TRUE(log.contains(c.log)) << log.text();
    }
    EXPECT_EQ(NPropertyList::writeBinaryToData(str("x"), nullptr).m_code, kNResultInvalidArguments);
}

// Random trees without equal containers, float-kind or uint64-kind numbers:
// what Python's plistlib writes for them, given the keys in our order, is
// byte for byte what we write.
Object randomTree(std::mt19937& random, int depth, int& serial)
{
    int choice = int(random() % (depth < 4 ? 10 : 7));
    switch (choice) {
    case 0: {
        static const char* const words[] = { "", "a", "key", "caf\xc3\xa9", "\xf0\x9f\x98\x80", "longer than fifteen" };
        return str(words[random() % 6]);
    }
    case 1: {
        static const int64_t values[] = { 0, 1, 255, 256, 65535, 65536, -1, 4294967295LL, 4294967296LL,
            INT64_MIN, INT64_MAX, 2147483648LL };
        return integer(values[random() % 12]);
    }
    case 2: return real(double(int(random() % 2001) - 1000) / 8);
    case 3: return boolean(random() % 2);
    case 4: return bytes(std::string(random() % 20, char('a' + random() % 3)));
    case 5: return date(double(int64_t(random() % 2000000000) - 1000000000));
    case 6: return str(std::to_string(random() % 50).c_str());
    case 7:
    case 8: {
        NSmartPtr<NMutableArray> list;
        NMutableArray::create(list);
        list->addObject(integer(1000000 + serial++)); // no two containers are equal
        int n = int(random() % 18);
        for (int i = 0; i < n; ++i)
            list->addObject(randomTree(random, depth + 1, serial));
        return list.get();
    }
    default: {
        NSmartPtr<NMutableDictionary> map;
        NMutableDictionary::create(map);
        map->setObjectForKey(integer(1000000 + serial++), str("serial"));
        int n = int(random() % 18);
        for (int i = 0; i < n; ++i)
            map->setObjectForKey(randomTree(random, depth + 1, serial), str(("k" + std::to_string(random() % 40)).c_str()));
        return map.get();
    }
    }
}

std::vector<uint8_t> lengthPrefixed(const std::vector<std::vector<uint8_t>>& lists)
{
    std::vector<uint8_t> input;
    for (const auto& list : lists) {
        uint32_t n = uint32_t(list.size());
        for (int i = 3; i >= 0; --i)
            input.push_back(uint8_t(n >> (8 * i)));
        input.insert(input.end(), list.begin(), list.end());
    }
    return input;
}

TEST(NPropertyList, PythonRewritesOurListsIdentically)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    std::mt19937 random(7);
    int serial = 0;
    std::vector<std::vector<uint8_t>> lists;
    std::vector<std::string> texts;
    for (int i = 0; i < 60; ++i) {
        Object tree = randomTree(random, i % 3 == 0 ? 4 : 0, serial);
        lists.push_back(encode(tree));
        texts.push_back(treeText(tree));
    }
    lists.push_back(encode(distinctIntegers(300)));
    texts.push_back(treeText(distinctIntegers(300)));
    lists.push_back(encode(distinctIntegers(70000)));
    texts.push_back(treeText(distinctIntegers(70000)));

    std::string program = std::string(kPythonCanon) + R"PY(
import plistlib, sys
data = sys.stdin.buffer.read()
at = 0
while at < len(data):
    n = int.from_bytes(data[at:at + 4], 'big')
    blob = data[at + 4:at + 4 + n]
    at += 4 + n
    tree = plistlib.loads(blob)
    again = plistlib.dumps(tree, fmt=plistlib.FMT_BINARY, sort_keys=False)
    print('same' if again == blob else 'differs ' + again.hex())
    print(canon(tree))
)PY";
    std::string output;
    ASSERT_TRUE(NOracle::python(program, lengthPrefixed(lists), output));
    size_t at = 0;
    for (size_t i = 0; i < lists.size(); ++i) {
        SCOPED_TRACE(i);
        size_t end = output.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(output.substr(at, end - at), "same") << NOracle::hex(lists[i]);
        at = end + 1;
        end = output.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(output.substr(at, end - at), texts[i]);
        at = end + 1;
    }
}

TEST(NPropertyList, ReadsWhatPythonWrites)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    // Python builds its own random trees (sorted keys, shared containers by
    // identity, large integers, reals, dates) and prints each list and its
    // tree text; we must read the same tree and write a list that Python
    // reads back as the same tree.
    std::string program = std::string(kPythonCanon) + R"PY(
import datetime, plistlib, random, sys
random.seed(11)
def tree(depth):
    c = random.randrange(10 if depth < 4 else 7)
    if c == 0: return random.choice(['', 'x', 'caf\u00e9', '\U0001f600', 'a' * 40, 'Stra\u00dfe'])
    if c == 1: return random.choice([0, 1, -1, 255, 256, 2**31, 2**32, -2**40, 2**63 - 1, -2**63])
    if c == 2: return random.choice([0.0, -0.5, 1e300, 1e-300, 3.141592653589793, 0.1])
    if c == 3: return random.choice([True, False])
    if c == 4: return bytes(random.randrange(256) for _ in range(random.randrange(40)))
    if c == 5: return datetime.datetime(2001, 1, 1) + datetime.timedelta(seconds=random.randrange(-10**9, 10**9))
    if c == 6: return str(random.randrange(100))
    if c in (7, 8):
        shared = [1, 'two']
        items = [tree(depth + 1) for _ in range(random.randrange(20))]
        if random.randrange(3) == 0: items += [shared, shared]
        return items
    return {('k%d' % random.randrange(60)): tree(depth + 1) for _ in range(random.randrange(20))}
for i in range(80):
    t = tree(0 if i % 2 else 3)
    print(plistlib.dumps(t, fmt=plistlib.FMT_BINARY).hex())
    print(canon(t))
)PY";
    std::string output;
    ASSERT_TRUE(NOracle::python(program, {}, output));
    std::vector<std::vector<uint8_t>> rewritten;
    std::vector<std::string> texts;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        std::vector<uint8_t> list = NOracle::fromHex(output.substr(at, end - at));
        at = end + 1;
        end = output.find('\n', at);
        std::string text = output.substr(at, end - at);
        at = end + 1;
        Object tree = decode(list);
        ASSERT_TRUE(tree) << NOracle::hex(list);
        EXPECT_EQ(treeText(tree), text);
        rewritten.push_back(encode(tree));
        texts.push_back(text);
    }
    EXPECT_EQ(texts.size(), 80u);

    std::string check = std::string(kPythonCanon) + R"PY(
import plistlib, sys
data = sys.stdin.buffer.read()
at = 0
while at < len(data):
    n = int.from_bytes(data[at:at + 4], 'big')
    print(canon(plistlib.loads(data[at + 4:at + 4 + n])))
    at += 4 + n
)PY";
    ASSERT_TRUE(NOracle::python(check, lengthPrefixed(rewritten), output));
    at = 0;
    for (const std::string& text : texts) {
        size_t end = output.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(output.substr(at, end - at), text);
        at = end + 1;
    }
}

} // namespace
