#include "platform/capture/DispatchQueue.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "tests/support/NLogCapture.h"

namespace {

TEST(DispatchQueue, RunsBlocksInOrderOnItsOwnNamedThread)
{
    NSmartPtr<vmac::DispatchQueue> queue;
    vmac::DispatchQueue::create("CGDS", queue);
    std::vector<int> order;
    std::string name;
    bool current = false;
    for (int i = 0; i < 100; ++i)
        queue->async([&, i] { order.push_back(i); });
    queue->async([&] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        current = queue->isCurrent();
        queue->drain(); // from its own thread: returns at once
    });
    queue->drain();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[size_t(i)], i);
    EXPECT_EQ(name, "CGDS");
    EXPECT_TRUE(current);
    EXPECT_FALSE(queue->isCurrent());
}

TEST(DispatchQueue, BlocksQueuedBeforeTheQueueGoesStillRun)
{
    std::atomic<int> ran { 0 };
    {
        NSmartPtr<vmac::DispatchQueue> queue;
        vmac::DispatchQueue::create("drain", queue);
        for (int i = 0; i < 10; ++i)
            queue->async([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 10);
}

TEST(DispatchQueue, TheLastReferenceMayGoInsideOneOfItsBlocks)
{
    std::atomic<bool> done { false };
    {
        NSmartPtr<vmac::DispatchQueue> queue;
        vmac::DispatchQueue::create("self", queue);
        NSmartPtr<vmac::DispatchQueue> held = queue;
        queue->async([held, &done]() mutable {
            held = nullptr; // may not be the last: the test's reference may still be there
            done = true;
        });
        queue->drain();
    }
    EXPECT_TRUE(done.load());
    // Now the block itself holds the last reference.
    std::atomic<bool> finished { false };
    auto* queue = new vmac::DispatchQueue("last");
    queue->retain();
    queue->async([queue, &finished] {
        queue->release();
        finished = true;
    });
    for (int i = 0; i < 500 && !finished.load(); ++i)
        usleep(1000);
    EXPECT_TRUE(finished.load());
    usleep(10000); // let the detached thread end before the leak check
}

} // namespace

namespace {

// A queue whose thread cannot be made is not handed out, and says so; the
// next one is made as usual.
TEST(DispatchQueue, NoThreadNoQueue)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("dispatch.thread", -1);
    NLogCapture log;
    NSmartPtr<vmac::DispatchQueue> queue;
    vmac::DispatchQueue::create("nothread", queue);
    EXPECT_FALSE(queue);
    EXPECT_TRUE(log.contains("no thread for queue nothread")) << log.text();

    vmac::DispatchQueue::create("thread", queue);
    ASSERT_TRUE(queue);
    std::atomic<bool> ran { false };
    queue->async([&] { ran = true; });
    queue->drain();
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
}

} // namespace
