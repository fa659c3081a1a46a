#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NOutputStream;
class QVPOutputBudget;

// The sending side of a carrier with logical channels: the multichannel
// writer over a plain stream, or a socket with channels of its own.
class MMultichannelDest : public MObject {
    N_INTERFACE(MMultichannelDest, MObject)
public:
    // The output stream of a channel, made on first use and the same one on
    // every later call; retained.
    virtual void channelOutputStream(int64_t channel, NSmartPtr<NOutputStream>& out) = 0;
    // A message beside the channels, tagged, to be sent within `seconds`;
    // -1 for a carrier that has no message facility.
    virtual NResult sendMessage(int32_t tag, const void* bytes, uint64_t length, double seconds) = 0;
    // What the output of every channel (and the carrier's control packets)
    // counts against, retained; null for a carrier that counts nothing.
    virtual void outputBudget(NSmartPtr<QVPOutputBudget>& out);
};
