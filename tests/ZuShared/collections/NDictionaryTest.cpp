#include "ZuShared/collections/NDictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ZuShared/collections/NDictionaryEnumerator.h"
#include "ZuShared/collections/NDictionaryIterator.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NSet.h"
#include "tests/ZuShared/collections/CollectionsTestSupport.h"

namespace {

int gLiveKeys = 0;

// A key whose hash the test chooses, equal by id.
class Key : public NObject {
    N_CLASS(Key, NObject)
public:
    Key(int64_t id, uint64_t hash)
        : m_id(id)
        , m_hash(hash)
    {
        ++gLiveKeys;
    }
    explicit Key(int64_t id)
        : Key(id, uint64_t(id))
    {
    }
    ~Key() override { --gLiveKeys; }
    bool isEqual(NObject* other) override
    {
        Key* key = NCast<Key>(other);
        return key && key->m_id == m_id;
    }
    uint64_t hash() override { return m_hash; }
    int64_t m_id;
    uint64_t m_hash;
};

NSmartPtr<Key> key(int64_t id, uint64_t hash)
{
    return NMakeObject<Key>(id, hash);
}

NSmartPtr<Key> key(int64_t id)
{
    return NMakeObject<Key>(id);
}

NSmartPtr<NNumber> number(int64_t value)
{
    NSmartPtr<NNumber> made;
    NNumber::withInt64(value, made);
    return made;
}

NSmartPtr<NString> text(const char* value)
{
    NSmartPtr<NString> made;
    NString::withCString(value, made);
    return made;
}

std::vector<int64_t> keyIds(NDictionary* dictionary)
{
    NSmartPtr<NMutableArray> keys;
    dictionary->allKeys(keys);
    std::vector<int64_t> ids;
    for (uint64_t i = 0; i < keys->count(); ++i)
        ids.push_back(NCast<Key>(keys->objectAtIndexNoRetain(i))->m_id);
    return ids;
}

int64_t intValue(NDictionary* dictionary, NObject* key)
{
    NSmartPtr<NNumber> value;
    dictionary->getNumber(key, value);
    return value ? value->int64Value() : -1;
}

class NDictionaryTest : public ::testing::Test {
protected:
    void SetUp() override { gLiveKeys = 0; }
    void TearDown() override { EXPECT_EQ(gLiveKeys, 0) << "every key is released"; }
};

TEST_F(NDictionaryTest, BucketsDoubleAboveThreeQuarters)
{
    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    EXPECT_EQ(dictionary->table().bucketCount(), 8u);
    const std::vector<std::pair<int, uint64_t>> expected = { { 6, 8 }, { 7, 16 }, { 12, 16 }, { 13, 32 }, { 25, 64 } };
    int inserted = 0;
    for (const auto& [entries, buckets] : expected) {
        while (inserted < entries) {
            dictionary->setObjectForKey(number(inserted), key(inserted));
            ++inserted;
        }
        EXPECT_EQ(dictionary->table().bucketCount(), buckets) << entries << " entries";
    }
    // Replacing a value adds nothing and grows nothing.
    dictionary->setObjectForKey(number(100), key(0));
    EXPECT_EQ(dictionary->count(), 25u);
    EXPECT_EQ(dictionary->table().bucketCount(), 64u);

    // Removals never shrink; removeAllObjects returns to 8 empty buckets.
    for (int i = 0; i < 20; ++i)
        dictionary->removeObjectForKey(key(i));
    EXPECT_EQ(dictionary->count(), 5u);
    EXPECT_EQ(dictionary->table().bucketCount(), 64u);
    dictionary->removeAllObjects();
    EXPECT_EQ(dictionary->count(), 0u);
    EXPECT_EQ(dictionary->table().bucketCount(), 8u);
    NSmartPtr<NObject> value;
    dictionary->objectForKey(key(22), value);
    EXPECT_FALSE(value);
    dictionary->setObjectForKey(number(1), key(1));
    EXPECT_EQ(intValue(dictionary, key(1)), 1);
}

TEST_F(NDictionaryTest, ReplacingKeepsTheFirstKeyObject)
{
    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    NSmartPtr<Key> first = key(5);
    NSmartPtr<Key> second = key(5);
    dictionary->setObjectForKey(number(1), first);
    dictionary->setObjectForKey(number(2), second);
    EXPECT_EQ(dictionary->count(), 1u);
    EXPECT_EQ(intValue(dictionary, second), 2);
    EXPECT_EQ(second->retainCount(), 1) << "the new key is neither stored nor retained";
    NSmartPtr<NMutableArray> keys;
    dictionary->allKeys(keys);
    EXPECT_EQ(keys->objectAtIndexNoRetain(0), first.get());
}

TEST_F(NDictionaryTest, ChainsKeepTheirOtherNodes)
{
    // Keys of one hash share a chain.
    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    dictionary->setObjectForKey(number(10), key(1, 1));
    dictionary->setObjectForKey(number(20), key(2, 1));
    dictionary->setObjectForKey(number(30), key(3, 1));
    EXPECT_EQ(keyIds(dictionary), (std::vector<int64_t> { 1, 2, 3 })) << "a chain keeps insertion order";
    EXPECT_EQ(dictionary->table().longestChain(), 3u);

    dictionary->removeObjectForKey(key(2, 1));
    EXPECT_EQ(dictionary->count(), 2u);
    EXPECT_EQ(intValue(dictionary, key(1, 1)), 10);
    EXPECT_EQ(intValue(dictionary, key(3, 1)), 30);
    EXPECT_EQ(intValue(dictionary, key(2, 1)), -1);

    dictionary->removeObjectForKey(key(4, 1));
    dictionary->removeObjectForKey(key(2, 1));
    EXPECT_EQ(keyIds(dictionary), (std::vector<int64_t> { 1, 3 })) << "absent keys change nothing";

    // A probe with an equal id but another hash is not found: the stored hash
    // is compared first.
    EXPECT_EQ(intValue(dictionary, key(1, 2)), -1);
}

// Where the ids of `chain` stand in the walk: consecutive, in that order.
bool walksAsOneRun(const std::vector<int64_t>& walk, const std::vector<int64_t>& chain)
{
    auto first = std::find(walk.begin(), walk.end(), chain.front());
    return walk.end() - first >= int64_t(chain.size()) && std::equal(chain.begin(), chain.end(), first);
}

TEST_F(NDictionaryTest, WalkOrderFollowsHashesAndGrowth)
{
    // 1, 17 and 33 share one hash and so one chain.
    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    dictionary->setObjectForKey(number(0), key(2, 2));
    dictionary->setObjectForKey(number(0), key(1, 1));
    dictionary->setObjectForKey(number(0), key(17, 1));
    dictionary->setObjectForKey(number(0), key(33, 1));
    EXPECT_TRUE(walksAsOneRun(keyIds(dictionary), { 1, 17, 33 }));
    dictionary->setObjectForKey(number(0), key(3, 3));
    dictionary->setObjectForKey(number(0), key(4, 4));
    dictionary->setObjectForKey(number(0), key(5, 5)); // the seventh: 16 buckets
    // Growth moves each chain onto the front of its new bucket, so the shared
    // chain comes out reversed.
    EXPECT_EQ(dictionary->table().bucketCount(), 16u);
    EXPECT_TRUE(walksAsOneRun(keyIds(dictionary), { 33, 17, 1 }));

    // The same insertions give the same order every time within a process.
    NSmartPtr<NMutableDictionary> again;
    NMutableDictionary::create(again);
    for (int64_t id : { 2, 1, 17, 33, 3, 4, 5 })
        again->setObjectForKey(number(0), key(id, id % 16 == 1 ? 1 : uint64_t(id)));
    EXPECT_EQ(keyIds(again), keyIds(dictionary));
}

TEST_F(NDictionaryTest, KeysAlikeInTheirLowBitsDoNotShareAChain)
{
    // Hashes that differ only above the bits a bucket index takes: without a
    // keyed bucket choice every one of them lands in one chain, and each
    // insertion walks all the others. Taken in by a table the chains stay
    // short. The same holds for sets.
    struct Case {
        const char* name;
        uint64_t step;
    };
    const Case cases[] = { { "high word", uint64_t(1) << 32 }, { "top bits", uint64_t(1) << 48 }, { "above 16 bits", 65536 } };
    const int64_t kKeys = 4096;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<NMutableDictionary> dictionary;
        NMutableDictionary::create(dictionary);
        NSmartPtr<NMutableSet> set;
        NMutableSet::create(set);
        for (int64_t i = 0; i < kKeys; ++i) {
            NSmartPtr<Key> k = key(i, uint64_t(i) * c.step + 7);
            dictionary->setObjectForKey(number(i), k);
            set->addObject(k);
        }
        EXPECT_EQ(dictionary->count(), uint64_t(kKeys));
        EXPECT_EQ(dictionary->table().bucketCount(), 8192u);
        EXPECT_LE(dictionary->table().longestChain(), 16u);
        EXPECT_LE(set->hashSet().longestChain(), 16u);
        EXPECT_EQ(intValue(dictionary, key(4000, 4000 * c.step + 7)), 4000);
    }
}

