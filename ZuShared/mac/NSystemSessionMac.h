#pragma once

#include <cstdint>

#include "ZuShared/mac/NSystemSession.h"

class NDictionary;

// One login session of the window server: a snapshot of the window server's
// description of it (its id, user id, short and long user names, console and
// logging-out flags). A missing or mistyped value reads as 0, false or null.
// Registered as an implementation of "NSystemSession"; made by the sessions
// manager.
//
// Immutable; any thread.
class NSystemSessionMac : public NSystemSession {
    N_CLASS(NSystemSessionMac, NSystemSession)
public:
    NSystemSessionMac();
    ~NSystemSessionMac() override;

    // A session over the description (retained; null: every getter answers
    // 0, false or null).
    static void create(NDictionary* description, NSmartPtr<NSystemSessionMac>& out);

    int32_t sessionID();
    int32_t userID();

    // "cgssid_<id>".
    void copyIdentifier(NSmartPtr<NString>& out) override;
    // The short user name; "unknown" is replaced by the login name the
    // password database has for the session's user id, when it has one.
    void copyUserName(NSmartPtr<NString>& out) override;
    // Null: local accounts have no domain.
    void copyDomain(NSmartPtr<NString>& out) override;
    void copyLongUserName(NSmartPtr<NString>& out) override;
    bool isOnConsole() override;
    // User id 0, or the user "_windowserver".
    bool isLoginWindow() override;
    void copyKind(NSmartPtr<NString>& out) override;
    // Always true.
    bool isSelectable() override;
    bool isLoggingOut() override;
    // `user` owns the session when it is the session's short user name
    // (ignoring letter case) or when the directory resolves it to the
    // account whose user id the session has; otherwise administrators may
    // use it when `allowAdministrators`. The domain is ignored. A null user
    // owns nothing.
    bool isOwnedBy(NString* user, NString* domain, bool allowAdministrators) override;
    // 0.
    int32_t platformFlags() override;

    // Same identifier, user names, domain, console and login-window flags
    // and kind; the logging-out flag is not compared.
    bool isEqual(NObject* other) override;
    // "<SystemSessionMac: sid <id>, uid <uid> <user name>>".
    void description(NSmartPtr<NString>& out) override;

    // Whether the local account `name` is a member of the group "admin".
    // Directory failures answer false.
    static bool isAdminUser(NString* name);

private:
    // The user id of the local account `name`, or -1 when there is none.
    static int64_t userIDOf(NString* name);
    void rawUserName(NSmartPtr<NString>& out);

    NSmartPtr<NDictionary> m_description;
};
