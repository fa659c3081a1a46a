#include "platform/network/ReachabilityTarget.h"

#include <gtest/gtest.h>

#include <vector>

#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NThread.h"
#include "platform/machine/Faults.h"
#include "platform/network/Network.h"
#include "tests/support/NTestNetworkNamespace.h"
#include "tests/support/NTestRealServers.h"

namespace {

// What the callbacks saw: the flags of each call and whether every call
// came on the main thread.
struct Calls {
    std::vector<uint32_t> flags;
    bool allOnMainThread = true;
};

void record(vmac::ReachabilityTarget*, uint32_t flags, void* info)
{
    Calls* calls = static_cast<Calls*>(info);
    calls->flags.push_back(flags);
    calls->allOnMainThread = calls->allOnMainThread && NMainRunLoop::isMainThread();
}

NSmartPtr<vmac::ReachabilityTarget> watching(const char* host, Calls& calls)
{
    NSmartPtr<NString> name;
    NString::withUTF8String(host, name);
    NSmartPtr<vmac::ReachabilityTarget> target;
    EXPECT_EQ(vmac::ReachabilityTarget::createWithName(name, target).m_code, 0);
    if (!target)
        return target;
    target->setCallback(&record, &calls);
    EXPECT_EQ(target->scheduleOnMainThread().m_code, 0);
    return target;
}

bool waitForCalls(Calls& calls, size_t count)
{
    return NMainRunLoop::shared()->runUntil([&] { return calls.flags.size() >= count; }, 5.0);
}

// Changes that follow each other closely may reach the main thread as one
// call or as several, so a test waits for the state it expects to be told.
bool waitForFlags(Calls& calls, size_t count, uint32_t flags)
{
    return NMainRunLoop::shared()->runUntil(
        [&] { return calls.flags.size() >= count && calls.flags.back() == flags; }, 5.0);
}

NSmartPtr<vmac::Network> reachabilityNetwork()
{
    NSmartPtr<vmac::Network> network;
    vmac::Network::current(network);
    return network;
}

class ReachabilityTargetTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0); }
    void TearDown() override { EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0); }
};

// Routes appear and go in a namespace: the callback follows them on the main
// thread, and a move of the route to another interface is a change too.
TEST_F(ReachabilityTargetTest, FollowsTheKernelsRoutes)
{
    NTestNetworkNamespace space;
    if (!space.entered())
        ZU_REAL_SERVER_MISSING(space.reason());
    ASSERT_TRUE(space.ip({ "link add wa type veth peer name wb", "link add xa type veth peer name xb",
        "addr add 10.2.0.1/24 dev wa", "addr add 10.3.0.1/24 dev xa", "link set wa up", "link set wb up",
        "link set xa up", "link set xb up",
        // A network numbered from a documentation block is no way out.
        "addr add 198.51.100.7/24 dev xa" })) << space.lastOutput();

    Calls calls;
    NSmartPtr<vmac::ReachabilityTarget> target = watching("www.example.com", calls);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->flags(), 0u);

    ASSERT_TRUE(space.ip("route add default via 10.2.0.254 dev wa")) << space.lastOutput();
    ASSERT_TRUE(waitForCalls(calls, 1));
    EXPECT_EQ(calls.flags.back(), vmac::kReachabilityReachable);
    EXPECT_EQ(target->flags(), vmac::kReachabilityReachable);

    ASSERT_TRUE(space.ip("route replace default via 10.3.0.254 dev xa")) << space.lastOutput();
    ASSERT_TRUE(waitForCalls(calls, 2));
    EXPECT_EQ(calls.flags.back(), vmac::kReachabilityReachable);

    ASSERT_TRUE(space.ip("route del default")) << space.lastOutput();
    ASSERT_TRUE(waitForCalls(calls, 3));
    EXPECT_EQ(calls.flags.back(), 0u);
    EXPECT_TRUE(calls.allOnMainThread);

    // An unrelated route changes nothing.
    ASSERT_TRUE(space.ip("route add 10.9.0.0/24 via 10.2.0.254 dev wa")) << space.lastOutput();
    NMainRunLoop::shared()->runFor(0.2);
    EXPECT_EQ(calls.flags.size(), 3u);
    target->unschedule();
}

