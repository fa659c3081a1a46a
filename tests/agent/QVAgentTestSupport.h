#pragma once

// The agent's test fixture: a QVAgent against the loopback test gateway,
// the shared gateway client's delayed work and the access-code timer run by
// the test, a wall clock the test sets, and a fake agent server registered
// with the class factory that records what the agent hands it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/http/NHTTPCookieManager.h"
#include "ZuShared/net/NProxySettings.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "agent/MQVAgentServer.h"
#include "agent/QVAgent.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"
#include "protocol/QVPServerParams.h"
#include "tests/agent/AgentSettingsTestSupport.h"
#include "tests/transport/QVGSTestGateway.h"
#include "transport/QVGSConnection.h"

namespace agenttest {

// Whether the class factory's creator below makes a fake server: off, the
// agent finds no agent server.
inline bool& fakeServerEnabled()
{
    static bool enabled = true;
    return enabled;
}

// What a fake agent server was told, kept after the agent let it go.
struct FakeServerRecord {
    int starts = 0;
    int stops = 0;
    int settingsGiven = 0;
    std::vector<NSmartPtr<QVPServerParams>> requests;
    std::vector<NSmartPtr<NArray>> requestTunnels;
    std::vector<std::string> sessionActions;
    std::vector<NSmartPtr<NDictionary>> sessionAgents;
    NSmartPtr<NObject> lastServer;
};

inline FakeServerRecord& fakeServerRecord()
{
    static FakeServerRecord record;
    return record;
}

class FakeAgentServer : public NObject, public MQVAgentServerDesktop {
    N_CLASS(FakeAgentServer, NObject, MQVAgentServerDesktop)
public:
    void start() override { ++fakeServerRecord().starts; }
    void stop() override { ++fakeServerRecord().stops; }
    void connectionRequest(NArray* tunnels, QVPServerParams* params, NDictionary*) override
    {
        fakeServerRecord().requests.emplace_back(params);
        fakeServerRecord().requestTunnels.emplace_back(tunnels);
    }
    void sessionAction(NString* sessionId, NString* action, NObject*) override
    {
        fakeServerRecord().sessionActions.push_back(sessionId->stdString() + ":" + action->stdString());
    }
    void updateSessionAgents(NDictionary* agents) override { fakeServerRecord().sessionAgents.emplace_back(agents); }
    int32_t listenWebSocket(int32_t) override { return -1; }
    void setSettings(QVAgentSettings*, bool) override { ++fakeServerRecord().settingsGiven; }
    void setServices(NArray*) override { }
};

inline NObject* createFakeAgentServer()
{
    if (!fakeServerEnabled())
        return nullptr;
    NObject* server = new FakeAgentServer();
    fakeServerRecord().lastServer = server;
    return server;
}

// Registers the fake under "MQVAgentServer" once per process.
inline void registerFakeAgentServer()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    // Ahead of the real agent server, which is registered with priority 1.
    factory->registerClass(FakeAgentServer::kClassName, MQVAgentServer::kClassName, &createFakeAgentServer, 0);
}

// A code source: the given bytes, then a failed read.
class AgentBytesStream : public NInputStream {
    N_CLASS(AgentBytesStream, NInputStream)
public:
    explicit AgentBytesStream(std::vector<uint8_t> bytes)
        : m_bytes(std::move(bytes))
    {
    }
    NResult wait(double) override { return NResult { 0 }; }
    NResult read(void* buffer, uint64_t length, uint64_t* got) override
    {
        *got = 0;
        if (m_position >= m_bytes.size())
            return NResult { kNResultFileIOError };
        size_t n = std::min(size_t(length), m_bytes.size() - m_position);
        std::memcpy(buffer, m_bytes.data() + m_position, n);
        m_position += n;
        *got = n;
        return NResult { 0 };
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_position = 0;
};

class AgentRecorder : public NObject {
    N_CLASS(AgentRecorder, NObject)
public:
    void onState(MQVAgent* agent) { states.push_back(agent->state()); }
    void onSettings(MQVAgent*) { ++settingsChanges; }
    void onLocation(MQVAgent*) { ++locationWants; }
    void onChat(NDictionary* message) { chats.emplace_back(message); }
    void onCheck(NObject* context, int32_t result) { checks.emplace_back(context, result); }

