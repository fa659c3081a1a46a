#include "platform/sessions/WindowServerSessions.h"

#include <algorithm>
#include <cstring>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NError.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NPlatformBridge.h"
#include "ZuShared/text/NString.h"
#include "platform/directory/Directory.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Scenario.h"
#include "platform/process/ProcessTable.h"

#define kModule "vmac"

namespace vmac {

N_REGISTER_CLASS(WindowServerSessions, Service, 1);

namespace {

constexpr int32_t kDefaultSessionID = 256;
constexpr int32_t kDefaultSessionUID = 501;

void putString(NMutableDictionary* description, const char* key, const std::string& value)
{
    NSmartPtr<NString> text, name;
    NString::withUTF8String(value.c_str(), text);
    NString::withUTF8String(key, name);
    if (text && name)
        description->setObjectForKey(text, name);
}

void putNumber(NMutableDictionary* description, const char* key, int64_t value)
{
    NSmartPtr<NString> name;
    NString::withUTF8String(key, name);
    description->setInt64ForKey(value, name);
}

void putFlag(NMutableDictionary* description, const char* key, bool value)
{
    NSmartPtr<NString> name;
    NString::withUTF8String(key, name);
    description->setBoolForKey(value, name);
}

void stringInRecord(NDictionary* record, const char* key, NSmartPtr<NString>& out)
{
    NSmartPtr<NString> name;
    NString::withUTF8String(key, name);
    record->getString(name, out);
}

} // namespace

WindowServerSessions::WindowServerSessions() = default;

WindowServerSessions::~WindowServerSessions() = default;

void WindowServerSessions::current(NSmartPtr<WindowServerSessions>& out)
{
    Machine::service(out);
}

NResult WindowServerSessions::readSession(ScenarioSection& reader, SessionInfo& out)
{
    Fact<int64_t> id, uid;
    Fact<NSmartPtr<NString>> user, longUser;
    Fact<bool> onConsole, loggingOut;
    NResult result = reader.readInteger("id", 1, INT32_MAX, id);
    if (result.ok())
        result = reader.readInteger("uid", 0, INT32_MAX, uid);
    if (result.ok())
        result = reader.readString("user", user);
    if (result.ok())
        result = reader.readString("longUser", longUser);
    if (result.ok())
        result = reader.readBool("onConsole", onConsole);
    if (result.ok())
        result = reader.readBool("loggingOut", loggingOut);
    if (result.failed())
        return result;
    if (id.source != FactSource::Given)
        return ScenarioSection::refuse(reader.name() + ".id", "a session needs an id");
    out.id = int32_t(id.value);
    out.uid = uid.source == FactSource::Given ? int32_t(uid.value) : 0;
    out.userName = user.source == FactSource::Given ? user.value->stdString() : std::string();
    out.longUserName = longUser.source == FactSource::Given ? longUser.value->stdString() : std::string();
    out.onConsole = onConsole.source == FactSource::Given && onConsole.value;
    out.loggingOut = loggingOut.source == FactSource::Given && loggingOut.value;
    return NResult {};
}

NResult WindowServerSessions::configure(ScenarioSection& section)
{
    std::vector<SessionInfo> sessions;
    NResult result = section.readObjectList("list", [&](ScenarioSection& reader) {
        if (sessions.size() >= kMostSessions)
            return ScenarioSection::refuse(reader.name(), "too many sessions");
        SessionInfo session;
        NResult read = readSession(reader, session);
        if (read.failed())
            return read;
        for (const SessionInfo& known : sessions) {
            if (known.id == session.id)
                return ScenarioSection::refuse(reader.name() + ".id", "two sessions have this id");
        }
        sessions.push_back(std::move(session));
        return NResult {};
    });
    Fact<int64_t> current;
    if (result.ok())
        result = section.readInteger("current", 1, INT32_MAX, current);
    Fact<double> showsAfter;
    Fact<bool> ignoresStop;
    if (result.ok()) {
        result = section.readSection("lockScreen", [&](ScenarioSection& reader) {
            NResult read = reader.readNumber("showsAfter", 0, 1e9, showsAfter);
            return read.ok() ? reader.readBool("ignoresStop", ignoresStop) : read;
        });
    }
    if (result.failed())
        return result;

    NSmartPtr<NObject> listValue;
    if (section.values())
        section.values()->objectForKey(NSTR("list"), listValue);
    if (!NCast<NArray>(listValue)) {
        SessionInfo session;
        session.id = kDefaultSessionID;
        session.uid = kDefaultSessionUID;
        session.userName = "user";
        session.longUserName = "User";
        session.onConsole = true;
        sessions.push_back(session);
    }
    m_currentSession = sessions.empty() ? 0 : sessions.front().id;
    if (current.source == FactSource::Missing)
        m_currentSession = 0;
    if (current.source == FactSource::Given) {
        bool known = std::any_of(sessions.begin(), sessions.end(),
            [&](const SessionInfo& session) { return session.id == int32_t(current.value); });
        if (!known)
            return ScenarioSection::refuse(section.name() + ".current", "no session has this id");
        m_currentSession = int32_t(current.value);
    }
    m_lockScreenDelay = showsAfter.source == FactSource::Given ? showsAfter.value : 0;
    m_lockScreenIgnoresStop = ignoresStop.source == FactSource::Given && ignoresStop.value;
    m_sessions = std::move(sessions);
    return NResult {};
}

void WindowServerSessions::describe(const SessionInfo& session, NSmartPtr<NDictionary>& out)
{
    NSmartPtr<NMutableDictionary> description;
    NMutableDictionary::create(description);
    putNumber(description, kSessionIDKey, session.id);
    putNumber(description, kSessionUserIDKey, session.uid);
    putString(description, kSessionUserNameKey, session.userName);
    if (!session.longUserName.empty())
        putString(description, kSessionLongUserNameKey, session.longUserName);
    putFlag(description, kSessionOnConsoleKey, session.onConsole);
    putFlag(description, kSessionLoggingOutKey, session.loggingOut);
    out = description.get();
}

void WindowServerSessions::copySessionList(NSmartPtr<NArray>& out)
{
    out = nullptr;
    if (Faults::check("sessions.list").failed())
        return;
    NSmartPtr<NMutableArray> list;
    NMutableArray::create(list);
    std::vector<SessionInfo> sessions;
    bool dropped;
    {
        NMutexLocker locker(m_mutex);
        dropped = visibleSessionsLocked(sessions);
    }
    for (const SessionInfo& session : sessions) {
        NSmartPtr<NDictionary> description;
        describe(session, description);
        list->addObject(description);
    }
    out = list.get();
    postDroppedLockScreen(dropped);
}

bool WindowServerSessions::visibleSessionsLocked(std::vector<SessionInfo>& out)
{
    out.clear();
    NSmartPtr<ProcessTable> processes;
    ProcessTable::current(processes);
    bool dropped = false;
    int32_t lockOnConsole = 0;
    for (auto session = m_sessions.begin(); session != m_sessions.end();) {
        if (session->lockScreenProcess) {
            if (!processes || processes->nameOf(session->lockScreenProcess).empty()) {
                // Not showing yet, or gone: a process that quit is no longer in the table.
                if (!processes || !processes->isLaunched(session->lockScreenProcess)) {
                    session = m_sessions.erase(session);
                    dropped = true;
                    continue;
                }
                ++session;
                continue;
            }
            lockOnConsole = session->id;
        }
        out.push_back(*session);
        ++session;
    }
    if (lockOnConsole) {
        for (SessionInfo& session : out)
            session.onConsole = session.id == lockOnConsole;
    }
    return dropped;
}

void WindowServerSessions::postDroppedLockScreen(bool dropped)
{
    if (!dropped)
        return;
    notifyPost(kSessionUserChangedNotifyName);
    notifyPost(kConsoleSessionChangedNotifyName);
}

int32_t WindowServerSessions::createLockScreenSession(const char* program, const std::vector<std::string>& arguments,
    uint32_t options)
{
    if (!program || program[0] != '/')
        return 0;
    const char* slash = std::strrchr(program, '/');
    ProcessTable::Launch launch;
    launch.name = slash + 1;
    NSmartPtr<ProcessTable> processes;
    ProcessTable::current(processes);
    int32_t id = 0;
    {
        NMutexLocker locker(m_mutex);
        if (!processes || launch.name.empty() || m_sessions.size() >= kMostSessions)
            return 0;
        launch.appearsAt = Machine::now() + m_lockScreenDelay;
        if (!m_lockScreenIgnoresStop)
            launch.endsOnNotification = kStopLockScreenNotification;
        pid_t pid = processes->launch(launch);
        if (!pid)
            return 0;
        SessionInfo session;
        session.id = nextIDLocked();
        session.uid = 0;
        session.userName = "root";
        session.lockScreenProcess = pid;
        id = session.id;
        m_sessions.push_back(std::move(session));
        m_lastLockScreenLaunch.assign(1, program);
        m_lastLockScreenLaunch.insert(m_lastLockScreenLaunch.end(), arguments.begin(), arguments.end());
    }
    NLog(kModule, this, kNLogLevelDebug, "lock screen session %d (options %u)", id, options);
    notifyPost(kSessionUserChangedNotifyName);
    notifyPost(kConsoleSessionChangedNotifyName);
    return id;
}

std::vector<std::string> WindowServerSessions::lastLockScreenLaunch()
{
    NMutexLocker locker(m_mutex);
    return m_lastLockScreenLaunch;
}

void WindowServerSessions::copyCurrentSessionDictionary(NSmartPtr<NDictionary>& out)
{
    out = nullptr;
    std::vector<SessionInfo> sessions;
    bool dropped;
    {
        NMutexLocker locker(m_mutex);
        dropped = visibleSessionsLocked(sessions);
        for (const SessionInfo& session : sessions) {
            if (session.id == m_currentSession)
                describe(session, out);
        }
    }
    postDroppedLockScreen(dropped);
}

int32_t WindowServerSessions::createLoginSession(const void* bytes, uint64_t length, int32_t* outSessionID)
{
    if (!bytes || length == 0 || length > kMostUserRecordBytes || !outSessionID)
        return kSessionErrorIllegalArgument;
    if (Faults::check("sessions.create").failed())
        return kSessionErrorFailure;
    NSmartPtr<NObject> parsed;
    NPropertyList::withBinaryBytes(bytes, length, parsed);
    NDictionary* record = NCast<NDictionary>(parsed);
    NSmartPtr<NString> userName, password;
    if (record) {
        stringInRecord(record, "username", userName);
        stringInRecord(record, "UserPasswordKey", password);
    }
    if (!userName || !password) {
        NLog(kModule, this, kNLogLevelWarn, "login refused: the user record is malformed");
        return kSessionErrorIllegalArgument;
    }

    NSmartPtr<Directory> directory;
    Directory::current(directory);
    NSmartPtr<DirectoryNode> node;
    NSmartPtr<DirectoryRecord> account;
    NSmartPtr<NError> error;
    if (!directory || directory->openNode(kDirectoryLocalNodeName, node, error).failed()
        || node->copyRecord(kDirectoryRecordTypeUsers, userName, account, error).failed() || !account
        || !account->verifyPassword(password, error)) {
        NLog(kModule, this, kNLogLevelWarn, "login refused for user '%s'", userName->utf8String());
        return kSessionErrorFailure;
    }

    int32_t id = 0;
    {
        NMutexLocker locker(m_mutex);
        auto existing = std::find_if(m_sessions.begin(), m_sessions.end(),
            [&](const SessionInfo& session) { return session.uid == account->uniqueID() && !session.loggingOut; });
        if (existing != m_sessions.end()) {
            id = existing->id;
        } else {
            if (m_sessions.size() >= kMostSessions)
                return kSessionErrorFailure;
            SessionInfo session;
            session.id = nextIDLocked();
            session.uid = account->uniqueID();
            session.userName = account->recordName()->stdString();
            if (account->realName())
                session.longUserName = account->realName()->stdString();
            id = session.id;
            m_sessions.push_back(std::move(session));
        }
        moveConsoleLocked(id);
    }
    NLog(kModule, this, kNLogLevelDebug, "login session %d on the console for user '%s'", id,
        userName->utf8String());
    *outSessionID = id;
    notifyPost(kSessionUserChangedNotifyName);
    notifyPost(kConsoleSessionChangedNotifyName);
    return kSessionErrorNone;
}

uint32_t WindowServerSessions::notifyRegisterDispatch(const char* name, NSmartPtr<NSelector> handler,
    int32_t* outToken)
{
    if (!name || !*name || !handler || !outToken)
        return kNotifyStatusInvalidName;
    NMutexLocker locker(m_mutex);
    int32_t token = m_nextToken++;
    m_registrations.push_back(Registration { token, name, std::move(handler) });
    *outToken = token;
    return kNotifyStatusOK;
}

uint32_t WindowServerSessions::notifyCancel(int32_t token)
{
    NMutexLocker locker(m_mutex);
    auto found = std::find_if(m_registrations.begin(), m_registrations.end(),
        [&](const Registration& registration) { return registration.token == token; });
    if (found == m_registrations.end())
        return kNotifyStatusInvalidToken;
    m_registrations.erase(found);
    return kNotifyStatusOK;
}

void WindowServerSessions::notifyPost(const char* name)
{
    std::vector<int32_t> tokens;
    {
        NMutexLocker locker(m_mutex);
        for (const Registration& registration : m_registrations) {
            if (registration.name == name)
                tokens.push_back(registration.token);
        }
    }
    for (int32_t token : tokens)
        NPerformOnMainThread(NSelectorWithTarget::create(this, &WindowServerSessions::deliver, token), false);
}

size_t WindowServerSessions::notifyRegistrationCount()
{
    NMutexLocker locker(m_mutex);
    return m_registrations.size();
}

void WindowServerSessions::deliver(int32_t token)
{
    NSmartPtr<NSelector> handler;
    {
        NMutexLocker locker(m_mutex);
        for (const Registration& registration : m_registrations) {
            if (registration.token == token)
                handler = registration.handler;
        }
    }
    // Cancelled before its turn came.
    if (!handler)
        return;
    NObject* held = handler->retainTargetUnlessReleased();
    if (!held)
        return;
    handler->invoke();
    handler->releaseTarget();
}

SessionInfo* WindowServerSessions::findLocked(int32_t id)
{
    if (id == 0)
        return nullptr;
    for (SessionInfo& session : m_sessions) {
        if (session.id == id)
            return &session;
    }
    return nullptr;
}

int32_t WindowServerSessions::nextIDLocked()
{
    int32_t next = kFirstSessionID;
    for (const SessionInfo& session : m_sessions)
        next = std::max(next, session.id + 1);
    return next;
}

void WindowServerSessions::moveConsoleLocked(int32_t id)
{
    for (SessionInfo& session : m_sessions)
        session.onConsole = session.id == id;
}

int32_t WindowServerSessions::addSession(const SessionInfo& session)
{
    SessionInfo added = session;
    {
        NMutexLocker locker(m_mutex);
        if (m_sessions.size() >= kMostSessions || added.id < 0 || (added.id != 0 && findLocked(added.id)))
            return 0;
        if (added.id == 0)
            added.id = nextIDLocked();
        if (added.onConsole)
            moveConsoleLocked(0);
        m_sessions.push_back(added);
    }
    notifyPost(kSessionUserChangedNotifyName);
    if (added.onConsole)
        notifyPost(kConsoleSessionChangedNotifyName);
    return added.id;
}

bool WindowServerSessions::removeSession(int32_t id)
{
    bool wasOnConsole;
    {
        NMutexLocker locker(m_mutex);
        SessionInfo* session = findLocked(id);
        if (!session)
            return false;
        wasOnConsole = session->onConsole;
        m_sessions.erase(m_sessions.begin() + (session - m_sessions.data()));
        if (m_currentSession == id)
            m_currentSession = 0;
    }
    notifyPost(kSessionUserChangedNotifyName);
    if (wasOnConsole)
        notifyPost(kConsoleSessionChangedNotifyName);
    return true;
}

bool WindowServerSessions::logOutSession(int32_t id)
{
    {
        NMutexLocker locker(m_mutex);
        SessionInfo* session = findLocked(id);
        if (!session)
            return false;
        session->loggingOut = true;
    }
    notifyPost(kSessionUserChangedNotifyName);
    return true;
}

bool WindowServerSessions::switchConsole(int32_t id)
{
    {
        NMutexLocker locker(m_mutex);
        if (id != 0 && !findLocked(id))
            return false;
        moveConsoleLocked(id);
    }
    notifyPost(kConsoleSessionChangedNotifyName);
    return true;
}

void WindowServerSessions::setCurrentSessionForTesting(int32_t id)
{
    NMutexLocker locker(m_mutex);
    m_currentSession = id;
}

size_t WindowServerSessions::sessionCount()
{
    NMutexLocker locker(m_mutex);
    return m_sessions.size();
}

} // namespace vmac
