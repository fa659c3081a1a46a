#include "ZuShared/collections/NSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NValue.h"
#include "ZuShared/text/NString.h"

namespace {

// A member whose hash is chosen by the test, so chains can be built on
// purpose; equal when the ids are.
class SetTestKey : public NObject {
    N_CLASS(SetTestKey, NObject)
public:
    SetTestKey(int id, uint64_t hash)
        : m_id(id)
        , m_hash(hash)
    {
    }
    bool isEqual(NObject* other) override
    {
        SetTestKey* key = NCast<SetTestKey>(other);
        return key && key->m_id == m_id;
    }
    uint64_t hash() override { return m_hash; }
    void description(NSmartPtr<NString>& out) override
    {
        NString::withCString(("k" + std::to_string(m_id)).c_str(), out);
    }
    int m_id;
    uint64_t m_hash;
};

NSmartPtr<SetTestKey> setKey(int id, uint64_t hash)
{
    return NMakeObject<SetTestKey>(id, hash);
}

NSmartPtr<SetTestKey> setKey(int id)
{
    return setKey(id, uint64_t(id) * 2654435761u);
}

std::string setDescription(NObject* set)
{
    NSmartPtr<NString> text;
    set->description(text);
    return text->cString();
}

std::vector<int> setWalk(NSet* set)
{
    std::vector<int> ids;
    NSmartPtr<NEnumerator> enumerator;
    set->objectEnumerator(enumerator);
    NSmartPtr<NObject> member;
    for (enumerator->nextObject(member); member; enumerator->nextObject(member))
        ids.push_back(NCast<SetTestKey>(member)->m_id);
    return ids;
}

TEST(NSet, EmptySet)
{
    NSmartPtr<NMutableSet> a;
    NSmartPtr<NMutableSet> b;
    NMutableSet::create(a);
    NMutableSet::create(b);
    EXPECT_EQ(setDescription(a), "{s: }");
    EXPECT_EQ(a->hash(), 0u);
    EXPECT_TRUE(a->isEqual(b));
    EXPECT_EQ(a->count(), 0u);
    EXPECT_EQ(a->hashSet().bucketCount(), 8u);
    NSmartPtr<NMutableArray> all;
    a->allObjects(all);
    EXPECT_EQ(all->count(), 0u);
    EXPECT_FALSE(a->containsObject(setKey(1)));
}

TEST(NSet, AddingAnEqualObjectKeepsTheLatest)
{
    NSmartPtr<NMutableSet> set;
    NMutableSet::create(set);
    NSmartPtr<SetTestKey> first = setKey(7);
    NSmartPtr<SetTestKey> second = setKey(7);
    set->addObject(first);
    set->addObject(second);
    EXPECT_EQ(set->count(), 1u);
    NSmartPtr<NObject> stored;
    set->member(setKey(7), stored);
    EXPECT_EQ(stored.get(), static_cast<NObject*>(second.get()));
    // The replaced member was released: only our holder is left.
    EXPECT_EQ(first->retainCount(), 1);
    EXPECT_EQ(second->retainCount(), 3);
}

TEST(NSet, BucketsDoubleAtThreeQuarters)
{
    NSmartPtr<NMutableSet> set;
    NMutableSet::create(set);
    for (int i = 1; i <= 13; ++i) {
        set->addObject(setKey(i));
        uint64_t expected = i <= 6 ? 8 : i <= 12 ? 16 : 32;
        EXPECT_EQ(set->hashSet().bucketCount(), expected) << i;
    }
    for (int i = 1; i <= 13; ++i)
        EXPECT_TRUE(set->containsObject(setKey(i))) << i;
    set->removeAllObjects();
    EXPECT_EQ(set->count(), 0u);
    EXPECT_EQ(set->hashSet().bucketCount(), 8u);
    EXPECT_FALSE(set->containsObject(setKey(3)));
    set->addObject(setKey(3));
    EXPECT_TRUE(set->containsObject(setKey(3)));
}

// Members with one hash share a chain; removing the middle one keeps both
// neighbours reachable, and an absent member removes nothing.
TEST(NSet, ChainsSurviveRemoval)
{
    NSmartPtr<NMutableSet> set;
    NMutableSet::create(set);
    for (int i = 1; i <= 3; ++i)
        set->addObject(setKey(i, 5));
    EXPECT_EQ(setWalk(set), (std::vector<int> { 1, 2, 3 }));
    set->removeObject(setKey(2, 5));
    EXPECT_EQ(setWalk(set), (std::vector<int> { 1, 3 }));
    set->removeObject(setKey(4, 5));
    set->removeObject(setKey(1, 6));
    EXPECT_EQ(set->count(), 2u);
    EXPECT_TRUE(set->containsObject(setKey(3, 5)));
    // Same id under another hash is another member.
    EXPECT_FALSE(set->containsObject(setKey(3, 6)));
}

TEST(NSet, EqualityIgnoresOrderAndClass)
{
    NSmartPtr<NMutableSet> a;
    NSmartPtr<NMutableSet> b;
    NMutableSet::create(a);
    NMutableSet::create(b);
    for (int i = 0; i < 20; ++i) {
        a->addObject(setKey(i));
        b->addObject(setKey(19 - i));
    }
    EXPECT_TRUE(a->isEqual(b));
    EXPECT_TRUE(b->isEqual(a));
    b->removeObject(setKey(0));
    EXPECT_FALSE(a->isEqual(b));
    b->addObject(setKey(100));
    EXPECT_FALSE(a->isEqual(b));
    EXPECT_FALSE(a->isEqual(nullptr));

    // Never equal to an array of the same elements.
    NSmartPtr<NMutableArray> all;
    a->allObjects(all);
    EXPECT_EQ(all->count(), 20u);
    EXPECT_FALSE(a->isEqual(all));
    EXPECT_FALSE(all->isEqual(a));
}

TEST(NSet, EqualSetsHashAlike)
{
    // Equal sets built in another order walk in another order; every member
    // enters the hash, so they still hash alike.
    std::mt19937 random(1134);
    for (int n : { 1, 9, 10, 11, 12, 20, 64 }) {
        SCOPED_TRACE(n);
        std::vector<int> ids(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            ids[size_t(i)] = i;
        std::vector<NSmartPtr<NMutableSet>> sets;
        for (int order = 0; order < 4; ++order) {
            if (order == 1)
                std::reverse(ids.begin(), ids.end());
            else if (order > 1)
                std::shuffle(ids.begin(), ids.end(), random);
            NSmartPtr<NMutableSet> set;
            NMutableSet::create(set);
            // Pairs of members that share a hash share a chain too, and a
            // chain keeps its insertion order.
            for (int i : ids) {
                set->addObject(setKey(i));
                set->addObject(setKey(1000 + i, setKey(i)->hash()));
            }
            sets.push_back(set);
        }
        for (const NSmartPtr<NMutableSet>& set : sets) {
            ASSERT_TRUE(set->isEqual(sets[0]));
            EXPECT_EQ(set->hash(), sets[0]->hash());
        }
        // Members whose hashes appear twice do not cancel out (as under a
        // XOR of them all); one member more or less changes the hash.
        EXPECT_NE(sets[0]->hash(), 0u);
        NSmartPtr<NMutableSet> plain;
        NMutableSet::create(plain);
        for (int i : ids)
            plain->addObject(setKey(i));
        EXPECT_NE(plain->hash(), sets[0]->hash());
        uint64_t whole = plain->hash();
        plain->removeObject(setKey(ids[0]));
        EXPECT_NE(plain->hash(), whole);
    }
}

TEST(NSet, DescriptionCopiesAndEnumeration)
{
    // One hash: one chain, walked in insertion order.
    NSmartPtr<SetTestKey> one = setKey(1, 1);
    NSmartPtr<SetTestKey> two = setKey(2, 1);
    NSmartPtr<NSet> set;
    NObject* members[] = { two.get(), one.get(), setKey(1, 1).get() };
    NSet::withObjects(members, 2, set);
    EXPECT_EQ(setDescription(set), "{s: k2 k1 }");
    EXPECT_STREQ(set->className(), "NSet");

    NSmartPtr<NObject> copy;
    set->copy(copy);
    ASSERT_TRUE(copy);
    EXPECT_STREQ(copy->className(), "NSet");
    EXPECT_TRUE(copy->isEqual(set));
    set->mutableCopy(copy);
    ASSERT_TRUE(copy);
    EXPECT_STREQ(copy->className(), "NMutableSet");
    EXPECT_NE(NCast<NSet>(copy), nullptr);
    NCast<NMutableSet>(copy)->addObject(setKey(3));
    EXPECT_EQ(set->count(), 2u);
    EXPECT_EQ(NCast<NSet>(copy)->count(), 3u);

    // An enumerator keeps answering null after the end, and keeps its set
    // alive.
    NSmartPtr<NEnumerator> enumerator;
    set->objectEnumerator(enumerator);
    EXPECT_STREQ(enumerator->className(), "NSetEnumerator");
    EXPECT_NE(NCast<NEnumerator>(enumerator), nullptr);
    set = nullptr;
    NSmartPtr<NObject> member;
    int seen = 0;
    for (enumerator->nextObject(member); member; enumerator->nextObject(member))
        ++seen;
    EXPECT_EQ(seen, 2);
    enumerator->nextObject(member);
    EXPECT_FALSE(member);

    NSetIterator iterator(NCast<NSet>(copy));
    int counted = 0;
    for (iterator.next(member); member; iterator.next(member))
        ++counted;
    EXPECT_EQ(counted, 3);
    iterator.next(member);
    EXPECT_FALSE(member);
}

TEST(NSet, MutableCreationAndBulkAdds)
{
    NSmartPtr<NMutableSet> set;
    NSmartPtr<SetTestKey> a = setKey(1);
    NSmartPtr<SetTestKey> b = setKey(2);
    NMutableSet::withObjects(set, a.get(), b.get(), setKey(1).get(), nullptr);
    EXPECT_EQ(set->count(), 2u);
    NMutableSet::withObject(a, set);
    EXPECT_EQ(set->count(), 1u);

    NSmartPtr<NMutableArray> array;
    NMutableArray::create(array);
    for (int i = 0; i < 5; ++i)
        array->addObject(setKey(i % 3));
    set->addObjectsFromArray(array);
    set->addObjectsFromArray(nullptr);
    EXPECT_EQ(set->count(), 3u);

    NSmartPtr<NSet> other;
    NSet::withObject(setKey(9), other);
    set->unionSet(other);
    set->unionSet(nullptr);
    set->unionSet(set);
    EXPECT_EQ(set->count(), 4u);
    EXPECT_TRUE(set->containsObject(setKey(9)));
}

// Random adds and removes against std::set.
TEST(NSet, AgreesWithAModel)
{
    std::mt19937 random(134);
    std::uniform_int_distribution<int> id(0, 300);
    NSmartPtr<NMutableSet> set;
    NMutableSet::create(set);
    std::set<int> model;
    for (int step = 0; step < 5000; ++step) {
        int k = id(random);
        // Few hash values, so chains grow long.
        uint64_t hash = uint64_t(k % 37);
        if (random() % 3) {
            set->addObject(setKey(k, hash));
            model.insert(k);
        } else {
            set->removeObject(setKey(k, hash));
            model.erase(k);
        }
        ASSERT_EQ(set->count(), model.size());
    }
    std::vector<int> walk = setWalk(set);
    std::sort(walk.begin(), walk.end());
    EXPECT_EQ(walk, std::vector<int>(model.begin(), model.end()));
    for (int k = 0; k <= 300; ++k)
        ASSERT_EQ(set->containsObject(setKey(k, uint64_t(k % 37))), model.count(k) == 1) << k;
}

} // namespace
