#include "ZuShared/object/NMutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(NConditionWaitSeconds, DeadlineIsWholeMilliseconds)
{
    struct Case {
        int64_t now;
        double seconds;
        time_t sec;
        long nsec;
    };
    const Case cases[] = {
        { 5123, 0.0005, 5, 123000000 }, // under a millisecond adds nothing
        { 5123, 1.25, 6, 373000000 },
        { 999, 0.0019, 1, 0 },
    };
    for (const Case& c : cases) {
        timespec deadline = NConditionDeadline(c.now, c.seconds);
        EXPECT_EQ(deadline.tv_sec, c.sec);
        EXPECT_EQ(deadline.tv_nsec, c.nsec);
    }
}

TEST(NCondition, TimesOutWithMinusTwo)
{
    NSmartPtr<NCondition> condition = NMakeObject<NCondition>();
    NSmartPtr<NMutex> mutex = NMakeObject<NMutex>();
    NMutexLocker lock(mutex->m_mutex);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(condition->waitWithTimeout(mutex, 0.02), -2);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
}

TEST(NCondition, BroadcastWakesUnlimitedWait)
{
    NSmartPtr<NCondition> condition = NMakeObject<NCondition>();
    NMutexInlineRec mutex;
    bool ready = false;
    std::thread waker([&] {
        NMutexLocker lock(mutex);
        ready = true;
        condition->broadcast();
    });
    {
        NMutexLocker lock(mutex);
        while (!ready)
            EXPECT_EQ(condition->waitWithTimeout(mutex, -1), 0);
    }
    waker.join();
}

TEST(NMutexInlineRec, IsRecursive)
{
    NMutexInlineRec mutex;
    mutex.lock();
    mutex.lock();
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
    mutex.unlock();
    // Still held once: another thread cannot take it.
    bool taken = true;
    std::thread other([&] { taken = mutex.tryLock(); });
    other.join();
    EXPECT_FALSE(taken);
    mutex.unlock();
    std::thread again([&] {
        taken = mutex.tryLock();
        if (taken)
            mutex.unlock();
    });
    again.join();
    EXPECT_TRUE(taken);
}

} // namespace
