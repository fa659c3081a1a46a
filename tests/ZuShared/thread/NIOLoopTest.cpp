#include "ZuShared/thread/NIOLoop.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/MCancellable.h"
#include "tests/support/TestTemporaryPath.h"

namespace {

using Clock = std::chrono::steady_clock;

double loopSecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double loopSecondsBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

class LoopPayload : public NObject {
    N_CLASS(LoopPayload, NObject)
public:
    explicit LoopPayload(int value)
        : m_value(value)
    {
    }
    int m_value;
};

// Records what the loop calls, with the thread and the time of each call.
class LoopRecorder : public NObject {
    N_CLASS(LoopRecorder, NObject)
public:
    struct Call {
        std::string what;
        std::thread::id thread;
        Clock::time_point time;
    };

    void record(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(Call { what, std::this_thread::get_id(), Clock::now() });
    }
    void work(int value) { record("work " + std::to_string(value)); }
    void workAndStop(int value)
    {
        work(value);
        m_loop->stop();
    }
    void workAndQueue(int value)
    {
        work(value);
        m_loop->performSelector(NSelectorWithTarget::create(this, &LoopRecorder::work, value + 1), false);
    }
    void onSource(MRunLoopSource* source, uint32_t events) { record("source " + std::to_string(events)); }
    void onSourceAndStop(MRunLoopSource* source, uint32_t events)
    {
        onSource(source, events);
        m_loop->stop();
    }
    void onTimer(NRunLoop* loop, int32_t id) { record("timer " + std::to_string(id)); }
    void onPayload(LoopPayload* payload, int code)
    {
        record("payload " + std::to_string(payload->m_value) + " " + std::to_string(code) + " " + std::to_string(payload->retainCount()));
    }

    std::vector<Call> calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    std::vector<std::string> names()
    {
        std::vector<std::string> result;
        for (const Call& call : calls())
            result.push_back(call.what);
        return result;
    }
    size_t count(const std::string& prefix)
    {
        size_t n = 0;
        for (const Call& call : calls())
            n += call.what.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    NRunLoop* m_loop = nullptr;
    std::mutex m_mutex;
    std::vector<Call> m_calls;
};

class LoopDescriptor : public NObject, public MRunLoopSourceNative {
    N_CLASS(LoopDescriptor, NObject, MRunLoopSourceNative)
public:
    explicit LoopDescriptor(int descriptor)
        : m_descriptor(descriptor)
    {
    }
    int descriptor() override { return m_descriptor; }
    int m_descriptor;
};

// A polled source whose readiness the test sets.
class LoopPolledSource : public NObject, public MRunLoopSourcePoll {
    N_CLASS(LoopPolledSource, NObject, MRunLoopSourcePoll)
public:
    uint32_t pollEvents(uint32_t requested) override
    {
        ++m_polls;
        uint32_t ready = m_ready.load();
        return (ready & requested) ? ready & (requested | kNPollEventError | kNPollEventEnd) : 0;
    }
    void setReady(uint32_t bits)
    {
        m_ready = bits;
        wakeRunLoops();
    }
    std::atomic<uint32_t> m_ready { 0 };
    std::atomic<int> m_polls { 0 };
};

class IOLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NIOLoop::create(m_loop);
        ASSERT_TRUE(m_loop);
        m_recorder = NMakeObject<LoopRecorder>();
        m_recorder->m_loop = m_loop.get();
    }
    void TearDown() override
    {
        if (m_thread.joinable()) {
            m_loop->stop();
            m_thread.join();
        }
    }

