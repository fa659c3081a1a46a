#include "transport/QVHyperNATPunch.h"

#include "ZuShared/net/NIOUDPStream.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/system/NLog.h"

#define kModule "QVHyperNATPunch"

QVHyperNATPunch::QVHyperNATPunch(NSocketAddress* address, uint64_t firstPort, uint64_t portCount, NSocket* socket,
    int32_t ttl)
    : m_address(address)
    , m_firstPort(firstPort)
    , m_portCount(portCount)
    , m_socket(socket)
    , m_ttl(ttl)
    , m_nextPort(firstPort)
{
    NSocketEndpoint::create(address, 0, m_target);
    m_sendDone = NSelectorBase<void(NResult)>::create(this, &QVHyperNATPunch::sendMore);
}

QVHyperNATPunch::~QVHyperNATPunch()
{
    stop();
}

void QVHyperNATPunch::start(NRunLoop* runLoop)
{
    NLog(kModule, this, 3, "starting local NAT punch");
    if (!m_socket || !m_target) {
        NLog(kModule, this, 1, "err %d, terminating", -1);
        return;
    }
    m_udpStream = NMakeObject<NIOUDPStream>(m_socket.get());
    m_udpStream->setRunLoop(runLoop);
    sendMore(NResult { 0 });
}

void QVHyperNATPunch::sendMore(NResult)
{
    static const uint8_t kPunchByte = '1';
    while (m_nextPort < m_firstPort + m_portCount) {
        if (m_socket->setTTL(m_ttl).m_code < 0)
            NLog(kModule, this, 3, "Failed to set UDP TTL to %d", m_ttl);
        m_target->setPort(int64_t(m_nextPort));
        NResult result = m_udpStream->sendTo(&kPunchByte, 1, m_target.get(), m_sendDone);
        ++m_nextPort;
        if (result.m_code == 0)
            continue;
        if (result.m_code == -101)
            return; // resumes in the completion
        NLog(kModule, this, 1, "err %d, terminating", result.m_code);
        restoreTTL();
        return;
    }
    m_finished = true;
    restoreTTL();
    NLog(kModule, this, 3, "finished local NAT punch");
}

void QVHyperNATPunch::restoreTTL()
{
    // The socket goes on to carry hole punching and reliable UDP: its own
    // time-to-live must not stay at the sweep's.
    if (m_savedTTL >= 0 && m_socket && m_socket->setTTL(m_savedTTL).m_code < 0)
        NLog(kModule, this, 1, "Failed to set UDP TTL to %d", m_savedTTL);
}

void QVHyperNATPunch::stop()
{
    if (m_udpStream)
        m_udpStream->stopWriting();
}
