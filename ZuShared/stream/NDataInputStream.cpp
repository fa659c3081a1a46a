#include "ZuShared/stream/NDataInputStream.h"

#include <cstring>

#include "ZuShared/collections/NData.h"

NDataInputStream::NDataInputStream() = default;

NDataInputStream::~NDataInputStream() = default;

void NDataInputStream::withData(NData* data, NSmartPtr<NDataInputStream>& out)
{
    NSmartPtr<NDataInputStream> stream = NMakeObject<NDataInputStream>();
    stream->setData(data);
    out = stream;
}

void NDataInputStream::withBytes(const void* bytes, uint64_t length, NSmartPtr<NDataInputStream>& out)
{
    NSmartPtr<NDataInputStream> stream = NMakeObject<NDataInputStream>();
    stream->setBytes(bytes, length);
    out = stream;
}

void NDataInputStream::setData(NData* data)
{
    NMutexLocker locker(m_dataMutex);
    m_data = data;
    m_bytes = data ? data->bytes() : nullptr;
    m_length = data ? data->length() : 0;
    // An empty data has no bytes pointer but is a valid, empty source.
    if (data && !m_bytes)
        m_bytes = reinterpret_cast<const uint8_t*>("");
    m_position = 0;
    m_atEnd = false;
}

void NDataInputStream::setBytes(const void* bytes, uint64_t length)
{
    NMutexLocker locker(m_dataMutex);
    m_bytes = static_cast<const uint8_t*>(bytes);
    m_length = bytes ? length : 0;
    m_position = 0;
    m_atEnd = false;
}

NResult NDataInputStream::wait(double)
{
    return NResult { kNResultOK };
}

NResult NDataInputStream::read(void* buffer, uint64_t length, uint64_t* got)
{
    NMutexLocker locker(m_dataMutex);
    if (!m_bytes)
        return NResult { kNResultFail };
    if (m_atEnd)
        return NResult { kNResultEOF };
    if (m_position < m_length) {
        uint64_t count = m_length - m_position < length ? m_length - m_position : length;
        if (count)
            std::memcpy(buffer, m_bytes + m_position, size_t(count));
        m_position += count;
        if (got)
            *got = count;
        return NResult { kNResultOK };
    }
    m_atEnd = true;
    if (got)
        *got = 0;
    return NResult { kNResultEOF };
}

NResult NDataInputStream::seek(uint64_t position)
{
    NMutexLocker locker(m_dataMutex);
    if (position > m_length)
        return NResult { kNResultInvalidArguments };
    m_position = position;
    return NResult { kNResultOK };
}

uint64_t NDataInputStream::tell()
{
    NMutexLocker locker(m_dataMutex);
    return m_position;
}

uint64_t NDataInputStream::seekToEnd()
{
    NMutexLocker locker(m_dataMutex);
    m_position = m_length;
    return m_position;
}