TEST_F(NDictionaryTest, TypedGetters)
{
    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    NSmartPtr<Key> kString = key(1);
    NSmartPtr<Key> kNumber = key(2);
    NSmartPtr<Key> kTrue = key(3);
    NSmartPtr<Key> kArray = key(4);
    NSmartPtr<Key> kData = key(5);
    NSmartPtr<Key> kDictionary = key(6);
    NSmartPtr<Key> kMissing = key(7);
    NSmartPtr<Key> kDouble = key(8);
    dictionary->setObjectForKey(text("hello"), kString);
    dictionary->setInt64ForKey(0x123456789LL, kNumber);
    dictionary->setBoolForKey(true, kTrue);
    NSmartPtr<NMutableArray> array;
    NMutableArray::create(array);
    dictionary->setObjectForKey(array, kArray);
    NSmartPtr<NData> data;
    NData::withBytes("ab", 2, data);
    dictionary->setObjectForKey(data, kData);
    NSmartPtr<NDictionary> inner;
    NDictionary::withObjectForKey(number(1), key(99), inner);
    dictionary->setObjectForKey(inner, kDictionary);
    NSmartPtr<NNumber> half;
    NNumber::withDouble(2.5, half);
    dictionary->setObjectForKey(half, kDouble);
    NSmartPtr<Key> kDate = key(9);
    NSmartPtr<NDate> date;
    NDate::withTimeIntervalSince1970(784111777, date);
    dictionary->setObjectForKey(date, kDate);

    EXPECT_EQ(dictionary->intForKey(kString), 0) << "a string is no number";
    NSmartPtr<NNumber> notNumber;
    dictionary->getNumber(kString, notNumber);
    EXPECT_FALSE(notNumber);
    NSmartPtr<NString> string;
    dictionary->getString(kString, string);
    ASSERT_TRUE(string);
    EXPECT_STREQ(string->cString(), "hello");
    dictionary->stringForKey(kNumber, string);
    EXPECT_FALSE(string);

    EXPECT_EQ(dictionary->int64ForKey(kNumber), 0x123456789LL);
    EXPECT_EQ(dictionary->longForKey(kNumber), 0x123456789LL);
    EXPECT_EQ(dictionary->intForKey(kNumber), 0x23456789);
    EXPECT_TRUE(dictionary->boolForKey(kNumber));
    EXPECT_TRUE(dictionary->boolForKey(kTrue));
    EXPECT_FALSE(dictionary->boolForKey(kDouble)) << "a double is never true";
    EXPECT_EQ(dictionary->intForKey(kDouble), 2);
    EXPECT_FALSE(dictionary->boolForKey(kMissing));
    EXPECT_EQ(dictionary->int64ForKey(kMissing), 0);

    NSmartPtr<NNumber> shared;
    NNumber::trueValue(shared);
    NSmartPtr<NNumber> stored;
    dictionary->numberForKey(kTrue, stored);
    EXPECT_EQ(stored.get(), shared.get()) << "booleans are the shared instances";

    NSmartPtr<NArray> gotArray;
    NSmartPtr<NMutableArray> gotMutableArray;
    NSmartPtr<NData> gotData;
    NSmartPtr<NDictionary> gotDictionary;
    dictionary->getArray(kArray, gotArray);
    dictionary->getMutableArray(kArray, gotMutableArray);
    dictionary->getData(kData, gotData);
    dictionary->getDictionary(kDictionary, gotDictionary);
    EXPECT_EQ(gotArray.get(), array.get());
    EXPECT_EQ(gotMutableArray.get(), array.get());
    EXPECT_EQ(gotData.get(), data.get());
    EXPECT_EQ(gotDictionary.get(), inner.get());
    NSmartPtr<NDate> gotDate;
    dictionary->getDate(kDate, gotDate);
    EXPECT_EQ(gotDate.get(), date.get());
    dictionary->getDate(kNumber, gotDate);
    EXPECT_FALSE(gotDate);
    dictionary->getArray(kData, gotArray);
    EXPECT_FALSE(gotArray);
    dictionary->getData(kMissing, gotData);
    EXPECT_FALSE(gotData);
    EXPECT_EQ(data->retainCount(), 2) << "the getters release what they looked up";
}