    // Runs the loop on a thread of its own until stopped (at most 10 s).
    void startLoopThread()
    {
        m_thread = std::thread([this] {
            m_loopThread = std::this_thread::get_id();
            m_started = true;
            NResult result = m_loop->run(10.0);
            (void)result;
        });
        while (!m_started)
            std::this_thread::yield();
    }
    void stopLoopThread()
    {
        m_loop->stop();
        m_thread.join();
    }
    // Waits (without running anything) until `condition` holds.
    template<typename F>
    bool waitFor(F condition, double seconds = 5.0)
    {
        Clock::time_point start = Clock::now();
        while (!condition()) {
            if (loopSecondsSince(start) > seconds)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    NSmartPtr<NIOLoop> m_loop;
    NSmartPtr<LoopRecorder> m_recorder;
    std::thread m_thread;
    std::atomic<bool> m_started { false };
    std::thread::id m_loopThread;
};

TEST_F(IOLoopTest, RunWithNothingRegisteredWaitsOutItsTime)
{
    Clock::time_point start = Clock::now();
    NResult result = m_loop->run(0.5);
    double elapsed = loopSecondsSince(start);
    EXPECT_EQ(result.m_code, kNResultSocketEmpty);
    EXPECT_GE(elapsed, 0.49);
    EXPECT_LT(elapsed, 1.0);
}

TEST_F(IOLoopTest, PerformSelectorFromAnotherThreadWakesTheLoopAtOnce)
{
    startLoopThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the loop is now in its long wait
    Clock::time_point sent = Clock::now();
    m_loop->performSelector(NSelectorWithTarget::create(m_recorder.get(), &LoopRecorder::work, 1), true);
    ASSERT_TRUE(waitFor([&] { return m_recorder->count("work") == 1; }));
    LoopRecorder::Call call = m_recorder->calls()[0];
    EXPECT_EQ(call.thread, m_loopThread);
    EXPECT_LT(loopSecondsBetween(sent, call.time), 0.5); // generous for a loaded machine; a missed wake waits 60 s
    stopLoopThread();
}

TEST_F(IOLoopTest, QueuedWorkRunsInOrderAndWorkQueuedByWorkRunsInTheSameRound)
{
    m_loop->performSelector(NSelectorWithTarget::create(m_recorder.get(), &LoopRecorder::work, 1), false);
    m_loop->performSelector(NSelectorWithTarget::create(m_recorder.get(), &LoopRecorder::workAndQueue, 2), false);
    EXPECT_EQ(m_recorder->retainCount(), 3); // each queued call keeps its target
    Clock::time_point start = Clock::now();
    NResult result = m_loop->run(0.001);
    (void)result;
    EXPECT_LT(loopSecondsSince(start), 0.5);
    EXPECT_EQ(m_recorder->names(), (std::vector<std::string> { "work 1", "work 2", "work 3" }));
    EXPECT_EQ(m_recorder->retainCount(), 1);
}

// Four threads queue work while the loop runs it, and the loop is stopped
// while they still queue: each thread's work runs in the order it was
// queued, none twice, and all that was neither run nor refused is dropped
// with its target's reference given back.
TEST_F(IOLoopTest, WorkFromManyThreadsRunsInEachThreadsOrder)
{
    startLoopThread();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 3000;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([this, t] {
            for (int i = 0; i < kPerThread; ++i)
                m_loop->performSelector(NSelectorWithTarget::create(m_recorder.get(), &LoopRecorder::work, t * 100000 + i), false);
        });
    }
    ASSERT_TRUE(waitFor([&] { return m_recorder->count("work") >= kThreads * kPerThread / 2; }));
    m_loop->stop();
    for (std::thread& poster : posters)
        poster.join();
    m_thread.join();
    std::vector<int> next(kThreads, 0);
    for (const LoopRecorder::Call& call : m_recorder->calls()) {
        int value = std::stoi(call.what.substr(5));
        int t = value / 100000;
        ASSERT_EQ(value % 100000, next[size_t(t)]) << "thread " << t;
        ++next[size_t(t)];
        EXPECT_EQ(call.thread, m_loopThread);
    }
    EXPECT_EQ(m_recorder->retainCount(), 1) << "nothing queued keeps the target";
}

TEST_F(IOLoopTest, CallbackThatStopsEndsRunAndDropsTheRestOfTheQueue)
{
    NSmartPtr<LoopRecorder> other = NMakeObject<LoopRecorder>();
    m_loop->performSelector(NSelectorWithTarget::create(m_recorder.get(), &LoopRecorder::workAndStop, 1), false);
    m_loop->performSelector(NSelectorWithTarget::create(other.get(), &LoopRecorder::work, 2), false);
    EXPECT_EQ(other->retainCount(), 2);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(m_loop->run(-1).m_code, kNResultSocketEmpty);
    EXPECT_LT(loopSecondsSince(start), 0.5);
    EXPECT_EQ(m_recorder->names(), std::vector<std::string> { "work 1" });
    EXPECT_TRUE(other->names().empty());
    EXPECT_EQ(other->retainCount(), 1); // dropped with its target released
    EXPECT_TRUE(m_loop->isStopped());

    // A stopped loop refuses new work, still takes timers, and run answers at once.
    m_loop->performSelector(NSelectorWithTarget::create(other.get(), &LoopRecorder::work, 3), false);
    m_loop->performSelectorAfterDelay(NSelectorWithTarget::create(other.get(), &LoopRecorder::work, 4), 0);
    EXPECT_EQ(other->retainCount(), 1);
    EXPECT_EQ(m_loop->timerCount(), 0);
    NRunLoopTimerHandle handle = m_loop->addTimer(NRunLoopTimerCallback::create(other.get(), &LoopRecorder::onTimer), false, "t", 1.0);
    EXPECT_EQ(m_loop->timerCount(), 1);
    EXPECT_EQ(m_loop->run(5.0).m_code, kNResultOK);
}

// Held only by the work queued for it; says on which thread it went.
class LoopGoner : public NObject {
    N_CLASS(LoopGoner, NObject)
public:
    LoopGoner(std::atomic<bool>* gone, std::thread::id* goneOn)
        : m_gone(gone)
        , m_goneOn(goneOn)
    {
    }
    ~LoopGoner() override
    {
        *m_goneOn = std::this_thread::get_id();
        m_gone->store(true);
    }
    void work(int) { }
    std::atomic<bool>* m_gone;
    std::thread::id* m_goneOn;
};

// Work that waits until the test lets it go.
class LoopGate : public NObject {
    N_CLASS(LoopGate, NObject)
public:
    void hold(int)
    {
        m_entered = true;
        while (!m_open)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool> m_entered { false };
    std::atomic<bool> m_open { false };
};

// A stop from another thread while the loop's thread is inside some work:
// the queued work it drops is let go on the loop's thread once its run
// ends, never under the work still running there (whose objects the
// dropped work's targets may hold). With no thread running the loop, it is
// let go at once.
TEST_F(IOLoopTest, WorkDroppedByAStopFromAnotherThreadGoesOnTheLoopsThread)
{
    std::atomic<bool> gone { false };
    std::thread::id goneOn;
    NSmartPtr<LoopGate> gate = NMakeObject<LoopGate>();
    m_loop->performSelector(NSelectorWithTarget::create(gate.get(), &LoopGate::hold, 0), false);
    {
        NSmartPtr<LoopGoner> goner = NMakeObject<LoopGoner>(&gone, &goneOn);
        m_loop->performSelector(NSelectorWithTarget::create(goner.get(), &LoopGoner::work, 0), false);
    }
    startLoopThread();
    ASSERT_TRUE(waitFor([&] { return gate->m_entered.load(); }, 60.0));
    m_loop->stop();
    EXPECT_FALSE(gone.load()) << "the dropped work's target went under the work still running";
    gate->m_open = true;
    m_thread.join();
    EXPECT_TRUE(gone.load());
    EXPECT_EQ(goneOn, m_loopThread);

    // No thread runs it: the stop lets go at once, on its caller's thread.
    NSmartPtr<NIOLoop> idle;
    NIOLoop::create(idle);
    ASSERT_TRUE(idle);
    gone = false;
    {
        NSmartPtr<LoopGoner> goner = NMakeObject<LoopGoner>(&gone, &goneOn);
        idle->performSelector(NSelectorWithTarget::create(goner.get(), &LoopGoner::work, 0), false);
    }
    EXPECT_FALSE(gone.load());
    idle->stop();
    EXPECT_TRUE(gone.load());
    EXPECT_EQ(goneOn, std::this_thread::get_id());
}

TEST_F(IOLoopTest, DelayedWorkDueTogetherFiresNewestFirst)
{
    m_loop->performSelectorAfterDelay(NSelectorWithTarget::create(m_recorder.get(), &LoopRecorder::work, 1), 0.05);
    m_loop->performSelectorAfterDelay(NSelectorWithTarget::create(m_recorder.get(), &LoopRecorder::work, 2), 0.05);
    m_loop->performSelectorAfterDelay(NSelectorWithTarget::create(m_recorder.get(), &LoopRecorder::work, 3), 0.01);
    EXPECT_EQ(m_loop->timerCount(), 3);
    Clock::time_point start = Clock::now();
    NResult result = m_loop->run(0.2);
    (void)result;
    EXPECT_EQ(m_recorder->names(), (std::vector<std::string> { "work 3", "work 2", "work 1" }));
    std::vector<LoopRecorder::Call> calls = m_recorder->calls();
    EXPECT_GE(loopSecondsBetween(start, calls[1].time), 0.05);
    EXPECT_LT(loopSecondsBetween(start, calls[1].time), 0.15);
    EXPECT_EQ(m_loop->timerCount(), 0);
}

TEST_F(IOLoopTest, RepeatingTimerFiresAboutEveryIntervalUntilItsHandleGoes)
{
    Clock::time_point start = Clock::now();
    NRunLoopTimerHandle handle = m_loop->addTimer(NRunLoopTimerCallback::create(m_recorder.get(), &LoopRecorder::onTimer), true, "repeat", 0.1);
    EXPECT_EQ(handle.id(), 0);
    EXPECT_EQ(handle.runLoop(), m_loop.get());
    EXPECT_EQ(m_recorder->retainCount(), 1); // a timer does not keep its target
    NResult result = m_loop->run(0.55);
    (void)result;
    std::vector<LoopRecorder::Call> calls = m_recorder->calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_LE(calls.size(), 5u);
    EXPECT_EQ(calls[0].what, "timer 0");
    Clock::time_point previous = start;
    for (const LoopRecorder::Call& call : calls) {
        double gap = loopSecondsBetween(previous, call.time);
        EXPECT_GE(gap, 0.099); // due times count from the round that fired
        EXPECT_LT(gap, 0.45);
        previous = call.time;
    }
    handle.invalidate();
    EXPECT_EQ(m_loop->timerCount(), 0);
    EXPECT_EQ(handle.id(), -1);
    EXPECT_EQ(handle.runLoop(), nullptr);
}

TEST_F(IOLoopTest, TimerHandlesOwnTheirTimers)
{
    auto add = [this](double interval) {
        return m_loop->addTimer(NRunLoopTimerCallback::create(m_recorder.get(), &LoopRecorder::onTimer), false, nullptr, interval);
    };
    {
        NRunLoopTimerHandle scoped = add(10);
        EXPECT_EQ(m_loop->timerCount(), 1);
    }
    EXPECT_EQ(m_loop->timerCount(), 0); // destroyed handle removed its timer

    NRunLoopTimerHandle first = add(10);
    int64_t firstId = first.id();
    NRunLoopTimerHandle moved(std::move(first));
    EXPECT_EQ(first.id(), -1);
    EXPECT_EQ(moved.id(), firstId);
    first.invalidate(); // moved-from: removes nothing
    EXPECT_EQ(m_loop->timerCount(), 1);

    NRunLoopTimerHandle second = add(10);
    EXPECT_EQ(m_loop->timerCount(), 2);
    moved = std::move(second); // drops moved's own timer, takes second's
    EXPECT_EQ(m_loop->timerCount(), 1);
    EXPECT_EQ(second.runLoop(), nullptr);
    moved = NRunLoopTimerHandle();
    EXPECT_EQ(m_loop->timerCount(), 0);
    EXPECT_EQ(m_loop->retainCount(), 1); // no handle keeps the loop any more
}

TEST_F(IOLoopTest, RemoveTimerIgnoresUnknownAndNegativeIds)
{
    m_loop->performSelectorAfterDelay(NSelectorWithTarget::create(m_recorder.get(), &LoopRecorder::work, 1), 10);
    NRunLoopTimerHandle handle = m_loop->addTimer(NRunLoopTimerCallback::create(m_recorder.get(), &LoopRecorder::onTimer), false, nullptr, 10);
    EXPECT_EQ(m_loop->timerCount(), 2);
    m_loop->removeTimer(99); // logs "timer entry 99 not found"
    m_loop->removeTimer(-1); // names no timer: the delayed work stays
    EXPECT_EQ(m_loop->timerCount(), 2);
    m_loop->cancelPerformSelectors(m_recorder.get());
    EXPECT_EQ(m_loop->timerCount(), 1);
    EXPECT_EQ(m_recorder->retainCount(), 1);
}

TEST_F(IOLoopTest, CancelPerformSelectorsDropsOnlyThatTargetsWork)
{
    NSmartPtr<LoopRecorder> other = NMakeObject<LoopRecorder>();
    m_loop->performSelector(NSelectorWithTarget::create(m_recorder.get(), &LoopRecorder::work, 1), false);
    m_loop->performSelector(NSelectorWithTarget::create(other.get(), &LoopRecorder::work, 2), false);
    m_loop->performSelector(NSelectorWithTarget::create(m_recorder.get(), &LoopRecorder::work, 3), false);
    m_loop->performSelector(NSelectorWithTarget::create(other.get(), &LoopRecorder::work, 4), false);
    m_loop->performSelectorAfterDelay(NSelectorWithTarget::create(m_recorder.get(), &LoopRecorder::work, 5), 0);
    m_loop->performSelectorAfterDelay(NSelectorWithTarget::create(other.get(), &LoopRecorder::work, 6), 0);
    m_loop->performSelectorAfterDelay(NSelectorWithTarget::create(m_recorder.get(), &LoopRecorder::work, 7), 0);
    EXPECT_EQ(m_recorder->retainCount(), 5);
    m_loop->cancelPerformSelectors(m_recorder.get());
    EXPECT_EQ(m_recorder->retainCount(), 1);
    EXPECT_EQ(m_loop->timerCount(), 1);
    NResult result = m_loop->run(0.05);
    (void)result;
    EXPECT_TRUE(m_recorder->names().empty());
    EXPECT_EQ(other->names(), (std::vector<std::string> { "work 2", "work 4", "work 6" }));
}

struct LoopSocketPair {
    LoopSocketPair()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    }
    ~LoopSocketPair()
    {
        for (int fd : fds) {
            if (fd >= 0)
                close(fd);
        }
    }
    int fds[2] { -1, -1 };
};

TEST_F(IOLoopTest, ReadAndWriteOfOneDescriptorAreTwoEntriesSharingOneRegistration)
{
    LoopSocketPair pair;
    NSmartPtr<LoopDescriptor> source = NMakeObject<LoopDescriptor>(pair.fds[0]);
    NSmartPtr<LoopRecorder> reader = NMakeObject<LoopRecorder>();
    NSmartPtr<LoopRecorder> writer = NMakeObject<LoopRecorder>();
    ASSERT_EQ(m_loop->addSource(source.get(), NRunLoopSourceCallback::create(reader.get(), &LoopRecorder::onSource), 1, "read").m_code, 0);
    ASSERT_EQ(m_loop->addSource(source.get(), NRunLoopSourceCallback::create(reader.get(), &LoopRecorder::onSource), 1, "again").m_code, 0);
    ASSERT_EQ(m_loop->addSource(source.get(), NRunLoopSourceCallback::create(writer.get(), &LoopRecorder::onSource), 2, "write").m_code, 0);
    EXPECT_EQ(m_loop->sourceCount(), 2); // the second read add kept one entry
    EXPECT_EQ(source->retainCount(), 3);

    ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
    NResult result = m_loop->run(0.001); // rounds follow at once while events come
    (void)result;
    EXPECT_GE(reader->count("source 1"), 1u);
    EXPECT_EQ(reader->count("source 1"), reader->names().size());
    EXPECT_GE(writer->count("source 2"), 1u);
    EXPECT_EQ(writer->count("source 2"), writer->names().size());

    // Removing read leaves write watched.
    EXPECT_EQ(m_loop->removeSource(source.get(), 1).m_code, 0);
    EXPECT_EQ(m_loop->removeSource(source.get(), 1).m_code, kNResultFail); // no such entry
    size_t reads = reader->names().size();
    size_t writes = writer->count("source 2");
    result = m_loop->run(0.001);
    EXPECT_EQ(reader->names().size(), reads);
    EXPECT_GT(writer->count("source 2"), writes);
    EXPECT_EQ(m_loop->removeSource(source.get(), 2).m_code, 0);
    EXPECT_EQ(m_loop->sourceCount(), 0);
    EXPECT_EQ(source->retainCount(), 1);
    EXPECT_EQ(m_loop->removeSource(nullptr, 1).m_code, kNResultFail); // logs "trying to remove null source!"
}

TEST_F(IOLoopTest, EndOfStreamComesAfterTheBufferedBytes)
{
    LoopSocketPair pair;
    NSmartPtr<LoopDescriptor> source = NMakeObject<LoopDescriptor>(pair.fds[0]);
    ASSERT_EQ(m_loop->addSource(source.get(), NRunLoopSourceCallback::create(m_recorder.get(), &LoopRecorder::onSource), 1, nullptr).m_code, 0);
    ASSERT_EQ(write(pair.fds[1], "ab", 2), 2);
    close(pair.fds[1]);
    pair.fds[1] = -1;
    NResult result = m_loop->run(0.001);
    (void)result;
    ASSERT_GE(m_recorder->names().size(), 1u);
    EXPECT_EQ(m_recorder->names()[0], "source 1");
    char buffer[4];
    ASSERT_EQ(read(pair.fds[0], buffer, sizeof buffer), 2);
    result = m_loop->run(0.001);
    EXPECT_EQ(m_recorder->names().back(), "source 9");
    EXPECT_EQ(m_loop->removeSource(source.get(), 1).m_code, 0);
}

TEST_F(IOLoopTest, PolledSourceIsAskedOncePerRoundAndWakesABlockedLoop)
{
    NSmartPtr<LoopPolledSource> source = NMakeObject<LoopPolledSource>();
    ASSERT_EQ(m_loop->addSource(source.get(), NRunLoopSourceCallback::create(m_recorder.get(), &LoopRecorder::onSourceAndStop), 1, "polled").m_code, 0);
    ASSERT_EQ(m_loop->addSource(source.get(), NRunLoopSourceCallback::create(m_recorder.get(), &LoopRecorder::onSourceAndStop), 2, "polled").m_code, 0);
    EXPECT_EQ(source->wakeCallbackCount(), 1u);
    EXPECT_EQ(m_loop->sourceCount(), 2);

    // Nothing ready: the loop asks every 10 ms instead of sleeping long.
    NResult result = m_loop->run(0.1);
    (void)result;
    EXPECT_GE(source->m_polls.load(), 10);
    EXPECT_LE(source->m_polls.load(), 2 * 13);
    EXPECT_TRUE(m_recorder->names().empty());

    // Readiness set from another thread while the loop runs.
    std::thread setter([&source] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        source->setReady(kNPollEventRead | kNPollEventEnd);
    });
    source->m_polls = 0;
    result = m_loop->run(2.0); // the callback stops the loop
    setter.join();
    EXPECT_EQ(m_recorder->names(), std::vector<std::string> { "source 9" });
    // Each entry is asked at most once per round: the read entry fired once.
    EXPECT_LE(source->m_polls.load(), 2 * 7);

