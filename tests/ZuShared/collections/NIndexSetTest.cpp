#include "ZuShared/collections/NIndexSet.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "ZuShared/text/NString.h"

namespace {

std::string indexSetDescription(NIndexSet* set)
{
    NSmartPtr<NString> text;
    set->description(text);
    return text->cString();
}

std::vector<uint64_t> indexSetAll(NIndexSet* set)
{
    std::vector<uint64_t> indexes(1000);
    indexes.resize(set->getIndexes(indexes.data(), indexes.size(), nullptr));
    return indexes;
}

TEST(NIndexSet, NewSetIsEmptyWithOneZeroRange)
{
    NSmartPtr<NMutableIndexSet> set;
    NMutableIndexSet::create(set);
    EXPECT_EQ(set->count(), 0u);
    EXPECT_EQ(set->firstIndex(), NNotFound);
    EXPECT_EQ(set->lastIndex(), NNotFound);
    EXPECT_FALSE(set->containsIndex(0));
    EXPECT_EQ(set->indexGreaterThanOrEqualToIndex(0), NNotFound);
    EXPECT_EQ(set->indexLessThanOrEqualToIndex(5), NNotFound);
    EXPECT_EQ(indexSetDescription(set), "[number of indexes: 0 (in 1 ranges), indexes: ([])");
    set->removeIndex(0);
    set->shiftIndexesStartingAtIndex(0, 3);
    set->shiftIndexesStartingAtIndex(5, -3);
    EXPECT_EQ(indexSetDescription(set), "[number of indexes: 0 (in 1 ranges), indexes: ([])");
    set->removeAllIndexes();
    EXPECT_EQ(indexSetDescription(set), "[number of indexes: 0 (in 0 ranges), indexes: ([])");
    EXPECT_EQ(set->firstIndex(), NNotFound);

    // The first addition replaces the zero range.
    NMutableIndexSet::create(set);
    set->addIndex(0);
    EXPECT_EQ(indexSetDescription(set), "[number of indexes: 1 (in 1 ranges), indexes: ([0])");
    // An empty range adds nothing and hides nothing.
    set->addIndexesInRange(3, 0);
    set->addIndexesInRange(0, 0);
    EXPECT_EQ(set->firstIndex(), 0u);
    EXPECT_EQ(indexSetDescription(set), "[number of indexes: 1 (in 1 ranges), indexes: ([0])");
}

TEST(NIndexSet, AddingJoinsTouchingRangesAndRemovingSplits)
{
    NSmartPtr<NMutableIndexSet> set;
    NMutableIndexSet::create(set);
    set->addIndexesInRange(5, 3);
    set->addIndexesInRange(8, 2);
    EXPECT_EQ(indexSetDescription(set), "[number of indexes: 5 (in 1 ranges), indexes: ([5, 6, 7, 8, 9])");
    set->removeIndexesInRange(6, 1);
    EXPECT_EQ(indexSetDescription(set), "[number of indexes: 4 (in 2 ranges), indexes: ([5, 7, 8, 9])");
    set->removeIndexesInRange(6, 0);
    EXPECT_EQ(set->count(), 4u);

    // One addition spanning several ranges and the gaps between them.
    set->addIndexesInRange(20, 2);
    set->addIndexesInRange(30, 1);
    set->addIndexesInRange(1, 29);
    EXPECT_EQ(indexSetDescription(set), "[number of indexes: 30 (in 1 ranges), indexes: ([1, 2, 3, 4, 5, 6, 7, 8, "
                                        "9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, "
                                        "27, 28, 29, 30])");
    EXPECT_EQ(set->firstIndex(), 1u);
    EXPECT_EQ(set->lastIndex(), 30u);

    NSmartPtr<NIndexSet> a;
    NSmartPtr<NIndexSet> b;
    NIndexSet::withIndexesInRange(1, 30, a);
    NIndexSet::withIndexesInRange(1, 29, b);
    EXPECT_TRUE(set->isEqualToIndexSet(a));
    EXPECT_FALSE(set->isEqualToIndexSet(b));
    // Equality of the objects themselves is identity.
    EXPECT_FALSE(set->isEqual(a));
    NSmartPtr<NObject> copy;
    a->copy(copy);
    EXPECT_FALSE(copy);
}

TEST(NIndexSet, Neighbours)
{
    NSmartPtr<NMutableIndexSet> set;
    NMutableIndexSet::withIndexesInRange(5, 5, set);
    set->addIndex(20);
    struct Case {
        uint64_t index;
        uint64_t greater;
        uint64_t greaterOrEqual;
        uint64_t less;
        uint64_t lessOrEqual;
    };
    const Case cases[] = {
        { 0, 5, 5, NNotFound, NNotFound },
        { 4, 5, 5, NNotFound, NNotFound },
        { 5, 6, 5, NNotFound, 5 },
        { 7, 8, 7, 6, 7 },
        { 9, 20, 9, 8, 9 },
        { 10, 20, 20, 9, 9 },
        { 19, 20, 20, 9, 9 },
        { 20, NNotFound, 20, 9, 20 },
        { 21, NNotFound, NNotFound, 20, 20 },
        { UINT64_MAX, NNotFound, NNotFound, 20, 20 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(set->indexGreaterThanIndex(c.index), c.greater);
        EXPECT_EQ(set->indexGreaterThanOrEqualToIndex(c.index), c.greaterOrEqual);
        EXPECT_EQ(set->indexLessThanIndex(c.index), c.less);
        EXPECT_EQ(set->indexLessThanOrEqualToIndex(c.index), c.lessOrEqual);
    }
}

// A range query over a gap between two stored ranges is not contained, even
// when both of its ends are.
TEST(NIndexSet, ContainsAndIntersectsRanges)
{
    NSmartPtr<NMutableIndexSet> set;
    NMutableIndexSet::withIndexesInRange(5, 5, set);
    set->addIndexesInRange(20, 10);
    struct Case {
        uint64_t location;
        uint64_t length;
        bool contains;
        bool intersects;
    };
    const Case cases[] = {
        { 5, 5, true, true },
        { 6, 3, true, true },
        { 8, 15, false, true },
        { 9, 12, false, true },
        { 9, 2, false, true },
        { 10, 10, false, false },
        { 0, 5, false, false },
        { 0, 6, false, true },
        { 29, 1, true, true },
        { 29, 2, false, true },
        { 30, 5, false, false },
        { 7, 0, false, false },
        { 25, UINT64_MAX, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.location) + "+" + std::to_string(c.length));
        EXPECT_EQ(set->containsIndexesInRange(c.location, c.length), c.contains);
        EXPECT_EQ(set->intersectsIndexesInRange(c.location, c.length), c.intersects);
    }
    EXPECT_TRUE(set->containsIndex(9));
    EXPECT_FALSE(set->containsIndex(10));

    NSmartPtr<NMutableIndexSet> other;
    NMutableIndexSet::withIndexesInRange(6, 2, other);
    other->addIndex(25);
    EXPECT_TRUE(set->containsIndexes(other));
    other->addIndex(15);
    EXPECT_FALSE(set->containsIndexes(other));
    NSmartPtr<NIndexSet> empty;
    NIndexSet::create(empty);
    EXPECT_TRUE(set->containsIndexes(empty));
}

TEST(NIndexSet, ShiftIndexes)
{
    NSmartPtr<NMutableIndexSet> set;
    NMutableIndexSet::withIndexesInRange(5, 5, set);
    set->shiftIndexesStartingAtIndex(7, 3);
    EXPECT_EQ(indexSetAll(set), (std::vector<uint64_t> { 5, 6, 10, 11, 12 }));
    // Moving down closes the gap and joins the ranges again.
    set->shiftIndexesStartingAtIndex(10, -3);
    EXPECT_EQ(indexSetDescription(set), "[number of indexes: 5 (in 1 ranges), indexes: ([5, 6, 7, 8, 9])");
    // Moving down over existing indexes removes the ones given way.
    set->shiftIndexesStartingAtIndex(8, -2);
    EXPECT_EQ(indexSetAll(set), (std::vector<uint64_t> { 5, 6, 7 }));
    // Indexes that would fall below 0 are dropped.
    set->shiftIndexesStartingAtIndex(0, -6);
    EXPECT_EQ(indexSetAll(set), (std::vector<uint64_t> { 0, 1 }));
    // Nothing at or above the index: nothing moves.
    set->shiftIndexesStartingAtIndex(2, 100);
    EXPECT_EQ(indexSetAll(set), (std::vector<uint64_t> { 0, 1 }));
    // Indexes pushed beyond the 64-bit range are dropped, not wrapped.
    set->shiftIndexesStartingAtIndex(1, INT64_MAX);
    set->shiftIndexesStartingAtIndex(2, INT64_MAX);
    EXPECT_EQ(set->firstIndex(), 0u);
    EXPECT_EQ(set->lastIndex(), 0u);
}

TEST(NIndexSet, GetIndexesStaysInsideTheRange)
{
    NSmartPtr<NMutableIndexSet> set;
    NMutableIndexSet::withIndexesInRange(0, 10, set);
    set->addIndexesInRange(20, 5);
    uint64_t buffer[4];
    NRange range { 5, 18 };
    EXPECT_EQ(set->getIndexes(buffer, 4, &range), 4u);
    EXPECT_EQ(std::vector<uint64_t>(buffer, buffer + 4), (std::vector<uint64_t> { 5, 6, 7, 8 }));
    EXPECT_EQ(range.location, 9u);
    EXPECT_EQ(range.length, 14u);
    EXPECT_EQ(set->getIndexes(buffer, 4, &range), 4u);
    EXPECT_EQ(std::vector<uint64_t>(buffer, buffer + 4), (std::vector<uint64_t> { 9, 20, 21, 22 }));
    EXPECT_EQ(range.location, 23u);
    EXPECT_EQ(range.length, 0u);
    EXPECT_EQ(set->getIndexes(buffer, 4, &range), 0u);
    EXPECT_EQ(range.location, 23u);

    std::vector<uint64_t> all(3);
    EXPECT_EQ(set->getIndexes(all.data(), 3, nullptr), 3u);
    EXPECT_EQ(all, (std::vector<uint64_t> { 0, 1, 2 }));
}

// Random operations against std::set: the same indexes, the same answers,
// and always the fewest ranges that hold them.
TEST(NIndexSet, AgreesWithAModel)
{
    std::mt19937_64 random(135);
    std::uniform_int_distribution<uint64_t> position(0, 120);
    std::uniform_int_distribution<uint64_t> span(0, 12);
    std::uniform_int_distribution<int> operation(0, 5);
    NSmartPtr<NMutableIndexSet> set;
    NMutableIndexSet::create(set);
    std::set<uint64_t> model;
    for (int step = 0; step < 3000; ++step) {
        uint64_t location = position(random);
        uint64_t length = span(random);
        int op = operation(random);
        if (op <= 1) {
            set->addIndexesInRange(location, length);
            for (uint64_t i = location; i < location + length; ++i)
                model.insert(i);
        } else if (op <= 3) {
            set->removeIndexesInRange(location, length);
            for (uint64_t i = location; i < location + length; ++i)
                model.erase(i);
        } else if (op == 4) {
            set->shiftIndexesStartingAtIndex(location, int64_t(length));
            std::set<uint64_t> moved;
            for (uint64_t i : model)
                moved.insert(i < location ? i : i + length);
            model.swap(moved);
        } else {
            set->shiftIndexesStartingAtIndex(location, -int64_t(length));
            uint64_t low = location >= length ? location - length : 0;
            std::set<uint64_t> moved;
            for (uint64_t i : model) {
                if (i < low)
                    moved.insert(i);
                else if (i >= location && i >= length)
                    moved.insert(i - length);
            }
            model.swap(moved);
        }
        if (model.size() > 400)
            model.clear(), set->removeAllIndexes();

        ASSERT_EQ(set->count(), model.size()) << step;
        ASSERT_EQ(indexSetAll(set), std::vector<uint64_t>(model.begin(), model.end())) << step;
        if (step % 10)
            continue;
        uint64_t runs = 0;
        for (uint64_t i : model)
            runs += model.count(i - 1) && i != 0 ? 0 : 1;
        std::string description = indexSetDescription(set);
        if (!model.empty()) {
            ASSERT_NE(description.find("(in " + std::to_string(runs) + " ranges)"), std::string::npos) << description;
        }
        for (uint64_t q = 0; q < 140; ++q) {
            auto atOrAbove = model.lower_bound(q);
            auto above = model.upper_bound(q);
            ASSERT_EQ(set->containsIndex(q), model.count(q) == 1);
            ASSERT_EQ(set->indexGreaterThanOrEqualToIndex(q), atOrAbove == model.end() ? NNotFound : *atOrAbove);
            ASSERT_EQ(set->indexGreaterThanIndex(q), above == model.end() ? NNotFound : *above);
            ASSERT_EQ(set->indexLessThanOrEqualToIndex(q), above == model.begin() ? NNotFound : *std::prev(above));
            ASSERT_EQ(set->indexLessThanIndex(q), atOrAbove == model.begin() ? NNotFound : *std::prev(atOrAbove));
            uint64_t length = span(random) + 1;
            bool all = true;
            bool any = false;
            for (uint64_t i = q; i < q + length; ++i) {
                all = all && model.count(i);
                any = any || model.count(i);
            }
            ASSERT_EQ(set->containsIndexesInRange(q, length), all) << q << "+" << length;
            ASSERT_EQ(set->intersectsIndexesInRange(q, length), any) << q << "+" << length;
        }
    }
}

TEST(NIndexSet, SetOperationsWithOtherSetsAndItself)
{
    NSmartPtr<NMutableIndexSet> set;
    NMutableIndexSet::withIndexesInRange(1, 3, set);
    NSmartPtr<NMutableIndexSet> other;
    NMutableIndexSet::withIndex(10, other);
    other->addIndex(12);
    set->addIndexes(other);
    EXPECT_EQ(indexSetAll(set), (std::vector<uint64_t> { 1, 2, 3, 10, 12 }));
    set->addIndexes(set);
    EXPECT_EQ(set->count(), 5u);
    set->removeIndexes(other);
    EXPECT_EQ(indexSetAll(set), (std::vector<uint64_t> { 1, 2, 3 }));

    NSmartPtr<NMutableIndexSet> copy = NMakeObject<NMutableIndexSet>(set.get());
    EXPECT_TRUE(copy->isEqualToIndexSet(set));
    copy->removeIndex(2);
    EXPECT_EQ(set->count(), 3u);
    set->removeIndexes(set);
    EXPECT_EQ(set->count(), 0u);
    EXPECT_STREQ(set->className(), "NMutableIndexSet");
    EXPECT_NE(NCast<NIndexSet>(static_cast<NObject*>(set.get())), nullptr);
}

} // namespace
