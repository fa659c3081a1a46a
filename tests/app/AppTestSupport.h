#pragma once

// The windows' test fixture: a fake agent whose state, computer id,
// settings and client list the test sets and which records the session
// actions it is asked for; a virtual Mac with two login sessions (ada's,
// the current one, and bob's); a fresh user-interface application per test.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/media/graphics/NBitmapRaster.h"
#include "ZuShared/media/graphics/NColor.h"
#include "ZuShared/media/graphics/NImageEncoder.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "agent/MQVAgent.h"
#include "agent/QVAgentSettings.h"
#include "platform/machine/Machine.h"
#include "platform/ui/NUiApplication.h"

namespace apptest {

// ada on the console in the current session 300, bob in session 301.
constexpr char kAppMachine[] = R"({
  "directory": {
    "users": [
      { "name": "ada", "uid": 501, "fullName": "Ada Lovelace", "password": "analytical" },
      { "name": "bob", "uid": 502, "fullName": "Robert Brown", "password": "builder" } ] },
  "sessions": { "list": [
    { "id": 300, "uid": 501, "user": "ada", "longUser": "Ada Lovelace", "onConsole": true },
    { "id": 301, "uid": 502, "user": "bob", "longUser": "Robert Brown" } ], "current": 300 } })";
constexpr char kOwnSession[] = "cgssid_300";
constexpr char kOtherSession[] = "cgssid_301";

inline NSmartPtr<NString> str(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text.c_str(), string);
    return string;
}

inline std::string text(NString* string)
{
    return string ? string->stdString() : std::string("<null>");
}

class FakeAgent : public NObject, public MQVAgent {
    N_CLASS(FakeAgent, NObject, MQVAgent)
public:
    bool isChatAvailable() override { return false; }
    bool isChatOnline() override { return false; }
    bool isChatEnabled() override { return false; }
    void copyChatInfo(NSmartPtr<NObject>& out) override { out = nullptr; }
    int32_t sendChatMessages(NDictionary*) override { return -1; }

    bool isProxy() override { return false; }
    void notifyChanged() override { }
    void shutdown() override { }
    int32_t state() override { return m_state; }
    void start() override { m_started = true; }
    void stop() override
    {
        m_started = false;
        ++m_stops;
    }
    void applySettings(QVAgentSettings*) override { }
    void refresh() override { }
    void setLocations(int32_t, NArray*) override { }
    void crashForTesting() override { }
    int32_t sendTaskResults(NDictionary*) override { return 0; }
    void renameMachine(NString*) override { }
    void changeComputerId() override { }
    void sessionAction(NString* sessionId, NString* action, NObject*) override
    {
        m_sessionActions.push_back(text(sessionId) + ":" + text(action));
    }
    bool isStarted() override { return m_started; }
    void copyComputerId(NSmartPtr<NString>& out) override { out = m_computerId; }
    void copyMachineName(NSmartPtr<NString>& out) override { out = nullptr; }
    void copySettings(NSmartPtr<QVAgentSettings>& out) override { out = m_settings; }
    void copyProductId(NSmartPtr<NString>& out) override { out = nullptr; }
    void copyVersion(NSmartPtr<NString>& out) override { out = nullptr; }
    void copyServices(NSmartPtr<NArray>& out) override { out = nullptr; }
    void copyRemoteClients(NSmartPtr<NArray>& out) override { out = m_clients; }
    void copyListenAddresses(NSmartPtr<NArray>& out) override { out = nullptr; }
    void checkConnectivity(NURL*, NObject*) override { }
    void checkSystemAccount(NString*, NString*, NObject*) override { }
    void checkSettingsPassword(NString*, NObject*) override { }
    NResult launchGuiAgent(NObject*, NObject*) override { return NResult { -1 }; }
    int32_t tunnelConnect(NDictionary*) override { return -1; }
    void stopForQuickConnect() override { }

