#include "app/ZuStackWalker.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A stack laid out by hand: slot 2k holds frame k's saved frame pointer
// (an index into the stack, or a raw value), slot 2k+1 its return address.
struct FakeStack {
    static constexpr int kSlots = 2 * (ZuStackWalker::kMaxFrames + 8);
    uint64_t slots[kSlots] {};

    uint64_t address(int slot) const { return uint64_t(reinterpret_cast<uintptr_t>(&slots[slot])); }
    void frame(int slot, uint64_t next, uint64_t returnAddress)
    {
        slots[slot] = next;
        slots[slot + 1] = returnAddress;
    }
};

struct Walked {
    std::vector<uint64_t> addresses;
    std::vector<int32_t> indexes;
    int32_t endCode = -1;
};

Walked walk(uint64_t instructionPointer, uint64_t framePointer)
{
    mcontext_t context {};
    context.gregs[REG_RIP] = greg_t(instructionPointer);
    context.gregs[REG_RBP] = greg_t(framePointer);
    context.gregs[REG_RSP] = greg_t(0x5555);
    ZuStackWalker walker(context);
    Walked walked;
    int32_t code;
    while ((code = walker.step()) == kZuStackWalkerSuccess) {
        uint64_t address = 0;
        EXPECT_EQ(walker.registerValue(REG_RIP, address), kZuStackWalkerSuccess);
        walked.addresses.push_back(address);
        walked.indexes.push_back(walker.frameIndex());
    }
    walked.endCode = code;
    return walked;
}

} // namespace

TEST(ZuStackWalker, FollowsTheChainToItsEnd)
{
    static FakeStack stack;
    stack.frame(0, stack.address(6), 0x1111);
    stack.frame(6, stack.address(10), 0x2222);
    // The outermost frame's saved frame pointer is zero: the walk ends
    // quietly, without reporting the return address beside it.
    stack.frame(10, 0, 0x3333);
    Walked walked = walk(0x9999, stack.address(0));
    EXPECT_EQ(walked.addresses, (std::vector<uint64_t> { 0x9999, 0x1111, 0x2222 }));
    EXPECT_EQ(walked.indexes, (std::vector<int32_t> { 0, 1, 2 }));
    EXPECT_EQ(walked.endCode, kZuStackWalkerNoMoreFrames);
}

// Every chain that does not climb, or leaves readable memory, ends with a
// bad frame after the frames before the break.
TEST(ZuStackWalker, BrokenChainsEndWithABadFrame)
{
    static FakeStack stack;
    // One page that cannot be read, for a frame pointer into it.
    void* guard = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guard, MAP_FAILED);
    uint64_t unreadable = uint64_t(reinterpret_cast<uintptr_t>(guard));

    struct Case {
        const char* name;
        void (*build)(FakeStack&, uint64_t unreadable);
        size_t frames; // reported before the end
    };
    const Case cases[] = {
        { "downwards at once",
            [](FakeStack& s, uint64_t) { s.frame(8, s.address(2), 0x1111); }, 1 },
        { "downwards later",
            [](FakeStack& s, uint64_t) {
                s.frame(8, s.address(12), 0x1111);
                s.frame(12, s.address(10), 0x2222);
            },
            2 },
        { "pointing at itself", [](FakeStack& s, uint64_t) { s.frame(8, s.address(8), 0x1111); }, 1 },
        { "into unreadable memory",
            [](FakeStack& s, uint64_t bad) { s.frame(8, bad, 0x1111); }, 2 },
        { "climbing without end",
            [](FakeStack& s, uint64_t) {
                for (int slot = 8; slot + 3 < FakeStack::kSlots; slot += 2)
                    s.frame(slot, s.address(slot + 2), 0x4000 + uint64_t(slot));
            },
            size_t(ZuStackWalker::kMaxFrames) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stack = FakeStack {};
        c.build(stack, unreadable);
        Walked walked = walk(0x9999, stack.address(8));
        EXPECT_EQ(walked.endCode, kZuStackWalkerBadFrame);
        EXPECT_EQ(walked.addresses.size(), c.frames);
    }
    // A frame pointer that is no address at all.
    for (uint64_t framePointer : { uint64_t(0), uint64_t(8), unreadable }) {
        Walked walked = walk(0x9999, framePointer);
        EXPECT_EQ(walked.endCode, kZuStackWalkerBadFrame);
        EXPECT_EQ(walked.addresses, (std::vector<uint64_t> { 0x9999 }));
    }
    munmap(guard, 4096);
}

TEST(ZuStackWalker, RegistersBeyondTheFirstFrameAreNotKnown)
{
    static FakeStack stack;
    stack.frame(0, stack.address(4), 0x1111);
    stack.frame(4, 0, 0);
    mcontext_t context {};
    context.gregs[REG_RIP] = 0x9999;
    context.gregs[REG_RSP] = 0x5555;
    context.gregs[REG_RBP] = greg_t(stack.address(0));
    ZuStackWalker walker(context);
    ASSERT_EQ(walker.step(), kZuStackWalkerSuccess);
    uint64_t value = 0;
    EXPECT_EQ(walker.registerValue(REG_RSP, value), kZuStackWalkerSuccess);
    EXPECT_EQ(value, 0x5555u);
    ASSERT_EQ(walker.step(), kZuStackWalkerSuccess);
    EXPECT_EQ(walker.registerValue(REG_RSP, value), kZuStackWalkerNotSupported);
    EXPECT_EQ(walker.registerValue(REG_RIP, value), kZuStackWalkerSuccess);
    EXPECT_EQ(value, 0x1111u);
    EXPECT_EQ(walker.registerValue(NGREG, value), kZuStackWalkerNotSupported);

    ZuStackWalker stateless;
    EXPECT_EQ(stateless.step(), kZuStackWalkerInternalError);
    EXPECT_EQ(stateless.registerValue(REG_RIP, value), kZuStackWalkerInternalError);
}

TEST(ZuStackWalker, SafeReadRefusesWhatCannotBeRead)
{
    uint64_t source[2] = { 0x0123456789abcdef, 42 };
    uint64_t copy[2] = {};
    EXPECT_TRUE(ZuSafeRead(uint64_t(reinterpret_cast<uintptr_t>(source)), copy, sizeof copy));
    EXPECT_EQ(copy[0], source[0]);
    EXPECT_EQ(copy[1], source[1]);

    long page = sysconf(_SC_PAGESIZE);
    auto* pages = static_cast<char*>(mmap(nullptr, size_t(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + page, size_t(page), PROT_NONE), 0);
    // A range that runs from readable into unreadable memory fails whole.
    EXPECT_FALSE(ZuSafeRead(uint64_t(reinterpret_cast<uintptr_t>(pages + page - 8)), copy, sizeof copy));
    EXPECT_TRUE(ZuSafeRead(uint64_t(reinterpret_cast<uintptr_t>(pages + page - 16)), copy, sizeof copy));
    EXPECT_FALSE(ZuSafeRead(0, copy, sizeof copy));
    munmap(pages, size_t(page) * 2);
}
