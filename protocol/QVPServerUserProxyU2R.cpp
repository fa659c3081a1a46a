#include "protocol/QVPServerUserProxyU2R.h"

#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "transport/MMultichannelDest.h"
#include "transport/MStreamPriority.h"
#include "transport/QVPTransportDest.h"
#include "transport/QVPTransportSrc.h"

#define kModule "QVPServerUserProxy"

QVPServerUserProxyU2R::QVPServerUserProxyU2R(QVPTransportSrc* linkReader, QVPTransportDest* clientDest)
    : m_clientDest(clientDest)
    , m_linkReader(linkReader)
{
    if (!linkReader)
        return;
    using Self = QVPServerUserProxyU2R;
    linkReader->addChannelZeroMessageListener(
        NSelectorBase<QVPChannelZeroMessageEvent>::createWeak(this, &Self::channelZeroMessage));
    linkReader->addNetInfoRequestListener(NSelectorBase<QVPNetInfoRequestEvent>::createWeak(this, &Self::netInfoRequest));
    linkReader->addChannelPriorityListener(
        NSelectorBase<QVPChannelPriorityEvent>::createWeak(this, &Self::channelPriority));
    linkReader->addAskAuthResponseListener(
        NSelectorBase<QVPAskAuthResponseEvent>::createWeak(this, &Self::askAuthResponse));
    linkReader->addInjectSASListener(NSelectorBase<QVPInjectSASEvent>::createWeak(this, &Self::injectSAS));
    linkReader->addFileServerStatsListener(
        NSelectorBase<QVPFileServerStatsEvent>::createWeak(this, &Self::fileServerStatsReceived));
    linkReader->addCurtainModeListener(NSelectorBase<QVPCurtainModeEvent>::createWeak(this, &Self::curtainMode));
    linkReader->addQueryCurtainModeStatusListener(
        NSelectorBase<QVPQueryCurtainModeStatusEvent>::createWeak(this, &Self::queryCurtainModeStatus));
}

QVPServerUserProxyU2R::~QVPServerUserProxyU2R()
{
    detach();
}

void QVPServerUserProxyU2R::detach()
{
    NSmartPtr<QVPTransportSrc> reader;
    {
        NMutexLocker locker(m_mutex);
        reader = std::move(m_linkReader);
    }
    if (!reader)
        return;
    reader->removeChannelZeroMessageListeners(this);
    reader->removeNetInfoRequestListeners(this);
    reader->removeChannelPriorityListeners(this);
    reader->removeAskAuthResponseListeners(this);
    reader->removeInjectSASListeners(this);
    reader->removeFileServerStatsListeners(this);
    reader->removeCurtainModeListeners(this);
    reader->removeQueryCurtainModeStatusListeners(this);
}

NResult QVPServerUserProxyU2R::onChannelData(int64_t channel, const uint8_t* bytes, uint64_t length)
{
    NResult result { kNResultFail };
    {
        NMutexLocker locker(m_mutex);
        NSmartPtr<MMultichannelDest> destination;
        if (m_clientDest)
            m_clientDest->multichannelDest(destination);
        NSmartPtr<NOutputStream> stream;
        if (destination)
            destination->channelOutputStream(channel, stream);
        if (stream)
            result = stream->write(bytes, length);
    }
    if (result.m_code < 0)
        reportFailure(result.m_code);
    return result;
}

void QVPServerUserProxyU2R::channelZeroMessage(int32_t type, const uint8_t* bytes, uint64_t length)
{
    NResult result { kNResultFail };
    {
        NMutexLocker locker(m_mutex);
        if (m_clientDest)
            result = m_clientDest->sendRawMessage(type, bytes, length);
    }
    if (result.m_code < 0)
        reportFailure(result.m_code);
}

void QVPServerUserProxyU2R::netInfoRequest(int64_t interval)
{
    NLog(kModule, this, kNLogLevelDebug, "netinfo request from user");
    notify(m_netInfoRequested, interval);
}

void QVPServerUserProxyU2R::channelPriority(int64_t channel, uint8_t priority)
{
    NLog(kModule, this, kNLogLevelDebug, "user sets channel %d priority to %d", int(channel), int(priority));
    NMutexLocker locker(m_mutex);
    NSmartPtr<MMultichannelDest> destination;
    if (m_clientDest)
        m_clientDest->multichannelDest(destination);
    NSmartPtr<NOutputStream> stream;
    if (destination)
        destination->channelOutputStream(channel, stream);
    auto* prioritized = NCast<MStreamPriority>(stream.get());
    if (!prioritized)
        return;
    NLog(kModule, this, kNLogLevelDebug, "set stream priority");
    prioritized->setPriority(priority);
}

void QVPServerUserProxyU2R::askAuthResponse(int32_t answer)
{
    notify(m_askAuthAnswered, answer);
}

void QVPServerUserProxyU2R::injectSAS()
{
    notify(m_sasRequested);
}

void QVPServerUserProxyU2R::fileServerStatsReceived(int64_t first, int64_t second)
{
    notify(m_fileServerStats, uint64_t(first), uint64_t(second));
}

void QVPServerUserProxyU2R::curtainMode(bool on, NString* message)
{
    notify(m_curtainModeRequested, uint8_t(on ? 1 : 0), message);
}

void QVPServerUserProxyU2R::queryCurtainModeStatus()
{
    notify(m_curtainStatusQueried);
}

void QVPServerUserProxyU2R::reportFailure(int32_t code)
{
    NSmartPtr<QVPServerUserProxyU2R> protectedThis(this);
    notify(m_failed, code);
}
