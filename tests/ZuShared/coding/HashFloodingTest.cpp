// Families of keys that a sender builds so that every key of a message has
// one full hash: with that, no bucket choice helps, every key lands in one
// chain and each insertion compares against all the keys before it. The
// families are those the hashes of text, data and collections used to give,
// built here the way a sender would, from the hashes as they were; each
// message must now parse about as fast as one of random keys of the same
// size.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/collections/NSet.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/coding/PlistBuilder.h"
#include "tests/support/NScalingTiming.h"

namespace {

using plisttest::PlistBuilder;

// The hashes as they were, for building the families.

uint64_t oldFold(uint64_t a, uint64_t b)
{
    unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return uint64_t(product) ^ uint64_t(product >> 64);
}

uint64_t oldRead(const uint8_t* p, int size)
{
    uint64_t value = 0;
    std::memcpy(&value, p, size_t(size));
    return value;
}

// The text hash of 16 bytes or fewer: the key reached only the second word.
uint64_t oldShortTextHash(const std::u16string& text, uint64_t key)
{
    constexpr uint64_t kC0 = 0x6a09e667f3bcc909ull;
    constexpr uint64_t kC1 = 0xbb67ae8584caa73bull;
    constexpr uint64_t kC2 = 0x3c6ef372fe94f82bull;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
    uint64_t n = text.size() * 2;
    uint64_t middle = (n >> 3) << 2;
    uint64_t a = (oldRead(p, 4) << 32) | oldRead(p + middle, 4);
    uint64_t b = (oldRead(p + n - 4, 4) << 32) | oldRead(p + n - 4 - middle, 4);
    return oldFold(kC2 ^ n, oldFold(a ^ kC1, b ^ (key ^ kC0)));
}

// Eight units whose units 0, 1, 4 and 5 make the first multiplied word
// equal the public constant: the product is 0 whatever the key, and units
// 2, 3, 6 and 7 are free.
std::u16string collidingText(uint64_t i)
{
    std::u16string text = { char16_t(0xAE85), char16_t(0xBB67), 0, 0, char16_t(0xA73B), char16_t(0x84CA), 0, 0 };
    for (int k : { 2, 3, 6, 7 }) {
        text[size_t(k)] = char16_t('a' + i % 26);
        i /= 26;
    }
    return text;
}

std::u16string randomText(std::mt19937_64& random)
{
    std::u16string text;
    for (int k = 0; k < 8; ++k)
        text.push_back(k % 4 < 2 ? char16_t(0x4E00 + random() % 0x5000) : char16_t('a' + random() % 26));
    return text;
}

std::string utf8Of(const std::u16string& text)
{
    std::string out;
    for (char16_t unit : text) {
        uint32_t c = unit;
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 63));
        } else {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 63));
            out += char(0x80 | (c & 63));
        }
    }
    return out;
}

// A list whose top object is a dictionary of these keys, each with the
// integer 0.
std::vector<uint8_t> plistDictionaryOf(const std::vector<std::vector<uint8_t>>& keys)
{
    PlistBuilder builder;
    uint32_t top = builder.add({});
    uint32_t zero = builder.add(PlistBuilder::integer(0));
    std::vector<uint32_t> keyIndexes;
    for (const auto& key : keys)
        keyIndexes.push_back(builder.add(key));
    builder.set(top, PlistBuilder::dictionary(keyIndexes, std::vector<uint32_t>(keys.size(), zero)));
    return builder.list();
}

// A list whose top object is a set of these members.
std::vector<uint8_t> plistSetOf(const std::vector<std::vector<uint8_t>>& members)
{
    PlistBuilder builder;
    uint32_t top = builder.add({});
    std::vector<uint32_t> indexes;
    for (const auto& member : members)
        indexes.push_back(builder.add(member));
    builder.set(top, PlistBuilder::container(0xC, indexes));
    return builder.list();
}

uint64_t countOfPlist(const std::vector<uint8_t>& list)
{
    NSmartPtr<NObject> tree;
    NPropertyList::withBinaryBytes(list.data(), list.size(), tree);
    if (NDictionary* dictionary = NCast<NDictionary>(tree))
        return dictionary->count();
    if (NSet* set = NCast<NSet>(tree))
        return set->count();
    return 0;
}