TEST_F(NDictionaryTest, SetOrRemove)
{
    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::withObjectForKey(number(1), key(1), dictionary);
    dictionary->setOrRemoveObjectForKey(number(2), key(2));
    EXPECT_EQ(dictionary->count(), 2u);
    dictionary->setOrRemoveObjectForKey(nullptr, key(1));
    EXPECT_EQ(dictionary->count(), 1u);
    NSmartPtr<NObject> value;
    dictionary->objectForKey(key(1), value);
    EXPECT_FALSE(value);
}

TEST_F(NDictionaryTest, EqualityAndHash)
{
    NSmartPtr<NMutableDictionary> empty;
    NMutableDictionary::create(empty);
    NSmartPtr<NDictionary> otherEmpty = NMakeObject<NDictionary>();
    EXPECT_EQ(empty->count(), 0u);
    EXPECT_EQ(empty->hash(), 0u);
    EXPECT_TRUE(empty->isEqual(otherEmpty));

    // The same pairs in another order, with a growth in between.
    NSmartPtr<NMutableDictionary> a;
    NSmartPtr<NMutableDictionary> b;
    NMutableDictionary::create(a);
    NMutableDictionary::create(b);
    for (int64_t i = 0; i < 10; ++i)
        a->setObjectForKey(number(i * 3), key(i, uint64_t(i * 7)));
    for (int64_t i = 9; i >= 0; --i)
        b->setObjectForKey(number(i * 3), key(i, uint64_t(i * 7)));
    EXPECT_TRUE(a->isEqual(b));
    EXPECT_TRUE(b->isEqual(a));

    b->setObjectForKey(number(1000), key(4, 28));
    EXPECT_FALSE(a->isEqual(b)) << "another value";
    b->setObjectForKey(number(12), key(4, 28));
    b->removeObjectForKey(key(9, 63));
    b->setObjectForKey(number(27), key(10, 63));
    EXPECT_FALSE(a->isEqual(b)) << "another key";
    b->removeObjectForKey(key(10, 63));
    EXPECT_FALSE(a->isEqual(b)) << "another count";
    EXPECT_FALSE(a->isEqual(nullptr));
    EXPECT_FALSE(a->isEqual(number(1)));

    // A key and its value are paired in order, and a pair of equal halves
    // does not cancel out: {k: v}, {v: k} and {x: x} for several x all hash
    // apart.
    std::vector<uint64_t> hashes;
    for (int64_t i = 0; i < 8; ++i) {
        NSmartPtr<NDictionary> single;
        NDictionary::withObjectForKey(number(i), key(100 + i, uint64_t(1000 + i)), single);
        hashes.push_back(single->hash());
        NDictionary::withObjectForKey(number(i), number(i), single);
        hashes.push_back(single->hash());
    }
    NSmartPtr<NDictionary> forward;
    NSmartPtr<NDictionary> backward;
    NDictionary::withObjectForKey(number(1), number(2), forward);
    NDictionary::withObjectForKey(number(2), number(1), backward);
    hashes.push_back(forward->hash());
    hashes.push_back(backward->hash());
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(std::adjacent_find(hashes.begin(), hashes.end()), hashes.end());
    // Every pair enters the hash, whatever the walk order: dictionaries that
    // are equal hash alike although their chains differ.
    NSmartPtr<NMutableDictionary> c;
    NSmartPtr<NMutableDictionary> d;
    NMutableDictionary::create(c);
    NMutableDictionary::create(d);
    for (int64_t i = 0; i < 40; ++i)
        c->setObjectForKey(number(i), key(i, uint64_t(i * 8)));
    for (int64_t i = 39; i >= 0; --i)
        d->setObjectForKey(number(i), key(i, uint64_t(i * 8)));
    ASSERT_TRUE(c->isEqual(d));
    EXPECT_EQ(c->hash(), d->hash());
    d->setObjectForKey(number(1000), key(39, 39 * 8));
    EXPECT_NE(c->hash(), d->hash()) << "the last pair in walk order counts too";
}

