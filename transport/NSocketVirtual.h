#pragma once

#include <cstdint>

#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/thread/MRunLoopSourcePoll.h"

class NSocketDispatcherVirtual;
class NSocketHandleVirtual;

// One virtual connection (or virtual listener) of an
// NSocketDispatcherVirtual, used through the NSocket operations: bind and
// listen on a 16-bit virtual port, accept, connect, receive, send and the
// waits. A run loop polls it (pollEvents). There is no descriptor, no
// address (endpoints read 0.0.0.0 with the virtual port) and no socket
// option; poll() is not offered (-7).
//
// Destroying a connected socket sends the disconnect frame. Any thread may
// call any operation; the socket's mutex guards only its closed flag and is
// never held while it waits.
class NSocketVirtual : public NServerSocket, public MRunLoopSourcePoll {
    N_CLASS(NSocketVirtual, NServerSocket, MRunLoopSourcePoll)
public:
    NSocketVirtual(NSocketDispatcherVirtual* dispatcher, NSocketHandleVirtual* handle);
    ~NSocketVirtual() override;

    // Bits 1 readable (or a connection pending), 2 writable, 4 error, 8 end.
    uint32_t pollEvents(uint32_t requested) override;
    void handle(NSmartPtr<NSocketHandleVirtual>& out);
    // Whether the output has room for a full data frame now.
    bool canWrite();

    NResult bind(NSocketEndpoint* endpoint) override;
    // Sends the connect request and answers -101: the outcome comes through
    // pollConnect (-104 when the peer rejects).
    NResult connect(NSocketEndpoint* endpoint) override;
    NResult receive(void* buffer, uint64_t size, uint64_t* received, NSmartPtr<NSocketEndpoint>* sender) override;
    NResult send(const void* bytes, uint64_t length, uint64_t* sent, NSocketEndpoint* destination) override;
    NResult pollConnect(double seconds) override;
    NResult pollReadWithTimeout(double seconds) override;
    NResult pollWriteWithTimeout(double seconds) override;
    NResult poll(bool* readable, bool* writable, double seconds) override;
    void localEndpoint(NSmartPtr<NSocketEndpoint>& out) override;
    void remoteEndpoint(NSmartPtr<NSocketEndpoint>& out) override;
    // Stops the socket's waits and deliveries (-3); the connection stays
    // until the socket is destroyed.
    void close() override;
    int nativeHandle() override { return 0; }
    int32_t receiveBufferSize() override { return 0; }
    NResult setReceiveBufferSize(int32_t) override { return NResult { kNResultFail }; }
    int32_t sendBufferSize() override { return 0; }
    NResult setSendBufferSize(int32_t) override { return NResult { kNResultFail }; }

    // -1 for no limit on pending connections.
    NResult listen(int32_t backlog) override;
    // A listener's most connections open or waiting for accept at once: a
    // connect beyond it is rejected before it is accepted, as one to a full
    // backlog is. A connection this side closed no longer counts.
    void setConnectionLimit(uint64_t limit);
    // -1 when no connection is pending.
    NResult accept(NSmartPtr<NSocket>& out) override;

    void description(NSmartPtr<NString>& out) override;

private:
    bool isClosed();

    NSmartPtr<NSocketDispatcherVirtual> m_dispatcher;
    NSmartPtr<NSocketHandleVirtual> m_handle;
    bool m_closed = false;
};
