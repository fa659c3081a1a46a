#pragma once

#include <cstdint>

#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/stream/MOutputStreamGather.h"
#include "ZuShared/thread/MRunLoopSource.h"
#include "ZuShared/thread/NSelector.h"

class NRunLoop;
class NSocket;
class NSocketEndpoint;
class NString;

// Called on the run loop's thread with (socket, result): 0 when the socket
// became writable, -1 for an error event, -103 for an end event.
// One datagram of a batch (see NSocket::receiveBatch and sendBatch).
struct NSocketDatagram {
    void* bytes = nullptr;
    uint64_t length = 0;
    uint8_t address[128];
    uint32_t addressLength = 0;
    // Received with coalescing on: the size of each of the datagrams the
    // system joined into this slot, one after the other (the last may be
    // shorter); 0 when the slot holds one datagram.
    uint32_t segmentSize = 0;
    // Sending only: more bytes of the same datagram, after `length` bytes of
    // `bytes` (a header built apart from a payload that stays where it is).
    const void* tail = nullptr;
    uint64_t tailLength = 0;
};

using NSocketConnectCallback = NSelectorBase<void(NSmartPtr<NSocket>, NResult)>;

// The one socket abstraction: every TCP connection, UDP socket, unix-domain
// stream, reliable-UDP connection and virtual socket is reached through these
// operations. NSocketPosix implements them over the system's sockets; the
// defaults here are what a class answers for an operation it does not offer
// (-7 for most options).
//
// Waiting is always explicit (the poll operations, a run loop): descriptors
// are non-blocking from birth. close() from any thread ends every wait of
// the socket at once with -3 and is final. A socket is a run-loop source
// (runLoopSource()), which is how asynchronous connects and accepts, and the
// socket streams' asynchronous writes, are driven. One recursive mutex guards
// the socket; receive and send hold it only briefly, so one thread may
// receive while another sends. Completions run on the run loop's thread
// without the socket's mutex held.
class NSocket : public NObject, public MRunLoopSource {
    N_CLASS(NSocket, NObject, MRunLoopSource)
public:
    ~NSocket() override;

    // A new socket (an NSocketPosix) of the address type and kind, or null
    // for a combination that has none (IPv6 ICMP, type 0). Stream sockets get
    // SO_REUSEADDR. A socket the system refused to make is still answered,
    // closed (every operation then fails as on a closed socket).
    static void create(int32_t addressType, int32_t kind, NSmartPtr<NSocket>& out);
    static void createTCP(int32_t addressType, NSmartPtr<NSocket>& out);
    // `reserved` is ignored.
    static void createUDP(int32_t addressType, bool reserved, NSmartPtr<NSocket>& out);
    // A unix-domain stream socket.
    static void createUnix(NSmartPtr<NSocket>& out);
    // A UDP socket bound to the endpoint; null when it cannot be made or
    // bound. `reserved` is ignored.
    static void createUDPBound(NSocketEndpoint* endpoint, bool reserved, NSmartPtr<NSocket>& out);

    // The socket as the source a run loop watches.
    MRunLoopSource* runLoopSource() { return this; }

    virtual NResult bind(NSocketEndpoint* endpoint) = 0;
    // 0 once connected, -101 while a non-blocking connect is in progress, or
    // the failure.
    virtual NResult connect(NSocketEndpoint* endpoint) = 0;
    // Connects, waiting at most `seconds`: 0, -2 on time-out, -3 when closed
    // meanwhile, or the socket's failure.
    virtual NResult connectWithTimeout(NSocketEndpoint* endpoint, double seconds);
    // Starts a connect whose outcome `callback` gets on `runLoop`'s thread:
    // answers -101 once registered; any other answer of connect() (0 for an
    // immediate connection, or the failure) comes back at once and the
    // callback is never called. The source is tagged `sourceName` ("socket
    // connect" when null); a later asyncConnect replaces the callback.
    virtual NResult asyncConnect(NRunLoop* runLoop, NSocketEndpoint* endpoint, NSmartPtr<NSocketConnectCallback> callback,
        const char* sourceName);
    // Forgets a pending asynchronous connect without calling its callback.
    virtual void cancelAsyncConnect();

