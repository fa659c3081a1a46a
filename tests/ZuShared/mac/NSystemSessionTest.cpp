#include "ZuShared/mac/NSystemSessionMac.h"

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "tests/support/NLogCapture.h"

namespace {

// An administrator, a user whose full name is "Robert", and a user named
// "robert".
constexpr char kSessionAccounts[] = R"({ "directory": {
  "users": [
    { "name": "ada", "uid": 501, "fullName": "Ada Lovelace" },
    { "name": "bob", "uid": 502, "fullName": "Robert" },
    { "name": "robert", "uid": 503, "fullName": "Robert Other" } ],
  "groups": [ { "name": "admin", "members": [ "ada" ] } ] } })";

struct Description {
    int32_t id;
    int32_t uid;
    const char* user;     // null: absent
    const char* longUser; // null: absent
    bool onConsole;
    bool loggingOut;
};

NSmartPtr<NSystemSessionMac> sessionFromDescription(const Description& d)
{
    NSmartPtr<NMutableDictionary> description;
    NMutableDictionary::create(description);
    description->setInt64ForKey(d.id, NSTR("kCGSSessionIDKey"));
    description->setInt64ForKey(d.uid, NSTR("kCGSSessionUserIDKey"));
    NSmartPtr<NString> text;
    if (d.user) {
        NString::withUTF8String(d.user, text);
        description->setObjectForKey(text, NSTR("kCGSSessionUserNameKey"));
    }
    if (d.longUser) {
        NString::withUTF8String(d.longUser, text);
        description->setObjectForKey(text, NSTR("kCGSessionLongUserNameKey"));
    }
    description->setBoolForKey(d.onConsole, NSTR("kCGSSessionOnConsoleKey"));
    description->setBoolForKey(d.loggingOut, NSTR("kCGSSessionIsLoggingOutKey"));
    NSmartPtr<NSystemSessionMac> session;
    NSystemSessionMac::create(description, session);
    return session;
}

std::string sessionText(void (NSystemSession::*copy)(NSmartPtr<NString>&), NSystemSession* session)
{
    NSmartPtr<NString> value;
    (session->*copy)(value);
    return value ? value->stdString() : std::string("(null)");
}

class NSystemSessionTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(vmac::Machine::resetForTesting(kSessionAccounts).m_code, 0); }
    void TearDown() override { EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0); }
};

