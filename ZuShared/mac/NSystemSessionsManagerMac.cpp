#include "ZuShared/mac/NSystemSessionsManagerMac.h"

#include "ZuShared/coding/NPropertyListWriter.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NSet.h"
#include "ZuShared/mac/NSystemSessionMac.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NError.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NNotificationCenter.h"
#include "platform/directory/Directory.h"
#include "platform/sessions/WindowServerSessions.h"

#define kModule "SessionsManager"

N_REGISTER_CLASS(NSystemSessionsManagerMac, NSystemSessionsManager, 1);

namespace {

void currentWindowServerSessions(NSmartPtr<vmac::WindowServerSessions>& out)
{
    vmac::WindowServerSessions::current(out);
}

void postOnMainThread(const char* name, NDictionary* userInfo)
{
    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    NSmartPtr<NString> text;
    NString::withUTF8String(name, text);
    if (center)
        center->postNotificationNameOnMainThread(text, nullptr, userInfo);
}

void wrapDescriptions(NArray* descriptions, NSmartPtr<NMutableArray>& out, NSmartPtr<NSystemSessionMac>* console,
    bool logEach)
{
    NMutableArray::create(out);
    for (uint64_t i = 0; descriptions && i < descriptions->count(); ++i) {
        NSmartPtr<NDictionary> description;
        NDictionary::copyOf(descriptions->objectAtIndexNoRetain(i), description);
        if (logEach)
            NLogObject(kModule, nullptr, kNLogLevelDebug, description);
        NSmartPtr<NSystemSessionMac> session;
        NSystemSessionMac::create(description, session);
        out->addObject(session);
        if (console && session->isOnConsole())
            *console = session;
    }
}

} // namespace

NSystemSessionsManagerMac::NSystemSessionsManagerMac() = default;

NSystemSessionsManagerMac::~NSystemSessionsManagerMac()
{
    stopTracking();
}

bool NSystemSessionsManagerMac::isTracking()
{
    NMutexLocker locker(m_mutex);
    return m_tracking;
}

void NSystemSessionsManagerMac::copyLastValidConsoleSession(NSmartPtr<NSystemSessionMac>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_lastValidConsoleSession;
}

void NSystemSessionsManagerMac::updateSessions()
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<vmac::WindowServerSessions> windowServer;
    currentWindowServerSessions(windowServer);
    NSmartPtr<NArray> descriptions;
    if (windowServer)
        windowServer->copySessionList(descriptions);
    NLog(kModule, this, kNLogLevelDebug, "current sessions:");

    m_consoleSession = nullptr;
    NSmartPtr<NMutableArray> sessions;
    NSmartPtr<NSystemSessionMac> console;
    wrapDescriptions(descriptions, sessions, &console, true);
    m_consoleSession = console;

    NSmartPtr<NArray> previous = m_sessions;
    m_sessions = sessions.get();
    if (!previous || !previous->isEqual(m_sessions))
        postOnMainThread(kNSystemSessionsChangedNotification, nullptr);

    if (!m_tracking)
        return;
    // A refresh that finds no console session (the console between two
    // sessions) keeps the last one seen.
    if (m_lastValidConsoleSession && !m_consoleSession)
        return;
    if (m_lastValidConsoleSession && m_consoleSession
        && m_lastValidConsoleSession->userID() != m_consoleSession->userID()) {
        NLog(kModule, this, kNLogLevelDebug, "console session user changed from %d to %d.",
            m_lastValidConsoleSession->userID(), m_consoleSession->userID());
        NSmartPtr<NDictionary> userInfo;
        NDictionary::withObjectsAndKeys2(m_lastValidConsoleSession, NSTR("kNConsoleSessionLastValid"),
            m_consoleSession, NSTR("kNConsoleSessionCurrent"), userInfo);
        postOnMainThread(kNConsoleSessionChangedNotification, userInfo);
    }
    if (m_consoleSession)
        m_lastValidConsoleSession = m_consoleSession;
}

void NSystemSessionsManagerMac::refreshUnlessTracking()
{
    if (!m_tracking)
        updateSessions();
}

