#include "ZuShared/object/NMutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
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

TEST(NCondition, HugeAndNotANumberTimeoutsWaitWithoutLimit)
{
    // A deadline computed from these would overflow into the past and the
    // wait would return at once, a busy loop for a caller that waits again.
    const double timeouts[] = { 1e300, std::numeric_limits<double>::infinity(), std::nan(""), 1e12, 1e9 };
    for (double seconds : timeouts) {
        SCOPED_TRACE(seconds);
        NSmartPtr<NCondition> condition = NMakeObject<NCondition>();
        NMutexInlineRec mutex;
        bool ready = false;
        auto start = std::chrono::steady_clock::now();
        std::thread waker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            NMutexLocker lock(mutex);
            ready = true;
            condition->broadcast();
        });
        {
            NMutexLocker lock(mutex);
            while (!ready) {
                int result = condition->waitWithTimeout(mutex, seconds);
                if (result != 0) {
                    ADD_FAILURE() << "the wait answered " << result;
                    break;
                }
            }
        }
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
        waker.join();
    }
    timespec far = NConditionDeadline(1000, std::nan(""));
    EXPECT_EQ(far.tv_sec, time_t(1000000001));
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
