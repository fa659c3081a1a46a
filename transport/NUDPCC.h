#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "transport/MNUDPCC.h"

// Window-based congestion control of the reliable UDP sender: slow start up
// to the threshold (the window grows by what each acknowledgement covers),
// then congestion avoidance (one unit per window's worth of acknowledged
// bytes). A loss halves the window, or quarters it when 21 or more packets
// were newly lost at once, and never below four units. A unit is one data
// packet's payload. Not locked: the sender calls it under its own mutex.
class NUDPCC : public NObject, public MNUDPCC {
    N_CLASS(NUDPCC, NObject, MNUDPCC)
public:
    // Up to this many packets newly lost at once halve the window; more
    // quarter it.
    static constexpr uint64_t kHalvingLossLimit = 20;
    // Initial window 4 units, threshold windowLimit / 2.
    NUDPCC(uint64_t windowLimit, uint64_t segmentSize);
    ~NUDPCC() override;

    void setEncrypted(bool encrypted) override;
    void setWindowLimit(uint64_t bytes) override;
    void reset() override;
    void onAck(uint64_t ackedBytes, uint64_t bytesInFlight, double srtt, double now) override;
    void onLoss(uint64_t lostPackets) override;
    uint64_t window() override { return m_window; }
    uint64_t threshold() override { return m_threshold; }
    void clearAccumulator() override { m_accumulator = 0; }

    uint64_t unit() const;

private:
    uint64_t m_segment;
    uint64_t m_accumulator = 0;
    uint64_t m_window;
    uint64_t m_threshold;
    bool m_encrypted = false;
};