void NSystemSessionsManagerMac::startTracking()
{
    NMutexLocker locker(m_mutex);
    if (m_tracking)
        return;
    NLog(kModule, this, kNLogLevelDebug, "starting sessions tracking.");
    m_tracking = true;
    updateSessions();
    NSmartPtr<vmac::WindowServerSessions> windowServer;
    currentWindowServerSessions(windowServer);
    if (!windowServer)
        return;
    // Held weakly: a call queued before stopTracking cancelled the token
    // finds the manager gone rather than keeping it alive.
    (void)windowServer->notifyRegisterDispatch(vmac::kConsoleSessionChangedNotifyName,
        NSelectorWeak(this, &NSystemSessionsManagerMac::consoleSessionChanged), &m_consoleChangedToken);
    (void)windowServer->notifyRegisterDispatch(vmac::kSessionUserChangedNotifyName,
        NSelectorWeak(this, &NSystemSessionsManagerMac::sessionUserChanged), &m_userChangedToken);
}

void NSystemSessionsManagerMac::stopTracking()
{
    NMutexLocker locker(m_mutex);
    if (!m_tracking)
        return;
    m_tracking = false;
    NSmartPtr<vmac::WindowServerSessions> windowServer;
    currentWindowServerSessions(windowServer);
    for (int32_t* token : { &m_consoleChangedToken, &m_userChangedToken }) {
        if (*token == -1)
            continue;
        if (windowServer)
            (void)windowServer->notifyCancel(*token);
        *token = -1;
    }
}

void NSystemSessionsManagerMac::consoleSessionChanged()
{
    NLog(kModule, this, kNLogLevelDebug, "console session changed.");
    updateSessions();
}

void NSystemSessionsManagerMac::sessionUserChanged()
{
    NLog(kModule, this, kNLogLevelDebug, "session user changed.");
    updateSessions();
}

NResult NSystemSessionsManagerMac::createLoginSession(NString* user, NString* domain, NString* password,
    NSmartPtr<NString>& outIdentifier)
{
    NMutexLocker locker(m_mutex);
    if (!user || !password) {
        NLog(kModule, this, kNLogLevelWarn, "session creation error: no user name or password.");
        return NResult { kNResultFail };
    }
    NSmartPtr<vmac::Directory> directory;
    vmac::Directory::current(directory);
    NSmartPtr<vmac::DirectoryNode> node;
    NSmartPtr<NError> error;
    if (!directory || directory->openNode(vmac::kDirectoryLocalNodeName, node, error).failed()) {
        NLog(kModule, this, kNLogLevelWarn, "OD node error: %N.", error.get());
        return NResult { kNResultFail };
    }
    NSmartPtr<NArray> records;
    if (node->query(vmac::kDirectoryRecordTypeUsers, vmac::kDirectoryAttributeRecordName,
                vmac::kDirectoryMatchEqualTo, user, 1, records, error)
            .failed()) {
        NLog(kModule, this, kNLogLevelWarn, "ODQuery error: %N.", error.get());
        return NResult { kNResultFail };
    }
    NLog(kModule, this, kNLogLevelInfo, "query: <%s %s equal to '%s', %s, at most 1>", vmac::kDirectoryRecordTypeUsers,
        vmac::kDirectoryAttributeRecordName, user->utf8String(), vmac::kDirectoryAttributesAll);
    auto* record = records && records->count() > 0 ? NCast<vmac::DirectoryRecord>(records->objectAtIndexNoRetain(0))
                                                   : nullptr;
    if (!record) {
        if (error)
            NLog(kModule, this, kNLogLevelWarn, "OD record not found, error: %N.", error.get());
        else
            NLog(kModule, this, kNLogLevelWarn, "OD record not found, error: none.");
        return NResult { kNResultFail };
    }

    // The record goes to the window server with the password in it: it is
    // never logged.
    NSmartPtr<NDictionary> details;
    record->copyDetails(details);
    NSmartPtr<NMutableDictionary> userRecord;
    NMutableDictionary::mutableCopyOf(details, userRecord);
    if (!userRecord)
        NMutableDictionary::create(userRecord);
    userRecord->setObjectForKey(user, NSTR("username"));
    userRecord->setObjectForKey(password, NSTR("UserPasswordKey"));

    NSmartPtr<NMutableData> bytes;
    NMutableData::create(bytes);
    NSmartPtr<NDataOutputStream> stream;
    if (bytes)
        NDataOutputStream::withData(bytes, stream);
    if (!stream) {
        NLog(kModule, this, kNLogLevelWarn, "session creation error: plist stream creation error.");
        return NResult { kNResultFail };
    }
    NSmartPtr<NPropertyListWriter> writer = NMakeObject<NPropertyListWriter>(stream.get());
    if (writer->write(userRecord).failed()) {
        NLog(kModule, this, kNLogLevelWarn, "session creation error: dict write failed.");
        return NResult { kNResultFail };
    }
    if (bytes->length() == 0) {
        NLog(kModule, this, kNLogLevelWarn, "session creation error: bad plist data.");
        return NResult { kNResultFail };
    }

    NSmartPtr<vmac::WindowServerSessions> windowServer;
    currentWindowServerSessions(windowServer);
    int32_t sessionID = 0;
    int32_t status = windowServer ? windowServer->createLoginSession(bytes->bytes(), bytes->length(), &sessionID)
                                  : int32_t(vmac::kSessionErrorFailure);
    if (status != 0) {
        NLog(kModule, this, kNLogLevelWarn, "session creation error: %d.", status);
        return NResult { kNResultFail };
    }
    NLog(kModule, this, kNLogLevelDebug, "created session: %d.", sessionID);
    NString::withCStringFormat(outIdentifier, "cgssid_%d", sessionID);
    return NResult {};
}

