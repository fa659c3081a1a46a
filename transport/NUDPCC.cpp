#include "transport/NUDPCC.h"

#include "ZuShared/system/NLog.h"

#define kModule "NUDPCC"

NUDPCC::NUDPCC(uint64_t windowLimit, uint64_t segmentSize)
    : m_segment(segmentSize)
    , m_window(0)
    , m_threshold(windowLimit / 2)
{
    m_window = 4 * unit();
}

NUDPCC::~NUDPCC() = default;

uint64_t NUDPCC::unit() const
{
    // A data packet's payload: the segment less the 6-byte header, or, when
    // encrypted, the whole blocks of that less the 3 bytes of length and
    // random byte that travel inside them.
    uint64_t plain = m_segment > 6 ? m_segment - 6 : 1;
    if (!m_encrypted)
        return plain;
    uint64_t blocks = plain & ~uint64_t(15);
    return blocks > 3 ? blocks - 3 : 1;
}

void NUDPCC::setEncrypted(bool encrypted)
{
    m_encrypted = encrypted;
}

void NUDPCC::setWindowLimit(uint64_t bytes)
{
    m_threshold = bytes / 2;
}

void NUDPCC::reset()
{
    m_window = 4 * unit();
}

void NUDPCC::onAck(uint64_t ackedBytes, uint64_t bytesInFlight, double srtt, double now)
{
    // Only an acknowledgement that comes while the window is in use may grow
    // it; an idle sender keeps its window.
    bool windowFull = bytesInFlight + ackedBytes >= m_window;
    if (m_window > m_threshold) {
        m_accumulator += ackedBytes;
        if (m_accumulator >= m_window && windowFull) {
            m_accumulator -= m_window;
            m_window += unit();
        }
        return;
    }
    if (windowFull)
        m_window += ackedBytes;
}

void NUDPCC::onLoss(uint64_t lostPackets)
{
    m_window = lostPackets <= kHalvingLossLimit ? m_window / 2 : m_window / 4;
    if (m_window < 4 * unit())
        m_window = 4 * unit();
    m_threshold = m_window;
    m_accumulator = 0;
    NLog(kModule, this, 3, "loss of %llu packets: window %llu", (unsigned long long)lostPackets,
        (unsigned long long)m_window);
}
