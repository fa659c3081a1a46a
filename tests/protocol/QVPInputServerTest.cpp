// The input channel module: the capabilities reply, each message turned
// into its injection call, positions mapped from the chosen display, the
// view-only refusal, the lock released around injection calls, and the
// virtual Mac's event log seeing what the viewer sent.

#include "protocol/QVPInputServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/mac/NSystemEventInjection.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "display/QVDisplayManager.h"
#include "platform/events/Event.h"
#include "platform/events/EventSystem.h"
#include "platform/machine/Machine.h"
#include "protocol/QVPInputMessages.h"
#include "protocol/QVPServerParams.h"
#include "tests/protocol/QVPServerTestSupport.h"
#include "tests/support/NLogCapture.h"

using namespace qvpservertest;
using protocoltest::hex;

namespace {

constexpr char kInputTwoDisplays[] = R"({
  "displays": { "list": [
    { "id": 1, "width": 1440, "height": 900, "scale": 2 },
    { "id": 2, "origin": [ 1440, 0 ], "width": 1920, "height": 1080 } ] }
})";

std::string formatCall(const char* format, double a = 0, double b = 0, double c = 0, double d = 0, double e = 0,
    double f = 0, double g = 0)
{
    char text[256];
    std::snprintf(text, sizeof text, format, a, b, c, d, e, f, g);
    return text;
}

// An injection that records each call as a line and checks, during the
// call, that another thread can take the module's lock.
class RecordingInjection : public NSystemEventInjection, public MSystemEventShortcuts {
    N_CLASS(RecordingInjection, NSystemEventInjection, MSystemEventShortcuts)
public:
    NResult injectMouse(uint8_t buttons, bool waitAfter, double x, double y, double deltaX, double deltaY,
        double time) override
    {
        record(formatCall("mouse %g %g %g %g %g %g %g", buttons, waitAfter, x, y, deltaX, deltaY, time));
        return NResult {};
    }
    NResult injectWheel(bool flag, double x, double y, double deltaX, double deltaY) override
    {
        record(formatCall("wheel %g %g %g %g %g", flag, x, y, deltaX, deltaY));
        return NResult {};
    }
    NResult injectKey(int32_t reserved, uint32_t keySym, bool down) override
    {
        record(formatCall("key %g %g %g", reserved, keySym, down));
        return NResult {};
    }
    NResult injectText(NString* text) override
    {
        record("text " + (text ? text->stdString() : std::string("(null)")));
        return NResult {};
    }
    NPoint lastMousePosition() override { return NPoint { -1, -1 }; }
    void releaseModifiers() override { record("release modifiers"); }
    void releaseHeldInput() override { record("release held input"); }
    NResult injectTabletPoint(const NSystemEventTabletPoint* r) override
    {
        record(formatCall("point %g %g %g %g %g %g", r->x, r->y, double(r->deviceID), r->mask, r->buttons, r->pressure)
            + formatCall(" %g %g %g %g %g", r->pointX, r->pointY, r->pointZ, r->tangentialPressure, r->vendor3));
        return NResult {};
    }
    NResult injectTabletProximity(const NSystemEventTabletProximity* r) override
    {
        record(formatCall("proximity %g %g %g %g %g %g", r->entering, r->x, r->y, double(r->deviceID), r->mask,
                   r->pointerKind)
            + formatCall(" %g %g %g", r->vendorID, r->vendorPointerSerialNumber, double(r->vendorUniqueID))
            + (r->hasPosition ? "" : " nowhere"));
        return NResult {};
    }
    bool hasInjectPermission() override
    {
        record("permission");
        return m_permission;
    }
    void copyShortcutNames(NSmartPtr<NArray>& out) override
    {
        NSmartPtr<NString> name;
        NString::withUTF8String("minimize", name);
        NArray::withObject(name, out);
    }
    NResult performShortcut(NString* name) override
    {
        record("shortcut " + (name ? name->stdString() : std::string("(null)")));
        return NResult { kNResultFail };
    }

    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }

    bool m_permission = true;
    QVPServerModule* m_module = nullptr;
    bool m_lockWasFree = true;

