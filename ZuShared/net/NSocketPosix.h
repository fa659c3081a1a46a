#pragma once

#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/thread/MRunLoopSource.h"

// Declarations only: the networking layer defines this class.

// The socket over BSD sockets; its descriptor is a native run-loop source.
class NSocketPosix : public NServerSocket, public MRunLoopSourceNative {
    N_CLASS(NSocketPosix, NServerSocket, MRunLoopSourceNative)
};