    std::vector<int32_t> states;
    int settingsChanges = 0;
    int locationWants = 0;
    std::vector<NSmartPtr<NDictionary>> chats;
    std::vector<std::pair<NSmartPtr<NObject>, int32_t>> checks;
};

inline NSmartPtr<NString> agentText(const std::string& value)
{
    NSmartPtr<NString> out;
    NString::withStdString(value, kNStringEncodingUTF8, out);
    return out;
}

class AgentTest : public ::testing::Test {
protected:
    static constexpr double kStart = 800000000.0;

    void SetUp() override
    {
        registerFakeAgentServer();
        fakeServerEnabled() = true;
        fakeServerRecord() = FakeServerRecord();
        ASSERT_TRUE(gateway.start());
        NSmartPtr<NHTTPCookieManager> jar;
        NHTTPCookieManager::shared(jar);
        jar->removeAllCookies();
        QVGSConnection::sharedInstance(connection);
        connection->stop();
        connection->setScheduler([this](NSmartPtr<NSelector> call, double seconds) {
            scheduled.emplace_back(std::move(call), seconds);
        });
        settings = freshSettings();
        std::string url = "http://127.0.0.1:" + std::to_string(gateway.port()) + "/gw";
        settings->setObjectForKey(agentText(url), kQVAgentSettingGSURL1New);
        NSmartPtr<NMutableArray> capabilities;
        NMutableArray::create(capabilities);
        capabilities->addObject(NSTR("rc"));
        capabilities->addObject(NSTR("ft"));
        agent = NMakeObject<QVAgent>(NSTR("com.example.zu"), NSTR("zoro-d"), NSTR("1.0.0"), true, capabilities.get(),
            NSTR("hw-1"), NSTR("sw-1"), nullptr);
        agent->setWallClockForTesting([this] { return wallClock; });
        agent->setTimerSchedulerForTesting([this](NSmartPtr<NSelector> call, double interval) {
            timerCall = std::move(call);
            timerInterval = interval;
        });
        recorder = NMakeObject<AgentRecorder>();
        agent->stateChanged.add(recorder.get(), &AgentRecorder::onState);
        agent->settingsChanged.add(recorder.get(), &AgentRecorder::onSettings);
        agent->locationWanted.add(recorder.get(), &AgentRecorder::onLocation);
        agent->chatMessagesReceived.add(recorder.get(), &AgentRecorder::onChat);
    }

    void TearDown() override
    {
        if (agent) {
            agent->stop();
            agent->stateChanged.removeTarget(recorder.get());
            agent->settingsChanged.removeTarget(recorder.get());
            agent->locationWanted.removeTarget(recorder.get());
            agent->chatMessagesReceived.removeTarget(recorder.get());
        }
        agent = nullptr;
        if (connection) {
            connection->stop();
            connection->setScheduler(nullptr);
        }
        scheduled.clear();
        NProxySettings::setCurrent(nullptr);
        fakeServerEnabled() = true;
    }

    // Turns the main loop until the condition holds. The default limit only
    // catches a hang: what the tests wait for comes from the Python test
    // gateway, which a machine busy with other work has left without a turn
    // for 8 s (an answer to "svcupdate" and to the held poll at once).
    bool pumpUntil(const std::function<bool()>& condition, double seconds = 60.0)
    {
        return NMainRunLoop::shared()->runUntil(condition, seconds);
    }

    void startConnected()
    {
        agent->applySettings(settings);
        agent->start();
        ASSERT_TRUE(pumpUntil([&] { return agent->state() == kQVAgentStateConnected; }));
    }

    size_t requestCount(const char* name) const { return gateway.requestsNamed(name).size(); }

    void runScheduled()
    {
        ASSERT_FALSE(scheduled.empty());
        NSmartPtr<NSelector> call = scheduled.front().first;
        scheduled.erase(scheduled.begin());
        call->invoke();
    }

    gstest::Gateway gateway;
    NSmartPtr<QVGSConnection> connection;
    NSmartPtr<QVAgentSettings> settings;
    NSmartPtr<QVAgent> agent;
    NSmartPtr<AgentRecorder> recorder;
    std::vector<std::pair<NSmartPtr<NSelector>, double>> scheduled;
    double wallClock = kStart;
    NSmartPtr<NSelector> timerCall;
    double timerInterval = 0;
};

} // namespace agenttest