uint64_t countOfJSON(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withBytes(text.data(), text.size(), kNStringEncodingUTF8, string);
    NSmartPtr<NObject> tree;
    if (NJSON::parse(string, tree).failed())
        return 0;
    NDictionary* dictionary = NCast<NDictionary>(tree);
    return dictionary ? dictionary->count() : 0;
}

std::string jsonObjectOf(const std::vector<std::string>& keys)
{
    std::string text = "{";
    for (size_t i = 0; i < keys.size(); ++i)
        text += (i ? "," : "") + keys[i] + ":0";
    return text + "}";
}

struct Timing {
    double colliding;
    double random;
};

// Both messages timed (NScalingTiming), each answering the count of its
// top container.
Timing timeBoth(const std::function<uint64_t()>& colliding, const std::function<uint64_t()>& random,
    uint64_t expectedCount)
{
    auto [collidingSeconds, randomSeconds] = NScalingTiming::fastestOfEach(
        3, [&] { EXPECT_EQ(colliding(), expectedCount) << "colliding"; },
        [&] { EXPECT_EQ(random(), expectedCount) << "random"; });
    return { collidingSeconds, randomSeconds };
}

// Linear in the keys: the colliding message within a small factor of the
// random one (a shared chain costs the square: hundreds of times over at
// this size).
void expectNoFlooding(const Timing& timing)
{
    EXPECT_LT(timing.colliding, 8 * timing.random + 0.05)
        << "colliding " << timing.colliding << " s, random " << timing.random << " s";
}

constexpr uint64_t kKeys = 20000;

TEST(HashFlooding, TextKeysOfEightUnitsWhoseProductWasZero)
{
    // The family as built: whatever the key, each of these had hash 0.
    for (uint64_t key : { 0ull, 1ull, 0x0123456789abcdefull, ~0ull })
        for (uint64_t i : { 0ull, 1ull, 12345ull })
            ASSERT_EQ(oldShortTextHash(collidingText(i), key), 0u);

    std::mt19937_64 random(7);
    std::vector<std::string> collidingJSON, randomJSON;
    std::vector<std::vector<uint8_t>> collidingPlist, randomPlist;
    for (uint64_t i = 0; i < kKeys; ++i) {
        std::u16string text = collidingText(i);
        std::u16string other = randomText(random);
        collidingJSON.push_back("\"" + utf8Of(text) + "\"");
        randomJSON.push_back("\"" + utf8Of(other) + "\"");
        collidingPlist.push_back(PlistBuilder::text(text));
        randomPlist.push_back(PlistBuilder::text(other));
    }
    std::string collidingMessage = jsonObjectOf(collidingJSON);
    std::string randomMessage = jsonObjectOf(randomJSON);
    {
        SCOPED_TRACE("JSON");
        expectNoFlooding(timeBoth([&] { return countOfJSON(collidingMessage); },
            [&] { return countOfJSON(randomMessage); }, kKeys));
    }
    std::vector<uint8_t> collidingList = plistDictionaryOf(collidingPlist);
    std::vector<uint8_t> randomList = plistDictionaryOf(randomPlist);
    {
        SCOPED_TRACE("property list");
        expectNoFlooding(timeBoth([&] { return countOfPlist(collidingList); },
            [&] { return countOfPlist(randomList); }, kKeys));
    }
}

TEST(HashFlooding, DataOfEqualHalves)
{
    // Sixteen bytes of two equal words: the words' XOR was 0, the hash 16.
    std::mt19937_64 random(11);
    std::vector<std::vector<uint8_t>> colliding, randomMembers;
    for (uint64_t i = 0; i < kKeys; ++i) {
        std::vector<uint8_t> bytes(16);
        std::memcpy(bytes.data(), &i, 8);
        std::memcpy(bytes.data() + 8, &i, 8);
        colliding.push_back(PlistBuilder::data(bytes));
        for (uint8_t& byte : bytes)
            byte = uint8_t(random());
        randomMembers.push_back(PlistBuilder::data(bytes));
    }
    std::vector<uint8_t> collidingSet = plistSetOf(colliding);
    std::vector<uint8_t> randomSet = plistSetOf(randomMembers);
    std::vector<uint8_t> collidingDictionary = plistDictionaryOf(colliding);
    std::vector<uint8_t> randomDictionary = plistDictionaryOf(randomMembers);
    {
        SCOPED_TRACE("set");
        expectNoFlooding(timeBoth([&] { return countOfPlist(collidingSet); },
            [&] { return countOfPlist(randomSet); }, kKeys));
    }
    {
        SCOPED_TRACE("dictionary");
        expectNoFlooding(timeBoth([&] { return countOfPlist(collidingDictionary); },
            [&] { return countOfPlist(randomDictionary); }, kKeys));
    }
}

