#include "ZuShared/system/NApp.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NAppLinux.h"
#include "ZuShared/system/NAppNap.h"
#include "ZuShared/system/NAppNapLinux.h"
#include "ZuShared/text/NString.h"
#include "tests/support/NLogCapture.h"

namespace {

size_t appNapCount(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

TEST(NApp, SharedInstanceIsTheLinuxApplicationAndTheFlagOnlyRises)
{
    NSmartPtr<NApp> app;
    NApp::sharedInstance(app);
    ASSERT_TRUE(app);
    EXPECT_TRUE(NCast<NAppLinux>(app));
    NSmartPtr<NApp> again;
    NApp::sharedInstance(again);
    EXPECT_EQ(app.get(), again.get());

    NSmartPtr<NAppLinux> fresh = NMakeObject<NAppLinux>();
    EXPECT_FALSE(fresh->isTerminationRequested());
    fresh->requestTermination();
    fresh->requestTermination();
    EXPECT_TRUE(fresh->isTerminationRequested());
}

TEST(NAppNap, SharedInstanceIsTheLinuxGuard)
{
    NSmartPtr<NAppNap> nap;
    NAppNap::sharedInstance(nap);
    ASSERT_TRUE(nap);
    EXPECT_TRUE(NCast<NAppNapLinux>(nap));
}

TEST(NAppNapLinux, OneActivityAtATime)
{
    NLogCapture capture;
    NSmartPtr<NAppNapLinux> nap = NMakeObject<NAppNapLinux>();
    nap->endActivity(); // idle: nothing, no line
    nap->beginActivity(NSTR("remote session"));
    nap->beginActivity(NSTR("second"));
    NSmartPtr<NString> reason;
    nap->activity(reason);
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->stdString(), "remote session"); // the first one is kept
    EXPECT_TRUE(nap->isActive());
    nap->endActivity();
    nap->endActivity();
    EXPECT_FALSE(nap->isActive());
    nap->beginActivity(nullptr); // again after the end, without a reason
    EXPECT_TRUE(nap->isActive());
    nap = nullptr; // destruction ends the open activity

    const std::string& text = capture.text();
    EXPECT_EQ(appNapCount(text, "[NAppNapMac      ]"), 5u);
    EXPECT_EQ(appNapCount(text, "begin app nap prevention"), 2u);
    EXPECT_EQ(appNapCount(text, "activity already in progress"), 1u);
    EXPECT_EQ(appNapCount(text, "end app nap prevention"), 2u);
    EXPECT_LT(text.find("activity already in progress"), text.find("end app nap prevention"));
}

// Two agent servers of one process share the guard, each calling it from
// its own thread under its own lock: begin on one and end on the other
// meet. Every begin is either the one open activity or turned away, and
// every end of an open activity is logged once (ThreadSanitizer sees the
// unguarded state at once).
TEST(NAppNapLinux, TwoThreadsBeginAndEndTogether)
{
    constexpr int kRounds = 200;
    NLogCapture capture;
    NSmartPtr<NAppNapLinux> nap = NMakeObject<NAppNapLinux>();
    std::vector<std::thread> servers;
    for (NString* reason : { NSTR("first server"), NSTR("second server") }) {
        servers.emplace_back([nap, reason] {
            for (int round = 0; round < kRounds; ++round) {
                nap->beginActivity(reason);
                NSmartPtr<NString> open;
                nap->activity(open);
                nap->isActive();
                nap->endActivity();
            }
        });
    }
    for (std::thread& server : servers)
        server.join();
    EXPECT_FALSE(nap->isActive());
    NSmartPtr<NString> left;
    nap->activity(left);
    EXPECT_FALSE(left);

    const std::string& text = capture.text();
    size_t begun = appNapCount(text, "begin app nap prevention");
    EXPECT_GE(begun, 1u);
    EXPECT_EQ(begun + appNapCount(text, "activity already in progress"), size_t(2 * kRounds));
    EXPECT_EQ(appNapCount(text, "end app nap prevention"), begun);
}

} // namespace
