#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"
#include "ZuShared/thread/NSelectorListSnapshot.h"
#include "ZuShared/thread/NSelectorListAccessors.h"
#include "transport/MQVPTransportCallback.h"

class NString;
class QVPTransportDest;
class QVPTransportSrc;

// What the session agent asks of the service over the user-proxy link.
using QVPUserProxyNetInfoRequestEvent = void(int64_t interval);
using QVPUserProxyAskAuthAnswerEvent = void(int32_t answer);
using QVPUserProxySASEvent = void();
using QVPUserProxyFileServerStatsEvent = void(uint64_t first, uint64_t second);
using QVPUserProxyCurtainModeEvent = void(uint8_t on, NString* message);
using QVPUserProxyCurtainStatusQueryEvent = void();
using QVPUserProxyFailedEvent = void(int32_t code);

// The service's end of the user-proxy link, from the session agent back to
// the viewer: forwards the session agent's channel data and channel-zero
// messages to the viewer unchanged (in the viewer connection's framing),
// applies its channel priorities to the viewer's streams, and hands its
// requests to the owner's listener lists.
//
// Called on the link reader's thread; its mutex serialises the forwarding
// and guards the listener lists, whose listeners are called without it.
// The owner binds its listeners to its own run loop.
class QVPServerUserProxyU2R : public NObject, public MQVPTransportCallback {
    N_CLASS(QVPServerUserProxyU2R, NObject, MQVPTransportCallback)
public:
    // Keeps the viewer's writer and subscribes to the link reader's lists
    // (weakly: the reader never keeps this object alive).
    QVPServerUserProxyU2R(QVPTransportSrc* linkReader, QVPTransportDest* clientDest);
    ~QVPServerUserProxyU2R() override;

    // The session agent's data on a passed channel, to the viewer's stream of
    // the same number.
    NResult onChannelData(int64_t channel, const uint8_t* bytes, uint64_t length) override;
    void barrier() override { }

    // Unsubscribes from the link reader.
    void detach();

#define QVP_U2R_LISTENERS(Name, Event, member) N_SELECTOR_LIST_ACCESSORS(Name, Event, member, m_mutex)
    QVP_U2R_LISTENERS(NetInfoRequested, QVPUserProxyNetInfoRequestEvent, m_netInfoRequested)
    QVP_U2R_LISTENERS(AskAuthAnswered, QVPUserProxyAskAuthAnswerEvent, m_askAuthAnswered)
    QVP_U2R_LISTENERS(SASRequested, QVPUserProxySASEvent, m_sasRequested)
    QVP_U2R_LISTENERS(FileServerStats, QVPUserProxyFileServerStatsEvent, m_fileServerStats)
    QVP_U2R_LISTENERS(CurtainModeRequested, QVPUserProxyCurtainModeEvent, m_curtainModeRequested)
    QVP_U2R_LISTENERS(CurtainStatusQueried, QVPUserProxyCurtainStatusQueryEvent, m_curtainStatusQueried)
    QVP_U2R_LISTENERS(Failed, QVPUserProxyFailedEvent, m_failed)
#undef QVP_U2R_LISTENERS

private:
    void channelZeroMessage(int32_t type, const uint8_t* bytes, uint64_t length);
    void netInfoRequest(int64_t interval);
    void channelPriority(int64_t channel, uint8_t priority);
    void askAuthResponse(int32_t answer);
    void injectSAS();
    void fileServerStatsReceived(int64_t first, int64_t second);
    void curtainMode(bool on, NString* message);
    void queryCurtainModeStatus();
    // Calls the failed listeners without the mutex.
    void reportFailure(int32_t code);
    // Calls a list's listeners without the mutex, from a snapshot taken
    // under it: the owner adds and removes its listeners on its own thread
    // (when the link goes) while the link reader calls them.
    template<typename Signature, typename... Args>
    void notify(NSelectorList<Signature>& list, Args... arguments)
    {
        NSelectorListSnapshot<Signature> snapshot;
        {
            NMutexLocker locker(m_mutex);
            snapshot.take(list);
        }
        snapshot.invoke(arguments...);
    }

    NMutexInlineRec m_mutex;
    NSmartPtr<QVPTransportDest> m_clientDest;
    NSmartPtr<QVPTransportSrc> m_linkReader;
    NSelectorList<QVPUserProxyNetInfoRequestEvent> m_netInfoRequested;
    NSelectorList<QVPUserProxyAskAuthAnswerEvent> m_askAuthAnswered;
    NSelectorList<QVPUserProxySASEvent> m_sasRequested;
    NSelectorList<QVPUserProxyFileServerStatsEvent> m_fileServerStats;
    NSelectorList<QVPUserProxyCurtainModeEvent> m_curtainModeRequested;
    NSelectorList<QVPUserProxyCurtainStatusQueryEvent> m_curtainStatusQueried;
    NSelectorList<QVPUserProxyFailedEvent> m_failed;
};
