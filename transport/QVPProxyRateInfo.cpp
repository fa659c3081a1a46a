#include "transport/QVPProxyRateInfo.h"

QVPProxyRateInfo::QVPProxyRateInfo() = default;

QVPProxyRateInfo::~QVPProxyRateInfo() = default;

NNetworkRate QVPProxyRateInfo::rateInfo()
{
    NMutexLocker locker(m_mutex);
    return m_rate;
}

void QVPProxyRateInfo::store(int64_t rtt, int64_t rate, int64_t buffered, int64_t arrivalTime)
{
    NMutexLocker locker(m_mutex);
    m_rate.rtt = rtt;
    // The fields are unsigned: a negative report is no rate at all, not an
    // enormous one.
    m_rate.rate = rate < 0 ? 0 : uint64_t(rate);
    m_rate.buffered = buffered < 0 ? 0 : uint64_t(buffered);
    m_rate.timestamp = arrivalTime;
}