private:
    void record(const std::string& call)
    {
        if (m_module) {
            // channel() takes the module's lock: it must not wait for us.
            QVPServerModule* module = m_module;
            auto other = std::async(std::launch::async, [module] { return module->channel(); });
            if (other.wait_for(std::chrono::seconds(1)) != std::future_status::ready)
                m_lockWasFree = false;
            other.wait();
        }
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back(call);
    }

    std::mutex m_lock;
    std::vector<std::string> m_calls;
};

// An injection whose next key press, once armed, waits for the module to be
// stopped on another thread first.
class StoppedDuringKey : public RecordingInjection {
    N_CLASS(StoppedDuringKey, RecordingInjection)
public:
    NResult injectKey(int32_t reserved, uint32_t keySym, bool down) override
    {
        if (m_stopping) {
            QVPServerModule* module = m_stopping;
            m_stopping = nullptr;
            std::async(std::launch::async, [module] { module->stop(); }).wait();
        }
        return RecordingInjection::injectKey(reserved, keySym, down);
    }
    QVPServerModule* m_stopping = nullptr;
};

// The module with the test's reply buffer as its channel stream.
class TestInputServer : public QVPInputServer {
    N_CLASS(TestInputServer, QVPInputServer)
public:
    void useStream(NOutputStream* stream) { setChannelStream(stream); }
};

// The failures a module reports.
class FailureRecorder : public NObject {
    N_CLASS(FailureRecorder, NObject)
public:
    void failed(QVPServerModule*, int32_t code, NString*, bool) { m_codes.push_back(code); }
    std::vector<int32_t> m_codes;
};

// One module over parameters, fed framed messages, its replies parsed.
class InputFixture {
public:
    explicit InputFixture(QVPServerParams* params, bool useParams = true)
    {
        m_params = params;
        m_module = NMakeObject<TestInputServer>();
        m_recorder = NMakeObject<FailureRecorder>();
        m_module->addFailureListener(
            NSelectorBase<QVPServerModuleFailureEvent>::createWeak(m_recorder.get(), &FailureRecorder::failed));
        NSmartPtr<NData> name;
        NData::withBytes("INPUT", 5, name);
        EXPECT_TRUE(m_module->acceptsChannel(3, name));
        auto channel = NMakeObject<QVPChannelParams>(useParams ? params : nullptr, 3, nullptr, nullptr, nullptr);
        EXPECT_EQ(m_module->start(channel).m_code, 0);
        NMutableData::create(m_replies);
        NSmartPtr<NDataOutputStream> stream;
        NDataOutputStream::withData(m_replies, stream);
        m_module->useStream(stream);
    }
    ~InputFixture()
    {
        if (m_module)
            m_module->stop();
    }

    void send(MDataCoding* message)
    {
        QVPChannelMessageBuffer buffer;
        ASSERT_EQ(buffer.encode(message).m_code, 0);
        sendBytes(std::vector<uint8_t>(buffer.bytes(), buffer.bytes() + buffer.length()));
    }
    void sendBytes(const std::vector<uint8_t>& message)
    {
        std::vector<uint8_t> framed = concat(zigzag(int64_t(message.size())), message);
        EXPECT_EQ(m_module->onChannelData(3, framed.data(), framed.size()).m_code, 0);
    }
    // The messages the module sent, each without its length prefix.
    std::vector<std::vector<uint8_t>> replies()
    {
        std::vector<std::vector<uint8_t>> out;
        NByteReader reader { m_replies->bytes(), m_replies->length(), 0 };
        while (reader.m_position < reader.m_length) {
            int64_t length = 0;
            if (reader.readVarint(&length).failed() || length < 0 || uint64_t(length) > reader.m_length - reader.m_position)
                break;
            out.emplace_back(reader.m_data + reader.m_position, reader.m_data + reader.m_position + length);
            reader.m_position += uint64_t(length);
        }
        return out;
    }
    const std::vector<int32_t>& failures() const { return m_recorder->m_codes; }