TEST_F(ReachabilityTargetTest, ANumericHostNeedsARouteTowardItself)
{
    NTestNetworkNamespace space;
    if (!space.entered())
        ZU_REAL_SERVER_MISSING(space.reason());
    ASSERT_TRUE(space.ip({ "link add wa type veth peer name wb", "addr add 10.2.0.1/24 dev wa",
        "link set wa up", "link set wb up" })) << space.lastOutput();
    Calls calls;
    NSmartPtr<vmac::ReachabilityTarget> target = watching("10.9.0.5", calls);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->flags(), 0u);
    ASSERT_TRUE(space.ip("route add 10.9.0.0/24 via 10.2.0.254 dev wa")) << space.lastOutput();
    ASSERT_TRUE(waitForCalls(calls, 1));
    EXPECT_EQ(calls.flags.back(), vmac::kReachabilityReachable);
    target->unschedule();
}

TEST_F(ReachabilityTargetTest, OverrideReplacesTheKernelsAnswer)
{
    Calls calls;
    NSmartPtr<vmac::ReachabilityTarget> target = watching("www.example.com", calls);
    ASSERT_TRUE(target);
    uint32_t real = target->flags();

    reachabilityNetwork()->setReachabilityForTesting(real == 0, "en0");
    ASSERT_TRUE(waitForCalls(calls, 1));
    EXPECT_EQ(calls.flags.back(), real == 0 ? vmac::kReachabilityReachable : 0u);

    reachabilityNetwork()->setReachabilityForTesting(true, "en0");
    reachabilityNetwork()->setReachabilityForTesting(true, "en1");
    // From Ethernet to Wi-Fi: reachable before and after, and told again.
    ASSERT_TRUE(waitForFlags(calls, 2, vmac::kReachabilityReachable));

    size_t before = calls.flags.size();
    reachabilityNetwork()->setReachabilityForTesting(false, nullptr);
    ASSERT_TRUE(waitForFlags(calls, before + 1, 0u));

    // A scenario loaded while watching takes effect at once.
    before = calls.flags.size();
    ASSERT_EQ(vmac::Machine::resetForTesting(R"({"network": {"reachability": {"reachable": true, "via": "en2"}}})")
                  .m_code,
        0);
    ASSERT_TRUE(waitForCalls(calls, before + 1));
    EXPECT_EQ(calls.flags.back(), vmac::kReachabilityReachable);
    EXPECT_TRUE(calls.allOnMainThread);
    target->unschedule();
}

TEST_F(ReachabilityTargetTest, NoCallbackAfterUnschedule)
{
    Calls calls;
    NSmartPtr<vmac::ReachabilityTarget> target = watching("www.example.com", calls);
    ASSERT_TRUE(target);
    // A change seen and queued for the main thread, then the watch stops
    // before the main thread runs it.
    reachabilityNetwork()->setReachabilityForTesting(target->flags() == 0, "en0");
    for (int i = 0; i < 500 && NMainRunLoop::shared()->pendingCount() == 0; ++i)
        NThread::sleep(0.002);
    ASSERT_GT(NMainRunLoop::shared()->pendingCount(), 0u);
    target->unschedule();
    EXPECT_FALSE(target->isScheduled());
    reachabilityNetwork()->setReachabilityForTesting(true, "en9");
    NMainRunLoop::shared()->runFor(0.1);
    EXPECT_TRUE(calls.flags.empty());

    // Watching again works, and reports only later changes.
    ASSERT_EQ(target->scheduleOnMainThread().m_code, 0);
    reachabilityNetwork()->setReachabilityForTesting(false, nullptr);
    ASSERT_TRUE(waitForCalls(calls, 1));
    EXPECT_EQ(calls.flags.back(), 0u);
    target->unschedule();
}

TEST_F(ReachabilityTargetTest, FaultPointRefusesATarget)
{
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("network.reachability", -8);
    NSmartPtr<vmac::ReachabilityTarget> target;
    EXPECT_EQ(vmac::ReachabilityTarget::createWithName(NSTR("www.example.com"), target).m_code, -8);
    EXPECT_FALSE(target);
}

} // namespace
