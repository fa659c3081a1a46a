#include "platform/sessions/WindowServerSessions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Faults.h"
#include "tests/support/NLogCapture.h"

namespace {

constexpr char kTwoUsers[] = R"({
  "directory": { "users": [
    { "name": "ada", "uid": 501, "fullName": "Ada Lovelace", "password": "analytical" },
    { "name": "bob", "uid": 502, "fullName": "Robert", "password": "builder" } ] },
  "sessions": { "list": [
    { "id": 300, "uid": 501, "user": "ada", "longUser": "Ada Lovelace", "onConsole": true },
    { "id": 301, "uid": 0, "user": "root" } ], "current": 301 } })";

// Counts the calls of its notify handlers, by name.
class NotifyRecorder : public NObject {
    N_CLASS(NotifyRecorder, NObject)
public:
    void console()
    {
        heard.push_back("console");
        onMainThread = onMainThread && NMainRunLoop::isMainThread();
    }
    void user()
    {
        heard.push_back("user");
        onMainThread = onMainThread && NMainRunLoop::isMainThread();
    }
    std::vector<std::string> heard;
    bool onMainThread = true;
};

int64_t sessionNumberIn(NDictionary* description, const char* key)
{
    NSmartPtr<NString> name;
    NString::withUTF8String(key, name);
    return description->int64ForKey(name);
}

std::string sessionTextIn(NDictionary* description, const char* key)
{
    NSmartPtr<NString> name, value;
    NString::withUTF8String(key, name);
    description->getString(name, value);
    return value ? value->stdString() : std::string("(none)");
}

class WindowServerSessionsTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting(kTwoUsers).m_code, 0);
        vmac::WindowServerSessions::current(sessions);
        ASSERT_TRUE(sessions);
        recorder = NMakeObject<NotifyRecorder>();
        ASSERT_EQ(sessions->notifyRegisterDispatch(vmac::kConsoleSessionChangedNotifyName,
                      NSelectorWithTarget::create(recorder.get(), &NotifyRecorder::console), &consoleToken),
            vmac::kNotifyStatusOK);
        ASSERT_EQ(sessions->notifyRegisterDispatch(vmac::kSessionUserChangedNotifyName,
                      NSelectorWithTarget::create(recorder.get(), &NotifyRecorder::user), &userToken),
            vmac::kNotifyStatusOK);
    }
    void TearDown() override
    {
        (void)sessions->notifyCancel(consoleToken);
        (void)sessions->notifyCancel(userToken);
        NMainRunLoop::shared()->runFor(0.01);
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    // The listed session ids with their console flags, "300c 301".
    std::string listed()
    {
        NSmartPtr<NArray> list;
        sessions->copySessionList(list);
        if (!list)
            return "(no list)";
        std::string text;
        for (uint64_t i = 0; i < list->count(); ++i) {
            auto* description = NCast<NDictionary>(list->objectAtIndexNoRetain(i));
            text += (text.empty() ? "" : " ") + std::to_string(sessionNumberIn(description, vmac::kSessionIDKey));
            if (sessionNumberIn(description, vmac::kSessionOnConsoleKey))
                text += "c";
            if (sessionNumberIn(description, vmac::kSessionLoggingOutKey))
                text += "o";
        }
        return text;
    }

    std::vector<std::string> heardAfterPumping()
    {
        NMainRunLoop::shared()->runFor(0.02);
        std::vector<std::string> heard = recorder->heard;
        recorder->heard.clear();
        return heard;
    }

    void userRecord(const char* user, const char* password, NSmartPtr<NMutableData>& out)
    {
        NSmartPtr<NMutableDictionary> record;
        NMutableDictionary::create(record);
        NSmartPtr<NString> text;
        if (user) {
            NString::withUTF8String(user, text);
            record->setObjectForKey(text, NSTR("username"));
        }
        if (password) {
            NString::withUTF8String(password, text);
            record->setObjectForKey(text, NSTR("UserPasswordKey"));
        }
        NPropertyList::binaryData(record, out);
    }

    NSmartPtr<vmac::WindowServerSessions> sessions;
    NSmartPtr<NotifyRecorder> recorder;
    int32_t consoleToken = -1;
    int32_t userToken = -1;
};

