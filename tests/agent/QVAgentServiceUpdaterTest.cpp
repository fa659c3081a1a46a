#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "agent/NNetScannerPort.h"
#include "agent/QVAgentServiceDesc.h"
#include "agent/QVAgentServiceUpdater.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"
#include "platform/machine/Machine.h"
#include "tests/agent/AgentSettingsTestSupport.h"
#include "tests/agent/ScannerTestPeers.h"

namespace {

std::string serviceListText(NArray* services)
{
    std::string text;
    for (uint64_t i = 0; services && i < services->count(); ++i) {
        NSmartPtr<NString> one;
        services->objectAtIndexNoRetain(i)->description(one);
        text += (text.empty() ? "" : ", ") + one->stdString();
    }
    return text;
}

} // namespace

// Keeps every list the updater publishes, as text.
class ServiceUpdateRecorder : public NObject {
    N_CLASS(ServiceUpdateRecorder, NObject)
public:
    void onUpdated(NSmartPtr<QVAgentServiceUpdater>, NSmartPtr<NArray> services)
    {
        updates.push_back(serviceListText(services.get()));
    }
    std::vector<std::string> updates;
};


class QVAgentServiceUpdaterTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (updater)
            updater->stop();
        (void)vmac::Machine::resetForTesting();
    }

    void make(bool vnc, int32_t vncPort, bool rdp, int32_t rdpPort)
    {
        NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
        NSmartPtr<NNumber> yes;
        NNumber::withBool(true, yes);
        if (vnc) {
            settings->setObjectForKey(yes, kQVAgentEnableVNC);
            settings->setIntForKey(vncPort, kQVAgentVNCPort);
        }
        if (rdp) {
            settings->setObjectForKey(yes, kQVAgentEnableRDP);
            settings->setIntForKey(rdpPort, kQVAgentRDPPort);
        }
        updater = NMakeObject<QVAgentServiceUpdater>(180.0, 30.0);
        recorder = NMakeObject<ServiceUpdateRecorder>();
        updater->servicesUpdated.add(recorder.get(), &ServiceUpdateRecorder::onUpdated);
        updater->setTimerSchedulerForTesting([this](NSmartPtr<NSelector> call, double delay) {
            pendingCall = call;
            delays.push_back(delay);
        });
        updater->configure(settings);
    }
    bool pumpUntilUpdates(size_t count)
    {
        return NMainRunLoop::shared()->runUntil([&] { return recorder->updates.size() >= count; }, 10.0);
    }
    // Runs the scheduled next check, as its timer would.
    void fireTimer()
    {
        ASSERT_NE(pendingCall, nullptr);
        NSmartPtr<NSelector> call = pendingCall;
        pendingCall = nullptr;
        call->invoke();
    }

    NSmartPtr<QVAgentServiceUpdater> updater;
    NSmartPtr<ServiceUpdateRecorder> recorder;
    NSmartPtr<NSelector> pendingCall;
    std::vector<double> delays;
};

