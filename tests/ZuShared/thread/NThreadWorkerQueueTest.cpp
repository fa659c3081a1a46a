#include "ZuShared/thread/NThreadWorkerQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/thread/NThreadWorker.h"
#include "tests/support/NLogCapture.h"

namespace {

class QueueStep : public NObject {
    N_CLASS(QueueStep, NObject)
public:
    int32_t step() { return kNThreadWorkerStepDone; }
};

NSmartPtr<NThreadWorker> makeJob(QueueStep* target, const char* name)
{
    NSmartPtr<NThreadWorker> job;
    NThreadWorker::create(NSelectorWithTarget::create(target, &QueueStep::step), name, job);
    return job;
}

std::string takeName(NThreadWorkerQueue* queue, double now)
{
    NSmartPtr<NThreadWorker> job;
    queue->takeDue(now, job);
    return job ? job->name() : "-";
}

TEST(NThreadWorkerQueue, NewJobsGoFirstAndJobsThatRanGoLast)
{
    NSmartPtr<QueueStep> target = NMakeObject<QueueStep>();
    NSmartPtr<NThreadWorkerQueue> queue = NMakeObject<NThreadWorkerQueue>();
    NSmartPtr<NThreadWorker> first = makeJob(target, "first");
    NSmartPtr<NThreadWorker> second = makeJob(target, "second");
    queue->push(first);
    queue->push(second);
    EXPECT_EQ(queue->count(), 2);

    // The later one is at the head.
    NSmartPtr<NThreadWorker> taken;
    queue->takeDue(1.0, taken);
    ASSERT_EQ(taken.get(), second.get());
    EXPECT_EQ(queue->count(), 2) << "a running job stays counted";

    // It yields: it runs again only after the job that was due before it,
    // and not before its next run time.
    taken->setNextRunTimeForTesting(1.01);
    queue->requeue(taken);
    EXPECT_EQ(takeName(queue, 1.0), "first");
    queue->requeue(first);
    EXPECT_EQ(takeName(queue, 1.0), "-") << "the head is not due yet";
    EXPECT_EQ(takeName(queue, 1.01), "-") << "due only strictly after its time";
    EXPECT_EQ(takeName(queue, 1.02), "second");
}

TEST(NThreadWorkerQueue, FinishedJobLeavesOnlyFromTheHead)
{
    NSmartPtr<QueueStep> target = NMakeObject<QueueStep>();
    NSmartPtr<NThreadWorkerQueue> queue = NMakeObject<NThreadWorkerQueue>();
    NSmartPtr<NThreadWorker> waiting = makeJob(target, "waiting");
    NSmartPtr<NThreadWorker> finished = makeJob(target, "finished");
    queue->push(finished);
    queue->push(waiting); // [waiting, finished]
    NSmartPtr<NThreadWorker> taken;
    queue->takeDue(5.0, taken); // waiting runs and yields
    ASSERT_EQ(taken.get(), waiting.get());
    waiting->setNextRunTimeForTesting(10.0);
    queue->requeue(waiting); // [finished, waiting]
    queue->takeDue(5.0, taken);
    ASSERT_EQ(taken.get(), finished.get());
    finished->markDone();
    finished->setNextRunTimeForTesting(5.01);
    queue->requeue(finished); // [waiting (not due), finished (done)]
    EXPECT_EQ(target->retainCount(), 3) << "each job holds the step's target";

    EXPECT_EQ(takeName(queue, 6.0), "-");
    EXPECT_EQ(queue->count(), 2) << "the finished job waits behind a head that is not due";
    EXPECT_EQ(takeName(queue, 11.0), "waiting");
    queue->requeue(waiting); // [finished (done), waiting]
    EXPECT_EQ(takeName(queue, 6.0), "-") << "the finished head is dropped, the next is not due";
    EXPECT_EQ(queue->count(), 1);
    taken = nullptr;
    EXPECT_EQ(finished->retainCount(), 1) << "the queue let go of the dropped job";
    EXPECT_EQ(target->retainCount(), 2) << "the dropped job gave its target back";
}

TEST(NThreadWorkerQueue, IdleAccumulatorStartsHighAndResetsWhenRead)
{
    NSmartPtr<NThreadWorkerQueue> queue = NMakeObject<NThreadWorkerQueue>();
    NSmartPtr<NThreadWorker> nothing;
    queue->takeDue(1.0, nothing);
    queue->takeDue(1.0, nothing);
    EXPECT_DOUBLE_EQ(queue->takeIdleTime(), 100.02);
    EXPECT_DOUBLE_EQ(queue->takeIdleTime(), 0.0);

    NSmartPtr<QueueStep> target = NMakeObject<QueueStep>();
    queue->push(makeJob(target, "job"));
    queue->takeDue(1.0, nothing);
    EXPECT_TRUE(nothing);
    EXPECT_DOUBLE_EQ(queue->takeIdleTime(), 0.0) << "handing out a job is not idle time";
}

TEST(NThreadWorkerQueue, JobAlreadyScheduledIsRefused)
{
    NSmartPtr<QueueStep> target = NMakeObject<QueueStep>();
    NSmartPtr<NThreadWorkerQueue> queue = NMakeObject<NThreadWorkerQueue>();
    NSmartPtr<NThreadWorker> job = makeJob(target, "twice");
    queue->push(job);
    NLogCapture log;
    queue->push(job);
    EXPECT_TRUE(log.contains("job twice is already scheduled"));
    EXPECT_EQ(queue->count(), 1);
    NSmartPtr<NThreadWorker> taken;
    queue->takeDue(1.0, taken);
    queue->push(job); // while it runs
    EXPECT_EQ(queue->count(), 1);
}

TEST(NThreadWorker, WithoutAStepNoJobIsMade)
{
    NSmartPtr<NThreadWorker> job;
    NThreadWorker::create(nullptr, "none", job);
    EXPECT_FALSE(job);
}

} // namespace
