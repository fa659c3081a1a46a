#include "ZuShared/object/NObjectArena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

// Counts its destructions, so that every object can be seen to go exactly
// once whatever the order and the thread.
class ArenaProbe : public NObject {
    N_CLASS(ArenaProbe, NObject)
public:
    explicit ArenaProbe(std::atomic<int>* gone, uint64_t value)
        : m_gone(gone)
        , m_value(value)
    {
    }
    ~ArenaProbe() override { m_gone->fetch_add(1); }
    std::atomic<int>* m_gone;
    uint64_t m_value;
};

// An object too large for an arena chunk.
class LargeProbe : public NObject {
    N_CLASS(LargeProbe, NObject)
public:
    uint8_t m_bytes[NObjectArena::kLargestObject + 1] = {};
};

// Many objects across many chunks, the arena gone before most of them,
// released in a shuffled order on two threads: each is destroyed once and
// keeps its value to the end. The sanitizers see any chunk freed too early
// or never.
TEST(NObjectArena, ObjectsOutliveTheArenaAndGoInAnyOrder)
{
    std::atomic<int> gone { 0 };
    constexpr int kCount = 20000; // several 64 KiB chunks
    std::vector<NSmartPtr<ArenaProbe>> objects;
    {
        NObjectArena arena;
        for (int i = 0; i < kCount; ++i) {
            objects.push_back(arena.make<ArenaProbe>(&gone, uint64_t(i) * 3));
            EXPECT_EQ(objects.back()->retainCount(), 1);
        }
        // Some go while the arena still fills its chunks.
        for (int i = 0; i < kCount; i += 7)
            objects[size_t(i)] = nullptr;
    }
    std::shuffle(objects.begin(), objects.end(), std::mt19937(11));
    for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]) {
            EXPECT_TRUE(objects[i]->isInArena());
            EXPECT_EQ(objects[i]->m_value % 3, 0u);
        }
    }
    std::vector<NSmartPtr<ArenaProbe>> other(objects.begin() + kCount / 2, objects.end());
    objects.resize(kCount / 2);
    std::thread releaser([&] { other.clear(); });
    objects.clear();
    releaser.join();
    EXPECT_EQ(gone.load(), kCount);
}

// What does not fit a chunk comes from the heap and goes back there; an
// object made with room after it has that room.
TEST(NObjectArena, LargeObjectsAndExtraRoom)
{
    NObjectArena arena;
    NSmartPtr<LargeProbe> large = arena.make<LargeProbe>();
    EXPECT_FALSE(large->isInArena());
    large->m_bytes[NObjectArena::kLargestObject] = 7;

    std::atomic<int> gone { 0 };
    NSmartPtr<ArenaProbe> withRoom = arena.makeWithExtra<ArenaProbe>(100, &gone, 5);
    EXPECT_TRUE(withRoom->isInArena());
    uint8_t* room = reinterpret_cast<uint8_t*>(withRoom.get()) + sizeof(ArenaProbe);
    for (int i = 0; i < 100; ++i)
        room[i] = uint8_t(i);
    NSmartPtr<ArenaProbe> next = arena.make<ArenaProbe>(&gone, 6);
    EXPECT_GE(reinterpret_cast<uint8_t*>(next.get()), room + 100) << "the next object starts after the room";
    EXPECT_EQ(room[99], 99);

    // A plain object is no arena's.
    NSmartPtr<ArenaProbe> plain = NMakeObject<ArenaProbe>(&gone, 1);
    EXPECT_FALSE(plain->isInArena());
    withRoom = nullptr;
    next = nullptr;
    plain = nullptr;
    EXPECT_EQ(gone.load(), 3);
}

} // namespace
