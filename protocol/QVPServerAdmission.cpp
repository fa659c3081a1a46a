// The time limits of a viewer's admission: the hello, then the
// authentication.

#include "protocol/QVPServer.h"

#include "ZuShared/collections/NTime.h"
#include "ZuShared/system/NLog.h"
#include "protocol/QVPServerParams.h"

#define kModule "QVPServer"

bool QVPServer::admissionLimited() const
{
    return m_mode == ModeService || m_mode == ModeQuickConnect;
}

double QVPServer::admissionNow() const
{
    return m_admissionClock ? m_admissionClock() : double(NTime::now()) / 1e6;
}

void QVPServer::startAdmissionTimerLocked()
{
    m_admissionTimer.invalidate();
    if (!admissionLimited() || !m_runLoop || m_stopped || m_authenticated)
        return;
    m_admissionTimer = m_runLoop->addTimer(NRunLoopTimerCallback::createWeak(this, &QVPServer::admissionTimerFired),
        true, "admission", m_admissionCheckInterval);
}

void QVPServer::awaitDecisionLocked()
{
    if (m_decisionSince < 0)
        m_decisionSince = admissionNow();
}

void QVPServer::decisionMadeLocked()
{
    if (m_decisionSince < 0)
        return;
    m_decisionSeconds += admissionNow() - m_decisionSince;
    m_decisionSince = -1;
}

void QVPServer::admissionTimerFired(NRunLoop*, int32_t)
{
    NSmartPtr<QVPServer> protectedThis(this);
    bool expired = false;
    {
        NMutexLocker locker(m_mutex);
        ++m_admissionChecks;
        if (m_stopped || m_authenticated) {
            m_admissionTimer.invalidate();
            return;
        }
        double now = admissionNow();
        if (!m_helloReceived) {
            if (now - m_openedAt >= kHelloSeconds) {
                NLog(kModule, this, kNLogLevelWarn, "closing the path: its hello was not complete %.0f s after it opened",
                    kHelloSeconds);
                expired = true;
            }
        } else if (m_params && m_params->m_requireAuth) {
            double deciding = m_decisionSince < 0 ? 0 : now - m_decisionSince;
            if (now - m_helloAt - m_decisionSeconds - deciding >= kAuthSeconds) {
                NLog(kModule, this, kNLogLevelWarn, "closing the path: not authenticated %.0f s after its hello",
                    kAuthSeconds);
                expired = true;
            }
        }
    }
    if (expired)
        stopWithCode(kNResultTimeout);
}

void QVPServer::setAdmissionTimingForTesting(std::function<double()> clock, double checkInterval)
{
    NMutexLocker locker(m_mutex);
    m_admissionClock = std::move(clock);
    m_admissionCheckInterval = checkInterval;
    m_openedAt = admissionNow();
    if (m_helloReceived)
        m_helloAt = m_openedAt;
    m_decisionSeconds = 0;
    if (m_decisionSince >= 0)
        m_decisionSince = m_openedAt;
    startAdmissionTimerLocked();
}

uint64_t QVPServer::admissionChecksForTesting()
{
    NMutexLocker locker(m_mutex);
    return m_admissionChecks;
}