TEST_F(NSystemSessionTest, ReadsTheDescription)
{
    struct Case {
        Description description;
        const char* identifier;
        const char* user;
        bool loginWindow;
        const char* kind;
    };
    const Case cases[] = {
        { { 300, 501, "ada", "Ada Lovelace", true, false }, "cgssid_300", "ada", false, "console" },
        { { 301, 502, "bob", "Robert", false, true }, "cgssid_301", "bob", false, "unknown" },
        { { 302, 0, "root", nullptr, true, false }, "cgssid_302", "root", true, "console" },
        { { 303, 0, "root", nullptr, false, false }, "cgssid_303", "root", true, "unknown" },
        { { 304, 88, "_windowserver", nullptr, false, false }, "cgssid_304", "_windowserver", true, "unknown" },
        { { 305, 88, "_windowserver", nullptr, true, false }, "cgssid_305", "_windowserver", true, "console" },
        // The window server did not know the name: the password database does.
        { { 306, 502, "unknown", nullptr, false, false }, "cgssid_306", "bob", false, "unknown" },
        { { 307, 999, "unknown", nullptr, false, false }, "cgssid_307", "unknown", false, "unknown" },
        { { 308, 999, nullptr, nullptr, false, false }, "cgssid_308", "(null)", false, "unknown" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        NSmartPtr<NSystemSessionMac> session = sessionFromDescription(c.description);
        EXPECT_EQ(session->sessionID(), c.description.id);
        EXPECT_EQ(session->userID(), c.description.uid);
        EXPECT_EQ(sessionText(&NSystemSession::copyIdentifier, session), c.identifier);
        EXPECT_EQ(sessionText(&NSystemSession::copyUserName, session), c.user);
        EXPECT_EQ(sessionText(&NSystemSession::copyLongUserName, session),
            c.description.longUser ? c.description.longUser : "(null)");
        EXPECT_EQ(sessionText(&NSystemSession::copyDomain, session), "(null)");
        EXPECT_EQ(session->isOnConsole(), c.description.onConsole);
        EXPECT_EQ(session->isLoggingOut(), c.description.loggingOut);
        EXPECT_EQ(session->isLoginWindow(), c.loginWindow);
        EXPECT_EQ(sessionText(&NSystemSession::copyKind, session), c.kind);
        EXPECT_TRUE(session->isSelectable());
        EXPECT_EQ(session->platformFlags(), 0);
    }
}

TEST_F(NSystemSessionTest, MissingAndMistypedValuesReadAsNothing)
{
    NSmartPtr<NSystemSessionMac> empty;
    NSystemSessionMac::create(nullptr, empty);
    EXPECT_EQ(empty->sessionID(), 0);
    EXPECT_EQ(sessionText(&NSystemSession::copyIdentifier, empty), "cgssid_0");
    EXPECT_EQ(sessionText(&NSystemSession::copyUserName, empty), "(null)");
    EXPECT_FALSE(empty->isOnConsole());
    EXPECT_TRUE(empty->isLoginWindow()); // user id 0

    NSmartPtr<NMutableDictionary> mistyped;
    NMutableDictionary::create(mistyped);
    mistyped->setObjectForKey(NSTR("300"), NSTR("kCGSSessionIDKey"));
    mistyped->setInt64ForKey(7, NSTR("kCGSSessionUserNameKey"));
    mistyped->setObjectForKey(NSTR("yes"), NSTR("kCGSSessionOnConsoleKey"));
    NSmartPtr<NSystemSessionMac> session;
    NSystemSessionMac::create(mistyped, session);
    EXPECT_EQ(session->sessionID(), 0);
    EXPECT_EQ(sessionText(&NSystemSession::copyUserName, session), "(null)");
    EXPECT_FALSE(session->isOnConsole());

    // The class factory makes sessions without a description.
    NSmartPtr<NSystemSession> made;
    NClassFactory::newInstanceOf(made);
    ASSERT_TRUE(NCast<NSystemSessionMac>(made));
    EXPECT_EQ(sessionText(&NSystemSession::copyIdentifier, made), "cgssid_0");
}

TEST_F(NSystemSessionTest, EqualityIgnoresOnlyTheLoggingOutFlag)
{
    const Description base { 300, 501, "ada", "Ada Lovelace", true, false };
    struct Case {
        const char* what;
        Description other;
        bool equal;
    };
    const Case cases[] = {
        { "same", base, true },
        { "logging out", { 300, 501, "ada", "Ada Lovelace", true, true }, true },
        { "other id", { 301, 501, "ada", "Ada Lovelace", true, false }, false },
        { "other user", { 300, 501, "Ada", "Ada Lovelace", true, false }, false },
        { "other long name", { 300, 501, "ada", "Ada", true, false }, false },
        { "no long name", { 300, 501, "ada", nullptr, true, false }, false },
        { "off the console", { 300, 501, "ada", "Ada Lovelace", false, false }, false },
        // Same names and id, but a login window by its uid.
        { "login window", { 300, 0, "ada", "Ada Lovelace", true, false }, false },
    };
    NSmartPtr<NSystemSessionMac> session = sessionFromDescription(base);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NSmartPtr<NSystemSessionMac> other = sessionFromDescription(c.other);
        EXPECT_EQ(session->isEqual(other), c.equal);
        EXPECT_EQ(other->isEqual(session), c.equal);
    }
    EXPECT_FALSE(session->isEqual(NSTR("cgssid_300")));
    EXPECT_FALSE(session->isEqual(nullptr));

    NSmartPtr<NString> description;
    session->description(description);
    EXPECT_EQ(description->stdString(), "<SystemSessionMac: sid 300, uid 501 ada>");
}

