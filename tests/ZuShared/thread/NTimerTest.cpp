#include "ZuShared/thread/NTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "ZuShared/system/NMainRunLoop.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts firings, where they ran and when; may invalidate on a given firing.
class TimerTarget : public NObject {
    N_CLASS(TimerTarget, NObject)
public:
    void onTimer(NTimer* timer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_times.push_back(Clock::now());
        m_onMain.push_back(NMainRunLoop::isMainThread());
        m_timers.push_back(timer);
        if (int(m_times.size()) == m_invalidateAt)
            timer->invalidate();
    }
    size_t firings()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_times.size();
    }

    std::mutex m_mutex;
    std::vector<Clock::time_point> m_times;
    std::vector<bool> m_onMain;
    std::vector<NTimer*> m_timers;
    int m_invalidateAt = 0;
};

// Notes its own destruction: as a timer's user info it shows when the timer
// itself went away.
class DeathWatch : public NObject {
    N_CLASS(DeathWatch, NObject)
public:
    explicit DeathWatch(std::atomic<bool>* gone)
        : m_gone(gone)
    {
    }
    ~DeathWatch() override { m_gone->store(true); }

private:
    std::atomic<bool>* m_gone;
};

NSmartPtr<NTimerCallback> timerCallback(TimerTarget* target)
{
    return NTimerCallback::create(target, &TimerTarget::onTimer);
}

double secondsBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

TEST(NTimer, OneShotFiresOnceOnMainAfterItsIntervalThenGoesAway)
{
    NSmartPtr<TimerTarget> target = NMakeObject<TimerTarget>();
    std::atomic<bool> timerGone { false };
    NSmartPtr<DeathWatch> info = NMakeObject<DeathWatch>(&timerGone);
    Clock::time_point start = Clock::now();
    {
        NSmartPtr<NTimer> timer;
        NTimer::scheduledTimer(timerCallback(target), false, info, 0.05, timer);
        ASSERT_TRUE(timer);
        EXPECT_TRUE(timer->isValid());
        NSmartPtr<NObject> stored;
        timer->userInfo(stored);
        EXPECT_EQ(stored.get(), info.get());
        EXPECT_EQ(target->retainCount(), 2) << "a valid timer holds its target";
        // The caller lets go at once: the pending firing keeps the timer.
    }
    info = nullptr;
    EXPECT_FALSE(timerGone.load());

    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return timerGone.load(); }, 5.0));
    ASSERT_EQ(target->firings(), 1u);
    EXPECT_TRUE(target->m_onMain[0]);
    EXPECT_GE(secondsBetween(start, target->m_times[0]), 0.05);
    EXPECT_EQ(target->retainCount(), 1) << "the fired one-shot timer gave its target back";

    NMainRunLoop::shared()->runFor(0.08);
    EXPECT_EQ(target->firings(), 1u);
}

TEST(NTimer, InvalidateBeforeTheFirstFiringCallsNothingAndLetsTheTargetGo)
{
    NSmartPtr<TimerTarget> target = NMakeObject<TimerTarget>();
    NSmartPtr<NTimer> timer;
    NTimer::scheduledTimer(timerCallback(target), true, nullptr, 0.02, timer);
    timer->invalidate();
    EXPECT_FALSE(timer->isValid());
    EXPECT_EQ(target->retainCount(), 1);
    timer->invalidate(); // twice is harmless

    NMainRunLoop::shared()->runFor(0.08);
    EXPECT_EQ(target->firings(), 0u);
    EXPECT_EQ(timer->retainCount(), 1) << "the pending firing let go of the timer";
}

TEST(NTimer, RepeatingTimerStopsWhenItsTargetInvalidatesIt)
{
    NSmartPtr<TimerTarget> target = NMakeObject<TimerTarget>();
    target->m_invalidateAt = 3;
    NSmartPtr<NTimer> timer;
    NTimer::scheduledTimer(timerCallback(target), true, nullptr, 0.01, timer);
    Clock::time_point start = Clock::now();

    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return target->firings() >= 3; }, 5.0));
    NMainRunLoop::shared()->runFor(0.06);
    ASSERT_EQ(target->firings(), 3u);
    EXPECT_EQ(target->m_timers[0], timer.get());
    // Each firing is scheduled an interval after the previous one returned.
    EXPECT_GE(secondsBetween(start, target->m_times[2]), 0.03);
    for (size_t i = 1; i < 3; ++i)
        EXPECT_GE(secondsBetween(target->m_times[i - 1], target->m_times[i]), 0.01);
    EXPECT_FALSE(timer->isValid());
    EXPECT_EQ(target->retainCount(), 1);
}

TEST(NTimer, TimerMadeOnAWorkerFiresOnTheMainThread)
{
    NSmartPtr<TimerTarget> target = NMakeObject<TimerTarget>();
    NSmartPtr<NTimer> timer;
    std::thread worker([&] { NTimer::scheduledTimer(timerCallback(target), true, nullptr, 0.01, timer); });
    worker.join();

    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return target->firings() >= 2; }, 5.0));
    timer->invalidate();
    NMainRunLoop::shared()->runFor(0.03);
    size_t fired = target->firings();
    NMainRunLoop::shared()->runFor(0.03);
    EXPECT_EQ(target->firings(), fired);
    for (bool onMain : target->m_onMain)
        EXPECT_TRUE(onMain);
}

TEST(NTimer, InvalidateFromAnotherThreadWhileFiringEndsTheRepetition)
{
    NSmartPtr<TimerTarget> target = NMakeObject<TimerTarget>();
    NSmartPtr<NTimer> timer;
    NTimer::scheduledTimer(timerCallback(target), true, nullptr, 0.001, timer);
    std::atomic<bool> invalidated { false };
    std::thread worker([&] {
        while (target->firings() < 5)
            std::this_thread::yield();
        timer->invalidate();
        invalidated = true;
    });
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return invalidated.load(); }, 5.0));
    worker.join();
    // At most the firing already under way when invalidate() returned runs.
    size_t fired = target->firings();
    NMainRunLoop::shared()->runFor(0.03);
    EXPECT_LE(target->firings(), fired + 1);
    EXPECT_EQ(target->retainCount(), 1);
}

TEST(NTimer, NegativeAndNaNIntervalsFireOnTheNextTurn)
{
    for (double interval : { -1.0, std::nan("") }) {
        SCOPED_TRACE(interval);
        NSmartPtr<TimerTarget> target = NMakeObject<TimerTarget>();
        NSmartPtr<NTimer> timer;
        NTimer::scheduledTimer(timerCallback(target), false, nullptr, interval, timer);
        EXPECT_EQ(timer->interval(), 0.0);
        EXPECT_TRUE(NMainRunLoop::shared()->runUntil([&] { return target->firings() == 1; }, 0.5));
    }
}

TEST(NTimer, WithoutACallbackNoTimerIsMade)
{
    NSmartPtr<NTimer> timer;
    NTimer::scheduledTimer(nullptr, true, nullptr, 0.01, timer);
    EXPECT_FALSE(timer);
}

} // namespace
