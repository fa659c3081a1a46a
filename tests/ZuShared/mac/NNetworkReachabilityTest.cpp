#include "ZuShared/mac/NNetworkReachability.h"

#include <gtest/gtest.h>

#include <vector>

#include "ZuShared/mac/NNetworkReachabilityApple.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/thread/NThread.h"
#include "platform/machine/Machine.h"
#include "platform/network/Network.h"
#include "tests/support/NTestNetworkNamespace.h"
#include "tests/support/NTestRealServers.h"

namespace {

// A listener that records what it heard and can act on the source from
// inside its call.
class ReachabilityListener : public NObject {
    N_CLASS(ReachabilityListener, NObject)
public:
    enum class Then { Nothing, RemoveItself, ReleaseSource };

    void changed(bool reachable)
    {
        heard.push_back(reachable);
        onMainThread = onMainThread && NMainRunLoop::isMainThread();
        if (then == Then::RemoveItself)
            source->removeListenersForTarget(this);
        if (then == Then::ReleaseSource)
            held = nullptr;
    }

    std::vector<bool> heard;
    bool onMainThread = true;
    Then then = Then::Nothing;
    NNetworkReachability* source = nullptr;
    NSmartPtr<NNetworkReachability> held;
};

NSmartPtr<vmac::Network> networkForListeners()
{
    NSmartPtr<vmac::Network> network;
    vmac::Network::current(network);
    return network;
}

bool heardAtLeast(ReachabilityListener* listener, size_t count)
{
    return NMainRunLoop::shared()->runUntil([&] { return listener->heard.size() >= count; }, 5.0);
}

class NNetworkReachabilityTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0); }
    void TearDown() override { EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0); }
};

TEST_F(NNetworkReachabilityTest, ListenersHearEveryChangeOnTheMainThread)
{
    networkForListeners()->setReachabilityForTesting(true, "en0");
    NSmartPtr<NNetworkReachability> reachability;
    NNetworkReachability::newInstance(reachability);
    ASSERT_TRUE(reachability);
    NNetworkReachabilityApple* apple = NCast<NNetworkReachabilityApple>(reachability);
    ASSERT_NE(apple, nullptr);
    EXPECT_TRUE(apple->isWatching());
    NSmartPtr<ReachabilityListener> first = NMakeObject<ReachabilityListener>();
    NSmartPtr<ReachabilityListener> second = NMakeObject<ReachabilityListener>();
    reachability->addListener(first.get(), &ReachabilityListener::changed);
    reachability->addListener(second.get(), &ReachabilityListener::changed);

    // Watching starts quietly: the state found at the start is no change.
    NMainRunLoop::shared()->runFor(0.05);
    EXPECT_TRUE(first->heard.empty());

    networkForListeners()->setReachabilityForTesting(false, nullptr);
    ASSERT_TRUE(heardAtLeast(first, 1));
    // From Ethernet to Wi-Fi: reachable both times, heard both times.
    networkForListeners()->setReachabilityForTesting(true, "en0");
    ASSERT_TRUE(heardAtLeast(first, 2));
    networkForListeners()->setReachabilityForTesting(true, "en1");
    ASSERT_TRUE(heardAtLeast(first, 3));
    EXPECT_EQ(first->heard, (std::vector<bool> { false, true, true }));
    EXPECT_EQ(second->heard, first->heard);
    EXPECT_TRUE(first->onMainThread);
    EXPECT_TRUE(second->onMainThread);
}

TEST_F(NNetworkReachabilityTest, ListenersMayRemoveThemselvesOrLetTheSourceGo)
{
    NSmartPtr<NNetworkReachabilityApple> reachability = NMakeObject<NNetworkReachabilityApple>();
    NSmartPtr<ReachabilityListener> leaving = NMakeObject<ReachabilityListener>();
    NSmartPtr<ReachabilityListener> staying = NMakeObject<ReachabilityListener>();
    leaving->then = ReachabilityListener::Then::RemoveItself;
    leaving->source = reachability.get();
    reachability->addListener(leaving.get(), &ReachabilityListener::changed);
    reachability->addListener(staying.get(), &ReachabilityListener::changed);
    networkForListeners()->setReachabilityForTesting(true, "en0");
    ASSERT_TRUE(heardAtLeast(staying, 1));
    networkForListeners()->setReachabilityForTesting(false, nullptr);
    ASSERT_TRUE(heardAtLeast(staying, 2));
    EXPECT_EQ(leaving->heard.size(), 1u);

    // The last reference goes inside a listener's call.
    NSmartPtr<ReachabilityListener> releasing = NMakeObject<ReachabilityListener>();
    releasing->then = ReachabilityListener::Then::ReleaseSource;
    releasing->held = reachability.get();
    reachability->addListener(releasing.get(), &ReachabilityListener::changed);
    reachability->removeListenersForTarget(staying.get());
    reachability = nullptr;
    networkForListeners()->setReachabilityForTesting(true, "en0");
    ASSERT_TRUE(heardAtLeast(releasing, 1));
    EXPECT_FALSE(releasing->held);
}

TEST_F(NNetworkReachabilityTest, NothingArrivesWithoutListenersOrAfterTheSourceIsGone)
{
    NSmartPtr<NNetworkReachabilityApple> quiet = NMakeObject<NNetworkReachabilityApple>();
    networkForListeners()->setReachabilityForTesting(true, "en0");
    NMainRunLoop::shared()->runFor(0.05);

    NSmartPtr<NNetworkReachabilityApple> reachability = NMakeObject<NNetworkReachabilityApple>();
    NSmartPtr<ReachabilityListener> listener = NMakeObject<ReachabilityListener>();
    reachability->addListener(listener.get(), &ReachabilityListener::changed);
    // A change already on its way to the main thread when the source goes.
    networkForListeners()->setReachabilityForTesting(false, nullptr);
    for (int i = 0; i < 500 && NMainRunLoop::shared()->pendingCount() < 2; ++i)
        NThread::sleep(0.002);
    ASSERT_GE(NMainRunLoop::shared()->pendingCount(), 2u);
    reachability = nullptr;
    NMainRunLoop::shared()->runFor(0.1);
    EXPECT_TRUE(listener->heard.empty());
}

TEST_F(NNetworkReachabilityTest, FollowsTheKernelsDefaultRoute)
{
    NTestNetworkNamespace space;
    if (!space.entered())
        ZU_REAL_SERVER_MISSING(space.reason());
    ASSERT_TRUE(space.ip({ "link add wa type veth peer name wb", "addr add 10.2.0.1/24 dev wa",
        "link set wa up", "link set wb up" })) << space.lastOutput();
    NSmartPtr<NNetworkReachabilityApple> reachability = NMakeObject<NNetworkReachabilityApple>();
    NSmartPtr<ReachabilityListener> listener = NMakeObject<ReachabilityListener>();
    reachability->addListener(listener.get(), &ReachabilityListener::changed);
    ASSERT_TRUE(space.ip("route add default via 10.2.0.254 dev wa")) << space.lastOutput();
    ASSERT_TRUE(heardAtLeast(listener, 1));
    ASSERT_TRUE(space.ip("link set wb down")) << space.lastOutput();
    ASSERT_TRUE(space.ip("link set wa down")) << space.lastOutput();
    ASSERT_TRUE(heardAtLeast(listener, 2));
    EXPECT_EQ(listener->heard, (std::vector<bool> { true, false }));
}

} // namespace
