#include "transport/QVHyperUDPProxy.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/net/NIOUDPStream.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/system/NLog.h"

#define kModule "QVHyperUDPProxy"

namespace {

constexpr double kUDPProxyTickSeconds = 0.1;

} // namespace

QVHyperUDPProxy::QVHyperUDPProxy(NArray* proxyEndpoints)
    : m_proxyEndpoints(proxyEndpoints)
{
    NSocket::createUDP(kNSocketAddressTypeIPv4, false, m_socket);
    if (m_socket)
        m_udpStream = NMakeObject<NIOUDPStream>(m_socket.get());
}

QVHyperUDPProxy::~QVHyperUDPProxy()
{
    // The handle's destructor removes the timer from its loop.
    NLog(kModule, this, 3, "dtor");
}

void QVHyperUDPProxy::start(NRunLoop* runLoop)
{
    m_runLoop = runLoop;
    tick();
    m_repeatTimer = runLoop->addTimer(NRunLoopTimerCallback::create(this, &QVHyperUDPProxy::timerFired), true,
        "UDPProxy", kUDPProxyTickSeconds);
}

void QVHyperUDPProxy::timerFired(NRunLoop*, int32_t)
{
    tick();
}

void QVHyperUDPProxy::tick()
{
    ++m_ticks;
    m_endpointsWalked = 0;
    uint64_t count = m_proxyEndpoints ? m_proxyEndpoints->count() : 0;
    for (uint64_t i = 0; i < count; ++i) {
        // Nothing is sent to an entry point: the exchange is not defined.
        if (NCast<NSocketEndpoint>(m_proxyEndpoints->objectAtIndexNoRetain(i)))
            ++m_endpointsWalked;
    }
}

void QVHyperUDPProxy::socket(NSmartPtr<NSocket>& out)
{
    out = m_socket;
}

void QVHyperUDPProxy::udpStream(NSmartPtr<NIOUDPStream>& out)
{
    out = m_udpStream;
}
