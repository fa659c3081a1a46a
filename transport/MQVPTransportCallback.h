#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

// The receiver of one logical channel's data: the protocol server's channel
// modules and its links to the session agent implement it, and register it
// with a transport source for a channel number.
class MQVPTransportCallback : public MObject {
    N_INTERFACE(MQVPTransportCallback, MObject)
public:
    // The next bytes of the channel, in order, on the transport reader thread
    // and without the source's lock held. The bytes are valid for the call
    // only. The source does not look at the result.
    virtual NResult onChannelData(int64_t channel, const uint8_t* bytes, uint64_t length) = 0;
    // The turn asked for with QVPTransportSrc::askForTurn: on the reader
    // thread, without the source's lock held, while the handler is still
    // registered.
    virtual void onTurn() { }
    // A hook that the transport never calls.
    virtual void barrier() { }
};