TEST(HashFlooding, CollectionsOfMembersThatCancelOut)
{
    // Keys that are collections whose member hashes cancelled out under
    // XOR: the arrays [i, i] (hash 2), the dictionaries {i: i} (hash 1),
    // the sets {2i, 2i + 1} (numbers hash to themselves: hash 1).
    std::mt19937_64 random(13);
    auto number = [](uint64_t value) { return std::to_string(value); };
    std::vector<std::string> arrays, randomArrays, dictionaries, randomDictionaries;
    for (uint64_t i = 0; i < kKeys; ++i) {
        uint64_t other = random() % 1000000000;
        arrays.push_back("[" + number(i) + "," + number(i) + "]");
        randomArrays.push_back("[" + number(i) + "," + number(other) + "]");
        dictionaries.push_back("{" + number(i) + ":" + number(i) + "}");
        randomDictionaries.push_back("{" + number(i) + ":" + number(other) + "}");
    }
    std::string collidingArrays = jsonObjectOf(arrays);
    std::string randomArraysText = jsonObjectOf(randomArrays);
    std::string collidingDictionaries = jsonObjectOf(dictionaries);
    std::string randomDictionariesText = jsonObjectOf(randomDictionaries);
    {
        SCOPED_TRACE("arrays");
        expectNoFlooding(timeBoth([&] { return countOfJSON(collidingArrays); },
            [&] { return countOfJSON(randomArraysText); }, kKeys));
    }
    {
        SCOPED_TRACE("dictionaries");
        expectNoFlooding(timeBoth([&] { return countOfJSON(collidingDictionaries); },
            [&] { return countOfJSON(randomDictionariesText); }, kKeys));
    }

    // Sets of sets in a property list.
    auto setOfPairs = [&](bool colliding) {
        PlistBuilder builder;
        uint32_t top = builder.add({});
        std::vector<uint32_t> members;
        for (uint64_t i = 0; i < kKeys; ++i) {
            uint32_t a = builder.add(PlistBuilder::integer(2 * i));
            uint32_t b = builder.add(PlistBuilder::integer(colliding ? 2 * i + 1 : random()));
            members.push_back(builder.add(PlistBuilder::container(0xC, { a, b })));
        }
        builder.set(top, PlistBuilder::container(0xC, members));
        return builder.list();
    };
    std::vector<uint8_t> collidingSets = setOfPairs(true);
    std::vector<uint8_t> randomSets = setOfPairs(false);
    {
        SCOPED_TRACE("sets");
        expectNoFlooding(timeBoth([&] { return countOfPlist(collidingSets); },
            [&] { return countOfPlist(randomSets); }, kKeys));
    }
}

