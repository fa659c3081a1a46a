#include "ZuShared/mac/NSystemSessionMac.h"

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NError.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/directory/Directory.h"

#define kModule "SystemSession"

N_REGISTER_CLASS(NSystemSessionMac, NSystemSession, 1);

namespace {

constexpr char kUnknownUserName[] = "unknown";
constexpr char kWindowServerUserName[] = "_windowserver";
constexpr char kAdminGroupName[] = "admin";

bool sameTextIgnoringCase(NString* a, NString* b)
{
    return a && b && a->compareWithOptions(b, kNStringCaseInsensitive) == 0;
}

void openLocalNode(NSmartPtr<vmac::DirectoryNode>& node, NSmartPtr<NError>& error)
{
    node = nullptr;
    NSmartPtr<vmac::Directory> directory;
    vmac::Directory::current(directory);
    if (!directory) {
        NError::withCode(kNResultNotFound, nullptr, error);
        return;
    }
    (void)directory->openNode(vmac::kDirectoryNodeTypeLocalNodes, node, error);
}

// The directory's failures are logged as a line and the error after it.
void logDirectoryFailure(const char* what, NError* error)
{
    NLog(kModule, nullptr, kNLogLevelWarn, "%s", what);
    NLogObject(kModule, nullptr, kNLogLevelWarn, error);
}

} // namespace

NSystemSessionMac::NSystemSessionMac() = default;

NSystemSessionMac::~NSystemSessionMac() = default;

void NSystemSessionMac::create(NDictionary* description, NSmartPtr<NSystemSessionMac>& out)
{
    out = NMakeObject<NSystemSessionMac>();
    out->m_description = description;
}

int32_t NSystemSessionMac::sessionID()
{
    return m_description ? m_description->intForKey(NSTR("kCGSSessionIDKey")) : 0;
}

int32_t NSystemSessionMac::userID()
{
    return m_description ? m_description->intForKey(NSTR("kCGSSessionUserIDKey")) : 0;
}

void NSystemSessionMac::copyIdentifier(NSmartPtr<NString>& out)
{
    NString::withCStringFormat(out, "cgssid_%d", sessionID());
}

void NSystemSessionMac::rawUserName(NSmartPtr<NString>& out)
{
    out = nullptr;
    if (m_description)
        m_description->getString(NSTR("kCGSSessionUserNameKey"), out);
}

void NSystemSessionMac::copyUserName(NSmartPtr<NString>& out)
{
    rawUserName(out);
    if (!out || out->compareCString(kUnknownUserName, kNStringEncodingUTF8) != 0)
        return;
    // The window server did not know the name; the password database may.
    NSmartPtr<vmac::Directory> directory;
    vmac::Directory::current(directory);
    NSmartPtr<NString> loginName;
    if (directory)
        directory->copyUserNameForUID(userID(), loginName);
    if (loginName)
        out = loginName;
}

void NSystemSessionMac::copyDomain(NSmartPtr<NString>& out)
{
    out = nullptr;
}

void NSystemSessionMac::copyLongUserName(NSmartPtr<NString>& out)
{
    out = nullptr;
    if (m_description)
        m_description->getString(NSTR("kCGSessionLongUserNameKey"), out);
}

bool NSystemSessionMac::isOnConsole()
{
    return m_description && m_description->boolForKey(NSTR("kCGSSessionOnConsoleKey"));
}

bool NSystemSessionMac::isLoginWindow()
{
    if (userID() == 0)
        return true;
    NSmartPtr<NString> name;
    copyUserName(name);
    return name && name->compareCString(kWindowServerUserName, kNStringEncodingUTF8) == 0;
}

void NSystemSessionMac::copyKind(NSmartPtr<NString>& out)
{
    NString::withUTF8String(isOnConsole() ? "console" : "unknown", out);
}

bool NSystemSessionMac::isSelectable()
{
    return true;
}

bool NSystemSessionMac::isLoggingOut()
{
    return m_description && m_description->boolForKey(NSTR("kCGSSessionIsLoggingOutKey"));
}

int32_t NSystemSessionMac::platformFlags()
{
    return 0;
}