TEST_F(WindowServerSessionsTest, DescribesSessionsWithTheSystemKeys)
{
    EXPECT_EQ(listed(), "300c 301");
    NSmartPtr<NArray> list;
    sessions->copySessionList(list);
    auto* ada = NCast<NDictionary>(list->objectAtIndexNoRetain(0));
    EXPECT_EQ(sessionNumberIn(ada, "kCGSSessionUserIDKey"), 501);
    EXPECT_EQ(sessionTextIn(ada, "kCGSSessionUserNameKey"), "ada");
    EXPECT_EQ(sessionTextIn(ada, "kCGSessionLongUserNameKey"), "Ada Lovelace");
    auto* root = NCast<NDictionary>(list->objectAtIndexNoRetain(1));
    EXPECT_EQ(sessionTextIn(root, "kCGSessionLongUserNameKey"), "(none)");

    NSmartPtr<NDictionary> current;
    sessions->copyCurrentSessionDictionary(current);
    ASSERT_TRUE(current);
    EXPECT_EQ(sessionNumberIn(current, vmac::kSessionIDKey), 301);
    sessions->setCurrentSessionForTesting(0);
    sessions->copyCurrentSessionDictionary(current);
    EXPECT_FALSE(current);

    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("sessions.list", -1);
    EXPECT_EQ(listed(), "(no list)");
    EXPECT_EQ(listed(), "300c 301");
}

TEST_F(WindowServerSessionsTest, ChangesPostTheirNotifyNamesOnTheMainLoop)
{
    struct Step {
        const char* what;
        std::function<bool(vmac::WindowServerSessions*)> act;
        const char* listedAfter;
        std::vector<std::string> heard;
    };
    vmac::SessionInfo bob { 0, 502, "bob", "Robert", false, false };
    vmac::SessionInfo carol { 0, 503, "carol", "", true, false };
    const Step steps[] = {
        { "add bob", [&](auto* s) { return s->addSession(bob) == 302; }, "300c 301 302", { "user" } },
        { "switch to bob", [](auto* s) { return s->switchConsole(302); }, "300 301 302c", { "console" } },
        { "bob logs out", [](auto* s) { return s->logOutSession(302); }, "300 301 302co", { "user" } },
        { "bob is gone", [](auto* s) { return s->removeSession(302); }, "300 301", { "user", "console" } },
        { "add carol on the console", [&](auto* s) { return s->addSession(carol) == 302; }, "300 301 302c",
            { "user", "console" } },
        { "switch to nobody", [](auto* s) { return s->switchConsole(0); }, "300 301 302", { "console" } },
        { "unknown session", [](auto* s) { return !s->switchConsole(999) && !s->removeSession(999); },
            "300 301 302", {} },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_TRUE(step.act(sessions.get()));
        // Nothing is delivered on the posting turn.
        EXPECT_TRUE(recorder->heard.empty());
        EXPECT_EQ(listed(), step.listedAfter);
        EXPECT_EQ(heardAfterPumping(), step.heard);
    }
    EXPECT_TRUE(recorder->onMainThread);
}

TEST_F(WindowServerSessionsTest, CancelledTokensHearNothingMore)
{
    EXPECT_EQ(sessions->notifyRegistrationCount(), 2u);
    ASSERT_TRUE(sessions->switchConsole(301));
    // Cancelled after the post, before its turn: not called.
    EXPECT_EQ(sessions->notifyCancel(consoleToken), vmac::kNotifyStatusOK);
    EXPECT_EQ(sessions->notifyCancel(consoleToken), vmac::kNotifyStatusInvalidToken);
    EXPECT_TRUE(heardAfterPumping().empty());
    int32_t token = -1;
    EXPECT_EQ(sessions->notifyRegisterDispatch("", NSelectorWithTarget::create(recorder.get(), &NotifyRecorder::user),
                  &token),
        vmac::kNotifyStatusInvalidName);
    EXPECT_EQ(token, -1);
}

