#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NSelector.h"

class NIOUDPStream;
class NRunLoop;
class NSocket;
class NSocketAddress;
class NSocketEndpoint;

// The local NAT punch: one-byte datagrams ("1") with a low time-to-live
// from one UDP socket to every port of a range on one address, as fast as
// the socket takes them, so that the local NAT opens mappings without the
// datagrams reaching far. It reports nothing and ends by itself; the
// socket's own time-to-live is put back when the sweep ends.
//
// Lives on the broker's run loop without a lock.
class QVHyperNATPunch : public NObject {
    N_CLASS(QVHyperNATPunch, NObject)
public:
    QVHyperNATPunch(NSocketAddress* address, uint64_t firstPort, uint64_t portCount, NSocket* socket, int32_t ttl);
    ~QVHyperNATPunch() override;

    // Begins the sweep; a datagram the socket cannot take at once waits on
    // `runLoop` for it.
    void start(NRunLoop* runLoop);
    // Stops writing (a kept datagram is dropped).
    void stop();

    bool finished() const { return m_finished; }
    uint64_t nextPort() const { return m_nextPort; }
    // The time-to-live found on the socket before the sweep (-1 when it could
    // not be read); it is set back when the sweep ends.
    void setSavedTTL(int32_t ttl) { m_savedTTL = ttl; }

private:
    void sendMore(NResult result);
    void restoreTTL();

    NSmartPtr<NSocketAddress> m_address;
    NSmartPtr<NSocketEndpoint> m_target;
    uint64_t m_firstPort;
    uint64_t m_portCount;
    NSmartPtr<NSocket> m_socket;
    int32_t m_ttl;
    uint64_t m_nextPort;
    NSmartPtr<NIOUDPStream> m_udpStream;
    NSmartPtr<NSelectorBase<void(NResult)>> m_sendDone;
    int32_t m_savedTTL = -1;
    bool m_finished = false;
};
