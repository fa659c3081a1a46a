#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

// Readiness bits, shared by the poller, the run loop's source callbacks and
// the streams' pollEvents. A source is added for one event, read or write.
constexpr uint32_t kNPollEventRead = 1;
constexpr uint32_t kNPollEventWrite = 2;
constexpr uint32_t kNPollEventError = 4;
constexpr uint32_t kNPollEventEnd = 8;
constexpr uint32_t kNPollEventTimer = 16;

// Anything a run loop can watch. It has no operations of its own: a source is
// either native (a descriptor the poller watches) or polled (asked for its
// readiness every round).
class MRunLoopSource : public MObject {
    N_INTERFACE(MRunLoopSource, MObject)
};

// A source backed by a file descriptor: file handles, sockets, wait handles.
class MRunLoopSourceNative : public MRunLoopSource {
    N_INTERFACE(MRunLoopSourceNative, MRunLoopSource)
public:
    virtual int descriptor() = 0;
};