    NSmartPtr<QVPServerParams> m_params;
    NSmartPtr<FailureRecorder> m_recorder;
    NSmartPtr<TestInputServer> m_module;
    NSmartPtr<NMutableData> m_replies;
};

uint8_t typeOf(const std::vector<uint8_t>& message, NBinaryDecoder& decoder)
{
    uint8_t type = 0xFF;
    EXPECT_EQ(QVPChannelMessageOpen(decoder, message.data(), message.size(), type).m_code, 0);
    return type;
}

NSmartPtr<QVPServerParams> paramsWith(NSystemEventInjection* injection, bool observe = false, bool shared = true)
{
    NSmartPtr<QVPServerParams> params;
    QVPServerParams::create(params);
    params->setEventInjection(injection);
    params->m_observe = observe;
    params->setUseSharedDisplayManager(shared);
    return params;
}

NSmartPtr<QVPInputMessageMouse> mouseAt(double x, double y, uint32_t buttons = 0)
{
    auto mouse = NMakeObject<QVPInputMessageMouse>();
    mouse->m_x = x;
    mouse->m_y = y;
    mouse->m_buttons = buttons;
    mouse->m_time = 1.5;
    return mouse;
}

NSmartPtr<QVPInputMessageSetDisplay> displayMessage(uint32_t id)
{
    auto message = NMakeObject<QVPInputMessageSetDisplay>();
    message->m_displayId = id;
    return message;
}

std::vector<NSmartPtr<vmac::Event>> eventLog()
{
    NSmartPtr<vmac::EventSystem> events;
    vmac::EventSystem::current(events);
    std::vector<NSmartPtr<vmac::Event>> log;
    if (events)
        events->copyEventLog(log);
    return log;
}

} // namespace

// Each test on the two-display machine, reset afterwards.
class QVPInputServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(vmac::Machine::resetForTesting(kInputTwoDisplays).m_code, 0); }
    void TearDown() override
    {
        NMainRunLoop::shared()->runFor(0.01);
        (void)vmac::Machine::resetForTesting();
    }
};

// Only channel names that begin with "INPUT" are taken; the channel is a
// remote-control one.
TEST(QVPInputServer, AcceptsInputChannels)
{
    struct Case {
        const char* name;
        size_t length;
        bool accepted;
    };
    const Case cases[] = { { "INPUT", 5, true }, { "INPUT2", 6, true }, { "INPU", 4, false }, { "input", 5, false },
        { "", 0, false }, { "VIDEO", 5, false } };
    for (const Case& c : cases) {
        auto module = NMakeObject<QVPInputServer>();
        NSmartPtr<NData> name;
        NData::withBytes(c.name, c.length, name);
        EXPECT_EQ(module->acceptsChannel(7, name), c.accepted) << c.name;
        EXPECT_EQ(module->channel(), c.accepted ? 7 : -1) << c.name;
        EXPECT_TRUE(module->requiresRemoteControl());
    }
    EXPECT_FALSE(NMakeObject<QVPInputServer>()->acceptsChannel(1, nullptr));
}