    EXPECT_EQ(m_loop->removeSource(source.get(), 2).m_code, kNResultFail); // always -1 for polled
    EXPECT_EQ(source->wakeCallbackCount(), 1u);
    EXPECT_EQ(m_loop->removeSource(source.get(), 1).m_code, kNResultFail);
    EXPECT_EQ(source->wakeCallbackCount(), 0u);
    EXPECT_EQ(m_loop->sourceCount(), 0);
    EXPECT_EQ(source->retainCount(), 1);
}

TEST_F(IOLoopTest, DestroyedLoopDetachesFromItsPolledSources)
{
    NSmartPtr<LoopPolledSource> source = NMakeObject<LoopPolledSource>();
    ASSERT_EQ(m_loop->addSource(source.get(), NRunLoopSourceCallback::create(m_recorder.get(), &LoopRecorder::onSource), 1, nullptr).m_code, 0);
    EXPECT_EQ(source->wakeCallbackCount(), 1u);
    m_recorder->m_loop = nullptr;
    m_loop = nullptr;
    EXPECT_EQ(source->wakeCallbackCount(), 0u);
    EXPECT_EQ(source->retainCount(), 1);
    source->setReady(1); // reaches no loop
}

TEST_F(IOLoopTest, SourceReadinessFromAnotherThreadWakesTheLoop)
{
    NSmartPtr<LoopPolledSource> polled = NMakeObject<LoopPolledSource>();
    LoopSocketPair pair;
    NSmartPtr<LoopDescriptor> native = NMakeObject<LoopDescriptor>(pair.fds[0]);
    ASSERT_EQ(m_loop->addSource(native.get(), NRunLoopSourceCallback::create(m_recorder.get(), &LoopRecorder::onSource), 1, nullptr).m_code, 0);
    startLoopThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Clock::time_point sent = Clock::now();
    ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
    ASSERT_TRUE(waitFor([&] { return m_recorder->count("source") >= 1; }));
    EXPECT_LT(loopSecondsBetween(sent, m_recorder->calls()[0].time), 0.5);
    EXPECT_EQ(m_recorder->calls()[0].thread, m_loopThread);
    stopLoopThread();
    EXPECT_EQ(m_loop->removeSource(native.get(), 1).m_code, 0);
}

