#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NRunLoop.h"
#include "ZuShared/thread/NSelector.h"

class NAESCryptorECB;
class NArray;
class NData;
class NIOUDPStream;
class NMutableArray;
class NMutableData;
class NMutableDictionary;
class NRandomStream;
class NSocket;
class NSocketEndpoint;
class NString;
class QVHyperP2P;

// The most candidates a side takes from its peer: those the peer lists and
// those its datagrams come from, together. Each gets a datagram every
// 20 ms while hole punching runs; a peer with more addresses than this
// gains nothing from the rest.
constexpr uint64_t kQVHyperMaxPeerCandidates = 16;

using QVHyperP2PAckedListeners = NSelectorList<void(NSmartPtr<QVHyperP2P>, NSmartPtr<NSocketEndpoint>)>;
using QVHyperP2PFailedListeners = NSelectorList<void(NSmartPtr<QVHyperP2P>)>;

// Opens a UDP path through the NATs between the two peers of a connection.
// On the socket the UDP discovery bound, it sends an identity datagram
// {"machine_uid", "is_ack", "token"} to every candidate of the other side
// every 20 ms and listens for the other side's; once it has heard the peer
// its datagrams carry "is_ack", and an acknowledging datagram names an
// endpoint at which the peer is reachable. Without one within 5 s of the
// start of the attempts, it fails. With a cryptor the datagrams are
// AES-ECB sealed: a 32-bit little-endian length, the property list and
// random bytes up to the next multiple of the block size.
//
// Lives on the broker's run loop without a lock.
class QVHyperP2P : public NObject {
    N_CLASS(QVHyperP2P, NObject)
public:
    QVHyperP2P(NRunLoop* runLoop, NString* token, NSocket* socket, NString* machineUID, NString* peerMachineUID,
        NAESCryptorECB* cryptor, int32_t blockSize);
    ~QVHyperP2P() override;

    // Starts listening for the peer's datagrams.
    void startPartyWait();
    // Starts or extends the sending to `candidates` (NSocketEndpoint; may be
    // null; those beyond kQVHyperMaxPeerCandidates in all are dropped) and
    // arms the 5-second give-up timer.
    void startConnectAttempts(NArray* candidates);
    // Ends everything once.
    void stop();
    void stopRestartTimer() { m_restartTimer.invalidate(); }

    NSocket* socket() const { return m_socket.get(); }
    NSocketEndpoint* ackedEndpoint() const { return m_ackedEndpoint.get(); }
    QVHyperP2PAckedListeners& ackedListeners() { return m_ackedListeners; }
    QVHyperP2PFailedListeners& failedListeners() { return m_failedListeners; }

    // The datagram form: the property list alone without a cryptor; with one,
    // the sealed block. Null on failure.
    static void sealDatagram(NMutableDictionary* dictionary, NAESCryptorECB* cryptor, int32_t blockSize,
        NRandomStream* random, NSmartPtr<NMutableData>& out);
    // The dictionary a datagram holds, or null (unaligned, short, not a
    // dictionary).
    static void openDatagram(const void* bytes, uint64_t length, NAESCryptorECB* cryptor, int32_t blockSize,
        NSmartPtr<NMutableDictionary>& out);

    // Tests: the give-up time (5 s).
    void setRestartSecondsForTesting(double seconds) { m_restartSeconds = seconds; }
    uint64_t candidateCountForTesting() const;
    uint64_t ticksForTesting() const { return m_ticks; }

private:
    void onDatagram(NSmartPtr<NIOUDPStream> stream, NSmartPtr<NSocketEndpoint> sender, NSmartPtr<NMutableData> data,
        NResult result);
    // How a datagram showed that it comes from the peer of this session.
    enum class Proof { None, Token, Encryption };
    // A valid datagram's sender that is no candidate yet: taken when the
    // datagram proves the session and the cap leaves room.
    void takeSender(NSocketEndpoint* from, Proof proof);
    void startResending();
    void sendDatagrams();
    void onResendTimer(NRunLoop* runLoop, int32_t id);
    void onRestartTimer(NRunLoop* runLoop, int32_t id);

    NSmartPtr<NRunLoop> m_runLoop;
    NSmartPtr<NSocket> m_socket;
    NSmartPtr<NIOUDPStream> m_udpStream;
    NSmartPtr<NString> m_token;
    NSmartPtr<NString> m_machineUID;
    NSmartPtr<NString> m_peerMachineUID;
    NRunLoopTimerHandle m_restartTimer;
    NRunLoopTimerHandle m_resendTimer;
    NSmartPtr<NMutableArray> m_candidates;
    bool m_peerSeen = false;
    NSmartPtr<NSocketEndpoint> m_ackedEndpoint;
    bool m_stopped = false;
    bool m_attemptsStarted = false;
    NSmartPtr<NRandomStream> m_random;
    NSmartPtr<NAESCryptorECB> m_cryptor;
    int32_t m_blockSize;
    double m_restartSeconds = 5.0;
    uint64_t m_ticks = 0;
    QVHyperP2PAckedListeners m_ackedListeners;
    QVHyperP2PFailedListeners m_failedListeners;
};
