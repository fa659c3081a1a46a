#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

// The congestion controller of a reliable UDP sender: it keeps the
// congestion window (bytes the sender may have in flight) and grows or cuts
// it on the sender's reports. Called under the sender's mutex only.
class MNUDPCC : public MObject {
    N_INTERFACE(MNUDPCC, MObject)
public:
    // Counts the window in units of an encrypted packet's payload.
    virtual void setEncrypted(bool encrypted) = 0;
    // The peer's receive window: the slow-start threshold becomes half of it.
    virtual void setWindowLimit(uint64_t bytes) = 0;
    // Back to the initial window (after a retransmission time-out).
    virtual void reset() = 0;
    // An acknowledgement without loss: `ackedBytes` newly acknowledged with
    // `bytesInFlight` still outstanding; `srtt` and `now` in seconds.
    virtual void onAck(uint64_t ackedBytes, uint64_t bytesInFlight, double srtt, double now) = 0;
    // A loss found by one acknowledgement: `lostPackets` newly declared lost
    // by it (0 when it only found packets lost before lost again).
    virtual void onLoss(uint64_t lostPackets) = 0;
    virtual uint64_t window() = 0;
    virtual uint64_t threshold() = 0;
    virtual void clearAccumulator() = 0;
};