TEST_F(IOLoopTest, DeliveringCallbackReturnsAtOnceAndRunsOnTheLoopWithCapturedArguments)
{
    NSelectorList<void(LoopPayload*, int)> listeners;
    listeners.add(m_recorder.get(), &LoopRecorder::onPayload, m_loop.get());
    EXPECT_EQ(m_loop->retainCount(), 2); // the callback holds the loop
    NSmartPtr<LoopPayload> payload = NMakeObject<LoopPayload>(5);
    listeners.invoke(payload, 7);
    EXPECT_TRUE(m_recorder->names().empty()); // not run yet
    EXPECT_EQ(payload->retainCount(), 2);     // captured by the queued call
    payload->m_value = 6;                     // the object is shared, not copied
    NResult result = m_loop->run(0.001);
    (void)result;
    // Retained by the holder here and by the bound call.
    EXPECT_EQ(m_recorder->names(), std::vector<std::string> { "payload 6 7 2" });
    EXPECT_EQ(payload->retainCount(), 1);
    listeners.removeTarget(m_recorder.get());
    EXPECT_EQ(m_loop->retainCount(), 1);
}

TEST_F(IOLoopTest, DeliveringCallbackWithoutARunLoopRunsOnTheMainThread)
{
    NSelectorList<void(LoopPayload*, int)> listeners;
    listeners.add(m_recorder.get(), &LoopRecorder::onPayload, nullptr);
    NSmartPtr<LoopPayload> payload = NMakeObject<LoopPayload>(1);
    std::thread worker([&] { listeners.invoke(payload, 2); });
    worker.join();
    EXPECT_TRUE(m_recorder->names().empty());
    EXPECT_TRUE(NMainRunLoop::shared()->runUntil([&] { return m_recorder->count("payload") == 1; }, 2.0));
    EXPECT_EQ(m_recorder->calls()[0].thread, std::this_thread::get_id());
}