// The capabilities: the fixed type list, the service's shortcuts, and
// canInject from its permission (false without any service).
TEST_F(QVPInputServerTest, AnswersCapabilities)
{
    struct Case {
        const char* name;
        bool service;
        bool permission;
        bool canInject;
        size_t shortcuts;
    };
    const Case cases[] = {
        { "permitted", true, true, true, 1 },
        { "not permitted", true, false, false, 1 },
        { "no service", false, true, false, 0 },
    };
    for (const Case& c : cases) {
        auto injection = NMakeObject<RecordingInjection>();
        injection->m_permission = c.permission;
        NSmartPtr<QVPServerParams> params = paramsWith(injection);
        InputFixture fixture(params, c.service);
        fixture.send(NMakeObject<QVPInputMessageClientCaps>());
        std::vector<std::vector<uint8_t>> replies = fixture.replies();
        ASSERT_EQ(replies.size(), 1u) << c.name;
        NBinaryDecoder decoder;
        ASSERT_EQ(typeOf(replies[0], decoder), kQVPInputMessageServerCaps) << c.name;
        QVPInputMessageServerCaps caps;
        caps.m_canInject = !c.canInject;
        ASSERT_EQ(caps.decode(&decoder).m_code, 0) << c.name;
        EXPECT_TRUE(caps.m_inputSupported) << c.name;
        EXPECT_EQ(caps.m_messageTypes, (std::vector<int64_t> { 2, 3, 4, 5, 14, 7, 9, 12, 13 })) << c.name;
        EXPECT_EQ(caps.m_canInject, c.canInject) << c.name;
        EXPECT_EQ(caps.m_shortcuts ? caps.m_shortcuts->count() : 0, c.shortcuts) << c.name;
        if (c.shortcuts) {
            NSmartPtr<NString> first;
            caps.m_shortcuts->firstString(first);
            EXPECT_EQ(first->stdString(), "minimize");
        }
    }
}

// With the machine's own injection: "minimize", and canInject from the
// accessibility trust of the scenario.
TEST_F(QVPInputServerTest, ReportsTheMachinesPermission)
{
    for (bool trusted : { true, false }) {
        std::string scenario = std::string("{\"events\": {\"accessibilityTrusted\": ") + (trusted ? "true" : "false") + "}}";
        ASSERT_EQ(vmac::Machine::resetForTesting(scenario.c_str()).m_code, 0);
        NSmartPtr<QVPServerParams> params = paramsWith(nullptr);
        InputFixture fixture(params);
        fixture.send(NMakeObject<QVPInputMessageClientCaps>());
        std::vector<std::vector<uint8_t>> replies = fixture.replies();
        ASSERT_EQ(replies.size(), 1u);
        NBinaryDecoder decoder;
        ASSERT_EQ(typeOf(replies[0], decoder), kQVPInputMessageServerCaps);
        QVPInputMessageServerCaps caps;
        ASSERT_EQ(caps.decode(&decoder).m_code, 0);
        EXPECT_EQ(caps.m_canInject, trusted);
        ASSERT_TRUE(caps.m_shortcuts);
        NSmartPtr<NString> first;
        caps.m_shortcuts->firstString(first);
        EXPECT_EQ(first->stdString(), "minimize");
    }
}

