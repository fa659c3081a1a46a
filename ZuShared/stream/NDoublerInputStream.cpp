#include "ZuShared/stream/NDoublerInputStream.h"

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/NSourceStreamDoubler.h"

NDoublerInputStream::NDoublerInputStream(NSourceStreamDoubler* doubler)
    : m_doubler(doubler)
{
}

NDoublerInputStream::~NDoublerInputStream() = default;

void NDoublerInputStream::create(NSourceStreamDoubler* doubler, NSmartPtr<NDoublerInputStream>& out)
{
    out = NMakeObject<NDoublerInputStream>(doubler);
}

NResult NDoublerInputStream::wait(double)
{
    NMutexLocker locker(m_bufferMutex);
    if (!m_doubler)
        return NResult { kNResultNotReady };
    NMutexLocker doublerLocker(m_doubler->m_bufferMutex);
    return NResult { m_doubler->m_record->length() ? kNResultOK : kNResultSocketEmpty };
}

NResult NDoublerInputStream::read(void* buffer, uint64_t length, uint64_t* got)
{
    NMutexLocker locker(m_bufferMutex);
    uint64_t count = 0;
    if (m_doubler) {
        NMutexLocker doublerLocker(m_doubler->m_bufferMutex);
        NMutableData* record = m_doubler->m_record.get();
        count = record->length() < length ? record->length() : length;
        if (count) {
            record->getBytes(buffer, count);
            record->deleteBytesInRange(0, count);
        }
    }
    if (got)
        *got = count;
    addBytesRead(count);
    return NResult { kNResultOK };
}
