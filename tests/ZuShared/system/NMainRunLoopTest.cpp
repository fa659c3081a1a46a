#include "ZuShared/system/NMainRunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/system/NPlatformBridge.h"

namespace {

using Clock = std::chrono::steady_clock;

double mainSecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Records the calls it receives and the thread they ran on.
class MainRecorder : public NObject {
    N_CLASS(MainRecorder, NObject)
public:
    void note(int value)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.push_back(value);
        m_onMain.push_back(NMainRunLoop::isMainThread());
        m_times.push_back(Clock::now());
    }
    void stopLoop() { NMainRunLoop::shared()->stop(); }
    void noteAndStop(int value)
    {
        if (!m_armed)
            return;
        note(value);
        stopLoop();
    }
    void requeue(int remaining)
    {
        note(remaining);
        if (remaining > 0)
            NPerformOnMainThread(NSelectorWithTarget::create(this, &MainRecorder::requeue, remaining - 1), false);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values.size();
    }
    std::vector<int> values()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values;
    }

    std::mutex m_mutex;
    std::vector<int> m_values;
    std::vector<bool> m_onMain;
    std::vector<Clock::time_point> m_times;
    std::atomic<bool> m_armed { true };
};

NMainRunLoop* mainLoop()
{
    return NMainRunLoop::shared();
}

TEST(NMainRunLoop, OnlyTheThreadThatRunsMainIsTheMainThread)
{
    EXPECT_TRUE(NMainRunLoop::isMainThread());
    bool onWorker = true;
    std::thread worker([&onWorker] { onWorker = NMainRunLoop::isMainThread(); });
    worker.join();
    EXPECT_FALSE(onWorker);
}

TEST(NMainRunLoop, WaitingCallOnMainRunsBeforeReturningOtherwiseOnALaterTurn)
{
    NSmartPtr<MainRecorder> recorder = NMakeObject<MainRecorder>();
    NPerformOnMainThread(NSelectorWithTarget::create(recorder.get(), &MainRecorder::note, 1), true);
    EXPECT_EQ(recorder->values(), std::vector<int> { 1 });

    NPerformOnMainThread(NSelectorWithTarget::create(recorder.get(), &MainRecorder::note, 2), false);
    EXPECT_EQ(recorder->count(), 1u); // queued, not run
    EXPECT_EQ(recorder->retainCount(), 2); // the pending call keeps its target
    EXPECT_TRUE(mainLoop()->runUntil([&] { return recorder->count() == 2; }, 2.0));
    EXPECT_EQ(recorder->retainCount(), 1);
}

TEST(NMainRunLoop, CallsRunInTheOrderTheyWereQueuedFromAnyThread)
{
    NSmartPtr<MainRecorder> recorder = NMakeObject<MainRecorder>();
    NPerformOnMainThread(NSelectorWithTarget::create(recorder.get(), &MainRecorder::note, 1), false);
    std::thread worker([&recorder] {
        for (int i = 2; i <= 4; ++i)
            NPerformOnMainThread(NSelectorWithTarget::create(recorder.get(), &MainRecorder::note, i), false);
    });
    worker.join();
    NPerformOnMainThread(NSelectorWithTarget::create(recorder.get(), &MainRecorder::note, 5), false);
    EXPECT_TRUE(mainLoop()->runUntil([&] { return recorder->count() == 5; }, 2.0));
    EXPECT_EQ(recorder->values(), (std::vector<int> { 1, 2, 3, 4, 5 }));
    for (bool onMain : recorder->m_onMain)
        EXPECT_TRUE(onMain);
}