// Each message becomes its call, with the module's lock released; positions
// are passed unchanged when the display manager is not shared; buttons are
// cut to 8 bits; types without a message are logged and ignored.
TEST_F(QVPInputServerTest, TurnsMessagesIntoInjectionCalls)
{
    auto injection = NMakeObject<RecordingInjection>();
    NSmartPtr<QVPServerParams> params = paramsWith(injection, false, false);
    InputFixture fixture(params);
    injection->m_module = fixture.m_module.get();

    auto mouse = mouseAt(10.5, 20, 0x105);
    mouse->m_delayAfter = true;
    mouse->m_deltaX = 2;
    mouse->m_deltaY = -3;
    fixture.send(mouse);
    auto key = NMakeObject<QVPInputMessageKeyboard>();
    key->m_keysym = 0xFFE1;
    key->m_down = true;
    fixture.send(key);
    auto text = NMakeObject<QVPInputMessageUnicode>();
    NString::withUTF8String("h\xC3\xA9", text->m_text);
    fixture.send(text);
    auto wheel = NMakeObject<QVPInputMessageWheel>();
    wheel->m_deltaX = 4;
    wheel->m_deltaY = -120;
    wheel->m_x = 7;
    wheel->m_y = 8;
    wheel->m_wheelFlag = true;
    fixture.send(wheel);
    auto shortcut = NMakeObject<QVPInputMessageShortcut>();
    NString::withUTF8String("minimize", shortcut->m_name);
    fixture.send(shortcut);
    auto point = NMakeObject<QVPInputMessageTabletPoint>();
    point->m_x = 30;
    point->m_y = 40;
    point->m_deviceId = 9;
    point->m_mask = 0x107;
    point->m_buttons = 1;
    point->m_pressure = 0.5;
    point->m_absoluteX = 300;
    point->m_absoluteY = 400;
    point->m_absoluteZ = 5;
    point->m_vendor3 = -7;
    fixture.send(point);
    auto proximity = NMakeObject<QVPInputMessageTabletProximity>();
    proximity->m_enter = true;
    proximity->m_deviceId = 9;
    proximity->m_mask = 0x180;
    proximity->m_pointerType = 2;
    proximity->m_x = 50;
    proximity->m_y = 60;
    proximity->m_vendorId = 0x56A;
    proximity->m_pointerSerialNumber = 77;
    proximity->m_uniqueId = 88;
    fixture.send(proximity);

    NLogCapture log;
    for (int64_t type : { 1, 6, 8, 10, 11, 14, 200 })
        fixture.sendBytes(concat({ 0x00 }, zigzag(type)));
    std::string logged = log.text();
    for (int type : { 1, 6, 8, 10, 11, 14 })
        EXPECT_NE(logged.find("unknown input message " + std::to_string(type) + "!"), std::string::npos) << type;

    EXPECT_EQ(injection->calls(), (std::vector<std::string> {
        "mouse 5 1 10.5 20 2 -3 1.5",
        "key 0 65505 1",
        "text h\xC3\xA9",
        "wheel 1 7 8 4 -120",
        "shortcut minimize",
        "point 30 40 9 263 1 0.5 300 400 5 0 -7",
        "proximity 1 50 60 9 384 2 1386 77 88",
    }));
    EXPECT_TRUE(injection->m_lockWasFree);
    EXPECT_TRUE(fixture.failures().empty());
    EXPECT_TRUE(fixture.replies().empty());
}

// Positions that are not finite or lie beyond any screen, pointer motion
// and times that are not finite (the motion goes into the event as it is,
// the time counts clicks), and keysyms wider than the key map's 16 bits
// (which would press whatever key their low bits name), are refused with -5
// and injected nowhere; the channel goes on and the values next to the
// limits still pass.
TEST_F(QVPInputServerTest, RefusesPositionsAndKeysymsNoEventCanCarry)
{
    auto injection = NMakeObject<RecordingInjection>();
    NSmartPtr<QVPServerParams> params = paramsWith(injection, false, false);
    InputFixture fixture(params);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    NLogCapture log;
    for (auto [x, y] : { std::pair { nan, 1.0 }, { 1.0, infinity }, { -infinity, 0.0 }, { 1e30, 5.0 },
             { 0.0, -2e6 } })
        fixture.send(mouseAt(x, y));
    for (auto [deltaX, deltaY, time] : { std::tuple { nan, 0.0, 1.5 }, { 0.0, -infinity, 1.5 }, { 1.0, 1.0, nan } }) {
        auto mouse = mouseAt(10, 20);
        mouse->m_deltaX = deltaX;
        mouse->m_deltaY = deltaY;
        mouse->m_time = time;
        fixture.send(mouse);
    }
    auto wheel = NMakeObject<QVPInputMessageWheel>();
    wheel->m_x = nan;
    fixture.send(wheel);
    auto point = NMakeObject<QVPInputMessageTabletPoint>();
    point->m_x = infinity;
    fixture.send(point);
    auto proximity = NMakeObject<QVPInputMessageTabletProximity>();
    proximity->m_mask = kQVPInputTabletPenPosition;
    proximity->m_y = 3e7;
    fixture.send(proximity);
    for (int32_t keysym : { -1, 0x1FFFF, 0x7FFFFFFF, 0x1008FF08 }) {
        auto key = NMakeObject<QVPInputMessageKeyboard>();
        key->m_keysym = keysym;
        key->m_down = true;
        fixture.send(key);
    }
    EXPECT_EQ(fixture.failures(), std::vector<int32_t>(15, kNResultInvalidArguments));
    EXPECT_TRUE(injection->calls().empty());
    EXPECT_TRUE(log.contains("mouse position nan, 1 refused"));
    EXPECT_TRUE(log.contains("mouse motion nan, 0 at time 1.5 refused"));
    EXPECT_TRUE(log.contains("keysym 0x1ffff is outside the key map, refused"));

    fixture.send(mouseAt(-1048576, 1048576));
    auto key = NMakeObject<QVPInputMessageKeyboard>();
    key->m_keysym = 0xFFFF;
    key->m_down = true;
    fixture.send(key);
    EXPECT_EQ(injection->calls(), (std::vector<std::string> { "mouse 0 0 -1.04858e+06 1.04858e+06 0 0 1.5",
                                      "key 0 65535 1" }));
    EXPECT_EQ(fixture.failures().size(), 15u);
}