TEST_F(NDictionaryTest, NullValuesDoNotCrashHashOrEquality)
{
    NSmartPtr<NMutableDictionary> withNull;
    NMutableDictionary::create(withNull);
    withNull->setObjectForKey(nullptr, key(1));
    withNull->setObjectForKey(number(5), key(2));
    EXPECT_EQ(withNull->count(), 2u) << "a null value counts";
    NSmartPtr<NObject> value;
    withNull->objectForKey(key(1), value);
    EXPECT_FALSE(value);

    NSmartPtr<NObject> copy;
    withNull->copy(copy);
    EXPECT_TRUE(withNull->isEqual(copy)) << "null equals null";
    EXPECT_EQ(copy->hash(), withNull->hash());
    NSmartPtr<NMutableDictionary> withValue;
    NMutableDictionary::create(withValue);
    withValue->setObjectForKey(number(0), key(1));
    withValue->setObjectForKey(number(5), key(2));
    EXPECT_FALSE(withNull->isEqual(withValue));
    EXPECT_FALSE(withValue->isEqual(withNull));

    NSmartPtr<NMutableArray> values;
    withNull->allValues(values);
    EXPECT_EQ(values->count(), 1u) << "value walks skip null";
    NSmartPtr<NEnumerator> enumerator;
    withNull->objectEnumerator(enumerator);
    NSmartPtr<NObject> element;
    int seen = 0;
    while (enumerator->nextObject(element), element)
        ++seen;
    EXPECT_EQ(seen, 1);
}