TEST(HashFlooding, NotANumberKeys)
{
    // Reals and dates of no number (NaN) equal nothing else: distinct ones
    // with one bit pattern all had one hash, and a NaN date did not even
    // equal itself, so one such date named as every key made a chain too.
    std::mt19937_64 random(17);
    std::vector<std::vector<uint8_t>> nans, reals;
    for (uint64_t i = 0; i < kKeys; ++i) {
        nans.push_back(PlistBuilder::real(std::numeric_limits<double>::quiet_NaN()));
        reals.push_back(PlistBuilder::real(double(random() % 1000000000) + 0.5));
    }
    std::vector<uint8_t> nanList = plistDictionaryOf(nans);
    std::vector<uint8_t> realList = plistDictionaryOf(reals);
    {
        SCOPED_TRACE("distinct reals");
        expectNoFlooding(timeBoth([&] { return countOfPlist(nanList); },
            [&] { return countOfPlist(realList); }, kKeys));
    }

    auto oneDateAsEveryKey = [](double seconds) {
        PlistBuilder builder;
        uint32_t top = builder.add({});
        uint32_t date = builder.add(PlistBuilder::date(seconds));
        uint32_t zero = builder.add(PlistBuilder::integer(0));
        builder.set(top, PlistBuilder::dictionary(std::vector<uint32_t>(kKeys, date),
            std::vector<uint32_t>(kKeys, zero)));
        return builder.list();
    };
    std::vector<uint8_t> nanDate = oneDateAsEveryKey(std::numeric_limits<double>::quiet_NaN());
    std::vector<uint8_t> ordinaryDate = oneDateAsEveryKey(12345.0);
    {
        SCOPED_TRACE("one date");
        expectNoFlooding(timeBoth([&] { return countOfPlist(nanDate); },
            [&] { return countOfPlist(ordinaryDate); }, 1));
    }
}

// Values of different kinds that hash alike as values: 0, 0.0, false,
// null, [] and {} all hash to 0 (in property lists also the date
// 1970-01-01, empty data and the empty set), and 1, true and the real whose
// bits are 1 all hash to 1. Each array of k of them is a distinct key, and
// without their kinds every one had one hash: 6^k keys in JSON, 8^k in a
// property list, against keys of the same shape made of distinct numbers.
std::vector<std::vector<int>> kindFamily(int kinds, int length, uint64_t count)
{
    std::vector<std::vector<int>> family;
    for (uint64_t i = 0; i < count; ++i) {
        std::vector<int> choice;
        uint64_t rest = i;
        for (int k = 0; k < length; ++k) {
            choice.push_back(int(rest % uint64_t(kinds)));
            rest /= uint64_t(kinds);
        }
        family.push_back(choice);
    }
    return family;
}

TEST(HashFlooding, ArraysOfValuesOfDifferentKinds)
{
    std::mt19937_64 random(19);
    auto jsonArrays = [&](const std::vector<const char*>& members, int length, bool colliding) {
        std::vector<std::string> keys;
        for (const std::vector<int>& choice : kindFamily(int(members.size()), length, kKeys)) {
            std::string key = "[";
            for (size_t k = 0; k < choice.size(); ++k)
                key += (k ? "," : "") + (colliding ? std::string(members[size_t(choice[k])])
                                                   : std::to_string(random() % 100000));
            keys.push_back(key + "]");
        }
        return jsonObjectOf(keys);
    };
    struct Family {
        const char* what;
        std::vector<const char*> members;
        int length;
    };
    const Family families[] = {
        { "hash 0", { "0", "0.0", "false", "null", "[]", "{}" }, 6 },
        { "hash 1", { "1", "true", "5e-324" }, 10 },
    };
    for (const Family& family : families) {
        SCOPED_TRACE(family.what);
        std::string colliding = jsonArrays(family.members, family.length, true);
        std::string randomKeys = jsonArrays(family.members, family.length, false);
        expectNoFlooding(timeBoth([&] { return countOfJSON(colliding); }, [&] { return countOfJSON(randomKeys); },
            kKeys));
    }

    // Property lists: the eight leaves shared by every key.
    auto plistArrays = [&](bool colliding) {
        PlistBuilder builder;
        uint32_t top = builder.add({});
        std::vector<uint32_t> leaves = {
            builder.add(PlistBuilder::integer(0)),
            builder.add(PlistBuilder::real(0.0)),
            builder.add({ 0x08 }),
            builder.add(PlistBuilder::date(-978307200.0)),
            builder.add({ 0x40 }),
            builder.add({ 0xC0 }),
            builder.add({ 0xA0 }),
            builder.add({ 0xD0 }),
        };
        uint32_t zero = leaves[0];
        std::vector<uint32_t> keys;
        for (const std::vector<int>& choice : kindFamily(8, 5, kKeys)) {
            std::vector<uint32_t> members;
            for (int k : choice)
                members.push_back(colliding ? leaves[size_t(k)] : builder.add(PlistBuilder::integer(random())));
            keys.push_back(builder.add(PlistBuilder::container(0xA, members)));
        }
        builder.set(top, PlistBuilder::dictionary(keys, std::vector<uint32_t>(keys.size(), zero)));
        return builder.list();
    };
    std::vector<uint8_t> collidingList = plistArrays(true);
    std::vector<uint8_t> randomList = plistArrays(false);
    {
        SCOPED_TRACE("property list");
        expectNoFlooding(timeBoth([&] { return countOfPlist(collidingList); },
            [&] { return countOfPlist(randomList); }, kKeys));
    }
}

