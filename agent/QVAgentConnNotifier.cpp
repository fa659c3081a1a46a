#include "agent/QVAgentConnNotifier.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "agent/QVAgentServerSessionInfo.h"
#include "transport/QVGSConnection.h"
#include "transport/QVGSMessage.h"

#define kModule "AgentConnNotif"

namespace {

// The list as the log may show it: each "sessionID" in its short form.
void connNotifierShown(NArray* connections, NSmartPtr<NMutableArray>& out)
{
    NMutableArray::create(out);
    for (uint64_t i = 0; connections && i < connections->count(); ++i) {
        NDictionary* entry = NCast<NDictionary>(connections->objectAtIndexNoRetain(i));
        if (!entry)
            continue;
        NSmartPtr<NObject> copy;
        entry->mutableCopy(copy);
        NMutableDictionary* shown = NCast<NMutableDictionary>(copy.get());
        NSmartPtr<NString> id;
        shown->getString(NSTR("sessionID"), id);
        if (id) {
            NSmartPtr<NData> token;
            NData::withHexString(id, token);
            NSmartPtr<NString> shortened;
            QVAgentServerSessionInfo::shortToken(token, shortened);
            shown->setObjectForKey(shortened ? shortened.get() : NSTR("..."), NSTR("sessionID"));
        }
        out->addObject(shown);
    }
}

} // namespace

QVAgentConnNotifier::QVAgentConnNotifier(NRunLoop* runLoop)
    : m_runLoop(runLoop)
    , m_sessions(NMakeObject<NArray>())
{
}

QVAgentConnNotifier::~QVAgentConnNotifier()
{
    // Nothing may hold this object now: a request still pending is
    // cancelled on the main thread with the message as the call's target.
    m_stopped = true;
    m_repeatTimer.invalidate();
    if (m_pendingMessage)
        NPerformSelector(NSelectorWithTarget::create(m_pendingMessage.get(), &QVGSMessage::cancel), nullptr, false);
}

int64_t QVAgentConnNotifier::now() const
{
    return m_clock ? m_clock() : NTime::now();
}

void QVAgentConnNotifier::setGatewayForTesting(QVGSConnection* gateway)
{
    NMutexLocker locker(m_gatewayMutex);
    m_gatewayForTesting = gateway;
}

void QVAgentConnNotifier::gateway(NSmartPtr<QVGSConnection>& out)
{
    {
        NMutexLocker locker(m_gatewayMutex);
        out = m_gatewayForTesting;
    }
    if (!out)
        QVGSConnection::sharedInstance(out);
}

void QVAgentConnNotifier::update(NArray* sessions)
{
    if (m_stopped)
        return;
    if (sessions && m_sessions->isEqual(sessions))
        return;
    if (!sessions && m_sessions->count() == 0)
        return;
    m_sessions = nullptr;
    if (sessions)
        NArray::copyOf(sessions, m_sessions);
    if (!m_sessions)
        m_sessions = NMakeObject<NArray>();
    m_lastChangeTime = now();
    send(m_sessions);
}

void QVAgentConnNotifier::connections(NArray* sessions, NSmartPtr<NMutableArray>& out)
{
    NMutableArray::create(out);
    int64_t seconds = now() / 1000000;
    for (uint64_t i = 0; sessions && i < sessions->count(); ++i) {
        NDictionary* entry = NCast<NDictionary>(sessions->objectAtIndexNoRetain(i));
        if (!entry)
            continue;
        NSmartPtr<NObject> copy;
        entry->mutableCopy(copy);
        NMutableDictionary* connection = NCast<NMutableDictionary>(copy.get());
        NSmartPtr<NNumber> authTS;
        connection->getNumber(NSTR("authTS"), authTS);
        if (authTS) {
            connection->removeObjectForKey(NSTR("authTS"));
            NSmartPtr<NNumber> duration;
            NNumber::withInt64(seconds - authTS->int64Value(), duration);
            connection->setObjectForKey(duration, NSTR("durationNew"));
        }
        out->addObject(connection);
    }
}