// A loop thread serving a socket (echo), timers, queued and delayed calls
// together, driven from the test's thread.
class EchoServer : public NObject {
    N_CLASS(EchoServer, NObject)
public:
    void onReadable(MRunLoopSource* source, uint32_t events)
    {
        MRunLoopSourceNative* native = NCast<MRunLoopSourceNative>(source);
        char buffer[256];
        ssize_t got = read(native->descriptor(), buffer, sizeof buffer);
        if (got > 0) {
            ssize_t sent = write(native->descriptor(), buffer, size_t(got));
            (void)sent;
        }
        if (events & kNPollEventEnd)
            m_ended = true;
    }
    void onTick(NRunLoop* loop, int32_t id) { ++m_ticks; }
    void queued(int value) { m_queuedSum += value; }
    std::atomic<bool> m_ended { false };
    std::atomic<int> m_ticks { 0 };
    std::atomic<int> m_queuedSum { 0 };
};

TEST_F(IOLoopTest, LoopThreadServesASocketTimersAndQueuedAndDelayedCalls)
{
    LoopSocketPair pair;
    NSmartPtr<LoopDescriptor> socket = NMakeObject<LoopDescriptor>(pair.fds[0]);
    NSmartPtr<EchoServer> server = NMakeObject<EchoServer>();
    ASSERT_EQ(m_loop->addSource(socket.get(), NRunLoopSourceCallback::create(server.get(), &EchoServer::onReadable), 1, "echo").m_code, 0);
    NRunLoopTimerHandle tick = m_loop->addTimer(NRunLoopTimerCallback::create(server.get(), &EchoServer::onTick), true, "tick", 0.02);
    startLoopThread();

    for (int i = 1; i <= 20; ++i) {
        std::string message = "message " + std::to_string(i);
        ASSERT_EQ(write(pair.fds[1], message.data(), message.size()), ssize_t(message.size()));
        std::string echoed;
        ASSERT_TRUE(waitFor([&] {
            char buffer[64];
            ssize_t got = read(pair.fds[1], buffer, sizeof buffer);
            if (got > 0)
                echoed.append(buffer, size_t(got));
            return echoed.size() >= message.size();
        }));
        EXPECT_EQ(echoed, message);
        m_loop->performSelector(NSelectorWithTarget::create(server.get(), &EchoServer::queued, i), false);
    }
    m_loop->performSelectorAfterDelay(NSelectorWithTarget::create(server.get(), &EchoServer::queued, 1000), 0.05);
    EXPECT_TRUE(waitFor([&] { return server->m_queuedSum == 210 + 1000 && server->m_ticks >= 3; }));
    close(pair.fds[1]);
    pair.fds[1] = -1;
    EXPECT_TRUE(waitFor([&] { return server->m_ended.load(); }));
    stopLoopThread();
    tick.invalidate();
    EXPECT_EQ(m_loop->removeSource(socket.get(), 1).m_code, 0);
}

