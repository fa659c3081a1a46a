#pragma once

#include "ZuShared/net/NSocket.h"
#include "ZuShared/thread/NSelector.h"

class NRunLoop;
class NServerSocket;

// Called on the run loop's thread with (listening socket, result, accepted
// socket or null).
using NServerSocketAcceptCallback = NSelectorBase<void(NSmartPtr<NServerSocket>, NResult, NSmartPtr<NSocket>)>;

// A socket that listens and accepts; the base of every concrete socket.
// Waiting for a connection is the caller's (acceptWithTimeout) or a run
// loop's (asyncAccept, one connection per registration); there is no accept
// thread. Arming, firing and cancelling are serialised by the socket's mutex;
// the callback runs on the loop's thread without it.
class NServerSocket : public NSocket {
    N_CLASS(NServerSocket, NSocket)
public:
    ~NServerSocket() override;

    // A stream socket for the endpoint's address type (TCP, or unix-domain
    // for a path), with SO_REUSEADDR when `reuseAddress` is set, bound to the
    // endpoint; null when it cannot be made or bound. Listening is left to the
    // caller.
    static void createBound(NSocketEndpoint* endpoint, bool reuseAddress, NSmartPtr<NServerSocket>& out);

    virtual NResult listen(int32_t backlog) = 0;
    // The next pending connection: 0 with the new socket; -102 when none is
    // pending now; -120 once closed; or the failure.
    virtual NResult accept(NSmartPtr<NSocket>& out) = 0;
    // Waits at most `seconds` for a connection: 0 with the socket, -2 when
    // none came, -3 when closed meanwhile, or the failure.
    virtual NResult acceptWithTimeout(double seconds, NSmartPtr<NSocket>& out);
    // Registers once for the next connection on `runLoop` (tag `sourceName`,
    // "serversocket accept" when null): the callback gets it there, or the
    // failure with a null socket, and is then used up: the caller re-arms
    // for the next connection. A readiness that finds no connection after
    // all (the peer gave up first) keeps the registration. While armed, a
    // second call changes nothing and answers 0.
    virtual NResult asyncAccept(NRunLoop* runLoop, NSmartPtr<NServerSocketAcceptCallback> callback, const char* sourceName);
    // Disarms without calling the callback; nothing when not armed.
    virtual void cancelAsyncAccept();

protected:
    NServerSocket();

    // Takes a pending asynchronous accept out of the socket and removes it
    // from its loop (without the mutex).
    void dropAsyncAccept();

    bool m_acceptArmed = false;
    NSmartPtr<NRunLoop> m_acceptRunLoop;
    NSmartPtr<NServerSocketAcceptCallback> m_acceptCallback;

private:
    void acceptReady(MRunLoopSource* source, uint32_t events);
};
