#include "ZuShared/collections/NArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ZuShared/collections/NArrayEnumerator.h"
#include "ZuShared/collections/NArrayIterator.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableArrayEnumerator.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/collections/CollectionsTestSupport.h"
#include "tests/support/NLogCapture.h"

namespace {

int gLiveValues = 0;

// A small value object: equal by value, hashed by value.
class Value : public NObject {
    N_CLASS(Value, NObject)
public:
    explicit Value(int64_t value)
        : m_value(value)
    {
        ++gLiveValues;
    }
    ~Value() override { --gLiveValues; }
    bool isEqual(NObject* other) override
    {
        Value* value = NCast<Value>(other);
        return value && value->m_value == m_value;
    }
    uint64_t hash() override { return uint64_t(m_value) * 0x9E3779B97F4A7C15ULL; }
    int64_t m_value;
};

int64_t valueOf(NObject* object)
{
    return NCast<Value>(object)->m_value;
}

NSmartPtr<NMutableArray> arrayOf(const std::vector<int64_t>& values)
{
    NSmartPtr<NMutableArray> array;
    NMutableArray::create(array);
    for (int64_t value : values)
        array->addObject(NMakeObject<Value>(value));
    return array;
}

std::vector<int64_t> valuesOf(NArray* array)
{
    std::vector<int64_t> values;
    for (uint64_t i = 0; i < array->count(); ++i)
        values.push_back(valueOf(array->objectAtIndexNoRetain(i)));
    return values;
}

// Comparators and predicates are bound methods of an own object.
class Ordering : public NObject {
    N_CLASS(Ordering, NObject)
public:
    int64_t compare(NObject* a, NObject* b)
    {
        ++m_calls;
        m_pairs.push_back({ a, b });
        int64_t x = valueOf(a);
        int64_t y = valueOf(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // Answers a raw difference, as many comparators do.
    int64_t difference(NObject* a, NObject* b) { return valueOf(a) - valueOf(b); }
    bool isEven(NObject* object)
    {
        ++m_calls;
        return valueOf(object) % 2 == 0;
    }
    int m_calls = 0;
    std::vector<std::pair<NObject*, NObject*>> m_pairs;
};

int64_t compareValues(NObject* a, NObject* b, void* context)
{
    EXPECT_EQ(context, nullptr);
    int64_t x = valueOf(a);
    int64_t y = valueOf(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

class NArrayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gLiveValues = 0;
        m_ordering = NMakeObject<Ordering>();
        m_comparator = NComparator::create(m_ordering.get(), &Ordering::compare);
        m_isEven = NPredicate::create(m_ordering.get(), &Ordering::isEven);
    }
    void TearDown() override
    {
        m_comparator = nullptr;
        m_isEven = nullptr;
        m_ordering = nullptr;
        EXPECT_EQ(gLiveValues, 0) << "every element is released";
    }

    NSmartPtr<Ordering> m_ordering;
    NSmartPtr<NComparator> m_comparator;
    NSmartPtr<NPredicate> m_isEven;
};

TEST_F(NArrayTest, ConstructionRetainsEachElementOnce)
{
    NSmartPtr<Value> one = NMakeObject<Value>(1);
    NSmartPtr<Value> two = NMakeObject<Value>(2);
    {
        NSmartPtr<NArray> single;
        NArray::withObject(one, single);
        EXPECT_EQ(one->retainCount(), 2);
        NSmartPtr<NObject> holders[] = { one.get(), two.get(), one.get() };
        NSmartPtr<NArray> listed;
        NArray::withObjects(holders, 3, listed);
        EXPECT_EQ(valuesOf(listed), (std::vector<int64_t> { 1, 2, 1 }));
        EXPECT_EQ(one->retainCount(), 6) << "own, single, two holders, twice listed";
        NSmartPtr<NArray> copied;
        NArray::withArray(listed, copied);
        EXPECT_EQ(one->retainCount(), 8);

        NSmartPtr<NArray> empty;
        NArray::newEmpty(empty);
        EXPECT_EQ(empty->count(), 0u);

        NSmartPtr<NObject> first;
        NSmartPtr<NObject> last;
        listed->firstObject(first);
        listed->lastObject(last);
        EXPECT_EQ(first.get(), one.get());
        EXPECT_EQ(last.get(), one.get());
    }
    EXPECT_EQ(one->retainCount(), 1);
    EXPECT_EQ(two->retainCount(), 1);
}

TEST_F(NArrayTest, EqualityAndHash)
{
    NSmartPtr<NMutableArray> a = arrayOf({ 1, 2, 3 });
    NSmartPtr<NArray> b;
    NArray::withArray(arrayOf({ 1, 2, 3 }), b);
    EXPECT_TRUE(a->isEqual(b));
    EXPECT_TRUE(b->isEqual(a));
    EXPECT_FALSE(a->isEqual(arrayOf({ 1, 2 })));
    EXPECT_FALSE(a->isEqual(arrayOf({ 1, 2, 4 })));
    EXPECT_FALSE(a->isEqual(nullptr));
    EXPECT_FALSE(a->isEqual(NMakeObject<Value>(1)));
    EXPECT_TRUE(arrayOf({})->isEqual(arrayOf({})));

    // Equal arrays hash alike; every element counts, in order, and equal
    // elements do not cancel out.
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_EQ(arrayOf({})->hash(), 0u);
    std::vector<uint64_t> hashes = {
        a->hash(),
        arrayOf({ 3, 2, 1 })->hash(),
        arrayOf({ 1, 2, 3, 4, 5 })->hash(),
        arrayOf({ 1, 2, 3, 4, 5, 6, 7 })->hash(),
        arrayOf({ 1, 2, 3, 4, 5, 6, 8 })->hash(),
        arrayOf({ 1 })->hash(),
        arrayOf({ 1, 1 })->hash(),
        arrayOf({ 2, 2 })->hash(),
        arrayOf({ 1, 1, 1 })->hash(),
    };
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(std::adjacent_find(hashes.begin(), hashes.end()), hashes.end());
}

TEST_F(NArrayTest, LinearSearches)
{
    NSmartPtr<NMutableArray> array = arrayOf({ 5, 7, 5, 9 });
    NSmartPtr<Value> five = NMakeObject<Value>(5);
    NSmartPtr<Value> nine = NMakeObject<Value>(9);
    NSmartPtr<Value> missing = NMakeObject<Value>(4);
    EXPECT_EQ(array->indexOfObject(five), 0u);
    EXPECT_EQ(array->indexOfObject(missing), NNotFound);
    EXPECT_TRUE(array->containsObject(nine));
    EXPECT_FALSE(array->containsObject(missing));
    EXPECT_EQ(array->indexOfObjectInRange(five, 1, 3), 2u);
    EXPECT_EQ(array->indexOfObjectInRange(nine, 0, 3), NNotFound);
    // Length 0 touches nothing, even at a location past the end.
    EXPECT_EQ(array->indexOfObjectInRange(five, 1000, 0), NNotFound);
    EXPECT_EQ(array->indexOfObjectInRange(five, 2, UINT64_MAX), NNotFound) << "an overflowing range";
}

TEST_F(NArrayTest, BinarySearchOptions)
{
    struct Case {
        const char* label;
        std::vector<int64_t> values;
        int64_t probe;
        uint32_t options;
        uint64_t location;
        uint64_t length; // UINT64_MAX: the whole array
        uint64_t expected;
    };
    const uint64_t all = UINT64_MAX;
    const Case cases[] = {
        { "insertion between", { 10, 20, 30 }, 15, kNBinarySearchInsertionIndex, 0, all, 1 },
        { "insertion before all", { 10, 20, 30 }, 5, kNBinarySearchInsertionIndex, 0, all, 0 },
        { "insertion after all", { 10, 20, 30 }, 35, kNBinarySearchInsertionIndex, 0, all, 3 },
        { "insertion after an equal one", { 10, 20, 30 }, 20, kNBinarySearchInsertionIndex, 0, all, 2 },
        { "insertion into an empty range", { 10, 20, 30 }, 20, kNBinarySearchInsertionIndex, 1, 0, 1 },
        { "no option bit", { 10, 20, 30 }, 20, 0, 0, all, NNotFound },
        { "first equal", { 1, 2, 2, 2, 3 }, 2, kNBinarySearchFirstEqual, 0, all, 1 },
        { "last equal", { 1, 2, 2, 2, 3 }, 2, kNBinarySearchLastEqual, 0, all, 3 },
        { "first wins over last", { 1, 2, 2, 2, 3 }, 2, kNBinarySearchFirstEqual | kNBinarySearchLastEqual, 0, all, 1 },
        { "first equal inside a range", { 2, 2, 2, 2, 3 }, 2, kNBinarySearchFirstEqual, 2, 3, 2 },
        { "last equal inside a range", { 1, 2, 2, 2, 2 }, 2, kNBinarySearchLastEqual, 0, 3, 2 },
        { "first equal missing", { 1, 2, 2, 2, 3 }, 4, kNBinarySearchFirstEqual, 0, all, NNotFound },
        { "last equal missing", { 1, 3 }, 2, kNBinarySearchLastEqual, 0, all, NNotFound },
        { "first equal of an empty array", {}, 2, kNBinarySearchFirstEqual, 0, all, NNotFound },
        { "insertion into an empty array", {}, 2, kNBinarySearchInsertionIndex, 0, all, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NSmartPtr<NMutableArray> array = arrayOf(c.values);
        uint64_t length = c.length == all ? array->count() : c.length;
        NSmartPtr<Value> probe = NMakeObject<Value>(c.probe);
        EXPECT_EQ(array->indexOfObjectInSortedRange(probe, c.location, length, c.options, m_comparator), c.expected);
    }
}

TEST_F(NArrayTest, RemoveObjectRemovesEveryEqualElement)
{
    NSmartPtr<NMutableArray> array = arrayOf({ 7, 1, 1, 8, 1 });
    array->removeObject(NMakeObject<Value>(1));
    EXPECT_EQ(valuesOf(array), (std::vector<int64_t> { 7, 8 }));

    // The object may be an element held only by this array; it stays alive
    // until the last comparison.
    array = arrayOf({ 3, 4, 3 });
    array->removeObject(array->objectAtIndexNoRetain(0));
    EXPECT_EQ(valuesOf(array), (std::vector<int64_t> { 4 }));
}

TEST_F(NArrayTest, Mutations)
{
    NSmartPtr<NMutableArray> array = arrayOf({ 1, 2, 3 });
    array->addObjectsFromArray(array);
    EXPECT_EQ(valuesOf(array), (std::vector<int64_t> { 1, 2, 3, 1, 2, 3 })) << "doubles exactly once";
    array->addObjectsFromArray(nullptr);

    array->insertObjectAtIndex(NMakeObject<Value>(0), 0);
    array->insertObjectAtIndex(NMakeObject<Value>(9), array->count());
    array->insertObjectAtIndex(NMakeObject<Value>(5), 3);
    EXPECT_EQ(valuesOf(array), (std::vector<int64_t> { 0, 1, 2, 5, 3, 1, 2, 3, 9 }));

    array->removeFirstObject();
    array->removeLastObject();
    array->removeObjectAtIndex(2);
    EXPECT_EQ(valuesOf(array), (std::vector<int64_t> { 1, 2, 3, 1, 2, 3 }));
    array->removeObjectsInRange(1, 3);
    EXPECT_EQ(valuesOf(array), (std::vector<int64_t> { 1, 2, 3 }));
    array->removeObjectsInRange(1, 0);

    NObject* middle = array->objectAtIndexNoRetain(1);
    array->replaceObjectAtIndex(1, middle);
    EXPECT_EQ(middle->retainCount(), 1) << "replacing with itself keeps the element alive";
    array->replaceObjectAtIndex(1, NMakeObject<Value>(20));
    array->exchangeObjectAtIndex(0, 2);
    EXPECT_EQ(valuesOf(array), (std::vector<int64_t> { 3, 20, 1 }));

    array->removeAllObjects();
    EXPECT_EQ(array->count(), 0u);
    EXPECT_EQ(gLiveValues, 0);
    array->addObject(NMakeObject<Value>(4));
    EXPECT_EQ(valuesOf(array), (std::vector<int64_t> { 4 }));
}

// A null object (a reader's absent value) is refused with a log line by
// every operation that stores one; the array stays as it was.
TEST_F(NArrayTest, NullObjectsAreRefused)
{
    NLogCapture log;
    NSmartPtr<NMutableArray> array = arrayOf({ 1, 2 });
    array->addObject(nullptr);
    array->insertObjectAtIndex(nullptr, 1);
    array->replaceObjectAtIndex(0, nullptr);
    EXPECT_EQ(valuesOf(array), (std::vector<int64_t> { 1, 2 }));
    NSmartPtr<NMutableArray> single;
    NMutableArray::withObject(nullptr, single);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->count(), 0u);
    for (const char* operation : { "addObject", "insertObjectAtIndex", "replaceObjectAtIndex", "withObject" })
        EXPECT_TRUE(log.contains(std::string(operation) + ": a null object refused")) << operation;
}

TEST_F(NArrayTest, PredicatesAndSortedness)
{
    NSmartPtr<NMutableArray> array = arrayOf({ 2, 4, 5, 6, 8, 9 });
    EXPECT_FALSE(array->allObjectsPass(m_isEven));
    EXPECT_EQ(m_ordering->m_calls, 3) << "stops at the first false answer";
    EXPECT_TRUE(arrayOf({})->allObjectsPass(m_isEven));

    array->filterUsingPredicate(m_isEven);
    EXPECT_EQ(valuesOf(array), (std::vector<int64_t> { 2, 4, 6, 8 }));
    EXPECT_TRUE(array->allObjectsPass(m_isEven));

    EXPECT_TRUE(array->isSortedUsingComparator(m_comparator));
    EXPECT_TRUE(arrayOf({ 1, 1, 2 })->isSortedUsingComparator(m_comparator));
    EXPECT_FALSE(arrayOf({ 1, 3, 2 })->isSortedUsingComparator(m_comparator));
    EXPECT_TRUE(arrayOf({ 5 })->isSortedUsingComparator(m_comparator));
    EXPECT_TRUE(arrayOf({})->isSortedUsingComparator(m_comparator));
}

TEST_F(NArrayTest, SortingEdges)
{
    NSmartPtr<NMutableArray> empty = arrayOf({});
    empty->sortUsingComparator(m_comparator);
    empty->sortUsingFunction(&compareValues);
    EXPECT_EQ(m_ordering->m_calls, 0) << "an empty array calls nothing";

    NSmartPtr<NMutableArray> single = arrayOf({ 4 });
    single->sortUsingComparator(m_comparator);
    ASSERT_FALSE(m_ordering->m_pairs.empty());
    for (const auto& pair : m_ordering->m_pairs) {
        EXPECT_EQ(pair.first, single->objectAtIndexNoRetain(0));
        EXPECT_EQ(pair.second, single->objectAtIndexNoRetain(0));
    }
    EXPECT_EQ(m_comparator->retainCount(), 1) << "held only during the sort";
}

TEST_F(NArrayTest, SortingOrdersAnyInput)
{
    std::mt19937 random(7);
    NSmartPtr<NComparator> difference = NComparator::create(m_ordering.get(), &Ordering::difference);
    for (int size : { 2, 3, 5, 16, 100, 1000 }) {
        for (int shape = 0; shape < 4; ++shape) {
            std::vector<int64_t> values(size);
            for (int i = 0; i < size; ++i) {
                switch (shape) {
                case 0: values[i] = int64_t(random() % 1000); break;
                case 1: values[i] = int64_t(random() % 3); break; // many equal
                case 2: values[i] = i; break;                     // sorted
                default: values[i] = size - i; break;             // reversed
                }
            }
            std::vector<int64_t> expected = values;
            std::sort(expected.begin(), expected.end());
            SCOPED_TRACE(testing::Message() << "size " << size << " shape " << shape);

            NSmartPtr<NMutableArray> array = arrayOf(values);
            array->sortUsingComparator(m_comparator);
            EXPECT_EQ(valuesOf(array), expected);
            array = arrayOf(values);
            array->sortUsingFunction(&compareValues);
            EXPECT_EQ(valuesOf(array), expected);
            array = arrayOf(values);
            array->sortUsingComparator(difference);
            EXPECT_EQ(valuesOf(array), expected);
        }
    }
}

TEST_F(NArrayTest, LargeSortedInputKeepsTheStackShallow)
{
    std::vector<int64_t> values(200000);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = int64_t(i % 2 ? i : values.size() - i);
    NSmartPtr<NMutableArray> array = arrayOf(values);
    array->sortUsingFunction(&compareValues);
    std::sort(values.begin(), values.end());
    EXPECT_EQ(valuesOf(array), values);
}

TEST_F(NArrayTest, IteratorTypedStepStopsAtAnotherClass)
{
    NSmartPtr<NString> a;
    NSmartPtr<NString> b;
    NString::withCString("a", a);
    NString::withCString("b", b);
    NSmartPtr<NArray> array;
    NArray::withObjects({ a.get(), NMakeObject<Value>(5).get(), b.get() }, array);

    NArrayIterator iterator(array);
    NSmartPtr<NString> step;
    ASSERT_TRUE(iterator.next(step));
    EXPECT_EQ(step.get(), a.get());
    EXPECT_FALSE(iterator.next(step)) << "the number ends a string loop";
    ASSERT_TRUE(iterator.current());
    EXPECT_EQ(valueOf(iterator.current()), 5);
    ASSERT_TRUE(iterator.next(step));
    EXPECT_EQ(step.get(), b.get());
    EXPECT_FALSE(iterator.next(step));
    EXPECT_EQ(iterator.current(), nullptr);

    NArrayIterator untyped(array);
    NSmartPtr<NObject> any;
    int steps = 0;
    while (untyped.next(any))
        ++steps;
    EXPECT_EQ(steps, 3);
}

TEST_F(NArrayTest, FirstElementCasts)
{
    NSmartPtr<NString> text;
    NString::withCString("x", text);
    NSmartPtr<NArray> strings;
    NArray::withObject(text, strings);
    NSmartPtr<NString> first;
    strings->firstString(first);
    EXPECT_EQ(first.get(), text.get());
    NArray::firstString(arrayOf({ 1 }), first);
    EXPECT_FALSE(first);
    NArray::firstString(arrayOf({}), first);
    EXPECT_FALSE(first);
    NArray::firstString(nullptr, first);
    EXPECT_FALSE(first);
}

TEST_F(NArrayTest, EnumeratorsReadTheLiveCount)
{
    NSmartPtr<NMutableArray> array = arrayOf({ 1, 2 });
    NSmartPtr<NArray> immutable;
    NArray::withArray(array, immutable);

    NSmartPtr<NEnumerator> plain;
    immutable->objectEnumerator(plain);
    EXPECT_STREQ(plain->className(), "NArrayEnumerator");
    EXPECT_EQ(immutable->retainCount(), 2) << "the enumerator keeps its array";

    NSmartPtr<NEnumerator> live;
    array->objectEnumerator(live);
    EXPECT_STREQ(live->className(), "NMutableArrayEnumerator");
    EXPECT_TRUE(NCast<NEnumerator>(live));
    EXPECT_EQ(array->registeredEnumeratorCount(), 1u);

    NSmartPtr<NObject> element;
    live->nextObject(element);
    EXPECT_EQ(valueOf(element), 1);
    array->addObject(NMakeObject<Value>(3));
    std::vector<int64_t> rest;
    while (live->nextObject(element), element)
        rest.push_back(valueOf(element));
    EXPECT_EQ(rest, (std::vector<int64_t> { 2, 3 }));

    live = nullptr;
    EXPECT_EQ(array->registeredEnumeratorCount(), 0u) << "a dying enumerator unregisters";

    // An insertion drops every registration; the enumerator keeps walking.
    array->objectEnumerator(live);
    array->insertObjectAtIndex(NMakeObject<Value>(0), 0);
    EXPECT_EQ(array->registeredEnumeratorCount(), 0u);
    live->nextObject(element);
    EXPECT_EQ(valueOf(element), 0);
    live = nullptr;

    // detach: a registered enumerator moves onto a private copy.
    NSmartPtr<NEnumerator> detached;
    array->objectEnumerator(detached);
    NCast<NMutableArrayEnumerator>(detached)->detach();
    EXPECT_EQ(array->registeredEnumeratorCount(), 0u);
    array->removeAllObjects();
    std::vector<int64_t> seen;
    while (detached->nextObject(element), element)
        seen.push_back(valueOf(element));
    EXPECT_EQ(seen, (std::vector<int64_t> { 0, 1, 2, 3 }));

    NSmartPtr<NString> notString;
    NSmartPtr<NEnumerator> again;
    immutable->objectEnumerator(again);
    again->nextString(notString);
    EXPECT_FALSE(notString);
}

TEST_F(NArrayTest, CopiesKeepTheElements)
{
    NSmartPtr<NMutableArray> array = arrayOf({ 1, 2 });
    NSmartPtr<NArray> copy;
    NArray::copyOf(array, copy);
    ASSERT_TRUE(copy);
    EXPECT_STREQ(copy->className(), "NArray");
    EXPECT_EQ(copy->objectAtIndexNoRetain(0), array->objectAtIndexNoRetain(0));
    EXPECT_EQ(array->objectAtIndexNoRetain(0)->retainCount(), 2);

    NSmartPtr<NMutableArray> mutableCopy;
    NArray::mutableArrayCopy(copy, mutableCopy);
    ASSERT_TRUE(mutableCopy);
    mutableCopy->addObject(NMakeObject<Value>(3));
    EXPECT_EQ(copy->count(), 2u);
    EXPECT_TRUE(NCast<NArray>(mutableCopy));

    NSmartPtr<NArray> notAnArray;
    NArray::copyOf(NMakeObject<Value>(1), notAnArray);
    EXPECT_FALSE(notAnArray);
}

} // namespace

namespace {

NSmartPtr<NNumber> numberOf(int32_t value)
{
    NSmartPtr<NNumber> number;
    NNumber::withInt(value, number);
    return number;
}

TEST(NArrayText, Description)
{
    NSmartPtr<NArray> digits;
    NArray::withObjects({ numberOf(1).get(), numberOf(2).get(), numberOf(3).get() }, digits);
    EXPECT_EQ(describeObject(digits), "[1, 2, 3]");
    NSmartPtr<NArray> empty;
    NArray::newEmpty(empty);
    EXPECT_EQ(describeObject(empty), "[]");
    NSmartPtr<NArray> nested;
    NArray::withObjects({ digits.get(), NSTR("x"), empty.get() }, nested);
    EXPECT_EQ(describeObject(nested), "[[1, 2, 3], x, []]");
}

TEST(NArrayText, ComponentsJoinedByString)
{
    NSmartPtr<NArray> words;
    NArray::withObjects({ NSTR("a"), NSTR("b\u00e9"), numberOf(7).get() }, words);
    NSmartPtr<NMutableString> joined;
    words->componentsJoinedByString(NSTR(", "), joined);
    ASSERT_TRUE(joined);
    EXPECT_STREQ(joined->cString(), "a, b\xc3\xa9, 7");
    words->componentsJoinedByString(nullptr, joined);
    EXPECT_STREQ(joined->cString(), "ab\xc3\xa9" "7");

    NSmartPtr<NArray> empty;
    NArray::newEmpty(empty);
    empty->componentsJoinedByString(NSTR("-"), joined);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->length(), 0u);
}

} // namespace