TEST_F(NDictionaryTest, ConstructionAndCopies)
{
    NSmartPtr<NDictionary> two;
    NDictionary::withObjectsAndKeys2(number(1), key(1), number(2), key(2), two);
    EXPECT_EQ(two->count(), 2u);

    NSmartPtr<NObject> keys[] = { key(1).get(), key(2).get(), key(1).get() };
    NSmartPtr<NObject> values[] = { number(10).get(), number(20).get(), number(30).get() };
    NSmartPtr<NDictionary> listed;
    NDictionary::withKeysAndObjects(keys, values, 3, listed);
    EXPECT_EQ(listed->count(), 2u);
    EXPECT_EQ(intValue(listed, key(1)), 30) << "a later duplicate replaces";

    NSmartPtr<NArray> objectArray;
    NSmartPtr<NArray> keyArray;
    NArray::withObjects({ number(7).get(), number(8).get(), number(9).get() }, objectArray);
    NArray::withObjects({ key(3).get(), key(4).get() }, keyArray);
    NSmartPtr<NDictionary> fromArrays;
    NDictionary::withObjectsForKeys(objectArray, keyArray, fromArrays);
    EXPECT_EQ(fromArrays->count(), 2u);
    EXPECT_EQ(intValue(fromArrays, key(4)), 8);

    NSmartPtr<NDictionary> copy;
    NDictionary::copyOf(listed, copy);
    ASSERT_TRUE(copy);
    EXPECT_STREQ(copy->className(), "NDictionary");
    EXPECT_TRUE(copy->isEqual(listed));
    NSmartPtr<NMutableDictionary> mutableCopy;
    NMutableDictionary::mutableCopyOf(copy, mutableCopy);
    ASSERT_TRUE(mutableCopy);
    mutableCopy->setObjectForKey(number(3), key(3));
    EXPECT_EQ(copy->count(), 2u) << "copies are independent";
    EXPECT_TRUE(NCast<NDictionary>(mutableCopy));
    NSmartPtr<NMutableDictionary> notMutable;
    NMutableDictionary::mutableCopyOf(number(3), notMutable);
    EXPECT_FALSE(notMutable);
    NMutableDictionary::mutableCopyOf(nullptr, notMutable);
    EXPECT_FALSE(notMutable) << "null is no dictionary either";

    mutableCopy->addEntriesFromDictionary(two);
    EXPECT_EQ(mutableCopy->count(), 3u);
    EXPECT_EQ(intValue(mutableCopy, key(1)), 1) << "equal keys are replaced";
    mutableCopy->addEntriesFromDictionary(mutableCopy);
    mutableCopy->addEntriesFromDictionary(nullptr);
    EXPECT_EQ(mutableCopy->count(), 3u);
}