    int32_t m_state = kQVAgentStateNoConnection;
    bool m_started = true;
    int m_stops = 0;
    NSmartPtr<NString> m_computerId;
    NSmartPtr<QVAgentSettings> m_settings;
    NSmartPtr<NArray> m_clients;
    std::vector<std::string> m_sessionActions;
};

// One client dictionary as the agent server publishes it; an empty text
// leaves the key out.
struct ClientFields {
    std::string sessionId;
    std::string name;
    std::string userId;
    std::string machineUid;
    std::string serviceType;
    std::string systemSessionId;
    std::vector<std::string> actions;
    int64_t connectTS = 0;
    int64_t oldSessionsDuration = 0;
    bool isObserve = false;
    bool withImage = false;       // the bytes of no picture
    std::vector<uint8_t> picture; // the bytes of a picture file
};

inline NSmartPtr<NDictionary> makeClient(const ClientFields& fields)
{
    NSmartPtr<NMutableDictionary> client;
    NMutableDictionary::create(client);
    auto put = [&](const char* key, const std::string& value) {
        if (!value.empty())
            client->setObjectForKey(str(value), str(key));
    };
    put("sessionID", fields.sessionId);
    put("name", fields.name);
    put("userID", fields.userId);
    put("machineuid", fields.machineUid);
    put("serviceType", fields.serviceType);
    put("systemSessionID", fields.systemSessionId);
    NSmartPtr<NMutableArray> actions;
    NMutableArray::create(actions);
    for (const std::string& action : fields.actions)
        actions->addObject(str(action));
    client->setObjectForKey(actions, str("availableActions"));
    client->setInt64ForKey(fields.connectTS, str("connectTS"));
    client->setInt64ForKey(fields.oldSessionsDuration, str("oldSessionsDuration"));
    if (fields.isObserve)
        client->setBoolForKey(true, str("isObserve"));
    if (fields.withImage) {
        NSmartPtr<NData> image;
        NData::withBytes("\x89PNG\r\n\x1a\n", 8, image);
        client->setObjectForKey(image, str("profileImageData"));
    }
    if (!fields.picture.empty()) {
        NSmartPtr<NData> image;
        NData::withBytes(fields.picture.data(), fields.picture.size(), image);
        client->setObjectForKey(image, str("profileImageData"));
    }
    return NSmartPtr<NDictionary>(client.get());
}

// A picture file: an opaque red rectangle as PNG, through the media
// layer's encoder.
inline std::vector<uint8_t> pictureFile(int64_t width, int64_t height)
{
    NSmartPtr<NBitmapRaster> bitmap = NMakeObject<NBitmapRaster>();
    bitmap->setFormat(kNBitmapFormatBGRA32);
    EXPECT_EQ(bitmap->setSize(width, height).m_code, 0);
    NSmartPtr<NColor> red = NMakeObject<NColor>(200u, 30u, 30u, 255u);
    bitmap->setFillColor(red);
    bitmap->fillRect(NRect { 0, 0, double(width), double(height) });
    NSmartPtr<NMutableData> png;
    NMutableData::create(png);
    EXPECT_EQ(NImageEncoder::encodeWithType(bitmap, png, kNImageTypePNG).m_code, 0);
    return std::vector<uint8_t>(png->bytes(), png->bytes() + png->length());
}

inline NSmartPtr<NArray> makeClients(const std::vector<ClientFields>& wanted)
{
    NSmartPtr<NMutableArray> clients;
    NMutableArray::create(clients);
    for (const ClientFields& fields : wanted)
        clients->addObject(makeClient(fields));
    return NSmartPtr<NArray>(clients.get());
}

class AppTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting(kAppMachine).m_code, 0);
        NUiApplication::shared()->resetForTesting();
        NUiApplication::shared()->setScreenForTesting({ 0, 0, 1920, 1080 }, { 0, 70, 1920, 985 });
        agent = NMakeObject<FakeAgent>();
    }
    void TearDown() override
    {
        NUiApplication::shared()->resetForTesting();
        NMainRunLoop::shared()->runFor(0.01);
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    NSmartPtr<FakeAgent> agent;
};

} // namespace apptest
