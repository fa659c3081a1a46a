#pragma once

#include "ZuShared/net/NSocket.h"
#include "ZuShared/thread/NSelector.h"

// Declarations only: the networking layer defines this class.

class NRunLoop;
class NServerSocket;

// Called on the run loop's thread with (listening socket, result, accepted
// socket).
using NServerSocketAcceptCallback = NSelectorBase<void(NSmartPtr<NServerSocket>, NResult, NSmartPtr<NSocket>)>;

// A socket that listens and accepts; the base of every concrete socket.
class NServerSocket : public NSocket {
    N_CLASS(NServerSocket, NSocket)
public:
    // Registers once for the next incoming connection on `runLoop`; the
    // callback runs there. Re-armed by the caller after every connection.
    virtual NResult asyncAccept(NRunLoop* runLoop, NSmartPtr<NServerSocketAcceptCallback> callback, const char* sourceName);
    // Cancels that registration.
    virtual void cancelAsyncAccept();
};
