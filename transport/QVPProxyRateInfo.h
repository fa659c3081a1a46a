#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "transport/MNetworkRateInfo.h"

// Link statistics as the peer last reported them (in a network-information
// packet): the receiving side of a link whose sender measures it. Any thread
// may call it.
class QVPProxyRateInfo : public NObject, public MNetworkRateInfo {
    N_CLASS(QVPProxyRateInfo, NObject, MNetworkRateInfo)
public:
    QVPProxyRateInfo();
    ~QVPProxyRateInfo() override;

    // {round-trip time, rate, buffered, arrival time}; all 0 before any
    // report.
    NNetworkRate rateInfo() override;
    // Keeps a report, stamped with `arrivalTime` (monotonic microseconds).
    void store(int64_t rtt, int64_t rate, int64_t buffered, int64_t arrivalTime);

private:
    NMutexInlineRec m_mutex;
    NNetworkRate m_rate;
};
