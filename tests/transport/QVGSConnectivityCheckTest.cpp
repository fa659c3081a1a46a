#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "tests/transport/QVGSTestGateway.h"
#include "transport/QVGSConnection.h"
#include "transport/QVGSConnectivityCheck.h"

namespace {

class CheckRecorder : public NObject {
    N_CLASS(CheckRecorder, NObject)
public:
    void onResult(int32_t state) { states.push_back(state); }
    std::vector<int32_t> states;
};

struct CheckRun {
    NSmartPtr<QVGSConnectivityCheck> check = NMakeObject<QVGSConnectivityCheck>();
    NSmartPtr<CheckRecorder> recorder = NMakeObject<CheckRecorder>();

    void start(NURL* url)
    {
        ASSERT_EQ(0, check->configure(url, NSTR("com.example.host"), NSTR("zoro-d"), NSTR("1.0"), 2, nullptr,
                         NSTR("dev-1"), NSTR("dev-2")));
        check->listeners.addWeak(recorder.get(), &CheckRecorder::onResult);
        check->start();
    }
    bool waitFor(size_t count)
    {
        return NMainRunLoop::shared()->runUntil([&] { return recorder->states.size() >= count; }, 5.0);
    }
};

TEST(GatewayConnectivityCheck, ReportsTheFirstDefinitiveStateOnce)
{
    gstest::Gateway gateway;
    ASSERT_TRUE(gateway.start());
    const struct {
        const char* mode;
        int32_t state;
    } cases[] = { { "ok", kQVGSConnStateConnected }, { "upgrade", kQVGSConnStateUpgradeRequired },
        { "html", kQVGSConnStateServerError }, { "drop", kQVGSConnStateNoConnection } };
    for (const auto& c : cases) {
        ASSERT_TRUE(gateway.queue("register", { c.mode }));
        CheckRun run;
        run.start(gateway.url("/"));
        ASSERT_TRUE(run.waitFor(1)) << c.mode;
        NMainRunLoop::shared()->runFor(0.1);
        EXPECT_EQ(std::vector<int32_t> { c.state }, run.recorder->states) << c.mode;
        NSmartPtr<QVGSConnection> connection;
        run.check->connection(connection);
        EXPECT_FALSE(connection->isStarted()) << c.mode;
    }
}

TEST(GatewayConnectivityCheck, SessionExpiredReportsTwice)
{
    gstest::Gateway gateway;
    ASSERT_TRUE(gateway.start());
    ASSERT_TRUE(gateway.queue("register", { "expired" }));
    CheckRun run;
    run.start(gateway.url("/"));
    ASSERT_TRUE(run.waitFor(2));
    EXPECT_EQ((std::vector<int32_t> { kQVGSConnStateNoConnection, kQVGSConnStateConnected }), run.recorder->states);
}

TEST(GatewayConnectivityCheck, UnconfiguredReportsNoConnection)
{
    CheckRun run;
    run.check->listeners.addWeak(run.recorder.get(), &CheckRecorder::onResult);
    run.check->start();
    EXPECT_EQ(std::vector<int32_t> { kQVGSConnStateNoConnection }, run.recorder->states);
}

} // namespace
