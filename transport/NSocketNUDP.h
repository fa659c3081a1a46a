#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/thread/MRunLoopSourcePoll.h"
#include "transport/MMultichannelDest.h"
#include "transport/MMultichannelSource.h"
#include "transport/MNetworkRateInfo.h"

class NCondition;
class NData;
class NMutableArray;
class NUDPDestStream;
class NUDPReceiver;
class NUDPRecvQueue;
class NUDPSender;
struct NUDPPacket;

// A reliable UDP connection (or listener) used through the socket
// operations, so that socket streams, run loops and the transport work over
// it as over TCP; beyond them it offers 256 numbered channels
// (MMultichannelDest, MMultichannelSource), whole messages that are dropped
// rather than resent when lost, and link statistics (MNetworkRateInfo).
//
// One UDP socket carries a listener and every connection accepted on it: a
// single receiver thread reads it and hands each packet to the connection of
// its peer (or to the listener). Each connection has its own sender thread,
// receive queue and channel output streams.
//
// Locks: receiver, then socket, then sender or receive queue. Waits hold
// only the socket's mutex (once). The sender is stopped, and the receiver
// called, without the socket's mutex; run-loop wake callbacks run without it.
class NSocketNUDP : public NServerSocket,
                    public MRunLoopSourcePoll,
                    public MMultichannelSource,
                    public MMultichannelDest,
                    public MNetworkRateInfo {
    N_CLASS(NSocketNUDP, NServerSocket, MRunLoopSourcePoll, MMultichannelSource, MMultichannelDest, MNetworkRateInfo)
public:
    enum State : int32_t { Idle = 0, Connecting = 1, Connected = 2, Disconnected = 3, Listening = 4, Failed = 5 };

    static constexpr uint64_t kSegmentSize = 1372;
    static constexpr uint32_t kWindow = 0x100000;
    static constexpr uint64_t kChannelBufferSize = 0x20000;
    static constexpr int32_t kSendBufferSize = 0x10000;
    // The UDP socket's receive buffer: room for a few windows of datagrams
    // with the system's overhead per datagram.
    static constexpr int32_t kReceiveBufferSize = 0x400000;
    // Connections accepted and not yet taken by accept(): a peer beyond them
    // is refused, so that strangers cannot make connections and sender
    // threads without bound.
    static constexpr uint64_t kAcceptQueueLimit = 64;
    // A listener makes a connection only for a peer that has proven its
    // address: its connect request is answered at once (accepted, then a
    // keep-alive whose transmission number is a keyed hash of the peer's
    // address and port) and nothing is kept; the connection is made when
    // the peer's acknowledgement echoes that number, which only a peer that
    // received the keep-alive at its address can do. A request from a
    // forged address so costs one answer, never a thread. A data packet of
    // a young connection (sequence at most this) from a peer without one is
    // answered with the keep-alive again, for a peer whose first one was
    // lost. The connection's own transmissions are numbered from the proof
    // on, so that the peer's answers to copies of the proof that reach it
    // after the connection exists are of no transmission of its sender.
    static constexpr uint16_t kProofSequenceLimit = 64;

    // A new IPv4 or IPv6 UDP socket (address type 1 or 2); null when none.
    static void create(int32_t addressType, NSmartPtr<NSocketNUDP>& out);
    // A UDP socket bound to the endpoint; null when binding fails.
    static void createBound(NSocketEndpoint* endpoint, NSmartPtr<NSocketNUDP>& out);
    // Wraps an existing UDP socket (a hole-punched one, say).
    static void createWithSocket(NSocket* udpSocket, NSmartPtr<NSocketNUDP>& out);

    explicit NSocketNUDP(NSocket* udpSocket);
    ~NSocketNUDP() override;

    // The NSocket operations.
    void description(NSmartPtr<NString>& out) override;
    NResult bind(NSocketEndpoint* endpoint) override;
    // -101 once the handshake has started; -1 when not idle.
    NResult connect(NSocketEndpoint* endpoint) override;
    // In-order stream bytes of whatever channels come next; `sender` is not
    // filled.
    NResult receive(void* buffer, uint64_t size, uint64_t* received, NSmartPtr<NSocketEndpoint>* sender) override;
    // Channel 0: every byte is taken (-101 while its buffer is full).
    NResult send(const void* bytes, uint64_t length, uint64_t* sent, NSocketEndpoint* destination) override;
    NResult read(void* buffer, uint64_t size, uint64_t* received, NSmartPtr<NSocketEndpoint>* sender) override;
    NResult write(const void* bytes, uint64_t length, uint64_t* sent, NSocketEndpoint* destination) override;
    NResult pollConnect(double seconds) override;
    NResult pollReadWithTimeout(double seconds) override;
    NResult pollWriteWithTimeout(double seconds) override;
    NResult poll(bool* readable, bool* writable, double seconds) override;
    void localEndpoint(NSmartPtr<NSocketEndpoint>& out) override;
    void remoteEndpoint(NSmartPtr<NSocketEndpoint>& out) override;
    void close() override;
    int nativeHandle() override;
    uint64_t bytesWritten() override;
    NResult setTTL(int32_t ttl) override;
    NResult ttl(int32_t* ttl) override;
    // The backlog is not used: kAcceptQueueLimit bounds the queue.
    NResult listen(int32_t backlog) override;
    // The oldest accepted connection: 0, or -1 when there is none.
    NResult accept(NSmartPtr<NSocket>& out) override;

    // Bits 1 readable (or a connection to accept), 2 writable, 4 error, 8 end.
    uint32_t pollEvents(uint32_t requested) override;
    NResult readChannelData(int64_t* channel, void* buffer, uint64_t size, uint64_t* count) override;
    // The reassembly buffer is reused by the next call: copy it first.
    NResult readMessage(int32_t* tag, int32_t* reserved, NSmartPtr<NData>& out) override;
    // Always 0; nothing is sent without a sender. The duration changes nothing.
    NResult sendMessage(int32_t tag, const void* bytes, uint64_t length, double seconds) override;
    // Null for a channel outside 0-255 or before the socket has a sender.
    void channelOutputStream(int64_t channel, NSmartPtr<NOutputStream>& out) override;
    // The sender's: what every channel stream holds counts against it. Null
    // before the socket has a sender.
    void outputBudget(NSmartPtr<QVPOutputBudget>& out) override;
    NNetworkRate rateInfo() override;

    NResult enableReadEncryption(NData* key);
    NResult enableWriteEncryption(NData* key);
    // Waits until every channel stream is empty and nothing is in flight.
    NResult flush();

    // Called by the receiver thread, under its mutex, for packets from this
    // socket's peer (a listener: from peers no connection claims).
    void onConnectRequest(const NUDPPacket& packet, NSocketEndpoint* peer);
    void onConnectAccepted(const NUDPPacket& packet, NSocketEndpoint* peer);
    void onConnectRefused(const NUDPPacket& packet, NSocketEndpoint* peer);
    void onData(const NUDPPacket& packet);
    // A data packet or fragment read with NUDPPacket::readHeader: its
    // payload is still in the received datagram, at `payload`.
    void onData(const NUDPPacket& packet, const uint8_t* payload);
    void onAck(const NUDPPacket& packet);
    void onShift(const NUDPPacket& packet);
    // After each batch of packets the receiver handed over (and after any
    // onData or onShift outside the receiver): wakes the readers and the run
    // loops, once, when those packets made something readable.
    void announceReadable();
    void onDisconnect(const NUDPPacket& packet);
    // A listener's packets other than connection packets, from a peer no
    // connection claims (its proof, or data of a peer whose proof was lost).
    void onStrangerPacket(const NUDPPacket& packet, NSocketEndpoint* peer);
    void onReceiverFailed(int32_t code);
    void onSenderFailed(int32_t code);

    int32_t state();
    int32_t error();
    // Tests: the connection's parts.
    void senderForTesting(NSmartPtr<NUDPSender>& out);
    void receiverForTesting(NSmartPtr<NUDPReceiver>& out);
    void recvQueueForTesting(NSmartPtr<NUDPRecvQueue>& out);
    uint64_t acceptQueueCountForTesting();
    // Tests: called on the receiver's thread for each data packet the queue
    // took, right before its acknowledgement goes to the sender (with the
    // socket's mutex held, as the hand-over is).
    void setBeforeAckHandOverForTesting(std::function<void()> hook);

private:
    // An accepted connection of `listener` for `peer`, connected at once;
    // `proof` is the number the peer echoed to prove its address.
    NSocketNUDP(NSocket* udpSocket, NUDPReceiver* receiver, NSocketEndpoint* peer, uint32_t window, uint16_t proof);

    void commonInit();
    void makeSender(uint64_t windowLimit);
    // A connection packet straight to the peer, not queued nor repeated.
    void answer(uint8_t type, NSocketEndpoint* peer);
    // The number a peer at `peer` must echo to prove its address.
    uint16_t proofFor(NSocketEndpoint* peer);
    // The keep-alive that carries it.
    void sendProof(NSocketEndpoint* peer);
    // A listener's new connection for a peer that proved its address.
    void acceptProvenPeer(NSocketEndpoint* peer, uint32_t window, uint16_t proof);
    // Fails the connection (with the mutex held once); the sender is handed
    // back to be stopped after the mutex is let go.
    void failLocked(int32_t code, NSmartPtr<NUDPSender>& senderToStop);
    bool channelZeroHasSpace();
    void signalBoth();

    pthread_cond_t m_readCondition;
    // Set by onData and onShift when something became readable; cleared by
    // announceReadable, which wakes the readers.
    std::atomic<bool> m_readableNews { false };
    NSmartPtr<NCondition> m_writeCondition;
    uint64_t m_bytesWrittenCache = 0;
    NSmartPtr<NSocket> m_udpSocket;
    int32_t m_state = Idle;
    bool m_closed = false;
    int32_t m_error = 0;
    NSmartPtr<NUDPSender> m_sender;
    NSmartPtr<NUDPReceiver> m_receiver;
    NSmartPtr<NSocketEndpoint> m_remoteEndpoint;
    NSmartPtr<NUDPDestStream> m_channelZeroStream;
    NSmartPtr<NUDPRecvQueue> m_recvQueue;
    NSmartPtr<NMutableArray> m_acceptQueue;
    // A listener's key for the proofs of address, drawn by listen().
    uint8_t m_proofKey[32] = {};
    std::function<void()> m_beforeAckHandOver;
};

// Makes reliable UDP sockets for a socket connector.
class NUDPSocketFactory : public NSocketFactory {
    N_CLASS(NUDPSocketFactory, NSocketFactory)
public:
    void newSocket(int32_t addressType, NSmartPtr<NSocket>& out) override;
};