// Values that are equal hash alike, whatever their classes or the kinds
// they were stored with; arrays of values of different kinds that hash
// alike as values hash apart.
TEST(HashFlooding, MembersHashByKindAndEquality)
{
    auto parse = [](const char* text) {
        NSmartPtr<NString> string;
        NString::withCString(text, string);
        NSmartPtr<NObject> tree;
        EXPECT_TRUE(NJSON::parse(string, tree).ok()) << text;
        return tree;
    };
    NSmartPtr<NObject> parsed = parse("[1, 2.5, \"a\", {\"k\": [true, null]}]");
    NSmartPtr<NMutableArray> built;
    NMutableArray::create(built);
    NSmartPtr<NNumber> one, half;
    NNumber::withUInt64(1, one);
    NNumber::withFloat(2.5f, half);
    NSmartPtr<NMutableString> a;
    NMutableString::create(a);
    a->appendUTF8String("a");
    NSmartPtr<NMutableArray> inner;
    NMutableArray::create(inner);
    NSmartPtr<NNumber> yes;
    NNumber::withBool(true, yes);
    inner->addObject(yes);
    NSmartPtr<NNull> null;
    NNull::sharedInstance(null);
    inner->addObject(null);
    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    dictionary->setObjectForKey(inner, NSTR("k"));
    for (NObject* member : std::initializer_list<NObject*> { one, half, a, dictionary })
        built->addObject(member);
    ASSERT_TRUE(parsed->isEqual(built));
    EXPECT_EQ(parsed->hash(), built->hash());

    std::vector<uint64_t> hashes;
    for (const char* text : { "[0]", "[0.0]", "[false]", "[null]", "[[]]", "[{}]", "[1]", "[true]", "[5e-324]",
             "[18446744073709551615]", "[-1]", "{0:0}", "{false:null}", "{null:false}" })
        hashes.push_back(parse(text)->hash());
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(std::adjacent_find(hashes.begin(), hashes.end()), hashes.end());
}

// Direct: members of each family now hash apart.
TEST(HashFlooding, FamiliesHashApart)
{
    auto distinct = [](std::vector<uint64_t> hashes) {
        std::sort(hashes.begin(), hashes.end());
        return std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end();
    };
    std::vector<uint64_t> texts, datas, arrays, sets, dictionaries;
    for (uint64_t i = 0; i < 1000; ++i) {
        std::u16string text = collidingText(i);
        texts.push_back(NStringHashUnits(reinterpret_cast<const NChar*>(text.data()), text.size()));
        uint64_t words[2] = { i, i };
        NSmartPtr<NData> data;
        NData::withBytes(words, sizeof words, data);
        datas.push_back(data->hash());
        NSmartPtr<NNumber> a, b;
        NNumber::withUInt64(i, a);
        NNumber::withUInt64(i ^ 1, b);
        NSmartPtr<NMutableArray> array;
        NMutableArray::create(array);
        array->addObject(a);
        array->addObject(a);
        arrays.push_back(array->hash());
        if (i % 2 == 0) {
            NSmartPtr<NMutableSet> set;
            NMutableSet::create(set);
            set->addObject(a);
            set->addObject(b);
            sets.push_back(set->hash());
        }
        NSmartPtr<NMutableDictionary> dictionary;
        NMutableDictionary::create(dictionary);
        dictionary->setObjectForKey(a, a);
        dictionaries.push_back(dictionary->hash());
    }
    EXPECT_TRUE(distinct(texts));
    EXPECT_TRUE(distinct(datas));
    EXPECT_TRUE(distinct(arrays));
    EXPECT_TRUE(distinct(sets));
    EXPECT_TRUE(distinct(dictionaries));
}

} // namespace