// The screen-sharing switch marks only "vnc" on port 5900; a found service
// waits 180 s for the next check, none 30 s.
TEST_F(QVAgentServiceUpdaterTest, ScreenSharingRule)
{
    struct Case {
        bool sharing;
        int32_t vncPort;
        const char* expected;
        double delay;
    };
    const Case cases[] = {
        { true, 5900, "vnc:5900 online, rdp:3389 offline", 180.0 },
        { true, 5901, "vnc:5901 offline, rdp:3389 offline", 30.0 },
        { false, 5900, "vnc:5900 offline, rdp:3389 offline", 30.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ASSERT_EQ(vmac::Machine::resetForTesting(c.sharing
                          ? R"({"serviceManagement":{"jobs":{"com.apple.screensharing":true}}})"
                          : "{}")
                      .m_code,
            0);
        delays.clear();
        make(true, c.vncPort, true, 3389);
        updater->start();
        ASSERT_TRUE(pumpUntilUpdates(1));
        EXPECT_EQ(recorder->updates[0], c.expected);
        ASSERT_EQ(delays.size(), 1u);
        EXPECT_EQ(delays[0], c.delay);
        // The next check runs when its timer fires, and reports again.
        fireTimer();
        ASSERT_TRUE(pumpUntilUpdates(2));
        EXPECT_EQ(recorder->updates[1], c.expected);
        updater->stop();
    }
}

TEST_F(QVAgentServiceUpdaterTest, NoServicesReportEmptyListEveryRetry)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    make(false, 0, false, 0);
    updater->start();
    ASSERT_TRUE(pumpUntilUpdates(1));
    EXPECT_EQ(recorder->updates[0], "");
    ASSERT_EQ(delays.size(), 1u);
    EXPECT_EQ(delays[0], 30.0);
    fireTimer();
    ASSERT_TRUE(pumpUntilUpdates(2));
    EXPECT_EQ(delays.size(), 2u);
    // A stopped updater ignores a call that was already due.
    updater->stop();
    fireTimer();
    NMainRunLoop::shared()->runUntil([] { return false; }, 0.05);
    EXPECT_EQ(recorder->updates.size(), 2u);
}

// With the scan enabled, a real RFB greeting on the configured port marks
// "vnc" online and a listener on the RDP port marks "rdp".
TEST_F(QVAgentServiceUpdaterTest, ScanFindsLoopbackServices)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    ScannerTestPeers::PythonServer rfb("rfb");
    ScannerTestPeers::PythonServer rdp("hold");
    ASSERT_NE(rfb.port(), 0);
    ASSERT_NE(rdp.port(), 0);
    make(true, rfb.port(), true, rdp.port());
    updater->setScanEnabled(true);
    updater->start();
    ASSERT_TRUE(pumpUntilUpdates(1));
    EXPECT_EQ(recorder->updates[0], "vnc:" + std::to_string(rfb.port()) + " online, rdp:"
            + std::to_string(rdp.port()) + " online");
    ASSERT_EQ(delays.size(), 1u);
    EXPECT_EQ(delays[0], 180.0);
}

TEST(QVAgentServiceDesc, EqualityTextAndDictionaries)
{
    auto online = NMakeObject<QVAgentServiceDesc>(NSTR("vnc"), 5900, true);
    auto offline = NMakeObject<QVAgentServiceDesc>(NSTR("vnc"), 5900, false);
    auto same = NMakeObject<QVAgentServiceDesc>(NSTR("vnc"), 5900, true);
    auto otherPort = NMakeObject<QVAgentServiceDesc>(NSTR("vnc"), 5901, true);
    EXPECT_TRUE(online->isEqual(same));
    EXPECT_FALSE(online->isEqual(offline));
    EXPECT_FALSE(online->isEqual(otherPort));
    EXPECT_FALSE(online->isEqual(NSTR("vnc")));
    NSmartPtr<NString> text;
    online->description(text);
    EXPECT_EQ(text->stdString(), "vnc:5900 online");

    NSmartPtr<NArray> list;
    NArray::withObjects({ online.get(), offline.get() }, list);
    NSmartPtr<NMutableArray> dictionaries;
    QVAgentServiceDesc::dictionariesFromArray(list, dictionaries);
    ASSERT_EQ(dictionaries->count(), 2u);
    // Missing fields read as port 0 and offline; an entry without a type or
    // that is no dictionary is left out.
    NSmartPtr<NMutableDictionary> bare;
    NMutableDictionary::create(bare);
    bare->setObjectForKey(NSTR("rdp"), NSTR("serviceType"));
    dictionaries->addObject(bare);
    NSmartPtr<NMutableDictionary> typeless;
    NMutableDictionary::create(typeless);
    dictionaries->addObject(typeless);
    dictionaries->addObject(NSTR("junk"));
    NSmartPtr<NMutableArray> back;
    QVAgentServiceDesc::arrayFromDictionaries(dictionaries, back);
    EXPECT_EQ(serviceListText(back), "vnc:5900 online, vnc:5900 offline, rdp:0 offline");
}
