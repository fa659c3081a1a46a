#pragma once

#include <cstring>

#include "ZuShared/collections/NData.h"
#include "ZuShared/object/NGrowableArray.h"

// How NMutableData's sized constructor treats its n bytes.
enum class NDataSize : uint8_t {
    Reserve,  // length 0, storage of n bytes reserved
    ZeroFill, // length n, every byte zero
};

// The growable byte buffer: the sink of every serialiser and memory stream.
// Appending is amortised constant time. Any change of length may move the
// storage, so a pointer from bytes() or mutableBytes() is valid only until the
// next change. No lock: the owner guards it.
//
// The storage follows NGrowableArray's rule (powers of two, shrinking when
// the length falls to a quarter), except that a data made with reserved
// room keeps at least that room: a buffer reserved for messages and emptied
// with setLength(0) before each one keeps its storage instead of going back
// to 8 bytes and growing again.
class NMutableData : public NData {
    N_CLASS(NMutableData, NData)
public:
    NMutableData();
    NMutableData(const void* bytes, uint64_t length);
    NMutableData(uint64_t n, NDataSize size);
    ~NMutableData() override;

    static void create(NSmartPtr<NMutableData>& out);
    static void withBytes(const void* bytes, uint64_t length, NSmartPtr<NMutableData>& out);
    static void withCapacity(uint64_t capacity, NSmartPtr<NMutableData>& out);
    static void withLength(uint64_t length, NSmartPtr<NMutableData>& out);

    const uint8_t* bytes() const override { return m_storage.items; }
    uint64_t length() const override { return m_storage.count; }

    uint8_t* mutableBytes() { return m_storage.items; }
    // Bytes added at the end are not cleared.
    void setLength(uint64_t length)
    {
        if (!keepsStorage(length))
            return changeLength(length);
        m_storage.count = length;
    }
    // Length and bytes become those of the other data; null empties.
    void setData(const NData* data);
    void appendByte(uint8_t byte)
    {
        uint64_t length = m_storage.count + 1;
        if (!keepsStorage(length))
            return appendSlowly(&byte, 1);
        m_storage.items[m_storage.count] = byte;
        m_storage.count = length;
    }
    void appendBytes(const void* bytes, uint64_t n)
    {
        uint64_t length = m_storage.count + n;
        if (!n || !bytes || !keepsStorage(length))
            return appendSlowly(bytes, n);
        std::memcpy(m_storage.items + m_storage.count, bytes, n);
        m_storage.count = length;
    }
    void appendData(const NData* data);
    // Room for up to `most` more bytes at the end, for writers that produce
    // a few bytes at a time (varints): write them at the answered pointer,
    // then commitAppend with the number written. The length changes only
    // with the commit; the pointer is valid until the next change.
    uint8_t* reserveAppend(uint64_t most)
    {
        if (m_storage.count + most > m_storage.capacity)
            growForAppend(most);
        return m_storage.items + m_storage.count;
    }
    void commitAppend(uint64_t count) { m_storage.count += count; }
    // The same given the length it makes (the length before plus the number
    // written), for a writer that keeps the length it started from.
    void commitAppendTo(uint64_t length) { m_storage.count = length; }
    // Takes back bytes at the end (a length above the current one changes
    // nothing) and keeps the storage where it is, for a writer that takes
    // back or moves what it has appended, or starts again.
    void truncateKeepingStorage(uint64_t length)
    {
        if (length < m_storage.count)
            m_storage.count = length;
    }
    // The same without growing: null when the storage has no room for
    // `most` more bytes.
    uint8_t* roomToAppend(uint64_t most)
    {
        return m_storage.count + most <= m_storage.capacity ? m_storage.items + m_storage.count : nullptr;
    }
    // Replaces the range with n bytes (which may be null when n is 0).
    void replaceBytesInRange(uint64_t location, uint64_t length, const void* bytes, uint64_t n);
    void deleteBytesInRange(uint64_t location, uint64_t length);

    // The storage's current capacity, for tests of the growth rule.
    uint64_t capacity() const { return m_storage.capacity; }

private:
    // Whether a change to `length` leaves the storage where it is.
    bool keepsStorage(uint64_t length) const
    {
        return m_storage.resizeKeepsStorage(length) || (length <= m_storage.capacity && keepsReserve(length));
    }
    // Whether the storage rule would shrink below the reserved room at this
    // length, so that the storage must stay.
    bool keepsReserve(uint64_t length) const
    {
        return m_reserved && NGrowableArray<uint8_t>::growableCapacity(length) < m_reserved;
    }
    void appendSlowly(const void* bytes, uint64_t n);
    void growForAppend(uint64_t most);
    void changeLength(uint64_t length);
    // Runs a change of the storage to `length` elements with the storage
    // rule, kept from shrinking below the reserved room.
    template<typename Change>
    void changeStorage(uint64_t length, Change&& change);

    NGrowableArray<uint8_t> m_storage = NGrowableArray<uint8_t>::make(NGrowableArray<uint8_t>::kGrowable);
    uint64_t m_reserved = 0; // room asked for at creation, never given back
};
