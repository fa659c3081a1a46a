#include "ZuShared/stream/NSourceStreamBuffer.h"

#include "ZuShared/system/NLog.h"

#define kModule "NSourceStreamBuffer"

NSourceStreamBuffer::NSourceStreamBuffer(NInputStream* source, uint64_t size)
    : m_source(source)
{
    if (m_ring.resize(size).failed())
        NLog(kModule, this, 1, "cannot gather %llu bytes", (unsigned long long)size);
}

NSourceStreamBuffer::~NSourceStreamBuffer() = default;

void NSourceStreamBuffer::create(NInputStream* source, uint64_t size, NSmartPtr<NSourceStreamBuffer>& out)
{
    out = NMakeObject<NSourceStreamBuffer>(source, size);
}

void NSourceStreamBuffer::setThreshold(uint64_t threshold)
{
    NMutexLocker locker(m_bufferMutex);
    m_threshold = threshold;
}

bool NSourceStreamBuffer::ready() const
{
    uint64_t threshold = m_threshold < m_ring.capacity() ? m_threshold : m_ring.capacity();
    if (m_sourceEnded)
        return m_ring.size() > 0;
    return m_ring.size() && m_ring.size() >= threshold;
}

NResult NSourceStreamBuffer::fill()
{
    if (!m_source)
        return NResult { kNResultNotReady };
    while (!m_sourceEnded && m_ring.freeSpace() && !ready()) {
        uint64_t room = m_ring.contiguousFree();
        uint64_t got = 0;
        NResult result = m_source->read(m_ring.writePointer(), room, &got);
        if (result.m_code == kNResultEOF) {
            m_sourceEnded = true;
            break;
        }
        if (result.m_code == kNResultSocketEmpty)
            return NResult { kNResultOK };
        if (result.failed())
            return result;
        if (!got || got > room)
            return NResult { kNResultOK }; // nothing more now
        m_ring.commitWrite(got);
    }
    if (m_sourceEnded && !m_ring.size())
        return NResult { kNResultEOF };
    return NResult { kNResultOK };
}

NResult NSourceStreamBuffer::wait(double seconds)
{
    NMutexLocker locker(m_bufferMutex);
    NResult result = fill();
    if (result.failed())
        return result;
    if (ready())
        return NResult { kNResultOK };
    NSmartPtr<NInputStream> source = m_source;
    locker.unlock();
    result = source->wait(seconds);
    locker.relock();
    if (isClosed())
        return NResult { kNResultCancelled };
    return result;
}

NResult NSourceStreamBuffer::read(void* buffer, uint64_t length, uint64_t* got)
{
    NMutexLocker locker(m_bufferMutex);
    if (got)
        *got = 0;
    NResult result = fill();
    if (result.failed())
        return result;
    if (!ready())
        return NResult { kNResultSocketEmpty };
    uint64_t count = m_ring.read(buffer, length);
    if (got)
        *got = count;
    addBytesRead(count);
    return NResult { kNResultOK };
}
