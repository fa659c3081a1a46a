// The connection-info notifier against the loopback test gateway: one
// request per change, a change in flight cancelling the request before it,
// the repeat timer at the gateway's period, the last session's end, and
// "durationNew" from an injected monotonic clock.
#include "agent/QVAgentConnNotifier.h"

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/agent/QVAgentTestSupport.h"
#include "tests/support/NLogCapture.h"

// Outside the anonymous namespace: the tests derive from it.
class QVAgentConnNotifierTest : public agenttest::AgentTest {
protected:
    void SetUp() override
    {
        agenttest::AgentTest::SetUp();
        NIOLoop::create(loop);
        notifier = NMakeObject<QVAgentConnNotifier>(loop.get());
        notifier->setClockForTesting([this] { return monotonic; });
    }
    void TearDown() override
    {
        if (notifier)
            notifier->stop();
        notifier = nullptr;
        (void)NMainRunLoop::shared()->runUntil([] { return false; }, 0.02);
        agenttest::AgentTest::TearDown();
    }

    // Turns the main loop and the notifier's loop until the condition holds.
    bool turnUntil(const std::function<bool()>& condition, double seconds = 60.0)
    {
        return pumpUntil([&] {
            (void)loop->run(0.002);
            return condition();
        }, seconds);
    }
    void turnFor(double seconds)
    {
        (void)turnUntil([] { return false; }, seconds);
    }

    NSmartPtr<NArray> sessions(const std::vector<std::pair<std::string, int64_t>>& entries)
    {
        NSmartPtr<NMutableArray> list;
        NMutableArray::create(list);
        for (const auto& entry : entries) {
            NSmartPtr<NMutableDictionary> session;
            NMutableDictionary::create(session);
            session->setObjectForKey(agenttest::agentText(entry.first), NSTR("sessionID"));
            NSmartPtr<NNumber> authTS;
            NNumber::withInt64(entry.second, authTS);
            session->setObjectForKey(authTS, NSTR("authTS"));
            NSmartPtr<NNumber> active;
            NNumber::withBool(true, active);
            session->setObjectForKey(active, NSTR("isActive"));
            list->addObject(session);
        }
        return NSmartPtr<NArray>(list.get());
    }

    // The "connections" of every "connection_state" request, as
    // "id:durationNew" entries ("-" when an entry has none, "authTS!" when
    // one still carries "authTS").
    std::vector<std::string> sent()
    {
        std::vector<std::string> out;
        for (const NSmartPtr<NDictionary>& request : gateway.requestsNamed("connection_state")) {
            NSmartPtr<NDictionary> params;
            request->getDictionary(NSTR("params"), params);
            NSmartPtr<NArray> connections;
            if (params)
                params->getArray(NSTR("connections"), connections);
            std::string text;
            for (uint64_t i = 0; connections && i < connections->count(); ++i) {
                NDictionary* entry = NCast<NDictionary>(connections->objectAtIndexNoRetain(i));
                NSmartPtr<NString> id;
                entry->getString(NSTR("sessionID"), id);
                NSmartPtr<NNumber> duration, authTS;
                entry->getNumber(NSTR("durationNew"), duration);
                entry->getNumber(NSTR("authTS"), authTS);
                text += (i ? "," : "") + (id ? id->stdString() : "?") + ":"
                    + (duration ? std::to_string(duration->int64Value()) : "-") + (authTS ? "authTS!" : "");
            }
            out.push_back(text);
        }
        return out;
    }

    NSmartPtr<NIOLoop> loop;
    NSmartPtr<QVAgentConnNotifier> notifier;
    int64_t monotonic = 1000 * 1000000LL;
};