    // Up to `size` bytes: 0 with the count; -102 (count 0) when nothing is
    // there now; -103 at the end of the stream; -120 once closed. `sender`
    // (optional) gets the peer of a datagram: an endpoint already in it is
    // refilled in place, otherwise a new one is stored (null when the system
    // names no peer, as for a connected stream).
    virtual NResult receive(void* buffer, uint64_t size, uint64_t* received, NSmartPtr<NSocketEndpoint>* sender) = 0;
    // Sends what the socket takes now (possibly fewer bytes than given;
    // callers loop), to `destination` when one is given: 0 with the count;
    // -101 (count 0) when nothing can be taken now; -103 for a send of zero
    // bytes; -120 once closed; -109 for a peer that is gone (never a signal).
    virtual NResult send(const void* bytes, uint64_t length, uint64_t* sent, NSocketEndpoint* destination) = 0;
    virtual NResult read(void* buffer, uint64_t size, uint64_t* received, NSmartPtr<NSocketEndpoint>* sender);
    // Many datagrams in one go (a datagram socket's own; stream sockets
    // gain nothing). Receiving fills up to `count` slots, each with at most
    // `length` bytes at `bytes`, and stores each datagram's size in `length`
    // and its sender's system address in `address`/`addressLength` (0 when
    // the system names none); an empty datagram is a slot of length 0.
    // 0 with `filled` (at least one), -102 when nothing is there now, or the
    // failure. Sending writes the slots in order to `destination` (all to
    // the same one; the address fields are not used): 0 with `sent` (at least
    // one; the rest were not taken), -101 when none could be taken now, or
    // the failure of the first. The base class loops over receive and send;
    // the system socket uses one system call per batch.
    virtual NResult receiveBatch(NSocketDatagram* datagrams, uint64_t count, uint64_t* filled);
    // A datagram socket's receive coalescing: datagrams of one sender and
    // one size that arrive together may be joined into one slot of
    // receiveBatch (see segmentSize), which saves the system its work per
    // datagram. Slots must then hold 65535 bytes. 0, or -7 where the socket
    // or the system cannot.
    virtual NResult setReceiveCoalescing(bool on);
    virtual NResult sendBatch(const NSocketDatagram* datagrams, uint64_t count, NSocketEndpoint* destination, uint64_t* sent);
    // A connected stream socket's gathered send: the pieces in order with one
    // system call, as send() would send their concatenation: 0 with `sent`
    // (possibly fewer bytes than all), -101 when none could be taken now, or
    // the failure; -7 where the socket cannot (the caller sends piece by
    // piece).
    virtual NResult sendGathered(const NOutputPiece* pieces, uint64_t count, uint64_t* sent);
    virtual NResult write(const void* bytes, uint64_t length, uint64_t* sent, NSocketEndpoint* destination);

    // Waits. Every wait answers -120 on a closed socket and -3 when the
    // socket is closed while it waits; a negative time waits without limit.
    // For a connect: 0 once writable, -101 on time-out, or the socket error.
    virtual NResult pollConnect(double seconds) = 0;
    // 0 readable, -102 on time-out, -103 at the end, or the socket error.
    virtual NResult pollReadWithTimeout(double seconds) = 0;
    // 0 writable, -101 on time-out, or the socket error.
    virtual NResult pollWriteWithTimeout(double seconds) = 0;
    // Either: 0 with the two flags (each optional), -101 on time-out, -103
    // at the end, or the socket error.
    virtual NResult poll(bool* readable, bool* writable, double seconds) = 0;

    // Retained; null when there is none.
    virtual void localEndpoint(NSmartPtr<NSocketEndpoint>& out) = 0;
    virtual void remoteEndpoint(NSmartPtr<NSocketEndpoint>& out) = 0;

