#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/MRunLoopSource.h"

// Declarations only: the networking layer defines this class.

class NSocketEndpoint;

// The one socket abstraction: every descriptor is non-blocking, and a socket
// is a run-loop source.
class NSocket : public NObject, public MRunLoopSource {
    N_CLASS(NSocket, NObject, MRunLoopSource)
public:
    // A new socket (an NSocketPosix) of the address type and kind
    // (kNSocketKindTCP for a stream socket), or null.
    static void create(int32_t addressType, int32_t kind, NSmartPtr<NSocket>& out);

    // Connects, waiting at most `seconds`: 0, -2 on time-out, or the socket's
    // failure.
    virtual NResult connectWithTimeout(NSocketEndpoint* endpoint, double seconds);
    // TCP keep-alive on or off; negative on failure.
    virtual NResult setKeepAlive(bool on);
    // The peer's address and port, retained.
    virtual void remoteEndpoint(NSmartPtr<NSocketEndpoint>& out) = 0;
};
