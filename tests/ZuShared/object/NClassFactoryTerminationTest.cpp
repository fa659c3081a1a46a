// Delayed releases and the orderly shut-down of the class factory.

#include "ZuShared/object/NClassFactory.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/system/NPlatformBridge.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/MCancellable.h"
#include "ZuShared/thread/NThread.h"
#include "tests/support/NLogCapture.h"

namespace {

// A clock that moves only when termination sleeps. Shared, so that a tick
// still pending on the main loop after a test can read it safely.
struct FakeClock {
    double now = 1000.0;
    std::vector<double> sleeps;
};

void installFakeClock(NClassFactory* factory, const std::shared_ptr<FakeClock>& clock)
{
    factory->setClockForTesting([clock] { return clock->now; },
        [clock](double seconds) {
            clock->sleeps.push_back(seconds);
            clock->now += seconds;
        });
}

// Writes "<tag>@<time>" into a journal when it goes away; the time is the
// fake clock's when one is given.
struct ReleaseJournal {
    std::mutex mutex;
    std::vector<std::string> order;
    std::vector<double> times;
    std::vector<bool> onMain;
};

class Tracked : public NObject {
    N_CLASS(Tracked, NObject)
public:
    Tracked(std::string tag, std::shared_ptr<ReleaseJournal> journal, std::shared_ptr<FakeClock> clock = nullptr)
        : m_tag(std::move(tag))
        , m_journal(std::move(journal))
        , m_clock(std::move(clock))
    {
    }
    ~Tracked() override
    {
        std::lock_guard<std::mutex> lock(m_journal->mutex);
        m_journal->order.push_back(m_tag);
        m_journal->times.push_back(m_clock ? m_clock->now : 0.0);
        m_journal->onMain.push_back(NMainRunLoop::isMainThread());
    }

private:
    std::string m_tag;
    std::shared_ptr<ReleaseJournal> m_journal;
    std::shared_ptr<FakeClock> m_clock;
};

size_t releasedCount(const std::shared_ptr<ReleaseJournal>& journal)
{
    std::lock_guard<std::mutex> lock(journal->mutex);
    return journal->order.size();
}

// Pumps the main loop until `count` objects are released and answers, for
// each in journal order, the seconds after `start` when it was seen gone
// (several may go in one turn).
std::vector<double> pumpUntilReleased(const std::shared_ptr<ReleaseJournal>& journal, size_t count,
    std::chrono::steady_clock::time_point start)
{
    std::vector<double> releasedAt;
    while (releasedAt.size() < count) {
        size_t wanted = releasedAt.size() + 1;
        if (!NMainRunLoop::shared()->runUntil([&] { return releasedCount(journal) >= wanted; }, 1.0))
            break;
        double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        while (releasedAt.size() < releasedCount(journal))
            releasedAt.push_back(at);
    }
    return releasedAt;
}

TEST(NClassFactoryDelayedRelease, ReleasesOnTheMainThreadOnceTheDelayHasPassed)
{
    NSmartPtr<NClassFactory> factory = NMakeObject<NClassFactory>();
    auto journal = std::make_shared<ReleaseJournal>();
    auto start = std::chrono::steady_clock::now();
    factory->addDelayedRelease(NMakeObject<Tracked>("main", journal), 0.05);
    std::thread worker([&] { factory->addDelayedRelease(NMakeObject<Tracked>("worker", journal), 0.02); });
    worker.join();
    EXPECT_EQ(factory->delayedReleaseCount(), 2u);
    EXPECT_EQ(releasedCount(journal), 0u) << "the factory holds both";

    std::vector<double> releasedAt = pumpUntilReleased(journal, 2, start);
    ASSERT_EQ(releasedAt.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(journal->order[i]);
        EXPECT_GE(releasedAt[i], journal->order[i] == "worker" ? 0.02 : 0.05);
    }
    EXPECT_TRUE(journal->onMain[0]);
    EXPECT_TRUE(journal->onMain[1]);
    EXPECT_EQ(factory->delayedReleaseCount(), 0u);
}

TEST(NClassFactoryDelayedRelease, TicksReArmForTheEarliestRecordLeft)
{
    NSmartPtr<NClassFactory> factory = NMakeObject<NClassFactory>();
    auto journal = std::make_shared<ReleaseJournal>();
    uint64_t pendingBefore = NMainRunLoop::shared()->pendingCount();
    auto start = std::chrono::steady_clock::now();
    factory->addDelayedRelease(NMakeObject<Tracked>("late", journal), 0.06);
    factory->addDelayedRelease(NMakeObject<Tracked>("middle", journal), 0.03);
    factory->addDelayedRelease(NMakeObject<Tracked>("early", journal), 0.01);

    // Each release no earlier than its own delay.
    std::vector<double> releasedAt = pumpUntilReleased(journal, 3, start);
    ASSERT_EQ(releasedAt.size(), 3u);
    for (size_t i = 0; i < journal->order.size(); ++i) {
        SCOPED_TRACE(journal->order[i]);
        double delay = journal->order[i] == "early" ? 0.01 : journal->order[i] == "middle" ? 0.03 : 0.06;
        EXPECT_GE(releasedAt[i], delay);
    }
    // Ticks that find nothing left do not arm again.
    EXPECT_TRUE(NMainRunLoop::shared()->runUntil(
        [&] { return NMainRunLoop::shared()->pendingCount() <= pendingBefore; }, 0.5));
}

TEST(NClassFactoryDelayedRelease, ReleaseNowTakesTheFirstRecordOfThatObject)
{
    NSmartPtr<NClassFactory> factory = NMakeObject<NClassFactory>();
    auto clock = std::make_shared<FakeClock>();
    installFakeClock(factory, clock);
    NSmartPtr<NObject> object = NMakeObject<NObject>();
    NSmartPtr<NObject> other = NMakeObject<NObject>();
    factory->addDelayedRelease(object, 10);
    factory->addDelayedRelease(other, 10);
    factory->addDelayedRelease(object, 20);
    EXPECT_EQ(object->retainCount(), 3);

    EXPECT_TRUE(factory->releaseFirstDelayed(object));
    EXPECT_EQ(object->retainCount(), 2);
    EXPECT_EQ(factory->delayedReleaseCount(), 2u);
    EXPECT_FALSE(factory->releaseFirstDelayed(NMakeObject<NObject>()));

    // Left: other at +10, object at +20.
    clock->now += 15;
    EXPECT_TRUE(factory->releaseDueDelayed());
    EXPECT_EQ(other->retainCount(), 1);
    EXPECT_EQ(object->retainCount(), 2);
    clock->now += 5; // exactly due
    EXPECT_FALSE(factory->releaseDueDelayed());
    EXPECT_EQ(object->retainCount(), 1);
}

// Records due within 5 seconds hold termination in 0.1 s steps; anything
// already due or due later is released at once.
TEST(NClassFactoryTermination, WaitsForDelayedReleasesDueSoonAndReleasesTheRest)
{
    NSmartPtr<NClassFactory> factory = NMakeObject<NClassFactory>();
    auto clock = std::make_shared<FakeClock>();
    installFakeClock(factory, clock);
    auto journal = std::make_shared<ReleaseJournal>();

    struct Case {
        const char* tag;
        double offset;   // due time after now
        double released; // clock time of the release, after now
    };
    const Case cases[] = {
        { "due-in-3", 3.0, 3.0 },
        { "due-in-30", 30.0, 0.0 },
        { "already-due", 0.0, 0.0 },
        { "due-in-5", 5.0, 5.0 },
        { "due-after-5", 5.05, 0.0 },
    };
    const double start = clock->now;
    for (const Case& c : cases)
        factory->addDelayedRelease(NMakeObject<Tracked>(c.tag, journal, clock), c.offset);

    factory->cleanUp();
    ASSERT_EQ(journal->order.size(), std::size(cases));
    EXPECT_EQ(factory->delayedReleaseCount(), 0u);
    for (size_t i = 0; i < journal->order.size(); ++i) {
        for (const Case& c : cases) {
            if (journal->order[i] != c.tag)
                continue;
            SCOPED_TRACE(c.tag);
            EXPECT_GE(journal->times[i] - start, c.released - 1e-6);
            EXPECT_LE(journal->times[i] - start, c.released + (c.released > 0 ? 0.1 : 0.0) + 1e-6);
        }
    }
    // Each round releases the first record that may go at once.
    EXPECT_EQ(journal->order,
        (std::vector<std::string> { "due-in-30", "already-due", "due-after-5", "due-in-3", "due-in-5" }));
    ASSERT_FALSE(clock->sleeps.empty());
    for (double step : clock->sleeps)
        EXPECT_DOUBLE_EQ(step, 0.1);
    EXPECT_NEAR(clock->now - start, 5.0, 0.1 + 1e-6);
}

// A body that runs until its thread is cancelled, then takes a while to
// wind down (so that termination finds it still listed).
class CancelledLoop : public NObject {
    N_CLASS(CancelledLoop, NObject)
public:
    void run()
    {
        while (!NThread::isCurrentThreadCancelled())
            NThread::sleep(0.001);
        NThread::sleep(m_windDown);
        m_ended = true;
    }
    std::atomic<bool> m_ended { false };
    double m_windDown = 0;
};

TEST(NClassFactoryTermination, CancelsAndJoinsEveryRegisteredThread)
{
    NSmartPtr<NClassFactory> factory = NMakeObject<NClassFactory>();
    NSmartPtr<CancelledLoop> first = NMakeObject<CancelledLoop>();
    NSmartPtr<CancelledLoop> second = NMakeObject<CancelledLoop>();
    NSmartPtr<NThread> one;
    NSmartPtr<NThread> two;
    NSmartPtr<NThread> neverStarted;
    // Listed on this factory by hand (registered threads list themselves on
    // the process-wide one), so they do not unlist themselves here either.
    NThread::create(NSelectorWithTarget::create(first.get(), &CancelledLoop::run), "term-one", false, one);
    NThread::create(NSelectorWithTarget::create(second.get(), &CancelledLoop::run), "term-two", false, two);
    NThread::create(NSelectorWithTarget::create(second.get(), &CancelledLoop::run), "term-idle", false, neverStarted);
    factory->addRegisteredThread(one);
    factory->addRegisteredThread(neverStarted);
    factory->addRegisteredThread(two);
    one->start();
    two->start();

    NLogCapture log;
    factory->cleanUp();
    const std::string& text = log.text();
    EXPECT_TRUE(first->m_ended);
    EXPECT_TRUE(second->m_ended);
    EXPECT_TRUE(one->isFinished());
    EXPECT_TRUE(two->isFinished());
    EXPECT_TRUE(neverStarted->isCancelled());
    EXPECT_EQ(factory->registeredThreadCount(), 0u);
    size_t waitOne = text.find("Waiting for thread term-one");
    size_t waitIdle = text.find("Waiting for thread term-idle");
    size_t waitTwo = text.find("Waiting for thread term-two");
    ASSERT_NE(waitOne, std::string::npos);
    ASSERT_NE(waitIdle, std::string::npos);
    ASSERT_NE(waitTwo, std::string::npos);
    EXPECT_LT(waitOne, waitIdle);
    EXPECT_LT(waitIdle, waitTwo);
    EXPECT_NE(text.find("cleaned"), std::string::npos);
    EXPECT_EQ(one->retainCount(), 1) << "the factory let go of its listing";
}

// A worker that, once cancelled, hands its last result to the main thread
// and waits until it has been taken, as a worker winding down may.
class HandsOnWhenCancelled : public NObject {
    N_CLASS(HandsOnWhenCancelled, NObject)
public:
    void run()
    {
        while (!NThread::isCurrentThreadCancelled())
            NThread::sleep(0.001);
        NPerformOnMainThread(NSelectorWithTarget::create(this, &HandsOnWhenCancelled::taken), true);
        m_ended = true;
    }
    void taken() { m_takenOnMain = NMainRunLoop::isMainThread(); }
    std::atomic<bool> m_ended { false };
    std::atomic<bool> m_takenOnMain { false };
};

void terminateWithAWaitingPerform()
{
    // A termination that waits for ever fails here, not at the run's limit.
    alarm(120);
    NSmartPtr<NClassFactory> factory = NMakeObject<NClassFactory>();
    NSmartPtr<HandsOnWhenCancelled> worker = NMakeObject<HandsOnWhenCancelled>();
    NSmartPtr<CancelledLoop> plain = NMakeObject<CancelledLoop>();
    NSmartPtr<NThread> handsOn;
    NSmartPtr<NThread> quiet;
    NThread::create(NSelectorWithTarget::create(worker.get(), &HandsOnWhenCancelled::run), "term-hands-on", false,
        handsOn);
    NThread::create(NSelectorWithTarget::create(plain.get(), &CancelledLoop::run), "term-quiet", false, quiet);
    factory->addRegisteredThread(handsOn);
    factory->addRegisteredThread(quiet);
    handsOn->start();
    quiet->start();
    factory->cleanUp();
    std::fprintf(stderr, "REPORT ended=%d taken=%d quiet=%d listed=%d\n", int(worker->m_ended.load()),
        int(worker->m_takenOnMain.load()), int(plain->m_ended.load()), int(factory->registeredThreadCount()));
    std::exit(0);
}

// A registered thread that, cancelled, waits for the main thread to take a
// call: termination, which joins it on the main thread, runs the call while
// it waits, and the thread ends. Once the join served nothing and
// termination waited for ever.
TEST(NClassFactoryTermination, AWaitingPerformOfACancelledThreadIsServed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(terminateWithAWaitingPerform(), testing::ExitedWithCode(0), "REPORT ended=1 taken=1 quiet=1 listed=0");
}

// Singletons of the termination test, made through the factory under test.
NClassFactory* gSingletonFactory = nullptr;
std::shared_ptr<ReleaseJournal> gSingletonJournal;

class TermLeaf : public NObject {
    N_CLASS(TermLeaf, NObject)
public:
    ~TermLeaf() override { note("leaf"); }
    static void note(const char* tag)
    {
        std::lock_guard<std::mutex> lock(gSingletonJournal->mutex);
        gSingletonJournal->order.push_back(tag);
    }
};

// Holds the leaf singleton, which so goes only in a later pass.
class TermHolder : public NObject {
    N_CLASS(TermHolder, NObject)
public:
    TermHolder() { gSingletonFactory->sharedInstance(NNameMatch::ByPointer, TermLeaf::kClassName, m_leaf); }
    ~TermHolder() override { TermLeaf::note("holder"); }

private:
    NSmartPtr<NObject> m_leaf;
};

class TermKept : public NObject {
    N_CLASS(TermKept, NObject)
public:
    void description(NSmartPtr<NString>& out) override { NString::withCString("kept-elsewhere", out); }
    ~TermKept() override { TermLeaf::note("kept"); }
};

class TermCancellable : public NObject, public MCancellable {
    N_CLASS(TermCancellable, NObject, MCancellable)
public:
    void cancel() override { TermLeaf::note("cancel"); }
    ~TermCancellable() override { TermLeaf::note("cancellable"); }
};

TEST(NClassFactoryTermination, ReleasesSingletonsInPassesAndReportsTheOnesHeldElsewhere)
{
    NSmartPtr<NClassFactory> factory = NMakeObject<NClassFactory>();
    gSingletonFactory = factory.get();
    gSingletonJournal = std::make_shared<ReleaseJournal>();
    factory->registerClassName(TermLeaf::kClassName, &NClassFactoryConstruct<TermLeaf>);
    factory->registerClassName(TermHolder::kClassName, &NClassFactoryConstruct<TermHolder>);
    factory->registerClassName(TermKept::kClassName, &NClassFactoryConstruct<TermKept>);
    factory->registerClassName(TermCancellable::kClassName, &NClassFactoryConstruct<TermCancellable>);

    NSmartPtr<NObject> kept;
    {
        // The holder caches the leaf first, so a single pass in cache order
        // would find the leaf still held.
        NSmartPtr<NObject> made;
        factory->sharedInstance(NNameMatch::ByPointer, TermHolder::kClassName, made);
        factory->sharedInstance(NNameMatch::ByPointer, TermCancellable::kClassName, made);
        factory->sharedInstance(NNameMatch::ByPointer, TermKept::kClassName, kept);
    }

    NLogCapture log;
    factory->cleanUp();
    EXPECT_TRUE(log.contains("singleton kept-elsewhere is still retained with 1 count"));
    EXPECT_EQ(gSingletonJournal->order, (std::vector<std::string> { "cancel", "holder", "cancellable", "leaf" }));
    EXPECT_EQ(kept->retainCount(), 1) << "the cache let go; the outside reference stays";

    NSmartPtr<NObject> after;
    factory->sharedInstance(NNameMatch::ByPointer, TermLeaf::kClassName, after);
    EXPECT_FALSE(after) << "no cache after termination";
    EXPECT_TRUE(factory->isTerminating());

    NLogCapture late;
    NSmartPtr<NObject> thread = NMakeObject<NObject>();
    factory->addRegisteredThread(thread);
    EXPECT_TRUE(late.contains("register thread while terminating!"));
    factory->removeRegisteredThread(thread);

    kept = nullptr;
    EXPECT_EQ(gSingletonJournal->order.back(), "kept");
    gSingletonFactory = nullptr;
    gSingletonJournal = nullptr;
}

// The process-wide shut-down, run in a child process: it ends the factory of
// the whole test program.
class TermProcessSingleton : public NObject, public MCancellable {
    N_CLASS(TermProcessSingleton, NObject, MCancellable)
public:
    void cancel() override { s_cancelled = true; }
    static std::atomic<bool> s_cancelled;
};
std::atomic<bool> TermProcessSingleton::s_cancelled { false };
N_REGISTER_CLASS_NAME(TermProcessSingleton);

void terminateTheProcessFactoryAndReport()
{
    NLogSetStderrLevel(3);
    NSmartPtr<CancelledLoop> loop = NMakeObject<CancelledLoop>();
    loop->m_windDown = 0.1;
    NSmartPtr<NThread> thread;
    NThread::create(NSelectorWithTarget::create(loop.get(), &CancelledLoop::run), "term-worker", true, thread);
    thread->start();

    auto journal = std::make_shared<ReleaseJournal>();
    NClassFactory::releaseAfterDelay(NMakeObject<Tracked>("delayed", journal), 0.2);
    {
        NSmartPtr<TermProcessSingleton> singleton;
        NClassFactory::sharedInstanceOf(singleton);
        if (!singleton)
            std::exit(3);
    }

    auto start = std::chrono::steady_clock::now();
    NClassFactory::terminate();
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // A factory made afterwards is a new, empty one.
    NSmartPtr<TermProcessSingleton> after;
    NClassFactory::sharedInstanceOf(after);
    std::fprintf(stderr, "REPORT thread=%d delayed=%zu cancelled=%d waited=%d sharedAfter=%d\n",
        int(loop->m_ended.load() && thread->isFinished()), releasedCount(journal),
        int(TermProcessSingleton::s_cancelled.load()), int(waited >= 0.15 && waited < 1.0), int(bool(after)));
    std::exit(0);
}

// The factory termination lets go of stays reachable: a leak check after
// the shut-down (as at the end of a program) finds nothing. Run in a child
// process, whose factory is its own.
TEST(NClassFactoryTermination, TerminatedFactoryIsNoLeak)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            NSmartPtr<NClassFactory> factory;
            NClassFactory::instance(factory);
            factory = nullptr;
            NClassFactory::terminate();
            std::exit(__lsan_do_recoverable_leak_check() ? 3 : 0);
        },
        testing::ExitedWithCode(0), "");
#else
    GTEST_SKIP() << "built without the leak checker";
#endif
}

TEST(NClassFactoryTermination, TerminateCleansUpTheProcessFactory)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(terminateTheProcessFactoryAndReport(), testing::ExitedWithCode(0),
        "Waiting for thread term-worker.*cleaned.*REPORT thread=1 delayed=1 cancelled=1 waited=1 sharedAfter=0");
}

} // namespace
