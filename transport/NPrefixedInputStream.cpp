#include "transport/NPrefixedInputStream.h"

#include <cstring>

#include "ZuShared/collections/NData.h"

#define kModule "NPrefixedInputStream"

NPrefixedInputStream::NPrefixedInputStream(NData* prefix, NInputStream* inner)
    : m_prefix(prefix)
    , m_inner(inner)
{
}

NPrefixedInputStream::~NPrefixedInputStream() = default;

NResult NPrefixedInputStream::read(void* buffer, uint64_t length, uint64_t* got)
{
    *got = 0;
    uint64_t left = 0;
    {
        NMutexLocker locker(m_mutex);
        if (m_prefix)
            left = m_prefix->length() - m_prefixOffset;
        if (left) {
            uint64_t count = left < length ? left : length;
            std::memcpy(buffer, m_prefix->bytes() + m_prefixOffset, size_t(count));
            m_prefixOffset += count;
            if (m_prefixOffset == m_prefix->length())
                m_prefix = nullptr;
            *got = count;
            addBytesRead(count);
            return NResult { kNResultOK };
        }
    }
    if (!m_inner)
        return NResult { kNResultEOF };
    return m_inner->read(buffer, length, got);
}

NResult NPrefixedInputStream::wait(double seconds)
{
    {
        NMutexLocker locker(m_mutex);
        if (m_prefix && m_prefixOffset < m_prefix->length())
            return NResult { kNResultOK };
    }
    if (!m_inner)
        return NResult { kNResultEOF };
    return m_inner->wait(seconds);
}

void NPrefixedInputStream::close()
{
    NInputStream::close();
    if (m_inner)
        m_inner->close();
}

void NPrefixedInputStream::runLoopSource(NSmartPtr<MRunLoopSource>& out)
{
    out = nullptr;
    if (m_inner)
        m_inner->runLoopSource(out);
}

void NPrefixedInputStream::substream(NSmartPtr<NStream>& out)
{
    out = m_inner.get();
}