// A message that does not decode is reported with its code (-9 for a
// missing field) and the channel goes on.
TEST_F(QVPInputServerTest, ReportsUndecodableMessages)
{
    auto injection = NMakeObject<RecordingInjection>();
    NSmartPtr<QVPServerParams> params = paramsWith(injection, false, false);
    InputFixture fixture(params);
    // A keyboard message without field 4, then a broken one, then a good one.
    fixture.sendBytes(protocoltest::fromHex("00 06 14 00 00 00 00 00 00 00 00 20 C2 01"));
    fixture.sendBytes(protocoltest::fromHex("00 06 14 00 00"));
    fixture.sendBytes(protocoltest::fromHex("10 02"));
    fixture.sendBytes(protocoltest::fromHex("00 06 14 00 00 00 00 00 00 00 00 20 C2 01 40 02"));
    EXPECT_EQ(fixture.failures(), (std::vector<int32_t> { -9, -1, -9 }));
    EXPECT_EQ(injection->calls(), (std::vector<std::string> { "key 0 97 1" }));
}

// Positions map from the chosen display's origin: nothing before the first
// SetDisplay or for a display that is not there; (10, 20) on the display at
// (1440, 0) lands at (1450, 20). Without a shared manager the module makes
// one and shares it.
TEST_F(QVPInputServerTest, MapsPositionsFromTheChosenDisplay)
{
    for (bool shareFirst : { true, false }) {
        auto injection = NMakeObject<RecordingInjection>();
        NSmartPtr<QVPServerParams> params = paramsWith(injection);
        if (shareFirst) {
            NSmartPtr<QVDisplayManager> manager;
            QVDisplayManager::newInstance(manager);
            ASSERT_TRUE(manager);
            params->setSharedDisplayManager(manager.get());
        }
        InputFixture fixture(params);
        {
            NLogCapture log;
            fixture.send(mouseAt(10, 20));
            EXPECT_TRUE(log.contains("failed to convert mouse"));
        }
        NSmartPtr<NObject> shared;
        params->sharedDisplayManager(shared);
        EXPECT_TRUE(NCast<QVDisplayManager>(shared.get())) << shareFirst;

        fixture.send(displayMessage(2));
        fixture.send(mouseAt(10, 20));
        auto wheel = NMakeObject<QVPInputMessageWheel>();
        wheel->m_x = 1;
        wheel->m_y = 2;
        fixture.send(wheel);
        auto point = NMakeObject<QVPInputMessageTabletPoint>();
        point->m_x = 3;
        point->m_y = 4;
        fixture.send(point);
        // A proximity that gives the pen's position (at the origin).
        auto proximity = NMakeObject<QVPInputMessageTabletProximity>();
        proximity->m_mask = 0x80;
        fixture.send(proximity);
        fixture.send(displayMessage(1));
        fixture.send(mouseAt(5, 6));
        EXPECT_EQ(injection->calls(), (std::vector<std::string> {
            "mouse 0 0 1450 20 0 0 1.5",
            "wheel 0 1441 2 0 0",
            "point 1443 4 0 0 0 0 0 0 0 0 0",
            "proximity 0 1440 0 0 128 0 0 0 0",
            "mouse 0 0 5 6 0 0 1.5",
        })) << shareFirst;

        struct Dropped {
            std::function<NSmartPtr<NObject>()> make;
            const char* log;
        };
        const Dropped dropped[] = {
            { [] { return NSmartPtr<NObject>(mouseAt(1, 1).get()); }, "failed to convert mouse" },
            { [] { return NSmartPtr<NObject>(NMakeObject<QVPInputMessageWheel>().get()); }, "failed to convert mouse" },
            { [] { return NSmartPtr<NObject>(NMakeObject<QVPInputMessageTabletPoint>().get()); }, "failed to convert tablet point" },
            { [] {
                 auto placed = NMakeObject<QVPInputMessageTabletProximity>();
                 placed->m_mask = 0x80;
                 return NSmartPtr<NObject>(placed.get());
             },
                "failed to convert tablet proximity" },
        };
        fixture.send(displayMessage(99));
        for (const Dropped& d : dropped) {
            NLogCapture log;
            NSmartPtr<NObject> message = d.make();
            fixture.send(NCast<MDataCoding>(message.get()));
            EXPECT_TRUE(log.contains(d.log)) << d.log;
        }
        EXPECT_EQ(injection->calls().size(), 5u);
        EXPECT_TRUE(fixture.replies().empty());
    }
}

