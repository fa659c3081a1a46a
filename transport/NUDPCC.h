#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "transport/MNUDPCC.h"

// Window-based congestion control of the reliable UDP sender: slow start up
// to the threshold (the window grows by what each acknowledgement covers),
// then congestion avoidance (one unit per window's worth of acknowledged
// bytes). The sender reports each loss event once, however many packets it
// lost (a burst dropped together is one sign of congestion, not many); the
// event cuts the window to 70 %, never below four units. A unit is one data
// packet's payload. Not locked: the sender calls it under its own mutex.
class NUDPCC : public NObject, public MNUDPCC {
    N_CLASS(NUDPCC, NObject, MNUDPCC)
public:
    // What a loss event leaves of the window. A deeper cut (a half) would
    // leave a fast link idle for longer after every random drop; this is the
    // share today's loss-based controllers keep.
    static constexpr uint64_t kWindowAfterLossPercent = 70;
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
