#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/http/NHTTPCookieManager.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "tests/transport/QVGSTestGateway.h"
#include "transport/QVGSConnection.h"
#include "transport/QVGSMessage.h"

// The gateway connection's test fixture: a connection against the loopback
// test gateway whose delayed work the test runs by hand, and a recorder of
// what messages and the connection report.
namespace gstest {

inline NSmartPtr<NString> gsText(const std::string& text)
{
    NSmartPtr<NString> out;
    NString::withStdString(text, kNStringEncodingUTF8, out);
    return out;
}

inline NSmartPtr<NURL> gsURL(const std::string& text)
{
    NSmartPtr<NURL> out;
    NURL::withString(gsText(text), out);
    return out;
}

inline std::string gsString(NDictionary* dictionary, const char* key)
{
    NSmartPtr<NString> value;
    if (dictionary)
        dictionary->getString(gsText(key), value);
    return value ? value->stdString() : std::string("<none>");
}

inline NSmartPtr<NDictionary> gsDictionary(NDictionary* dictionary, const char* key)
{
    NSmartPtr<NDictionary> value;
    if (dictionary)
        dictionary->getDictionary(gsText(key), value);
    return value;
}

// Records what a message and a connection report.
class GSRecorder : public NObject {
    N_CLASS(GSRecorder, NObject)
public:
    void onReply(QVGSMessage*, NDictionary* reply)
    {
        ++replies;
        lastReply = reply;
    }
    void onFailure(QVGSMessage*, int32_t code) { failures.push_back(code); }
    void onTimeout(QVGSMessage*) { ++timeouts; }
    void onComplete(QVGSMessage*) { ++completions; }
    void onState(QVGSConnection* connection)
    {
        states.emplace_back(connection->connectionState(), connection->loginState());
    }

    int replies = 0;
    int timeouts = 0;
    int completions = 0;
    NSmartPtr<NDictionary> lastReply;
    std::vector<int32_t> failures;
    std::vector<std::pair<QVGSConnState, QVGSLoginState>> states;
};

// A connection against the test gateway whose delayed work the test runs by
// hand, so that no test waits for a back-off.
class GatewayClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gateway.start());
        NSmartPtr<NHTTPCookieManager> jar;
        NHTTPCookieManager::shared(jar);
        jar->removeAllCookies();
        connection = NMakeObject<QVGSConnection>();
        connection->setScheduler([this](NSmartPtr<NSelector> call, double seconds) {
            scheduled.emplace_back(std::move(call), seconds);
        });
        recorder = NMakeObject<GSRecorder>();
        connection->stateListeners.add(recorder.get(), &GSRecorder::onState);
    }
    void TearDown() override
    {
        if (connection) {
            connection->stop();
            connection->stateListeners.removeTarget(recorder.get());
        }
        scheduled.clear();
    }

    void configure(int32_t mode = 1, const char* uid = "dev-1", const char* uidsw = "dev-1")
    {
        ASSERT_EQ(0, connection->configure(gateway.url("/gw"), gsText("com.example.host"), gsText("zoro-d"),
                         gsText("1.2.3"), mode, nullptr, gsText(uid), gsText(uidsw), nullptr));
    }

    bool pumpUntil(const std::function<bool()>& condition, double seconds = 5.0)
    {
        return NMainRunLoop::shared()->runUntil(condition, seconds);
    }

    bool waitForState(QVGSConnState state)
    {
        return pumpUntil([&] { return connection->connectionState() == state; });
    }

    // Runs the oldest scheduled call.
    void runScheduled()
    {
        ASSERT_FALSE(scheduled.empty());
        NSmartPtr<NSelector> call = scheduled.front().first;
        scheduled.erase(scheduled.begin());
        call->invoke();
    }

    gstest::Gateway gateway;
    NSmartPtr<QVGSConnection> connection;
    NSmartPtr<GSRecorder> recorder;
    std::vector<std::pair<NSmartPtr<NSelector>, double>> scheduled;
};

} // namespace gstest
