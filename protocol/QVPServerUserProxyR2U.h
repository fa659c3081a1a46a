#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"
#include "ZuShared/thread/NSelectorListAccessors.h"
#include "protocol/QVPServerUserProxyU2R.h"
#include "transport/MQVPTransportCallback.h"

class NData;
class NDictionary;
class NInputStream;
class NOutputStream;
class QVPTransportSrc;

// The service's end of the user-proxy link, towards the session agent:
// writes the viewer's data on passed channels, the open and close commands
// of those channels and the control packets (network information, ask-auth
// requests, curtain status, peer information) as multichannel packets on
// the link's output stream.
//
// Called from the viewer's reader thread (data), the server's run loop and
// the agent core's threads; its mutex makes every packet leave whole and in
// call order.
class QVPServerUserProxyR2U : public NObject, public MQVPTransportCallback {
    N_CLASS(QVPServerUserProxyR2U, NObject, MQVPTransportCallback)
public:
    QVPServerUserProxyR2U(QVPTransportSrc* clientSrc, QVPTransportSrc* linkSrc, NInputStream* linkIn,
        NOutputStream* linkOut, QVPServerUserProxyU2R* u2r);
    // Cancels the link reader first, so no more packets reach the other half.
    ~QVPServerUserProxyR2U() override;

    // The viewer's data on a passed channel: one data packet, written on the
    // calling thread. A failed write other than a cancelled stream (-3) is
    // reported to the failed listeners.
    NResult onChannelData(int64_t channel, const uint8_t* bytes, uint64_t length) override;
    // Takes the mutex and lets it go.
    void barrier() override;

    // Makes the other half the link reader's handler of the channel, then
    // asks the session agent to open it. The write's result.
    NResult requestOpenChannel(int64_t channel, NData* name);
    // Drops the link reader's handler of the channel, then asks the session
    // agent to close it. The write's result.
    NResult closeChannel(int64_t channel);
    // Control packets: a failed write is reported to the failed listeners.
    NResult sendNetInfo(int64_t roundTrip, int64_t rate, int64_t buffered);
    // The session information as a binary property list (none: length 0).
    NResult sendAskAuthRequest(int32_t method, NDictionary* sessionInfo);
    NResult sendCurtainStatus(uint8_t locked, uint8_t lockAvailable, int32_t value);
    // Without a lock of its own: the server sends it first, under its mutex.
    NResult sendPeerInfo(NDictionary* peerInfo);

    N_SELECTOR_LIST_ACCESSORS(Failed, QVPUserProxyFailedEvent, m_failed, m_mutex)

private:
    // One whole packet in one write; m_mutex is held (or not needed).
    NResult writePacket(uint8_t type, const uint8_t* payload, uint64_t length);
    NResult writeCommand(int32_t code, const uint8_t* body, uint64_t length);
    NResult controlPacket(uint8_t type, const uint8_t* payload, uint64_t length);
    void reportFailure(int32_t code);

    NMutexInlineRec m_mutex;
    NSmartPtr<QVPTransportSrc> m_clientSrc;
    NSmartPtr<QVPTransportSrc> m_linkSrc;
    NSmartPtr<QVPServerUserProxyU2R> m_u2r;
    NSmartPtr<NInputStream> m_linkIn;
    NSmartPtr<NOutputStream> m_linkOut;
    NSelectorList<QVPUserProxyFailedEvent> m_failed;
};