int64_t NSystemSessionMac::userIDOf(NString* name)
{
    NSmartPtr<vmac::DirectoryNode> node;
    NSmartPtr<NError> error;
    openLocalNode(node, error);
    NSmartPtr<vmac::DirectoryRecord> record;
    if (!node || node->copyRecord(vmac::kDirectoryRecordTypeUsers, name, record, error).failed() || !record)
        return -1;
    return record->uniqueID();
}

bool NSystemSessionMac::isOwnedBy(NString* user, NString* domain, bool allowAdministrators)
{
    NLog(kModule, this, kNLogLevelDebug, "session %N: checking ownership for user [%N]...", this, user);
    if (!user)
        return false;
    NSmartPtr<NString> shortName;
    copyUserName(shortName);
    // A name the window server could not resolve ("unknown") names no one.
    bool nameKnown = shortName && shortName->compareCString(kUnknownUserName, kNStringEncodingUTF8) != 0;
    // Only the account itself: its short name, or the account the directory
    // finds under the given name when its uid is the session's. The long
    // name is not compared, since another account may be named like it.
    if ((nameKnown && sameTextIgnoringCase(user, shortName)) || userIDOf(user) == userID()) {
        NLog(kModule, this, kNLogLevelDebug, "user owns this session.");
        return true;
    }
    bool userIsAdmin = isAdminUser(user);
    bool ownerIsAdmin = nameKnown && isAdminUser(shortName);
    bool allowed = allowAdministrators && userIsAdmin;
    NLog(kModule, this, kNLogLevelDebug, "user %s, owner %s, %s", userIsAdmin ? "admin" : "user",
        ownerIsAdmin ? "admin" : "user", allowed ? "allowing" : "disallowing");
    return allowed;
}

bool NSystemSessionMac::isAdminUser(NString* name)
{
    if (!name)
        return false;
    NSmartPtr<vmac::DirectoryNode> node;
    NSmartPtr<NError> error;
    openLocalNode(node, error);
    if (!node) {
        logDirectoryFailure("ODNodeCreateWithNodeType error:", error);
        return false;
    }
    NSmartPtr<vmac::DirectoryRecord> userRecord;
    if (node->copyRecord(vmac::kDirectoryRecordTypeUsers, name, userRecord, error).failed() || !userRecord) {
        logDirectoryFailure("ODNodeCopyRecord(user) error:", error);
        return false;
    }
    NSmartPtr<NString> groupName;
    NString::withUTF8String(kAdminGroupName, groupName);
    NSmartPtr<vmac::DirectoryRecord> adminGroup;
    if (node->copyRecord(vmac::kDirectoryRecordTypeGroups, groupName, adminGroup, error).failed() || !adminGroup) {
        logDirectoryFailure("ODNodeCopyRecord(adminGroup) error:", error);
        return false;
    }
    bool member = adminGroup->containsMember(userRecord, error);
    if (error)
        logDirectoryFailure("ODRecordContainsMember() error:", error);
    return member;
}

bool NSystemSessionMac::isEqual(NObject* other)
{
    if (other == this)
        return true;
    NSystemSession* session = NCast<NSystemSession>(other);
    if (!session)
        return false;
    NSmartPtr<NString> mine, theirs;
    copyIdentifier(mine);
    session->copyIdentifier(theirs);
    if (!NIsEqual(mine, theirs))
        return false;
    copyUserName(mine);
    session->copyUserName(theirs);
    if (!NIsEqual(mine, theirs))
        return false;
    copyDomain(mine);
    session->copyDomain(theirs);
    if (!NIsEqual(mine, theirs))
        return false;
    copyLongUserName(mine);
    session->copyLongUserName(theirs);
    if (!NIsEqual(mine, theirs))
        return false;
    if (isOnConsole() != session->isOnConsole() || isLoginWindow() != session->isLoginWindow())
        return false;
    copyKind(mine);
    session->copyKind(theirs);
    return NIsEqual(mine, theirs);
}

void NSystemSessionMac::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NString> name;
    copyUserName(name);
    NString::withCStringFormat(out, "<SystemSessionMac: sid %d, uid %d %N>", sessionID(), userID(), name.get());
}
