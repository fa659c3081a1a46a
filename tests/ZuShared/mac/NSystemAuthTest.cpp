#include "ZuShared/mac/NSystemAuthMac.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiDriver.h"
#include "tests/support/NLogCapture.h"

namespace {

constexpr char kAuthAccounts[] = R"({ "directory": { "users": [
    { "name": "ada", "uid": 501, "password": "analytical" },
    { "name": "bob", "uid": 502, "password": "" },
    { "name": "carol", "uid": 503 } ] } })";

class NSystemAuthTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting(kAuthAccounts).m_code, 0);
        NUiApplication::shared()->resetForTesting();
    }
    void TearDown() override
    {
        NUiApplication::shared()->resetForTesting();
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    // A fresh checker from the class factory, as the agent server makes one.
    NSmartPtr<NSystemAuth> checker()
    {
        NSmartPtr<NSystemAuth> auth;
        NClassFactory::newInstanceOf(auth);
        EXPECT_TRUE(NCast<NSystemAuthMac>(auth));
        return auth;
    }
};

TEST_F(NSystemAuthTest, VerifiesLocalAccounts)
{
    struct Case {
        const char* user;     // null: none
        const char* password; // null: none
        int32_t code;
        bool verified;
        const char* logged;
    };
    const Case cases[] = {
        { "ada", "analytical", 0, true, "password is correct" },
        { "Ada", "analytical", 0, true, "password is correct" },
        { "ada", "analytica", 0, false, "password is not correct" },
        { "ada", "", 0, false, "password is not correct" },
        { "bob", "", 0, true, "password is correct" }, // an empty password is checked like any other
        { "carol", "", 0, false, "password is not correct" }, // an account without a password
        { "nobody", "analytical", 0, false, "authenticating user 'nobody'." },
        { "ada", nullptr, -1, true, "null username or pass, failing" },
        { nullptr, "analytical", -1, true, "null username or pass, failing" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + " / " + (c.password ? c.password : "(null)"));
        NSmartPtr<NString> user, password, domain;
        if (c.user)
            NString::withUTF8String(c.user, user);
        if (c.password)
            NString::withUTF8String(c.password, password);
        // Untouched on a refusal: it stays true.
        bool verified = true;
        NLogCapture log;
        EXPECT_EQ(checker()->authenticate(user, nullptr, password, &verified, domain).m_code, c.code);
        EXPECT_EQ(verified, c.verified);
        EXPECT_FALSE(domain);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_EQ(log.contains("found user record."), c.code == 0 && std::string(c.user) != "nobody");
        EXPECT_FALSE(log.contains("analytical"));
    }
}

TEST_F(NSystemAuthTest, DirectoryFailures)
{
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    NSmartPtr<NString> domain;
    bool verified = true;
    {
        NLogCapture log;
        faults->failNext("directory.node", -1);
        EXPECT_EQ(checker()->authenticate(NSTR("ada"), nullptr, NSTR("analytical"), &verified, domain).m_code, -1);
        EXPECT_TRUE(log.contains("ODNodeCreateWithNodeType() error."));
        EXPECT_FALSE(verified);
    }
    // A lookup or check that fails leaves the credentials unverified.
    for (const char* point : { "directory.record", "directory.verify" }) {
        SCOPED_TRACE(point);
        faults->failNext(point, -1);
        verified = true;
        EXPECT_EQ(checker()->authenticate(NSTR("ada"), nullptr, NSTR("analytical"), &verified, domain).m_code, 0);
        EXPECT_FALSE(verified);
    }
    // The agent server offers local accounts only when a checker exists.
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    EXPECT_GE(factory->implementationCount(NNameMatch::ByContent, "NSystemAuth"), 1);
}

TEST_F(NSystemAuthTest, ConsentPromptAsksThePersonAtTheScreen)
{
    struct Case {
        int64_t answer;
        bool shared;
    };
    const Case cases[] = {
        { kNUiAlertDefaultReturn, true },
        { kNUiAlertAlternateReturn, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        std::string message, informative;
        uint64_t buttons = 0;
        NUiApplication::shared()->setAlertResponder([&](NUiAlert* alert) {
            NSmartPtr<NString> text;
            alert->messageText(text);
            message = text ? text->stdString() : "";
            alert->informativeText(text);
            informative = text ? text->stdString() : "";
            buttons = alert->buttonCount();
            return std::optional<NUiAlertAnswer>(NUiAlertAnswer { c.answer, 0 });
        });
        NSmartPtr<NSystemAuthMac> auth = NMakeObject<NSystemAuthMac>();
        bool answer = !c.shared;
        EXPECT_EQ(auth->askConsoleUser(NSTR("203.0.113.7"), &answer).m_code, 0);
        EXPECT_EQ(answer, c.shared);
        EXPECT_EQ(auth->answer(), c.shared);
        EXPECT_EQ(message, "Share Screen Request");
        EXPECT_EQ(informative,
            "A guest user connecting from address 203.0.113.7 would like to share your screen.\n\n"
            "Click Share Screen only if you are sure you know this person.");
        EXPECT_EQ(buttons, 2u); // the empty other button is left out
        EXPECT_TRUE(NUiApplication::shared()->isActive());
    }
}

TEST_F(NSystemAuthTest, ConsentPromptFromAnotherThreadWaitsForTheAnswer)
{
    NUiDriver driver;
    NUiApplication::shared()->setInteractive(true);
    NSmartPtr<NSystemAuthMac> auth = NMakeObject<NSystemAuthMac>();
    std::atomic<bool> done { false };
    bool doneWhileShowing = true;
    std::string informative;
    // The person answers a little after the prompt shows, on the main thread.
    NUiApplication::shared()->setAlertResponder([&](NUiAlert* alert) {
        EXPECT_TRUE(NMainRunLoop::isMainThread());
        doneWhileShowing = done.load();
        NSmartPtr<NString> text;
        alert->informativeText(text);
        informative = text ? text->stdString() : "";
        return std::optional<NUiAlertAnswer>(NUiAlertAnswer { kNUiAlertDefaultReturn, 0.05 });
    });
    bool answer = false;
    std::thread asker([&] {
        EXPECT_EQ(auth->askConsoleUser(nullptr, &answer).m_code, 0);
        done = true;
    });
    ASSERT_TRUE(driver.pumpUntil([&] { return done.load(); }, 5.0));
    asker.join();
    EXPECT_FALSE(doneWhileShowing);
    EXPECT_NE(informative.find("from address (unknown) would"), std::string::npos);
    EXPECT_TRUE(answer);
}

TEST_F(NSystemAuthTest, NobodyAtTheScreenRefuses)
{
    // Not interactive and no scripted answer: the unattended answer.
    NSmartPtr<NSystemAuthMac> auth = NMakeObject<NSystemAuthMac>();
    bool answer = true;
    EXPECT_EQ(auth->askConsoleUser(NSTR("198.51.100.1"), &answer).m_code, 0);
    EXPECT_FALSE(answer);

    NUiDriver driver;
    driver.answerNextAlert(kNUiAlertDefaultReturn);
    EXPECT_EQ(auth->askConsoleUser(NSTR("198.51.100.1"), &answer).m_code, 0);
    EXPECT_TRUE(answer);
}

} // namespace
