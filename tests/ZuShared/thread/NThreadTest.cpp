#include "ZuShared/thread/NThread.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "ZuShared/thread/NThreadPosix.h"
#include "tests/support/TestTemporaryPath.h"

namespace {

using Clock = std::chrono::steady_clock;

double threadSecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Collects what is logged to standard error while it lives.
class ThreadLogCapture {
public:
    ThreadLogCapture()
    {
        std::fflush(stderr);
        m_level = NLogStderrLevel();
        NLogSetStderrLevel(3);
        std::string path = testpath::temporaryPattern("zu-thread-log");
        m_file = mkstemp(path.data());
        unlink(path.c_str());
        m_saved = dup(STDERR_FILENO);
        dup2(m_file, STDERR_FILENO);
    }
    ~ThreadLogCapture() { restore(); }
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

class ThreadBody : public NObject, public MCancellable {
    N_CLASS(ThreadBody, NObject, MCancellable)
public:
    void run()
    {
        NSmartPtr<NThread> current;
        NThread::currentThread(current);
        m_sawCurrent = current.get();
        m_name = NThread::currentThreadName();
        char osName[32] = {};
        pthread_getname_np(pthread_self(), osName, sizeof osName);
        m_osName = osName;
        m_targetCount = retainCount();
        m_ran = true;
    }
    void runUntilCancelled()
    {
        m_ran = true;
        while (!NThread::isCurrentThreadCancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_sawCancel = true;
    }
    void waitForRelease()
    {
        while (!m_release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void joinSelf()
    {
        NSmartPtr<NThread> current;
        NThread::currentThread(current);
        current->join();
        m_ran = true;
    }
    void readPolicy()
    {
        while (!m_release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sched_param parameters {};
        pthread_getschedparam(pthread_self(), &m_policy, &parameters);
        m_schedPriority = parameters.sched_priority;
        m_ran = true;
    }
    void cancel() override
    {
        if (m_cancelLog)
            m_cancelLog->push_back(m_id);
    }

    std::atomic<bool> m_ran { false };
    std::atomic<bool> m_release { false };
    std::atomic<bool> m_sawCancel { false };
    NThread* m_sawCurrent = nullptr;
    std::string m_name;
    std::string m_osName;
    int32_t m_targetCount = 0;
    int m_policy = -1;
    int m_schedPriority = -1;
    int m_id = 0;
    std::vector<int>* m_cancelLog = nullptr;
};

template<typename F>
bool threadWaitFor(F condition, double seconds = 5.0)
{
    Clock::time_point start = Clock::now();
    while (!condition()) {
        if (threadSecondsSince(start) > seconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(NThread, NameCurrentThreadAndNativeNameInsideTheBody)
{
    struct Case {
        const char* name;
        const char* osName;
    };
    const Case cases[] = {
        { "Worker", "Worker" },
        { "NHTTPSimpleConnection", "NHTTPSimpleConn" },              // cut to 15 bytes
        { "xx\xC3\xA9t\xC3\xA9-\xC3\xA9t\xC3\xA9-\xC3\xA9t\xC3\xA9", "xx\xC3\xA9t\xC3\xA9-\xC3\xA9t\xC3\xA9-" }, // not inside a sequence
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<ThreadBody> body = NMakeObject<ThreadBody>();
        NSmartPtr<NThread> thread;
        NThread::create(NSelectorWithTarget::create(body.get(), &ThreadBody::run), c.name, false, thread);
        ASSERT_NE(NCast<NThreadPosix>(thread), nullptr);
        ASSERT_NE(NCast<MCancellable>(thread), nullptr);
        EXPECT_FALSE(thread->isFinished());
        thread->start();
        thread->join();
        EXPECT_TRUE(body->m_ran);
        EXPECT_TRUE(thread->isFinished());
        EXPECT_EQ(body->m_sawCurrent, thread.get());
        EXPECT_EQ(body->m_name, c.name);
        EXPECT_EQ(body->m_osName, c.osName);
        EXPECT_STREQ(thread->name(), c.name);
    }
}

TEST(NThread, OtherThreadsAreMainByNameAndHaveNoCurrentThread)
{
    EXPECT_STREQ(NThread::currentThreadName(), "Main");
    NSmartPtr<NThread> current;
    NThread::currentThread(current);
    EXPECT_FALSE(current);
    EXPECT_TRUE(NThread::isMainThread());
    EXPECT_FALSE(NThread::isCurrentThreadCancelled());
    std::string name;
    bool main = true;
    std::thread foreign([&] {
        name = NThread::currentThreadName();
        main = NThread::isMainThread();
    });
    foreign.join();
    EXPECT_EQ(name, "Main");
    EXPECT_FALSE(main);
    EXPECT_TRUE(pthread_equal(NThread::currentNativeThread(), pthread_self()));
}

TEST(NThread, StartOnceAndJoinSkipsWhatIsNotJoinable)
{
    NSmartPtr<ThreadBody> body = NMakeObject<ThreadBody>();
    NSmartPtr<NThread> thread;
    NThread::create("Twice", false, NSelectorWithTarget::create(body.get(), &ThreadBody::run), thread);
    ThreadLogCapture capture;
    thread->join(); // never started
    thread->start();
    thread->start(); // once only
    thread->join();
    thread->join(); // already joined
    std::string log = capture.text();
    EXPECT_NE(log.find("skipping join 0 created 0 joined"), std::string::npos) << log;
    EXPECT_NE(log.find("skipping join 1 created 1 joined"), std::string::npos) << log;
    EXPECT_TRUE(body->m_ran);
}

TEST(NThread, JoinOfAThreadThatDetachedItselfReturnsAtOnce)
{
    NSmartPtr<ThreadBody> body = NMakeObject<ThreadBody>();
    NSmartPtr<NThread> thread;
    NThread::create(NSelectorWithTarget::create(body.get(), &ThreadBody::run), "Detached", false, thread);
    thread->start();
    ASSERT_TRUE(threadWaitFor([&] { return thread->isFinished(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let it detach
    ThreadLogCapture capture;
    Clock::time_point start = Clock::now();
    thread->join();
    EXPECT_LT(threadSecondsSince(start), 0.5);
    EXPECT_NE(capture.text().find("skipping join 1 created 1 joined"), std::string::npos);
}

TEST(NThread, JoinFromItsOwnBodyFailsAndTheThreadStillDetaches)
{
    NSmartPtr<ThreadBody> body = NMakeObject<ThreadBody>();
    NSmartPtr<NThread> thread;
    NThread::create(NSelectorWithTarget::create(body.get(), &ThreadBody::joinSelf), "SelfJoin", false, thread);
    ThreadLogCapture capture;
    thread->start();
    ASSERT_TRUE(threadWaitFor([&] { return thread->isFinished(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string log = capture.text();
    EXPECT_NE(log.find("error 35"), std::string::npos) << log; // EDEADLK
    EXPECT_TRUE(body->m_ran);
}

TEST(NThread, CreatorMayLetGoRightAfterStart)
{
    // Registered, so that the body's target is kept until the body returns.
    NSmartPtr<ThreadBody> body = NMakeObject<ThreadBody>();
    {
        NSmartPtr<NThread> thread;
        NThread::create(NSelectorWithTarget::create(body.get(), &ThreadBody::waitForRelease), "Orphan", true, thread);
        thread->start();
    }
    EXPECT_EQ(body->retainCount(), 2);
    body->m_release = true; // the thread runs on, holding itself and its body
    EXPECT_TRUE(threadWaitFor([&] { return body->retainCount() == 1; }));
}

uint64_t registeredThreads()
{
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    return factory->registeredThreadCount();
}

TEST(NThread, RegisteredThreadIsListedFromStartUntilItsBodyReturns)
{
    uint64_t before = registeredThreads();
    NSmartPtr<ThreadBody> body = NMakeObject<ThreadBody>();
    NSmartPtr<NThread> thread;
    NThread::create(NSelectorWithTarget::create(body.get(), &ThreadBody::waitForRelease), "Listed", true, thread);
    EXPECT_EQ(registeredThreads(), before); // never started: never listed
    thread->start();
    EXPECT_EQ(registeredThreads(), before + 1);
    body->m_release = true;
    thread->join();
    EXPECT_EQ(registeredThreads(), before);
    EXPECT_EQ(thread->retainCount(), 1);
}

TEST(NThread, RegisteredThreadThatCannotBeCreatedIsUnregisteredAndLetsGoOfItsTarget)
{
    // A default stack larger than any address space makes thread creation fail.
    pthread_attr_t saved;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t(1) << 46);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    pthread_attr_destroy(&huge);

    uint64_t before = registeredThreads();
    NSmartPtr<ThreadBody> body = NMakeObject<ThreadBody>();
    NSmartPtr<NThread> thread;
    NThread::create(NSelectorWithTarget::create(body.get(), &ThreadBody::run), "Unborn", true, thread);
    ThreadLogCapture capture;
    thread->start();
    std::string log = capture.text();
    ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
    pthread_attr_destroy(&saved);

    EXPECT_NE(log.find("failed to create thread with reason"), std::string::npos) << log;
    EXPECT_EQ(registeredThreads(), before);
    EXPECT_EQ(body->retainCount(), 1);
    EXPECT_EQ(thread->retainCount(), 1);
    EXPECT_FALSE(body->m_ran);

    // A later start may try again.
    thread->start();
    thread->join();
    EXPECT_TRUE(body->m_ran);
    EXPECT_EQ(registeredThreads(), before);
}

TEST(NThread, RegisteredThreadKeepsItsBodysTargetUntilTheBodyReturns)
{
    NSmartPtr<ThreadBody> body = NMakeObject<ThreadBody>();
    NSmartPtr<NThread> thread;
    NThread::create(NSelectorWithTarget::create(body.get(), &ThreadBody::run), "Registered", true, thread);
    EXPECT_EQ(body->retainCount(), 1); // a callback does not keep its target
    thread->start();
    thread->join();
    EXPECT_EQ(body->m_targetCount, 2);
    EXPECT_EQ(body->retainCount(), 1);

    NSmartPtr<ThreadBody> plain = NMakeObject<ThreadBody>();
    NThread::create(NSelectorWithTarget::create(plain.get(), &ThreadBody::run), "Plain", false, thread);
    thread->start();
    thread->join();
    EXPECT_EQ(plain->m_targetCount, 1);
}

TEST(NThread, CancelSetsTheFlagAndCancelsRegisteredCancellablesInOrder)
{
    NSmartPtr<ThreadBody> body = NMakeObject<ThreadBody>();
    NSmartPtr<NThread> thread;
    NThread::create(NSelectorWithTarget::create(body.get(), &ThreadBody::runUntilCancelled), "Cancel", false, thread);
    std::vector<int> order;
    NSmartPtr<ThreadBody> first = NMakeObject<ThreadBody>();
    NSmartPtr<ThreadBody> second = NMakeObject<ThreadBody>();
    NSmartPtr<ThreadBody> removed = NMakeObject<ThreadBody>();
    for (auto [cancellable, id] : { std::pair { first.get(), 1 }, std::pair { second.get(), 2 }, std::pair { removed.get(), 3 } }) {
        cancellable->m_id = id;
        cancellable->m_cancelLog = &order;
    }
    thread->addCancellable(first.get());
    thread->addCancellable(removed.get());
    thread->addCancellable(second.get());
    EXPECT_EQ(removed->retainCount(), 2);
    thread->removeCancellable(removed.get());
    EXPECT_EQ(removed->retainCount(), 1);
    thread->start();
    ASSERT_TRUE(threadWaitFor([&] { return body->m_ran.load(); }));
    EXPECT_FALSE(thread->isCancelled());
    thread->cancel();
    EXPECT_TRUE(thread->isCancelled());
    thread->join();
    EXPECT_TRUE(body->m_sawCancel);
    EXPECT_EQ(order, (std::vector<int> { 1, 2 })); // registration order; the removed one is not called
}

TEST(NThread, CancelStopsTheRunLoopInTheThreadDictionary)
{
    NSmartPtr<NRunLoop> loop;
    NRunLoop::newInstance(loop);
    ASSERT_TRUE(loop);
    NSmartPtr<NThread> thread;
    NThread::create(NSelectorWithTarget::create(loop.get(), &NRunLoop::runUntilStopped), "Looping", false, thread);
    NSmartPtr<NMutableDictionary> dictionary;
    thread->threadDictionary(dictionary);
    ASSERT_TRUE(dictionary);
    dictionary->setObjectForKey(loop.get(), NSTR("--runloop--"));
    thread->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Clock::time_point start = Clock::now();
    thread->cancel();
    thread->join();
    EXPECT_LT(threadSecondsSince(start), 1.0);
    EXPECT_TRUE(NCast<NIOLoop>(loop)->isStopped());
}

TEST(NThread, PriorityIsKeptBeforeStartAndAppliedAfter)
{
    // 5 maps to the time-sharing policy, applied at start.
    NSmartPtr<ThreadBody> body = NMakeObject<ThreadBody>();
    NSmartPtr<NThread> thread;
    NThread::create(NSelectorWithTarget::create(body.get(), &ThreadBody::readPolicy), "Priority", false, thread);
    EXPECT_EQ(thread->setPriority(5).m_code, 0);
    thread->start();
    body->m_release = true;
    thread->join();
    EXPECT_EQ(body->m_policy, SCHED_OTHER);
    EXPECT_EQ(body->m_schedPriority, 0);

    // 0 asks for round-robin at its highest priority; without the privilege
    // the refusal is logged and answered with -1.
    NSmartPtr<ThreadBody> realtime = NMakeObject<ThreadBody>();
    NThread::create(NSelectorWithTarget::create(realtime.get(), &ThreadBody::readPolicy), "Realtime", false, thread);
    thread->start();
    ThreadLogCapture capture;
    NResult result = thread->setPriority(0);
    std::string log = capture.text();
    realtime->m_release = true;
    thread->join();
    if (result.m_code == 0) {
        EXPECT_EQ(realtime->m_policy, SCHED_RR);
        EXPECT_EQ(realtime->m_schedPriority, sched_get_priority_max(SCHED_RR));
    } else {
        EXPECT_EQ(result.m_code, kNResultFail);
        EXPECT_NE(log.find("NThread::setPriority 0 error"), std::string::npos) << log;
        EXPECT_EQ(realtime->m_policy, SCHED_OTHER);
    }
}

TEST(NThread, SleepSleepsWholeSecondsAndTheFraction)
{
    Clock::time_point start = Clock::now();
    NThread::sleep(0.25);
    double slept = threadSecondsSince(start);
    EXPECT_GE(slept, 0.249);
    EXPECT_LT(slept, 0.6);
    start = Clock::now();
    NThread::sleep(-1);
    NThread::sleep(0);
    EXPECT_LT(threadSecondsSince(start), 0.25);
}

TEST(NThread, BaseClassHasNoPriority)
{
    class BareThread : public NThread {
    public:
        BareThread()
            : NThread("bare")
        {
        }
        void target(NSmartPtr<NSelector>& out) override { out = nullptr; }
        void setTarget(NSmartPtr<NSelector>) override { }
        void start() override { }
        void join() override { }
    };
    NSmartPtr<BareThread> bare = NMakeObject<BareThread>();
    EXPECT_EQ(bare->NThread::setPriority(0).m_code, kNResultNotImplemented);
    EXPECT_EQ(bare->zeroQuery(), 0);
}

// A worker thread that runs a loop: work performed from here wakes it at once.
class LoopWorker : public NObject {
    N_CLASS(LoopWorker, NObject)
public:
    void body()
    {
        m_loopThread = pthread_self();
        NResult result = m_loop->runUntilStopped();
        (void)result;
    }
    void work()
    {
        m_ranOnLoop = pthread_equal(pthread_self(), m_loopThread);
        m_ranAt = Clock::now();
        m_done = true;
    }
    NSmartPtr<NRunLoop> m_loop;
    pthread_t m_loopThread {};
    std::atomic<bool> m_ranOnLoop { false };
    std::atomic<bool> m_done { false };
    Clock::time_point m_ranAt;
};

TEST(NThread, ThreadRunningALoopIsWokenByPerformSelector)
{
    NSmartPtr<LoopWorker> worker = NMakeObject<LoopWorker>();
    NRunLoop::newInstance(worker->m_loop);
    ASSERT_TRUE(worker->m_loop);
    NSmartPtr<NThread> thread;
    NThread::create(NSelectorWithTarget::create(worker.get(), &LoopWorker::body), "LoopWorker", true, thread);
    thread->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Clock::time_point sent = Clock::now();
    worker->m_loop->performSelector(NSelectorWithTarget::create(worker.get(), &LoopWorker::work), false);
    ASSERT_TRUE(threadWaitFor([&] { return worker->m_done.load(); }));
    EXPECT_TRUE(worker->m_ranOnLoop);
    EXPECT_LT(std::chrono::duration<double>(worker->m_ranAt - sent).count(), 0.5); // a missed wake waits 60 s
    worker->m_loop->stop();
    thread->join();
    EXPECT_TRUE(thread->isFinished());
}

} // namespace