// A stand-in for the networking layer's resolver: answers after a delay on a
// thread of its own, "127.0.0.1" for any name but "unknown.invalid".
class FakeResolver : public NObject, public MCancellable {
    N_CLASS(FakeResolver, NObject, MCancellable)
public:
    void cancel() override { m_cancelled = true; }
    std::atomic<bool> m_cancelled { false };
};

struct FakeResolution {
    std::mutex mutex;
    std::vector<std::thread> threads;
    std::vector<NSmartPtr<FakeResolver>> resolvers;
    std::atomic<int> delayMilliseconds { 0 };
    bool refuse = false;

    void joinAll()
    {
        std::vector<std::thread> running;
        {
            std::lock_guard<std::mutex> lock(mutex);
            running.swap(threads);
        }
        for (std::thread& thread : running)
            thread.join();
    }
};
FakeResolution gFakeResolution;

NResult fakeResolveStarter(NString* host, NSmartPtr<NRunLoopResolveCompletion> completion, NSmartPtr<NObject>& out)
{
    if (gFakeResolution.refuse)
        return NResult { kNResultFail };
    NSmartPtr<FakeResolver> resolver = NMakeObject<FakeResolver>();
    out = resolver.get();
    completion->retainTarget(); // as resolvers do for the length of the resolution
    NSmartPtr<NString> name(host);
    int delay = gFakeResolution.delayMilliseconds;
    std::lock_guard<std::mutex> lock(gFakeResolution.mutex);
    gFakeResolution.resolvers.push_back(resolver);
    gFakeResolution.threads.emplace_back([resolver, completion, name, delay] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (!resolver->m_cancelled) {
            NSmartPtr<NArray> addresses;
            NSmartPtr<NString> unknown;
            NString::withCString("unknown.invalid", unknown);
            if (!NIsEqual(name, unknown))
                NArray::withObject(NSTR("127.0.0.1"), addresses);
            completion->invoke(resolver, name, addresses);
        }
        completion->releaseTarget();
    });
    return NResult { kNResultOK };
}