TEST_F(NDictionaryTest, IteratorsAndEnumerators)
{
    // One hash for every key: one chain, walked in insertion order.
    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    for (int64_t i = 1; i <= 4; ++i)
        dictionary->setObjectForKey(number(i * 10), key(i, 0));
    dictionary->setObjectForKey(text("not a number"), key(5, 0));

    NDictionaryIterator keysWalk(dictionary, NDictionaryWalk::Keys);
    NSmartPtr<Key> k;
    std::vector<int64_t> ids;
    while (keysWalk.next(k))
        ids.push_back(k->m_id);
    EXPECT_EQ(ids, (std::vector<int64_t> { 1, 2, 3, 4, 5 }));
    EXPECT_FALSE(keysWalk.next(k)) << "null on every later call";

    NDictionaryIterator valuesWalk(dictionary, NDictionaryWalk::Values);
    NSmartPtr<NNumber> v;
    std::vector<int64_t> numbers;
    while (valuesWalk.next(v))
        numbers.push_back(v->int64Value());
    EXPECT_EQ(numbers, (std::vector<int64_t> { 10, 20, 30, 40 })) << "the string ends a number loop";
    EXPECT_TRUE(NCast<NString>(valuesWalk.current()));

    NDictionaryIterator pairs(dictionary, NDictionaryWalk::Keys);
    NSmartPtr<NObject> pairKey;
    NSmartPtr<NObject> pairValue;
    pairs.nextKeyAndObject(pairKey, pairValue);
    EXPECT_EQ(NCast<Key>(pairKey)->m_id, 1);
    EXPECT_EQ(NCast<NNumber>(pairValue)->int64Value(), 10);

    NSmartPtr<NEnumerator> keyEnumerator;
    dictionary->keyEnumerator(keyEnumerator);
    EXPECT_STREQ(keyEnumerator->className(), "NDictionaryEnumerator");
    EXPECT_TRUE(NCast<NEnumerator>(keyEnumerator));
    int32_t held = dictionary->retainCount();
    NSmartPtr<NObject> element;
    int count = 0;
    while (keyEnumerator->nextObject(element), element)
        ++count;
    EXPECT_EQ(count, 5);
    EXPECT_EQ(held, 1 + 4) << "each iterator and enumerator keeps the dictionary";

    NSmartPtr<NMutableArray> values;
    dictionary->allValues(values);
    EXPECT_EQ(values->count(), 5u);
}

} // namespace

