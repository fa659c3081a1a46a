#include "ZuShared/stream/NSourceStreamDoubler.h"

#include "ZuShared/collections/NMutableData.h"

NSourceStreamDoubler::NSourceStreamDoubler(NInputStream* source)
    : m_source(source)
{
    NMutableData::create(m_record);
}

NSourceStreamDoubler::~NSourceStreamDoubler() = default;

void NSourceStreamDoubler::create(NInputStream* source, NSmartPtr<NSourceStreamDoubler>& out)
{
    out = NMakeObject<NSourceStreamDoubler>(source);
}

NResult NSourceStreamDoubler::wait(double seconds)
{
    NMutexLocker locker(m_bufferMutex);
    if (!m_source)
        return NResult { kNResultNotReady };
    return m_source->wait(seconds);
}

NResult NSourceStreamDoubler::read(void* buffer, uint64_t length, uint64_t* got)
{
    NMutexLocker locker(m_bufferMutex);
    uint64_t count = 0;
    NResult result = m_source ? m_source->read(buffer, length, &count) : NResult { kNResultNotReady };
    if (count > length)
        count = 0;
    if (result.ok() && count) {
        m_record->appendBytes(buffer, count);
        addBytesRead(count);
    }
    if (got)
        *got = result.ok() ? count : 0;
    return result;
}

NResult NSourceStreamDoubler::hasRecordedData()
{
    NMutexLocker locker(m_bufferMutex);
    return NResult { m_record->length() ? kNResultOK : kNResultFail };
}