class ResolveRecorder : public NObject {
    N_CLASS(ResolveRecorder, NObject)
public:
    void onResolved(int64_t id, NString* host, NArray* addresses)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ids.push_back(id);
        m_hosts.push_back(host ? host->cString() : "(null)");
        m_counts.push_back(addresses ? int(addresses->count()) : -1);
        m_threads.push_back(std::this_thread::get_id());
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ids.size();
    }
    std::mutex m_mutex;
    std::vector<int64_t> m_ids;
    std::vector<std::string> m_hosts;
    std::vector<int> m_counts;
    std::vector<std::thread::id> m_threads;
};

class IOLoopResolveTest : public IOLoopTest {
protected:
    void SetUp() override
    {
        IOLoopTest::SetUp();
        m_previous = NRunLoopSetResolveStarter(&fakeResolveStarter);
        gFakeResolution.delayMilliseconds = 0;
        gFakeResolution.refuse = false;
        m_resolved = NMakeObject<ResolveRecorder>();
    }
    void TearDown() override
    {
        gFakeResolution.joinAll();
        gFakeResolution.resolvers.clear();
        NRunLoopSetResolveStarter(m_previous);
        IOLoopTest::TearDown();
    }
    int64_t resolve(const char* host)
    {
        NSmartPtr<NString> name;
        NString::withCString(host, name);
        return m_loop->addResolve(name, NRunLoopResolveCallback::create(m_resolved.get(), &ResolveRecorder::onResolved), "resolve");
    }
    NRunLoopResolveStarter m_previous = nullptr;
    NSmartPtr<ResolveRecorder> m_resolved;
};

TEST_F(IOLoopResolveTest, WithoutAResolverNothingStarts)
{
    NRunLoopSetResolveStarter(nullptr);
    EXPECT_EQ(resolve("localhost"), kNResultNotImplemented);
    EXPECT_EQ(m_resolved->retainCount(), 1);
    gFakeResolution.refuse = true;
    NRunLoopSetResolveStarter(&fakeResolveStarter);
    EXPECT_EQ(resolve("localhost"), kNResultFail); // the resolver's own refusal
    EXPECT_EQ(m_resolved->retainCount(), 1);
    EXPECT_EQ(m_loop->retainCount(), 1);
}

TEST_F(IOLoopResolveTest, AnswersArriveOnTheLoopsThread)
{
    startLoopThread();
    int64_t first = resolve("gateway.example");
    int64_t second = resolve("unknown.invalid");
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    ASSERT_TRUE(waitFor([&] { return m_resolved->count() == 2; }));
    gFakeResolution.joinAll();
    EXPECT_TRUE(waitFor([&] { return m_resolved->retainCount() == 1; })); // released after the call
    std::lock_guard<std::mutex> lock(m_resolved->m_mutex);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(m_resolved->m_threads[i], m_loopThread);
        if (m_resolved->m_ids[i] == first) {
            EXPECT_EQ(m_resolved->m_hosts[i], "gateway.example");
            EXPECT_EQ(m_resolved->m_counts[i], 1);
        } else {
            EXPECT_EQ(m_resolved->m_ids[i], second);
            EXPECT_EQ(m_resolved->m_counts[i], -1); // does not resolve: null
        }
    }
}

TEST_F(IOLoopResolveTest, RemovedResolveIsCancelledAndNeverAnswers)
{
    gFakeResolution.delayMilliseconds = 100;
    startLoopThread();
    int64_t id = resolve("slow.example");
    ASSERT_GE(id, 0);
    EXPECT_EQ(m_resolved->retainCount(), 2); // kept until answered or removed
    m_loop->removeResolve(id);
    m_loop->removeResolve(id + 7); // unknown: nothing
    EXPECT_EQ(m_resolved->retainCount(), 1);
    ASSERT_EQ(gFakeResolution.resolvers.size(), 1u);
    EXPECT_TRUE(gFakeResolution.resolvers[0]->m_cancelled);
    gFakeResolution.joinAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(m_resolved->count(), 0u);
}