TEST_F(WindowServerSessionsTest, LoginChecksTheUserRecordAgainstTheDirectory)
{
    struct Case {
        const char* what;
        const char* user;
        const char* password;
        int32_t status;
    };
    const Case cases[] = {
        { "wrong password", "bob", "architect", vmac::kSessionErrorFailure },
        { "unknown user", "carol", "builder", vmac::kSessionErrorFailure },
        { "no password", "bob", nullptr, vmac::kSessionErrorIllegalArgument },
        { "no user", nullptr, "builder", vmac::kSessionErrorIllegalArgument },
    };
    NLogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NSmartPtr<NMutableData> record;
        userRecord(c.user, c.password, record);
        int32_t id = -7;
        EXPECT_EQ(sessions->createLoginSession(record->bytes(), record->length(), &id), c.status);
        EXPECT_EQ(id, -7);
    }
    const uint8_t garbage[] = "bplist00 not really";
    int32_t id = -7;
    EXPECT_EQ(sessions->createLoginSession(garbage, sizeof garbage, &id), vmac::kSessionErrorIllegalArgument);
    EXPECT_EQ(sessions->createLoginSession(nullptr, 0, &id), vmac::kSessionErrorIllegalArgument);
    EXPECT_EQ(listed(), "300c 301");
    EXPECT_TRUE(heardAfterPumping().empty());

    NSmartPtr<NMutableData> record;
    userRecord("BOB", "builder", record);
    ASSERT_EQ(sessions->createLoginSession(record->bytes(), record->length(), &id), vmac::kSessionErrorNone);
    EXPECT_EQ(id, 302);
    EXPECT_EQ(listed(), "300 301 302c");
    EXPECT_EQ(heardAfterPumping(), (std::vector<std::string> { "user", "console" }));
    NSmartPtr<NArray> list;
    sessions->copySessionList(list);
    EXPECT_EQ(sessionTextIn(NCast<NDictionary>(list->objectAtIndexNoRetain(2)), vmac::kSessionUserNameKey), "bob");
    EXPECT_EQ(sessionTextIn(NCast<NDictionary>(list->objectAtIndexNoRetain(2)), vmac::kSessionLongUserNameKey), "Robert");

    // Logging in again returns to the user's session.
    userRecord("ada", "analytical", record);
    ASSERT_EQ(sessions->createLoginSession(record->bytes(), record->length(), &id), vmac::kSessionErrorNone);
    EXPECT_EQ(id, 300);
    EXPECT_EQ(listed(), "300c 301 302");

    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("sessions.create", -1);
    EXPECT_EQ(sessions->createLoginSession(record->bytes(), record->length(), &id), vmac::kSessionErrorFailure);
    EXPECT_FALSE(log.contains("analytical"));
    EXPECT_FALSE(log.contains("builder"));
}

TEST_F(WindowServerSessionsTest, DefaultAndRefusedScenarios)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    vmac::WindowServerSessions::current(sessions);
    EXPECT_EQ(listed(), "256c");
    NSmartPtr<NDictionary> current;
    sessions->copyCurrentSessionDictionary(current);
    ASSERT_TRUE(current);
    EXPECT_EQ(sessionTextIn(current, vmac::kSessionUserNameKey), "user");

    ASSERT_EQ(vmac::Machine::resetForTesting(R"({ "sessions": { "list": [], "current": null } })").m_code, 0);
    vmac::WindowServerSessions::current(sessions);
    EXPECT_EQ(listed(), "");

    const char* refused[] = {
        R"({ "sessions": { "list": [ { "uid": 501 } ] } })",
        R"({ "sessions": { "list": [ { "id": 1 }, { "id": 1 } ] } })",
        R"({ "sessions": { "list": [ { "id": 1 } ], "current": 2 } })",
        R"({ "sessions": { "list": [ { "id": 1, "user": 5 } ] } })",
        R"({ "sessions": { "list": [ { "id": 1, "console": true } ] } })",
    };
    for (const char* scenario : refused) {
        SCOPED_TRACE(scenario);
        EXPECT_EQ(vmac::Machine::resetForTesting(scenario).m_code, -5);
    }
}

} // namespace