// Equal lists send once; "durationNew" replaces "authTS"; the last session
// ending sends one empty list and stops the repeat timer.
TEST_F(QVAgentConnNotifierTest, SendsChangesAndStopsWhenEmpty)
{
    startConnected();
    ASSERT_TRUE(connection->connInfoTimeoutKnown);
    monotonic = 1090 * 1000000LL;
    notifier->update(sessions({ { "s1", 1000 } }));
    notifier->update(sessions({ { "s1", 1000 } }));
    ASSERT_TRUE(turnUntil([&] { return sent().size() == 1 && notifier->isTimerRunningForTesting(); }));
    turnFor(0.2);
    EXPECT_EQ(sent(), std::vector<std::string> { "s1:90" });

    notifier->update(sessions({}));
    ASSERT_TRUE(turnUntil([&] { return sent().size() == 2 && !notifier->isTimerRunningForTesting(); }));
    EXPECT_EQ(sent().back(), "");
}

// A change while a request is in flight cancels it and sends the new list.
TEST_F(QVAgentConnNotifierTest, ChangeInFlightCancels)
{
    startConnected();
    ASSERT_TRUE(gateway.queue("connection_state", { "hold:1" }));
    NLogCapture log;
    notifier->update(sessions({ { "s1", 1000 } }));
    ASSERT_TRUE(turnUntil([&] { return sent().size() == 1; }));
    notifier->update(sessions({ { "s1", 1000 }, { "s2", 1000 } }));
    ASSERT_TRUE(turnUntil([&] { return sent().size() == 2; }));
    turnFor(0.3);
    std::string text = log.text();
    size_t first = text.find("conn info updated");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("conn info updated", first + 1), std::string::npos);
    EXPECT_EQ(sent(), (std::vector<std::string> { "s1:0", "s1:0,s2:0" }));
}

// Whether the gateway has had the last word, which the host's ending waits
// for: not while it was last told of sessions, nor while the request that
// says they ended is in flight (its answer held back here); yes once that
// request is answered, and once the notifier is stopped, as it sends
// nothing more.
TEST_F(QVAgentConnNotifierTest, TheGatewayIsUpToDateOnceTheEndIsTaken)
{
    startConnected();
    EXPECT_TRUE(notifier->isGatewayUpToDate()) << "nothing to tell yet";
    notifier->update(sessions({ { "s1", 1000 } }));
    ASSERT_TRUE(turnUntil([&] { return sent().size() == 1 && !notifier->isRequestInFlightForTesting(); }));
    EXPECT_FALSE(notifier->isGatewayUpToDate()) << "told of a session";

    ASSERT_TRUE(gateway.queue("connection_state", { "hold:1" }));
    notifier->update(sessions({}));
    ASSERT_TRUE(turnUntil([&] { return sent().size() == 2; }));
    EXPECT_TRUE(notifier->isRequestInFlightForTesting());
    EXPECT_FALSE(notifier->isGatewayUpToDate()) << "the end's request is unanswered";
    ASSERT_TRUE(turnUntil([&] { return notifier->isGatewayUpToDate(); }));
    EXPECT_EQ(sent().back(), "");

    notifier->update(sessions({ { "s2", 1000 } }));
    ASSERT_TRUE(turnUntil([&] { return sent().size() == 3; }));
    EXPECT_FALSE(notifier->isGatewayUpToDate());
    notifier->stop();
    EXPECT_TRUE(notifier->isGatewayUpToDate()) << "stopped, it tells nothing more";
}

// The repeat timer fires at the gateway's period.
TEST_F(QVAgentConnNotifierTest, RepeatsAtTheGatewayPeriod)
{
    startConnected();
    connection->connInfoTimeout = 0.2;
    notifier->update(sessions({ { "s1", 1000 } }));
    ASSERT_TRUE(turnUntil([&] { return sent().size() >= 3; }));
}

// Without "conninfo_timeout" nothing is sent and no timer runs.
TEST_F(QVAgentConnNotifierTest, SilentWithoutReporting)
{
    startConnected();
    connection->connInfoTimeoutKnown = false;
    connection->connInfoTimeout = -1.0;
    notifier->update(sessions({ { "s1", 1000 } }));
    notifier->update(sessions({ { "s2", 1000 } }));
    turnFor(0.3);
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(notifier->isTimerRunningForTesting());
}