TEST_F(NSystemSessionTest, OwnershipBelongsToTheAccountNotToItsFullName)
{
    const Description ada { 300, 501, "ada", "Ada Lovelace", true, false };
    const Description bob { 301, 502, "bob", "Robert", false, false };
    const Description unresolved { 302, 502, "unknown", nullptr, false, false };
    const Description stranger { 303, 999, "unknown", nullptr, false, false };
    struct Case {
        const char* user;
        Description session;
        bool allowAdministrators;
        bool owns;
    };
    const Case cases[] = {
        { "ada", ada, false, true },
        { "ADA", ada, false, true },  // letter case does not matter
        { "bob", ada, true, false },  // not an administrator
        { "ada", bob, false, false }, // an administrator, not allowed
        { "ada", bob, true, true },   // an administrator, allowed
        { "Ada", bob, true, true },
        // "robert" is bob's full name, but another account.
        { "robert", bob, false, false },
        { "Robert", bob, false, false },
        { "Ada Lovelace", ada, false, false }, // a full name is no account name
        { "bob", unresolved, false, true },    // the directory knows uid 502
        { "robert", unresolved, false, false },
        { "unknown", stranger, false, false },
        { "nobody", ada, true, false },
        { nullptr, ada, true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + " -> " + c.session.user
            + (c.allowAdministrators ? " allowing administrators" : ""));
        NSmartPtr<NString> user;
        if (c.user)
            NString::withUTF8String(c.user, user);
        EXPECT_EQ(sessionFromDescription(c.session)->isOwnedBy(user, nullptr, c.allowAdministrators), c.owns);
    }
}

TEST_F(NSystemSessionTest, OwnershipLogsItsReasons)
{
    NSmartPtr<NSystemSessionMac> bob = sessionFromDescription({ 301, 502, "bob", "Robert", false, false });
    {
        NLogCapture log;
        EXPECT_TRUE(bob->isOwnedBy(NSTR("Bob"), nullptr, false));
        EXPECT_TRUE(log.contains("session <SystemSessionMac: sid 301, uid 502 bob>: checking ownership for user [Bob]..."));
        EXPECT_TRUE(log.contains("user owns this session."));
    }
    {
        NLogCapture log;
        EXPECT_TRUE(bob->isOwnedBy(NSTR("ada"), nullptr, true));
        EXPECT_TRUE(log.contains("user admin, owner user, allowing"));
    }
    {
        NLogCapture log;
        EXPECT_FALSE(bob->isOwnedBy(NSTR("robert"), nullptr, true));
        EXPECT_TRUE(log.contains("user user, owner user, disallowing"));
    }
}

TEST_F(NSystemSessionTest, DirectoryFailuresMeanNoAdministrator)
{
    EXPECT_TRUE(NSystemSessionMac::isAdminUser(NSTR("ada")));
    EXPECT_FALSE(NSystemSessionMac::isAdminUser(NSTR("bob")));
    EXPECT_FALSE(NSystemSessionMac::isAdminUser(nullptr));

    struct Case {
        const char* point; // null: an unknown user
        const char* logged;
    };
    const Case cases[] = {
        { "directory.node", "ODNodeCreateWithNodeType error:" },
        { "directory.record", "ODNodeCopyRecord(user) error:" },
        { nullptr, "ODNodeCopyRecord(user) error:" },
        { "directory.membership", "ODRecordContainsMember() error:" },
    };
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        NLogCapture log;
        if (c.point)
            faults->failNext(c.point, -1);
        EXPECT_FALSE(NSystemSessionMac::isAdminUser(c.point ? NSTR("ada") : NSTR("nobody")));
        EXPECT_TRUE(log.contains(c.logged));
    }
    EXPECT_TRUE(NSystemSessionMac::isAdminUser(NSTR("ada")));
}

} // namespace
