#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NData;

// The receiving side of a socket whose channels are its own (no multichannel
// packets on the wire): the transport source reads each chunk of channel
// data with its channel number.
class MMultichannelSource : public MObject {
    N_INTERFACE(MMultichannelSource, MObject)
public:
    // The next chunk of some channel, at most `size` bytes: 0 with the channel
    // and the count; -102 when no channel data is waiting; another code for a
    // failure of the socket.
    virtual NResult readChannelData(int64_t* channel, void* buffer, uint64_t size, uint64_t* count) = 0;
    // The next message beside the channels: 0 with its tag and bytes; -102
    // when none is waiting. `reserved` may be null.
    virtual NResult readMessage(int32_t* tag, int32_t* reserved, NSmartPtr<NData>& out) = 0;
};