void NSystemSessionsManagerMac::copySessionWithIdentifier(NString* identifier, NSmartPtr<NSystemSession>& out)
{
    out = nullptr;
    NMutexLocker locker(m_mutex);
    refreshUnlessTracking();
    for (uint64_t i = 0; m_sessions && i < m_sessions->count(); ++i) {
        auto* session = static_cast<NSystemSession*>(m_sessions->objectAtIndexNoRetain(i));
        NSmartPtr<NString> candidate;
        session->copyIdentifier(candidate);
        if (NIsEqual(candidate, identifier)) {
            out = session;
            return;
        }
    }
}

void NSystemSessionsManagerMac::copyCurrentSession(NSmartPtr<NSystemSession>& out)
{
    out = nullptr;
    NSmartPtr<vmac::WindowServerSessions> windowServer;
    currentWindowServerSessions(windowServer);
    NSmartPtr<NDictionary> description;
    if (windowServer)
        windowServer->copyCurrentSessionDictionary(description);
    if (!description)
        return;
    NSmartPtr<NSystemSessionMac> session;
    NSystemSessionMac::create(description, session);
    out = session.get();
}

void NSystemSessionsManagerMac::copySessions(NSmartPtr<NArray>& out)
{
    NMutexLocker locker(m_mutex);
    refreshUnlessTracking();
    out = m_sessions;
}

void NSystemSessionsManagerMac::copyUserSessions(NSmartPtr<NMutableArray>& out)
{
    NMutableArray::create(out);
    NMutexLocker locker(m_mutex);
    refreshUnlessTracking();
    for (uint64_t i = 0; m_sessions && i < m_sessions->count(); ++i) {
        auto* session = static_cast<NSystemSession*>(m_sessions->objectAtIndexNoRetain(i));
        NSmartPtr<NString> name;
        session->copyUserName(name);
        if (!name || name->compareCString("root", kNStringEncodingUTF8) != 0)
            out->addObject(session);
    }
}

void NSystemSessionsManagerMac::copyConsoleSession(NSmartPtr<NSystemSession>& out)
{
    NMutexLocker locker(m_mutex);
    refreshUnlessTracking();
    out = m_consoleSession.get();
}

bool NSystemSessionsManagerMac::isSessionLoggingOut(NString* identifier)
{
    NSmartPtr<vmac::WindowServerSessions> windowServer;
    currentWindowServerSessions(windowServer);
    NSmartPtr<NArray> descriptions;
    if (windowServer)
        windowServer->copySessionList(descriptions);
    NSmartPtr<NMutableArray> sessions;
    wrapDescriptions(descriptions, sessions, nullptr, false);
    for (uint64_t i = 0; i < sessions->count(); ++i) {
        auto* session = static_cast<NSystemSessionMac*>(sessions->objectAtIndexNoRetain(i));
        NSmartPtr<NString> candidate;
        session->copyIdentifier(candidate);
        if (!NIsEqual(candidate, identifier))
            continue;
        bool loggingOut = session->isLoggingOut();
        if (loggingOut)
            NLog(kModule, this, kNLogLevelDebug, "session [%s] is logging out.",
                identifier ? identifier->utf8String() : "(null)");
        return loggingOut;
    }
    return false;
}

void NSystemSessionsManagerMac::copyUserNames(NArray* sessions, NSmartPtr<NArray>& out)
{
    NSmartPtr<NMutableSet> names;
    NMutableSet::create(names);
    for (uint64_t i = 0; sessions && i < sessions->count(); ++i) {
        auto* session = NCast<NSystemSessionMac>(sessions->objectAtIndexNoRetain(i));
        if (!session)
            continue;
        NSmartPtr<NString> name;
        session->copyUserName(name);
        if (name)
            names->addObject(name);
    }
    NSmartPtr<NMutableArray> members;
    names->allObjects(members);
    out = members.get();
}