    virtual NResult setBroadcast(int32_t on);
    virtual NResult setMulticastTTL(int32_t ttl);
    // Two IPv4 addresses in network byte order: the group, then the local
    // interface.
    virtual NResult joinMulticastGroup(uint32_t group, uint32_t interfaceAddress);
    virtual NResult leaveMulticastGroup(uint32_t group, uint32_t interfaceAddress);

    // Final: wakes every waiter (-3), forgets the socket's own pending
    // asynchronous connect and accept, and closes the descriptor.
    virtual void close() = 0;
    // The descriptor, -1 once closed.
    virtual int nativeHandle() = 0;
    virtual int descriptor();

    uint64_t bytesRead();
    // Virtual: a socket whose bytes leave through a sender of its own counts
    // them there.
    virtual uint64_t bytesWritten();

    // Socket options. Getters answer 0 (false) when the value cannot be
    // read; setters answer 0 or the system's failure.
    virtual int32_t receiveBufferSize();
    // The system may round the size up (Linux doubles it): a size read back
    // at least as large as requested is success, a smaller one -1.
    virtual NResult setReceiveBufferSize(int32_t size);
    virtual int32_t sendBufferSize();
    virtual NResult setSendBufferSize(int32_t size);
    virtual bool keepAlive();
    // -1 on failure.
    virtual NResult setKeepAlive(bool on);
    // Seconds of idleness before the first keep-alive probe.
    virtual int32_t keepAliveIdle();
    virtual NResult setKeepAliveIdle(int32_t seconds);
    virtual int32_t keepAliveInterval();
    virtual NResult setKeepAliveInterval(int32_t seconds);
    virtual int32_t keepAliveCount();
    virtual NResult setKeepAliveCount(int32_t count);
    // The connection's own estimate of its round trip, as its transport
    // keeps it from the peer's acknowledgements (TCP: the smoothed round
    // trip and its mean deviation, in microseconds; what lies in the
    // queues of a slow link is part of it): 0, or -7 where the socket keeps
    // none.
    virtual NResult roundTripEstimate(int64_t* smoothed, int64_t* deviation);
    virtual int32_t receiveLowWatermark();
    virtual int32_t sendLowWatermark();
    // close() then forgets the descriptor without closing it (another owner
    // keeps using it).
    virtual NResult setNoClose();
    virtual NResult setBlocking(bool blocking);
    virtual NResult setReceiveTimeout(double seconds);
    virtual NResult setSendTimeout(double seconds);
    virtual NResult setNoDelay();
    virtual NResult noDelay(bool* on);
    // Offered by no class: -7. Callers may pass false harmlessly.
    virtual NResult setReservedFlag(bool on);
    // Bytes that can be read now; -1 when unknown.
    virtual int64_t bytesAvailable();
    // Bytes sent but not yet taken by the peer; -1 when unknown.
    virtual int64_t bytesUnsent();
    virtual NResult setTTL(int32_t ttl);
    virtual NResult ttl(int32_t* ttl);

    // "<NSocket [total read N write M]>".
    void description(NSmartPtr<NString>& out) override;

protected:
    NSocket();

    // Adds to the counters under the mutex.
    void addBytesRead(uint64_t count);
    void addBytesWritten(uint64_t count);
    // Takes a pending asynchronous connect's registration out of the socket
    // and removes it from its loop (without the mutex).
    void dropAsyncConnect();

    NMutexInlineRec m_mutex;
    uint64_t m_bytesRead = 0;
    uint64_t m_bytesWritten = 0;
    NSmartPtr<NRunLoop> m_connectRunLoop;
    NSmartPtr<NSocketConnectCallback> m_connectCallback;

private:
    void connectReady(MRunLoopSource* source, uint32_t events);
};

// Makes the sockets of a connector: an address type to a new retained
// socket (null when it cannot). The reliable-UDP factory implements it.
class NSocketFactory : public NObject {
    N_CLASS(NSocketFactory, NObject)
public:
    ~NSocketFactory() override;
    virtual void newSocket(int32_t addressType, NSmartPtr<NSocket>& out) = 0;
};