namespace {

std::vector<std::string> stringKeys(NDictionary* dictionary)
{
    NSmartPtr<NMutableArray> keys;
    dictionary->allKeys(keys);
    std::vector<std::string> names;
    for (uint64_t i = 0; i < keys->count(); ++i)
        names.push_back(NCast<NString>(keys->objectAtIndexNoRetain(i))->cString());
    return names;
}

TEST(NDictionaryStrings, EqualStringsFindEachOther)
{
    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    for (int i = 0; i < 100; ++i) {
        std::string name = "key" + std::to_string(i);
        dictionary->setInt64ForKey(i, text(name.c_str()));
    }
    for (int i = 0; i < 100; ++i) {
        std::string name = "key" + std::to_string(i);
        EXPECT_EQ(dictionary->int64ForKey(text(name.c_str())), i);
    }
    EXPECT_EQ(dictionary->int64ForKey(NSTR("key7")), 7) << "a literal finds a heap string";
    EXPECT_EQ(dictionary->int64ForKey(NSTR("key100")), 0);
}

TEST(NDictionaryStrings, WalkOrderIsStableWithinAProcess)
{
    // The order depends on the process's bucket key, so it is compared
    // between two dictionaries, not with a list made in advance.
    const std::vector<const char*> names = { "Content-Type", "Content-Length", "Host", "Connection",
        "Accept-Encoding", "User-Agent", "X-Corr-Token", "Cookie" };
    NSmartPtr<NMutableDictionary> first;
    NSmartPtr<NMutableDictionary> second;
    NMutableDictionary::create(first);
    NMutableDictionary::create(second);
    for (const char* name : names) {
        first->setObjectForKey(text("v"), text(name));
        second->setObjectForKey(text("w"), text(name));
    }
    std::vector<std::string> order = stringKeys(first);
    EXPECT_EQ(stringKeys(second), order);
    std::vector<std::string> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> expected(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
}

TEST(NDictionaryStrings, Description)
{
    NSmartPtr<NDictionary> empty = NMakeObject<NDictionary>();
    EXPECT_EQ(describeObject(empty), "{\n}\n");

    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    dictionary->setObjectForKey(number(1), text("alpha"));
    dictionary->setObjectForKey(text("x"), text("beta"));
    // Entries come in walk order.
    bool alphaFirst = stringKeys(dictionary).front() == "alpha";
    EXPECT_EQ(describeObject(dictionary),
        alphaFirst ? "{\n  alpha: 1, \n  beta: x}\n" : "{\n  beta: x, \n  alpha: 1}\n");

    dictionary->setObjectForKey(nullptr, text("beta"));
    EXPECT_EQ(describeObject(dictionary),
        alphaFirst ? "{\n  alpha: 1, \n  beta: (null)}\n" : "{\n  beta: (null), \n  alpha: 1}\n");

    NSmartPtr<NDictionary> single;
    NSmartPtr<NArray> list;
    NArray::withObjects({ number(1).get(), number(2).get() }, list);
    NDictionary::withObjectForKey(list, text("list"), single);
    EXPECT_EQ(describeObject(single), "{\n  list: [1, 2]}\n");
}

} // namespace
