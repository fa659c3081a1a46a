#include "protocol/QVPServerUserProxyR2U.h"

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "ZuShared/system/NLog.h"
#include "protocol/QVPCommand.h"
#include "transport/QVPMultichannelFormat.h"
#include "transport/QVPTransportSrc.h"

#define kModule "QVPServerUserProxy"

QVPServerUserProxyR2U::QVPServerUserProxyR2U(QVPTransportSrc* clientSrc, QVPTransportSrc* linkSrc,
    NInputStream* linkIn, NOutputStream* linkOut, QVPServerUserProxyU2R* u2r)
    : m_clientSrc(clientSrc)
    , m_linkSrc(linkSrc)
    , m_u2r(u2r)
    , m_linkIn(linkIn)
    , m_linkOut(linkOut)
{
}

QVPServerUserProxyR2U::~QVPServerUserProxyR2U()
{
    if (m_linkSrc)
        m_linkSrc->cancel();
    NLog(kModule, this, kNLogLevelDebug, "~QVPServerUserProxyR2U");
}

NResult QVPServerUserProxyR2U::onChannelData(int64_t channel, const uint8_t* bytes, uint64_t length)
{
    NResult result;
    {
        NMutexLocker locker(m_mutex);
        uint8_t header[kQVPMaxPacketHeader];
        uint64_t headerLength = QVPEncodePacketHeader(QVPC_ChannelData, channel, 0, length, header);
        result = m_linkOut ? m_linkOut->write(header, headerLength) : NResult { kNResultFail };
        if (result.m_code >= 0 && length)
            result = m_linkOut->write(bytes, length);
    }
    // A stream cancelled while the link is torn down is no news.
    if (result.m_code < 0 && result.m_code != kNResultCancelled)
        reportFailure(result.m_code);
    return result;
}

void QVPServerUserProxyR2U::barrier()
{
    NMutexLocker locker(m_mutex);
}

NResult QVPServerUserProxyR2U::writePacket(uint8_t type, const uint8_t* payload, uint64_t length)
{
    if (!m_linkOut)
        return NResult { kNResultFail };
    NWriteByteBuffer packet;
    NResult result = QVPWriteControlPacket(packet, type, payload, length);
    if (result.m_code < 0)
        return result;
    return m_linkOut->write(packet.bytes(), packet.length());
}

NResult QVPServerUserProxyR2U::writeCommand(int32_t code, const uint8_t* body, uint64_t length)
{
    NWriteByteBuffer message;
    NResult result = QVPFrameChannelZeroMessage(QVPChannelZeroFraming::Legacy, code, body, length, message);
    if (result.m_code < 0)
        return result;
    return writePacket(QVPC_ChannelData, message.bytes(), message.length());
}

NResult QVPServerUserProxyR2U::controlPacket(uint8_t type, const uint8_t* payload, uint64_t length)
{
    NResult result;
    {
        NMutexLocker locker(m_mutex);
        result = writePacket(type, payload, length);
    }
    if (result.m_code < 0)
        reportFailure(result.m_code);
    return result;
}

NResult QVPServerUserProxyR2U::requestOpenChannel(int64_t channel, NData* name)
{
    NMutexLocker locker(m_mutex);
    if (m_linkSrc && m_u2r)
        m_linkSrc->addChannelHandler(channel, m_u2r.get(), name);
    NWriteByteBuffer body;
    (void)body.writeVarint(channel);
    uint64_t nameLength = name ? name->length() : 0;
    (void)body.writeVarint(int64_t(nameLength));
    if (nameLength)
        (void)body.writeBytes(name->bytes(), nameLength);
    return writeCommand(QVPCmd_OpenChannel, body.bytes(), body.length());
}

NResult QVPServerUserProxyR2U::closeChannel(int64_t channel)
{
    NMutexLocker locker(m_mutex);
    if (m_linkSrc)
        m_linkSrc->removeChannel(channel);
    NWriteByteBuffer body;
    (void)body.writeVarint(channel);
    return writeCommand(QVPCmd_CloseChannel, body.bytes(), body.length());
}

NResult QVPServerUserProxyR2U::sendNetInfo(int64_t roundTrip, int64_t rate, int64_t buffered)
{
    NWriteByteBuffer payload;
    (void)payload.writeVarint(roundTrip);
    (void)payload.writeVarint(rate);
    (void)payload.writeVarint(buffered);
    return controlPacket(QVPC_NetInfo, payload.bytes(), payload.length());
}

NResult QVPServerUserProxyR2U::sendAskAuthRequest(int32_t method, NDictionary* sessionInfo)
{
    NSmartPtr<NMutableData> list;
    if (sessionInfo)
        NPropertyList::binaryData(sessionInfo, list);
    NWriteByteBuffer payload;
    (void)payload.writeVarint(method);
    uint64_t listLength = list ? list->length() : 0;
    (void)payload.writeVarint(int64_t(listLength));
    if (listLength)
        (void)payload.writeBytes(list->bytes(), listLength);
    return controlPacket(QVPC_AskAuthRequest, payload.bytes(), payload.length());
}

NResult QVPServerUserProxyR2U::sendCurtainStatus(uint8_t locked, uint8_t lockAvailable, int32_t value)
{
    NWriteByteBuffer payload;
    (void)payload.writeBytes(&locked, 1);
    (void)payload.writeBytes(&lockAvailable, 1);
    (void)payload.writeVarint(value);
    return controlPacket(QVPC_CurtainModeStatus, payload.bytes(), payload.length());
}

NResult QVPServerUserProxyR2U::sendPeerInfo(NDictionary* peerInfo)
{
    NSmartPtr<NMutableData> list;
    if (peerInfo)
        NPropertyList::binaryData(peerInfo, list);
    NResult result = writePacket(QVPC_PeerInfo, list ? static_cast<const uint8_t*>(list->bytes()) : nullptr,
        list ? list->length() : 0);
    if (result.m_code < 0)
        reportFailure(result.m_code);
    return result;
}

void QVPServerUserProxyR2U::reportFailure(int32_t code)
{
    NSmartPtr<QVPServerUserProxyR2U> protectedThis(this);
    m_failed.invoke(code);
}