TEST_F(IOLoopResolveTest, AnswerForAStoppedLoopLetsTheLoopGo)
{
    gFakeResolution.delayMilliseconds = 30;
    ASSERT_GE(resolve("late.example"), 0);
    EXPECT_GT(m_loop->retainCount(), 1); // the pending resolve keeps its loop
    m_loop->stop();
    gFakeResolution.joinAll(); // the answer is refused by the stopped loop
    EXPECT_EQ(m_resolved->count(), 0u);
    gFakeResolution.resolvers.clear();
    EXPECT_EQ(m_loop->retainCount(), 1); // no cycle through the resolver
    m_loop = nullptr;
    EXPECT_EQ(m_resolved->retainCount(), 1);
}

// Collects what is logged to standard error while it lives.
class LoopLogCapture {
public:
    LoopLogCapture()
    {
        std::fflush(stderr);
        m_level = NLogStderrLevel();
        NLogSetStderrLevel(3);
        std::string path = testpath::temporaryPattern("zu-loop-log");
        m_file = mkstemp(path.data());
        unlink(path.c_str());
        m_saved = dup(STDERR_FILENO);
        dup2(m_file, STDERR_FILENO);
    }
    ~LoopLogCapture()
    {
        restore();
        close(m_file);
    }
    std::string text()
    {
        restore();
        std::string result;
        lseek(m_file, 0, SEEK_SET);
        char buffer[4096];
        ssize_t got;
        while ((got = read(m_file, buffer, sizeof buffer)) > 0)
            result.append(buffer, size_t(got));
        return result;
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        m_saved = -1;
        NLogSetStderrLevel(m_level);
    }
    int m_file = -1;
    int m_saved = -1;
    int m_level = 2;
};

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(IOLoopTest, DebugDumpListsEveryEntryWithItsTag)
{
    LoopSocketPair pair;
    NSmartPtr<LoopDescriptor> native = NMakeObject<LoopDescriptor>(pair.fds[0]);
    NSmartPtr<LoopPolledSource> polled = NMakeObject<LoopPolledSource>();
    ASSERT_EQ(m_loop->addSource(native.get(), NRunLoopSourceCallback::create(m_recorder.get(), &LoopRecorder::onSource), 1, "listener").m_code, 0);
    ASSERT_EQ(m_loop->addSource(polled.get(), NRunLoopSourceCallback::create(m_recorder.get(), &LoopRecorder::onSource), 1, nullptr).m_code, 0);
    NRunLoopTimerHandle timer = m_loop->addTimer(NRunLoopTimerCallback::create(m_recorder.get(), &LoopRecorder::onTimer), false, "sweep", 60);
    m_loop->performSelector(NSelectorWithTarget::create(m_recorder.get(), &LoopRecorder::work, 1), false);
    m_loop->performSelector(NSelectorWithTarget::create(m_recorder.get(), &LoopRecorder::work, 2), false);

    LoopLogCapture capture;
    m_loop->dumpDebugInfo();
    m_loop->removeTimer(12345);
    std::string log = capture.text();
    EXPECT_EQ(occurrences(log, "debug info:"), 1u) << log;
    EXPECT_EQ(occurrences(log, "non free native source listener"), 1u) << log;
    EXPECT_EQ(occurrences(log, "non free poll source <notag>"), 1u) << log;
    EXPECT_EQ(occurrences(log, "timer sweep"), 1u) << log;
    EXPECT_EQ(occurrences(log, "selector"), 2u) << log;
    EXPECT_EQ(occurrences(log, "timer entry 12345 not found"), 1u) << log;

    EXPECT_EQ(m_loop->removeSource(native.get(), 1).m_code, 0);
    EXPECT_EQ(m_loop->removeSource(polled.get(), 1).m_code, kNResultFail);
    timer.invalidate();
    m_loop->cancelPerformSelectors(m_recorder.get());
    LoopLogCapture empty;
    m_loop->dumpDebugInfo(); // nothing left: nothing logged
    EXPECT_EQ(empty.text().find("debug info"), std::string::npos);
}

TEST_F(IOLoopTest, StoppedLoopLogsWhatItRefuses)
{
    LoopLogCapture capture;
    m_loop->stop();
    m_loop->stop(); // once only
    m_loop->performSelector(NSelectorWithTarget::create(m_recorder.get(), &LoopRecorder::work, 1), false);
    m_loop->performSelectorAfterDelay(NSelectorWithTarget::create(m_recorder.get(), &LoopRecorder::work, 2), 1);
    std::string log = capture.text();
    EXPECT_EQ(occurrences(log, "stop request for runloop"), 1u) << log;
    EXPECT_EQ(occurrences(log, "runloop is stopped, ignoring performselectorafterdelay"), 1u) << log;
    EXPECT_EQ(occurrences(log, "runloop is stopped, ignoring performselector"), 2u) << log;
    EXPECT_EQ(m_recorder->retainCount(), 1);
}

TEST(NRunLoop, NewInstanceIsAnIOLoopAndSharedInstanceIsOne)
{
    NSmartPtr<NRunLoop> loop;
    NRunLoop::newInstance(loop);
    ASSERT_TRUE(loop);
    EXPECT_NE(NCast<NIOLoop>(loop), nullptr);
    NSmartPtr<NRunLoop> a;
    NSmartPtr<NRunLoop> b;
    NRunLoop::sharedInstance(a);
    NRunLoop::sharedInstance(b);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), loop.get());
}

} // namespace
