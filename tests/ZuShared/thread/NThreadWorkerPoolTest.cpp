#include "ZuShared/thread/NThreadWorkerPool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/thread/NThreadWorker.h"
#include "tests/support/NLogCapture.h"

namespace {

using Clock = std::chrono::steady_clock;

bool waitFor(const std::function<bool()>& condition, double seconds)
{
    Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!condition()) {
        if (Clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A job's step that answers from a script (the last answer repeats) and
// notes when and on which thread it ran.
class ScriptedStep : public NObject {
    N_CLASS(ScriptedStep, NObject)
public:
    explicit ScriptedStep(std::vector<int32_t> answers)
        : m_answers(std::move(answers))
    {
    }

    int32_t step()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        m_threadNames.push_back(name);
        m_threads.push_back(pthread_self());
        m_times.push_back(Clock::now());
        size_t index = std::min(m_times.size() - 1, m_answers.size() - 1);
        return m_answers[index];
    }
    size_t calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_times.size();
    }

    std::mutex m_mutex;
    std::vector<int32_t> m_answers;
    std::vector<std::string> m_threadNames;
    std::vector<pthread_t> m_threads;
    std::vector<Clock::time_point> m_times;
};

// Keeps a worker busy (answering "again") until released.
class BusyStep : public NObject {
    N_CLASS(BusyStep, NObject)
public:
    int32_t step()
    {
        if (m_release)
            return kNThreadWorkerStepDone;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return kNThreadWorkerStepAgain;
    }
    std::atomic<bool> m_release { false };
};

NSmartPtr<NThreadWorker> scriptedJob(ScriptedStep* target, const char* name)
{
    NSmartPtr<NThreadWorker> job;
    NThreadWorker::create(NSelectorWithTarget::create(target, &ScriptedStep::step), name, job);
    return job;
}

TEST(NThreadWorkerPool, FinishedJobRunsOnceAndLeavesTheQueue)
{
    NSmartPtr<NThreadWorkerPool> pool;
    NThreadWorkerPool::create(pool);
    NSmartPtr<ScriptedStep> target = NMakeObject<ScriptedStep>(std::vector<int32_t> { kNThreadWorkerStepDone });
    pool->addWorker(scriptedJob(target, "once"));
    EXPECT_TRUE(waitFor([&] { return pool->jobCount() == 0; }, 5.0));
    EXPECT_EQ(target->calls(), 1u);
    EXPECT_EQ(target->m_threadNames[0], "once") << "the worker takes the job's name";
    EXPECT_EQ(target->retainCount(), 1) << "the dropped job gave its target back";
    pool->stop();
}

TEST(NThreadWorkerPool, StepAnsweringAgainRunsOnAtOnceAndAYieldWaits10ms)
{
    NSmartPtr<NThreadWorkerPool> pool;
    NThreadWorkerPool::create(pool);
    // again, again, yield, yield, done
    NSmartPtr<ScriptedStep> target = NMakeObject<ScriptedStep>(std::vector<int32_t> { 0, 0, 1, 7, 2 });
    pool->addWorker(scriptedJob(target, "scripted"));
    ASSERT_TRUE(waitFor([&] { return pool->jobCount() == 0; }, 5.0));
    ASSERT_EQ(target->calls(), 5u);
    // The first three calls are one run on one thread.
    EXPECT_TRUE(pthread_equal(target->m_threads[0], target->m_threads[1]));
    EXPECT_TRUE(pthread_equal(target->m_threads[1], target->m_threads[2]));
    // Each answer other than 0 and 2 puts the job back for at least 10 ms.
    for (size_t i = 3; i < 5; ++i)
        EXPECT_GE(std::chrono::duration<double>(target->m_times[i] - target->m_times[i - 1]).count(), 0.01);
    pool->stop();
}

TEST(NThreadWorkerPool, SizesItselfBetweenFourAndEightWorkers)
{
    NLogCapture log;
    NSmartPtr<NThreadWorkerPool> pool;
    NThreadWorkerPool::create(pool);
    const double window = 0.05;
    pool->setSizingIntervalForTesting(window);
    ASSERT_TRUE(waitFor([&] { return pool->threadCount() == 4; }, 5.0));

    // Idle: the minimum stays.
    Clock::time_point idleUntil = Clock::now() + std::chrono::milliseconds(200);
    while (Clock::now() < idleUntil) {
        ASSERT_EQ(pool->threadCount(), 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Busy: one more worker per window, up to the maximum. One job more than
    // the maximum keeps every worker busy.
    std::vector<NSmartPtr<BusyStep>> steps;
    for (int i = 0; i < 9; ++i) {
        steps.push_back(NMakeObject<BusyStep>());
        NSmartPtr<NThreadWorker> job;
        NThreadWorker::create(NSelectorWithTarget::create(steps.back().get(), &BusyStep::step), "busy", job);
        pool->addWorker(job);
    }
    Clock::time_point busySince = Clock::now();
    std::vector<int32_t> seen { 4 };
    ASSERT_TRUE(waitFor(
        [&] {
            int32_t count = pool->threadCount();
            if (count != seen.back())
                seen.push_back(count);
            return count == 8;
        },
        5.0));
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - busySince).count(), 3 * window);
    EXPECT_EQ(seen, (std::vector<int32_t> { 4, 5, 6, 7, 8 })) << "one worker at a time";
    Clock::time_point busyUntil = Clock::now() + std::chrono::milliseconds(150);
    while (Clock::now() < busyUntil) {
        ASSERT_EQ(pool->threadCount(), 8);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(pool->jobCount(), 9);

    // Idle again: back to the minimum, and no lower.
    for (NSmartPtr<BusyStep>& step : steps)
        step->m_release = true;
    ASSERT_TRUE(waitFor([&] { return pool->threadCount() == 4; }, 5.0));
    EXPECT_EQ(pool->jobCount(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(pool->threadCount(), 4);

    pool->stop();
    EXPECT_EQ(pool->threadCount(), 0);
    EXPECT_TRUE(log.contains("added thread"));
    EXPECT_TRUE(log.contains("removed thread"));
}

TEST(NThreadWorkerPool, ThreadLimitsAreCheckedAndFollowed)
{
    NSmartPtr<NThreadWorkerPool> pool;
    NThreadWorkerPool::create(pool);
    pool->setSizingIntervalForTesting(0.05);
    ASSERT_TRUE(waitFor([&] { return pool->threadCount() == 4; }, 5.0));
    {
        NLogCapture log;
        pool->setThreadLimits(0, 8);
        pool->setThreadLimits(5, 4);
        EXPECT_TRUE(log.contains("thread limits 0 to 8 refused"));
        EXPECT_TRUE(log.contains("thread limits 5 to 4 refused"));
    }
    pool->setThreadLimits(2, 3);
    EXPECT_TRUE(waitFor([&] { return pool->threadCount() == 2; }, 5.0)) << "idle workers above the new minimum go";
    pool->stop();
}

TEST(NThreadWorkerPool, StoppedPoolRefusesJobsAndKeepsTheQueued)
{
    NSmartPtr<NThreadWorkerPool> pool;
    NThreadWorkerPool::create(pool);
    pool->stop();
    EXPECT_EQ(pool->threadCount(), 0);
    NSmartPtr<ScriptedStep> target = NMakeObject<ScriptedStep>(std::vector<int32_t> { kNThreadWorkerStepDone });
    pool->addWorker(scriptedJob(target, "late"));
    EXPECT_EQ(pool->jobCount(), 0);
    EXPECT_EQ(target->retainCount(), 1);
}

// The process-wide pool keeps running until the program ends.
TEST(NThreadWorkerPool, SharedPoolIsTheFactorySingletonAndRunsScheduledJobs)
{
    NSmartPtr<NThreadWorkerPool> shared;
    NThreadWorkerPool::sharedInstance(shared);
    ASSERT_TRUE(shared);
    NSmartPtr<NThreadWorkerPool> again;
    NThreadWorkerPool::sharedInstance(again);
    EXPECT_EQ(shared.get(), again.get());

    NSmartPtr<ScriptedStep> target = NMakeObject<ScriptedStep>(std::vector<int32_t> { 1, kNThreadWorkerStepDone });
    NThreadWorker::schedule(scriptedJob(target, "shared"));
    EXPECT_TRUE(waitFor([&] { return target->calls() == 2 && shared->jobCount() == 0; }, 5.0));
    EXPECT_TRUE(waitFor([&] { return shared->threadCount() >= 4; }, 5.0));
}

} // namespace

namespace {

// A finished job's target whose destructor calls back into the pool, as one
// that schedules follow-up work does; it takes its time first, so that the
// pool can be stopped meanwhile.
class PoolCallingTarget : public NObject {
    N_CLASS(PoolCallingTarget, NObject)
public:
    explicit PoolCallingTarget(NThreadWorkerPool* pool)
        : m_pool(pool)
    {
    }
    ~PoolCallingTarget() override
    {
        s_destroying = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)m_pool->jobCount();
        s_destroyed = true;
    }
    int32_t step() { return kNThreadWorkerStepDone; }
    NThreadWorkerPool* m_pool;
    static inline std::atomic<bool> s_destroying { false };
    static inline std::atomic<bool> s_destroyed { false };
};

} // namespace

// Dropping a finished job gives its target back on a worker; the target's
// destructor may call into the pool while the pool, under its own lock, stops
// that worker. Neither may wait for the other.
TEST(NThreadWorkerPool, TargetDestructorCallingThePoolWhileItStopsDoesNotDeadlock)
{
    NSmartPtr<NThreadWorkerPool> pool;
    NThreadWorkerPool::create(pool);
    {
        NSmartPtr<PoolCallingTarget> target = NMakeObject<PoolCallingTarget>(pool.get());
        NSmartPtr<NThreadWorker> job;
        NThreadWorker::create(NSelectorWithTarget::create(target.get(), &PoolCallingTarget::step), "dropper", job);
        pool->addWorker(job);
    }
    ASSERT_TRUE(waitFor([] { return PoolCallingTarget::s_destroying.load(); }, 5.0));
    std::atomic<bool> stopped { false };
    std::thread stopper([&] {
        pool->stop();
        stopped = true;
    });
    bool finished = waitFor([&] { return stopped.load(); }, 0.9);
    EXPECT_TRUE(finished) << "the stopping pool and a worker wait for each other";
    if (!finished) {
        stopper.detach(); // stuck for good, and so is the pool
        (void)pool.leak();
        return;
    }
    stopper.join();
    EXPECT_TRUE(PoolCallingTarget::s_destroyed.load());
}
