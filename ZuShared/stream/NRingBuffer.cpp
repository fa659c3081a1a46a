#include "ZuShared/stream/NRingBuffer.h"

#include <cstring>

#include "ZuShared/object/NMemory.h"
#include "ZuShared/system/NLog.h"

#define kModule "NRingBuffer"

NRingBuffer::NRingBuffer(uint64_t size)
{
    if (!size)
        return;
    m_storage = static_cast<uint8_t*>(NMalloc(size_t(size)));
    if (m_storage)
        m_capacity = size;
}

NRingBuffer::~NRingBuffer()
{
    NFreeNotNull(m_storage);
}

void NRingBuffer::clear()
{
    m_readOffset = 0;
    m_writeOffset = 0;
    m_count = 0;
}

uint64_t NRingBuffer::roundUpCapacity(uint64_t n)
{
    if (n > (uint64_t(1) << 63))
        return 0;
    uint64_t capacity = 8;
    while (capacity < n)
        capacity <<= 1;
    return capacity;
}

NResult NRingBuffer::resize(uint64_t n)
{
    uint64_t size = roundUpCapacity(n);
    if (!size || size > SIZE_MAX) {
        NLog(kModule, this, 1, "cannot hold %llu bytes", (unsigned long long)n);
        return NResult { kNResultOverflow };
    }
    if (m_storage && size < m_count) {
        NLog(kModule, this, 3, "trying to resize lower, ignoring");
        return NResult { kNResultOK };
    }
    uint8_t* storage = static_cast<uint8_t*>(NMalloc(size_t(size)));
    if (!storage) {
        NLog(kModule, this, 1, "cannot allocate %llu bytes", (unsigned long long)size);
        return NResult { kNResultOverflow };
    }
    uint64_t count = m_count;
    if (m_storage) {
        read(storage, count);
        NFree(m_storage);
    }
    m_storage = storage;
    m_capacity = size;
    m_readOffset = 0;
    m_count = count;
    m_writeOffset = count == size ? 0 : count;
    return NResult { kNResultOK };
}

NResult NRingBuffer::write(const void* source, uint64_t n)
{
    if (freeSpace() < n) {
        if (n > UINT64_MAX - m_count)
            return NResult { kNResultOverflow };
        NResult result = resize(m_count + n);
        if (result.failed())
            return result;
    } else if (!n) {
        return NResult { kNResultOK };
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(source);
    uint64_t left = n;
    while (left) {
        uint64_t piece = contiguousFree();
        if (piece > left)
            piece = left;
        std::memcpy(writePointer(), bytes, size_t(piece));
        commitWrite(piece);
        bytes += piece;
        left -= piece;
    }
    return NResult { kNResultOK };
}

uint64_t NRingBuffer::read(void* destination, uint64_t n)
{
    if (n > m_count)
        n = m_count;
    uint8_t* bytes = static_cast<uint8_t*>(destination);
    uint64_t left = n;
    while (left) {
        uint64_t piece = contiguousReadable();
        if (piece > left)
            piece = left;
        std::memcpy(bytes, readPointer(), size_t(piece));
        consume(piece);
        bytes += piece;
        left -= piece;
    }
    return n;
}

uint64_t NRingBuffer::contiguousReadable() const
{
    uint64_t end = m_readOffset + m_count;
    if (end > m_capacity)
        end = m_capacity;
    return end - m_readOffset;
}

uint64_t NRingBuffer::contiguousFree() const
{
    uint64_t end = m_capacity + m_writeOffset - m_count;
    if (end > m_capacity)
        end = m_capacity;
    return end - m_writeOffset;
}

void NRingBuffer::consume(uint64_t n)
{
    // Taking more than is stored would break the invariant every other
    // operation relies on.
    if (n > m_count)
        n = m_count;
    uint64_t left = n;
    while (left) {
        uint64_t step = m_capacity - m_readOffset;
        if (step > left)
            step = left;
        m_readOffset += step;
        if (m_readOffset == m_capacity)
            m_readOffset = 0;
        left -= step;
    }
    m_count -= n;
}

void NRingBuffer::commitWrite(uint64_t n)
{
    if (n > freeSpace())
        n = freeSpace();
    uint64_t left = n;
    while (left) {
        uint64_t step = m_capacity - m_writeOffset;
        if (step > left)
            step = left;
        m_writeOffset += step;
        if (m_writeOffset == m_capacity)
            m_writeOffset = 0;
        left -= step;
    }
    m_count += n;
}