TEST(NMainRunLoop, WorkerThatWaitsBlocksUntilTheMainThreadPumps)
{
    NSmartPtr<MainRecorder> recorder = NMakeObject<MainRecorder>();
    std::atomic<bool> returned { false };
    std::thread worker([&] {
        NPerformOnMainThread(NSelectorWithTarget::create(recorder.get(), &MainRecorder::note, 7), true);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load()); // nobody pumped yet
    EXPECT_EQ(recorder->count(), 0u);
    EXPECT_TRUE(mainLoop()->runUntil([&] { return returned.load(); }, 2.0));
    worker.join();
    ASSERT_EQ(recorder->values(), std::vector<int> { 7 });
    EXPECT_TRUE(recorder->m_onMain[0]);
}

TEST(NMainRunLoop, PerformFromAnotherThreadWakesABlockedPumpAtOnce)
{
    // run() waits without a limit, so only the wake can end its wait.
    NSmartPtr<MainRecorder> recorder = NMakeObject<MainRecorder>();
    NSmartPtr<MainRecorder> watchdog = NMakeObject<MainRecorder>();
    Clock::time_point sent;
    std::thread worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sent = Clock::now();
        NPerformOnMainThread(NSelectorWithTarget::create(recorder.get(), &MainRecorder::noteAndStop, 1), false);
    });
    NPerformAfterDelay(NSelectorWithTarget::create(watchdog.get(), &MainRecorder::noteAndStop, 0), 5.0);
    mainLoop()->run();
    watchdog->m_armed = false;
    worker.join();
    ASSERT_EQ(recorder->count(), 1u);
    EXPECT_EQ(watchdog->count(), 0u);
    EXPECT_LT(std::chrono::duration<double>(recorder->m_times[0] - sent).count(), 0.5);
}

TEST(NMainRunLoop, DelayedCallsRunByDueTimeThenInTheOrderAsked)
{
    NSmartPtr<MainRecorder> recorder = NMakeObject<MainRecorder>();
    Clock::time_point start = Clock::now();
    NPerformAfterDelay(NSelectorWithTarget::create(recorder.get(), &MainRecorder::note, 1), 0.15);
    NPerformAfterDelay(NSelectorWithTarget::create(recorder.get(), &MainRecorder::note, 2), 0.15);
    NPerformAfterDelay(NSelectorWithTarget::create(recorder.get(), &MainRecorder::note, 3), 0.05);
    NPerformAfterDelay(NSelectorWithTarget::create(recorder.get(), &MainRecorder::note, 4), -1.0); // as 0
    EXPECT_TRUE(mainLoop()->runUntil([&] { return recorder->count() == 4; }, 2.0));
    EXPECT_EQ(recorder->values(), (std::vector<int> { 4, 3, 1, 2 }));
    EXPECT_GE(std::chrono::duration<double>(recorder->m_times[1] - start).count(), 0.049);
    EXPECT_GE(std::chrono::duration<double>(recorder->m_times[2] - start).count(), 0.149);
    EXPECT_LT(mainSecondsSince(start), 1.0);
}

TEST(NMainRunLoop, DelayAskedFromAnotherThreadStartsWhenMainTakesIt)
{
    NSmartPtr<MainRecorder> recorder = NMakeObject<MainRecorder>();
    std::thread worker([&] {
        NPerformAfterDelay(NSelectorWithTarget::create(recorder.get(), &MainRecorder::note, 1), 0.1);
    });
    worker.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(150)); // longer than the delay, unpumped
    Clock::time_point pumped = Clock::now();
    EXPECT_TRUE(mainLoop()->runUntil([&] { return recorder->count() == 1; }, 2.0));
    EXPECT_GE(std::chrono::duration<double>(recorder->m_times[0] - pumped).count(), 0.099);
}

TEST(NMainRunLoop, SelfRequeueingCallDoesNotStarveTheCondition)
{
    NSmartPtr<MainRecorder> recorder = NMakeObject<MainRecorder>();
    NPerformOnMainThread(NSelectorWithTarget::create(recorder.get(), &MainRecorder::requeue, 200), false);
    EXPECT_TRUE(mainLoop()->runUntil([&] { return recorder->count() >= 3; }, 2.0));
    EXPECT_LT(recorder->count(), 10u); // one call per turn; checked between turns
    // Let the rest drain so that later tests start with an empty queue.
    EXPECT_TRUE(mainLoop()->runUntil([&] { return recorder->count() == 201; }, 5.0));
}