// On the machine's own injection in the two-display layout, the event log
// shows the mapped point.
TEST_F(QVPInputServerTest, InjectsAtTheMappedPointOnTheMachine)
{
    NSmartPtr<QVPServerParams> params = paramsWith(nullptr);
    InputFixture fixture(params);
    fixture.send(displayMessage(2));
    fixture.send(mouseAt(10, 20));
    fixture.send(mouseAt(10, 20, 1));
    std::vector<NSmartPtr<vmac::Event>> log = eventLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]->type, vmac::kEventMouseMoved);
    EXPECT_EQ(log[1]->type, vmac::kEventLeftMouseDown);
    for (const auto& event : log) {
        EXPECT_EQ(event->location.x, 1450);
        EXPECT_EQ(event->location.y, 20);
    }
}

// A view-only session refuses every kind of injected input, each with one
// "Observe mode" error, and the machine sees nothing; the capabilities and
// the display choice still work.
TEST_F(QVPInputServerTest, RefusesEveryInputWhenObserving)
{
    NSmartPtr<QVPServerParams> params = paramsWith(nullptr, true);
    InputFixture fixture(params);
    fixture.send(displayMessage(1));
    fixture.send(mouseAt(10, 20, 1));
    auto key = NMakeObject<QVPInputMessageKeyboard>();
    key->m_keysym = 'a';
    key->m_down = true;
    fixture.send(key);
    auto text = NMakeObject<QVPInputMessageUnicode>();
    NString::withUTF8String("abc", text->m_text);
    fixture.send(text);
    fixture.send(NMakeObject<QVPInputMessageWheel>());
    auto shortcut = NMakeObject<QVPInputMessageShortcut>();
    NString::withUTF8String("minimize", shortcut->m_name);
    fixture.send(shortcut);
    fixture.send(NMakeObject<QVPInputMessageTabletPoint>());
    fixture.send(NMakeObject<QVPInputMessageTabletProximity>());
    fixture.send(NMakeObject<QVPInputMessageClientCaps>());
    NMainRunLoop::shared()->runFor(0.05);

    EXPECT_TRUE(eventLog().empty());
    std::vector<std::vector<uint8_t>> replies = fixture.replies();
    ASSERT_EQ(replies.size(), 8u);
    std::vector<uint8_t> refusal = protocoltest::fromHex("00 10 10 F0 FF FF FF 1F 28 18");
    std::string words = "Observe mode";
    refusal.insert(refusal.end(), words.begin(), words.end());
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(hex(replies[i]), hex(refusal)) << i;
    NBinaryDecoder decoder;
    EXPECT_EQ(typeOf(replies[7], decoder), kQVPInputMessageServerCaps);
}

