#include "ZuShared/thread/NWaitHandlePosix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ZuShared/thread/NIOLoop.h"

namespace {

using Clock = std::chrono::steady_clock;

double handleSecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(NWaitHandlePosix, SignalIsOneByteUntilReset)
{
    NSmartPtr<NWaitHandlePosix> handle;
    NWaitHandlePosix::create(handle);
    ASSERT_TRUE(handle);
    EXPECT_GE(handle->readDescriptor(), 0);
    EXPECT_EQ(handle->descriptor(), handle->readDescriptor());
    EXPECT_NE(NCast<MRunLoopSourceNative>(handle), nullptr);
    EXPECT_EQ(NCast<MRunLoopSourcePoll>(handle), nullptr);

    EXPECT_EQ(handle->wait(0).m_code, kNResultTimeout);
    handle->reset(); // not signalled: reads nothing, does not block
    handle->signal();
    handle->signal(); // still one byte
    EXPECT_EQ(handle->wait(0).m_code, kNResultOK);
    EXPECT_EQ(handle->wait(0).m_code, kNResultOK); // waiting does not consume
    handle->reset();
    EXPECT_EQ(handle->wait(0).m_code, kNResultTimeout);
    handle->signal();
    EXPECT_EQ(handle->wait(0).m_code, kNResultOK);
}

TEST(NWaitHandlePosix, WaitEndsWhenAnotherThreadSignalsOrTheTimeRunsOut)
{
    NSmartPtr<NWaitHandlePosix> handle;
    NWaitHandlePosix::create(handle);
    ASSERT_TRUE(handle);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(handle->wait(0.1).m_code, kNResultTimeout);
    EXPECT_GE(handleSecondsSince(start), 0.099);

    std::thread signaller([&handle] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        handle->signal();
    });
    start = Clock::now();
    EXPECT_EQ(handle->wait(-1).m_code, kNResultOK); // no limit
    EXPECT_LT(handleSecondsSince(start), 1.0);
    signaller.join();
}

class HandleWatcher : public NObject {
    N_CLASS(HandleWatcher, NObject)
public:
    void onSignal(MRunLoopSource* source, uint32_t events)
    {
        m_events = events;
        NCast<NWaitHandle>(source->primaryObject())->reset();
        ++m_calls;
        m_loop->stop();
    }
    NRunLoop* m_loop = nullptr;
    std::atomic<uint32_t> m_events { 0 };
    std::atomic<int> m_calls { 0 };
};

TEST(NWaitHandlePosix, RunLoopWatchesTheHandleAsANativeSource)
{
    NSmartPtr<NWaitHandlePosix> handle;
    NWaitHandlePosix::create(handle);
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    ASSERT_TRUE(handle && loop);
    NSmartPtr<HandleWatcher> watcher = NMakeObject<HandleWatcher>();
    watcher->m_loop = loop.get();
    ASSERT_EQ(loop->addSource(handle.get(), NRunLoopSourceCallback::create(watcher.get(), &HandleWatcher::onSignal), 1, "handle").m_code, 0);
    std::thread signaller([&handle] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        handle->signal();
    });
    Clock::time_point start = Clock::now();
    NResult result = loop->run(5.0);
    (void)result;
    signaller.join();
    EXPECT_LT(handleSecondsSince(start), 1.0);
    EXPECT_EQ(watcher->m_calls.load(), 1);
    EXPECT_EQ(watcher->m_events.load(), kNPollEventRead);
    EXPECT_EQ(handle->wait(0).m_code, kNResultTimeout); // the watcher reset it
    EXPECT_EQ(loop->removeSource(handle.get(), 1).m_code, 0);
}

} // namespace