TEST(NMainRunLoop, RunForAndRunUntilKeepTheirTime)
{
    Clock::time_point start = Clock::now();
    mainLoop()->runFor(0.1);
    EXPECT_GE(mainSecondsSince(start), 0.099);
    EXPECT_LT(mainSecondsSince(start), 0.6);
    start = Clock::now();
    EXPECT_FALSE(mainLoop()->runUntil([] { return false; }, 0.1));
    EXPECT_GE(mainSecondsSince(start), 0.099);
}

TEST(NMainRunLoop, RunTurnsUntilStopped)
{
    NSmartPtr<MainRecorder> recorder = NMakeObject<MainRecorder>();
    std::thread worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        NPerformOnMainThread(NSelectorWithTarget::create(recorder.get(), &MainRecorder::note, 1), false);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        NMainRunLoop::shared()->stop();
    });
    Clock::time_point start = Clock::now();
    mainLoop()->run();
    worker.join();
    EXPECT_EQ(recorder->values(), std::vector<int> { 1 });
    EXPECT_LT(mainSecondsSince(start), 1.0);

    // A call on the main thread can stop it too; a stop while nothing runs is
    // forgotten.
    mainLoop()->stop();
    NPerformAfterDelay(NSelectorWithTarget::create(recorder.get(), &MainRecorder::noteAndStop, 2), 0.05);
    start = Clock::now();
    mainLoop()->run();
    EXPECT_GE(mainSecondsSince(start), 0.049);
    EXPECT_EQ(recorder->values(), (std::vector<int> { 1, 2 }));
}

TEST(NMainRunLoop, PumpOutsideTheMainThreadRefuses)
{
    bool answered = true;
    std::thread worker([&answered] { answered = NMainRunLoop::shared()->runUntil([] { return false; }, 5.0); });
    worker.join();
    EXPECT_FALSE(answered);
}

} // namespace

namespace {

// Counts the calls that reach a private main loop, and stops it on request.
class MainWakeCounter : public NObject {
    N_CLASS(MainWakeCounter, NObject)
public:
    explicit MainWakeCounter(NMainRunLoop* loop)
        : m_loop(loop)
    {
    }
    void tick() { m_ran.fetch_add(1); }
    void stop(int which)
    {
        m_stoppedBy = which;
        m_loop->stop();
    }
    NMainRunLoop* m_loop;
    std::atomic<uint64_t> m_ran { 0 };
    std::atomic<int> m_stoppedBy { -1 };
};

} // namespace

// A wake that lands between run() noticing the wake descriptor and draining
// it must not be swallowed in a way that marks later wakes as already sent:
// run() would then sleep through every call queued after it.
TEST(NMainRunLoop, WakesRacingTheDrainNeverLeaveRunAsleep)
{
    NSmartPtr<NMainRunLoop> loop = NMakeObject<NMainRunLoop>();
    NSmartPtr<MainWakeCounter> counter = NMakeObject<MainWakeCounter>(loop.get());
    std::thread worker([&] {
        // Never more than a few calls ahead, so the main thread keeps going
        // back to sleep and being woken.
        uint64_t sent = 0;
        Clock::time_point start = Clock::now();
        while (mainSecondsSince(start) < 0.3) {
            if (sent - counter->m_ran.load() >= 4) {
                std::this_thread::yield();
                continue;
            }
            loop->perform(NSelectorWithTarget::create(counter.get(), &MainWakeCounter::tick), false);
            ++sent;
        }
        loop->perform(NSelectorWithTarget::create(counter.get(), &MainWakeCounter::stop, 1), false);
    });
    // Only a lost wake lets this one end the run.
    loop->performAfterDelay(NSelectorWithTarget::create(counter.get(), &MainWakeCounter::stop, 0), 0.9);
    loop->run();
    worker.join();
    EXPECT_EQ(counter->m_stoppedBy.load(), 1);
}
