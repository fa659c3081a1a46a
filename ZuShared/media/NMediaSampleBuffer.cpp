#include "ZuShared/media/NMediaSampleBuffer.h"

#include <cstring>

#define kModule "NMediaSampleBuffer"

NMediaSampleBuffer::NMediaSampleBuffer()
    : m_storage(NGrowableArray<uint8_t>::make(0))
{
}

NMediaSampleBuffer::NMediaSampleBuffer(uint8_t growthFlags)
    : m_storage(NGrowableArray<uint8_t>::make(growthFlags))
{
}

NMediaSampleBuffer::NMediaSampleBuffer(const void* bytes, uint64_t length)
    : m_storage(NGrowableArray<uint8_t>::make(NGrowableArray<uint8_t>::kGrowable))
{
    setBytes(bytes, length);
}

NMediaSampleBuffer::~NMediaSampleBuffer()
{
    m_storage.freeStorage();
}

void NMediaSampleBuffer::setBytes(const void* source, uint64_t n)
{
    m_storage.resize(n);
    if (source && n)
        std::memcpy(m_storage.items, source, n);
}

void NMediaSampleBuffer::appendBytes(const void* source, uint64_t n)
{
    uint64_t old = m_storage.count;
    m_storage.resize(old + n);
    if (source && n)
        std::memcpy(m_storage.items + old, source, n);
}

void NMediaSampleBuffer::appendZeroBytes(uint64_t n)
{
    uint64_t old = m_storage.count;
    m_storage.resize(old + n);
    if (n)
        std::memset(m_storage.items + old, 0, n);
}