// Stopped (the channel closed, the connection gone), and again going away,
// the module releases every key and button the injection holds.
TEST_F(QVPInputServerTest, ReleasesHeldInputWhenItStopsAndWhenItGoes)
{
    auto injection = NMakeObject<RecordingInjection>();
    {
        NSmartPtr<QVPServerParams> params = paramsWith(injection, false, false);
        InputFixture fixture(params);
        auto key = NMakeObject<QVPInputMessageKeyboard>();
        key->m_keysym = 0xFFE3;
        key->m_down = true;
        fixture.send(key);
        fixture.m_module->stop();
        EXPECT_EQ(injection->calls(), (std::vector<std::string> { "key 0 65507 1", "release held input" }));
    }
    EXPECT_EQ(injection->calls(),
        (std::vector<std::string> { "key 0 65507 1", "release held input", "release held input", "release held input" }));
}

// The channel stopped on another thread while a key's press is on its way
// to the injection (the module's lock is free during the call): the press
// comes after the stop's release, so the module releases again once the
// call is back.
TEST_F(QVPInputServerTest, APressUnderWayWhenTheChannelStopsIsReleased)
{
    auto injection = NMakeObject<StoppedDuringKey>();
    NSmartPtr<QVPServerParams> params = paramsWith(injection, false, false);
    InputFixture fixture(params);
    injection->m_stopping = fixture.m_module.get();
    auto key = NMakeObject<QVPInputMessageKeyboard>();
    key->m_keysym = 'a';
    key->m_down = true;
    fixture.send(key);
    EXPECT_EQ(injection->calls(), (std::vector<std::string> { "release held input", "key 0 97 1", "release held input" }));
}

// A tablet proximity without the pen's position is injected without one
// (the pointer stays where it is), even before any display is chosen; with
// it, the position is mapped as every other.
TEST_F(QVPInputServerTest, AProximityWithoutPositionLeavesThePointer)
{
    auto injection = NMakeObject<RecordingInjection>();
    NSmartPtr<QVPServerParams> params = paramsWith(injection);
    InputFixture fixture(params);
    auto proximity = NMakeObject<QVPInputMessageTabletProximity>();
    proximity->m_enter = true;
    proximity->m_deviceId = 9;
    proximity->m_mask = 0x100;
    // Not written: the mask has no position bit.
    proximity->m_x = 50;
    proximity->m_y = 60;
    NLogCapture log;
    fixture.send(proximity);
    fixture.send(displayMessage(2));
    proximity->m_mask = 0x180;
    fixture.send(proximity);
    EXPECT_EQ(injection->calls(), (std::vector<std::string> {
        "proximity 1 0 0 9 256 0 0 0 0 nowhere",
        "proximity 1 1490 60 9 384 0 0 0 0",
    }));
    EXPECT_EQ(log.text().find("failed to convert tablet proximity"), std::string::npos);
}

// Typed keys and text reach the machine (posted from the main thread) in
// order.
TEST_F(QVPInputServerTest, TypesOnTheMachine)
{
    NSmartPtr<QVPServerParams> params = paramsWith(nullptr);
    InputFixture fixture(params);
    auto key = NMakeObject<QVPInputMessageKeyboard>();
    key->m_keysym = 'a';
    key->m_down = true;
    fixture.send(key);
    key->m_down = false;
    fixture.send(key);
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([] { return eventLog().size() >= 2; }, 5));
    std::vector<NSmartPtr<vmac::Event>> log = eventLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]->type, vmac::kEventKeyDown);
    EXPECT_EQ(log[1]->type, vmac::kEventKeyUp);
    EXPECT_EQ(log[0]->keyCode, 0); // 'a' on a US keyboard
}