void QVAgentConnNotifier::send(NArray* sessions)
{
    if (m_stopped)
        return;
    NSmartPtr<NMutableArray> list;
    connections(sessions, list);
    m_lastSendTime = now();
    bool sessionsExist = sessions && sessions->count() > 0;
    // The gateway client lives on the main thread: the request is made,
    // sent and cancelled there, and the timer decision comes back here.
    NPerformSelector(NSelectorWithTarget::create(this, &QVAgentConnNotifier::sendOnMainThread,
                         static_cast<NArray*>(list.get()), sessionsExist),
        nullptr, false);
}

void QVAgentConnNotifier::sendOnMainThread(NArray* connections, bool sessionsExist)
{
    if (m_pendingMessage) {
        m_pendingMessage->completionListeners.removeTarget(this);
        m_pendingMessage->cancel();
        m_pendingMessage = nullptr;
    }
    if (m_stopped)
        return;
    NSmartPtr<QVGSConnection> connection;
    gateway(connection);
    bool reporting = connection && connection->connInfoTimeoutKnown;
    double period = reporting ? connection->connInfoTimeout : -1.0;
    m_reportedSessions = reporting && sessionsExist;
    if (reporting) {
        NSmartPtr<NMutableArray> shown;
        connNotifierShown(connections, shown);
        NLog(kModule, this, 3, "sending connection info update %N", shown.get());
        NSmartPtr<NMutableDictionary> params;
        NMutableDictionary::create(params);
        params->setObjectForKey(connections, NSTR("connections"));
        connection->newMessage(NSTR("connection_state"), params, false, m_pendingMessage);
        if (m_pendingMessage) {
            m_pendingMessage->completionListeners.addWeak(this, &QVAgentConnNotifier::onCompleted);
            m_pendingMessage->send();
        }
    }
    m_runLoop->performSelector(NSelectorWithTarget::create(this, &QVAgentConnNotifier::applyTimer,
                                   sessionsExist && reporting, period),
        false);
}

bool QVAgentConnNotifier::isGatewayUpToDate() const
{
    // Stopped, it sends nothing more: nothing is worth waiting for.
    return m_stopped || (!m_pendingMessage && !m_reportedSessions);
}

void QVAgentConnNotifier::onCompleted(QVGSMessage* message)
{
    if (message != m_pendingMessage.get())
        return;
    NLog(kModule, this, 3, "conn info updated");
    m_pendingMessage->completionListeners.removeTarget(this);
    m_pendingMessage = nullptr;
}

void QVAgentConnNotifier::applyTimer(bool wanted, double period)
{
    if (m_stopped)
        return;
    bool running = m_repeatTimer.id() >= 0;
    if (wanted && period > 0) {
        if (running)
            return;
        NLog(kModule, this, 3, "starttimer");
        m_repeatTimer = m_runLoop->addTimer(
            NRunLoopTimerCallback::create(this, &QVAgentConnNotifier::onRepeatTimer), true, "conninfo", period);
        return;
    }
    if (running) {
        NLog(kModule, this, 3, "stoptimer");
        m_repeatTimer.invalidate();
    }
}

void QVAgentConnNotifier::onRepeatTimer(NRunLoop*, int32_t)
{
    NLog(kModule, this, 3, "timer trigger");
    send(m_sessions);
}

void QVAgentConnNotifier::stop()
{
    m_stopped = true;
    m_repeatTimer.invalidate();
    NPerformSelector(NSelectorWithTarget::create(this, &QVAgentConnNotifier::cancelOnMainThread), nullptr, false);
}

void QVAgentConnNotifier::cancelOnMainThread()
{
    if (!m_pendingMessage)
        return;
    m_pendingMessage->completionListeners.removeTarget(this);
    m_pendingMessage->cancel();
    m_pendingMessage = nullptr;
}
