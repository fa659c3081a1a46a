#include "ZuShared/collections/NMutableData.h"

#include <cstring>

NMutableData::NMutableData() = default;

NMutableData::NMutableData(const void* bytes, uint64_t length)
{
    appendBytes(bytes, length);
}

NMutableData::NMutableData(uint64_t n, NDataSize size)
{
    if (size == NDataSize::ZeroFill) {
        m_storage.resize(n);
        NZeroMemory(m_storage.items, n);
        return;
    }
    // Reserve exactly n bytes; the count stays 0. The growth rule of the
    // storage applies from the next change of length on, never shrinking
    // below these n bytes.
    m_reserved = n;
    if (n > m_storage.capacity) {
        void* grown = NRealloc(m_storage.items, n);
        if (!grown)
            throw std::bad_alloc();
        m_storage.items = static_cast<uint8_t*>(grown);
        m_storage.capacity = n;
    }
}

NMutableData::~NMutableData()
{
    m_storage.freeStorage();
}

void NMutableData::create(NSmartPtr<NMutableData>& out)
{
    out = NMakeObject<NMutableData>();
}

void NMutableData::withBytes(const void* bytes, uint64_t length, NSmartPtr<NMutableData>& out)
{
    out = NMakeObject<NMutableData>(bytes, length);
}

void NMutableData::withCapacity(uint64_t capacity, NSmartPtr<NMutableData>& out)
{
    out = NMakeObject<NMutableData>(capacity, NDataSize::Reserve);
}

void NMutableData::withLength(uint64_t length, NSmartPtr<NMutableData>& out)
{
    out = NMakeObject<NMutableData>(length, NDataSize::ZeroFill);
}

template<typename Change>
void NMutableData::changeStorage(uint64_t length, Change&& change)
{
    if (!keepsReserve(length)) {
        change();
        return;
    }
    uint8_t flags = m_storage.flags;
    m_storage.flags |= NGrowableArray<uint8_t>::kNeverShrink;
    change();
    m_storage.flags = flags;
}

void NMutableData::growForAppend(uint64_t most)
{
    uint64_t length = m_storage.count;
    setLength(length + most);
    m_storage.count = length;
}

void NMutableData::changeLength(uint64_t length)
{
    changeStorage(length, [&] { m_storage.resize(length); });
}

void NMutableData::setData(const NData* data)
{
    if (!data) {
        setLength(0);
        return;
    }
    if (data == this)
        return;
    uint64_t n = data->length();
    changeStorage(n, [&] { m_storage.replace(0, m_storage.count, data->bytes(), n); });
}

void NMutableData::appendSlowly(const void* bytes, uint64_t n)
{
    if (n == 0 || !bytes)
        return;
    uint64_t length = m_storage.count + n;
    changeStorage(length, [&] { m_storage.replace(m_storage.count, 0, static_cast<const uint8_t*>(bytes), n); });
}

void NMutableData::appendData(const NData* data)
{
    if (!data || data->length() == 0)
        return;
    if (data == this) {
        // Appending to itself: the source moves when the storage grows.
        uint64_t n = m_storage.count;
        setLength(2 * n);
        std::memcpy(m_storage.items + n, m_storage.items, n);
        return;
    }
    appendBytes(data->bytes(), data->length());
}

void NMutableData::replaceBytesInRange(uint64_t location, uint64_t length, const void* bytes, uint64_t n)
{
    changeStorage(m_storage.count - length + n,
        [&] { m_storage.replace(location, length, static_cast<const uint8_t*>(bytes), n); });
}

void NMutableData::deleteBytesInRange(uint64_t location, uint64_t length)
{
    changeStorage(m_storage.count - length, [&] { m_storage.replace(location, length, nullptr, 0); });
}
