#include "ZuShared/object/NGrowableArray.h"

#include <gtest/gtest.h>

#include <new>
#include <vector>

namespace {

using Array = NGrowableArray<int>;

std::vector<int> contents(const Array& array)
{
    return std::vector<int>(array.items, array.items + array.count);
}

TEST(NGrowableArray, GrowableCapacityFollowsPowersOfTwo)
{
    struct Step {
        uint64_t resizeTo;
        uint64_t capacity;
    };
    // From 64, 16 shrinks (16 < 64 / 2) but 17 does not (32 is not below 32).
    const Step steps[] = { { 9, 16 }, { 4, 16 }, { 0, 16 }, { 64, 64 }, { 17, 64 }, { 16, 16 }, { 1, 16 }, { 0, 16 }, { 1000, 1024 }, { 100, 128 } };
    Array array = Array::make(Array::kGrowable);
    for (const Step& step : steps) {
        array.resize(step.resizeTo);
        EXPECT_EQ(array.count, step.resizeTo);
        EXPECT_EQ(array.capacity, step.capacity) << "resize to " << step.resizeTo;
        EXPECT_NE(array.items, nullptr);
    }
    array.freeStorage();
}

TEST(NGrowableArray, NeverShrinkKeepsPeak)
{
    Array array = Array::make(Array::kGrowable | Array::kNeverShrink);
    array.resize(300);
    array.resize(0);
    EXPECT_EQ(array.capacity, 512u);
    EXPECT_EQ(array.count, 0u);
    array.freeStorage();
}

TEST(NGrowableArray, NotGrowableIsExact)
{
    Array array {}; // zero-filled: valid, empty, not growable
    EXPECT_EQ(array.items, nullptr);
    array.resize(3);
    EXPECT_EQ(array.capacity, 3u);
    array.resize(0);
    EXPECT_EQ(array.items, nullptr);
    EXPECT_EQ(array.capacity, 0u);
}

TEST(NGrowableArray, ReplaceShrinksGrowsAndOverwrites)
{
    struct Case {
        std::vector<int> start;
        uint64_t location;
        uint64_t length;
        std::vector<int> source;
        std::vector<int> expected;
    };
    const Case cases[] = {
        { { 1, 2, 3, 4, 5 }, 1, 3, { 9 }, { 1, 9, 5 } },
        { { 1, 2, 3, 4, 5 }, 1, 1, { 7, 8, 9 }, { 1, 7, 8, 9, 3, 4, 5 } },
        { { 1, 2, 3 }, 0, 2, { 8, 9 }, { 8, 9, 3 } },
        { { 1, 2, 3 }, 3, 0, { 4, 5 }, { 1, 2, 3, 4, 5 } },
        { { 1, 2, 3 }, 0, 3, {}, {} },
        { {}, 0, 0, { 1 }, { 1 } },
    };
    for (const Case& c : cases) {
        for (uint8_t flags : { uint8_t(0), uint8_t(Array::kGrowable) }) {
            Array array = Array::make(flags);
            array.replace(0, 0, c.start.data(), c.start.size());
            array.replace(c.location, c.length, c.source.empty() ? nullptr : c.source.data(), c.source.size());
            EXPECT_EQ(contents(array), c.expected);
            array.freeStorage();
        }
    }
}

TEST(NGrowableArray, InsertRemoveAndCopy)
{
    Array array = Array::make(Array::kGrowable);
    for (int i = 0; i < 5; ++i)
        array.append(i);
    array.insertAt(0, 10);
    array.insertAt(6, 11);
    array.removeAt(3);
    EXPECT_EQ(contents(array), (std::vector<int> { 10, 0, 1, 3, 4, 11 }));

    Array copy = array.copy();
    EXPECT_EQ(copy.capacity, 6u);
    EXPECT_EQ(copy.flags, array.flags);
    EXPECT_EQ(contents(copy), contents(array));
    copy.freeStorage();

    Array empty = Array::make(Array::kNeverShrink);
    Array emptyCopy = empty.copy();
    EXPECT_EQ(emptyCopy.items, nullptr);
    EXPECT_EQ(emptyCopy.flags, Array::kNeverShrink);
    array.freeStorage();
}

// A count whose byte size does not fit in 64 bits is refused like any
// allocation that fails: the array keeps its storage and its elements. A
// wrapped product once gave a few bytes of storage for such a capacity,
// and the next store wrote past them.
template<typename T>
void expectRefusedWithoutHarm(uint8_t flags, uint64_t count)
{
    using Wide = NGrowableArray<T>;
    Wide array = Wide::make(flags);
    for (uint64_t i = 0; i < 4; ++i)
        array.append(T { i + 1 });
    const uint64_t capacity = array.capacity;
    EXPECT_THROW(array.resize(count), std::bad_alloc);
    EXPECT_EQ(array.count, 4u);
    EXPECT_EQ(array.capacity, capacity);
    for (uint64_t i = 0; i < 4; ++i)
        EXPECT_EQ(array.items[i].value, i + 1);
    // Still usable.
    array.append(T { 5 });
    EXPECT_EQ(array.items[4].value, 5u);
    array.freeStorage();
}

struct EightBytes {
    uint64_t value;
};
struct SixteenBytes {
    uint64_t value;
    uint64_t pad = 0;
};

TEST(NGrowableArray, CountsWhoseByteSizeOverflowsAreRefused)
{
    struct Case {
        const char* name;
        uint8_t flags;
        uint64_t count;
        size_t elementSize;
    };
    const uint8_t growable = NGrowableArray<EightBytes>::kGrowable;
    const Case cases[] = {
        // Capacity 2^62 of 8 bytes: 2^65 bytes, 0 once wrapped.
        { "growable, 8-byte, 2^62", growable, uint64_t(1) << 62, 8 },
        // Exactly 2^61 + 1 of 8 bytes: 8 bytes once wrapped.
        { "exact, 8-byte, 2^61 + 1", 0, (uint64_t(1) << 61) + 1, 8 },
        // 2^60 + 1 grows to 2^61 of 16 bytes: 2^65 bytes.
        { "growable, 16-byte, 2^60 + 1", growable, (uint64_t(1) << 60) + 1, 16 },
        { "exact, 16-byte, 2^60 + 1", 0, (uint64_t(1) << 60) + 1, 16 },
        // The largest count a growable array's capacity can take.
        { "growable, 8-byte, 2^63", growable, uint64_t(1) << 63, 8 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.elementSize == 8)
            expectRefusedWithoutHarm<EightBytes>(c.flags, c.count);
        else
            expectRefusedWithoutHarm<SixteenBytes>(c.flags, c.count);
    }
}

} // namespace
