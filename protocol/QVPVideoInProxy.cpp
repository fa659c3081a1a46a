#include "protocol/QVPVideoInProxy.h"

#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "QVPVideoInProxy"

QVPVideoInProxy::QVPVideoInProxy(NCondition* wakeup)
    : m_wakeup(wakeup)
{
}

QVPVideoInProxy::~QVPVideoInProxy() = default;

void QVPVideoInProxy::onFrame(NVideoIn*)
{
    NMutexLocker locker(m_mutex);
    broadcast();
}

void QVPVideoInProxy::onFailure(NVideoIn*, int32_t code, NString* error)
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, kNLogLevelWarn, "video in fail %d", code);
    m_failCode = code;
    m_failError = error;
    broadcast();
}

void QVPVideoInProxy::onLogonError(int32_t code)
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, kNLogLevelWarn, "video in logon error %d", code);
    m_logonError = code;
    broadcast();
}

int32_t QVPVideoInProxy::poll(NSmartPtr<NString>& error, int32_t& logonError)
{
    NMutexLocker locker(m_mutex);
    error = m_failError;
    logonError = m_logonError;
    m_logonError = 0;
    return m_failCode;
}

void QVPVideoInProxy::clearWakeup()
{
    NMutexLocker locker(m_mutex);
    m_wakeup = nullptr;
}

void QVPVideoInProxy::broadcast()
{
    if (m_wakeup)
        m_wakeup->broadcast();
}
