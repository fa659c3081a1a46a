#pragma once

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
    void setLength(uint64_t length) { m_storage.resize(length); }
    // Length and bytes become those of the other data; null empties.
    void setData(const NData* data);
    void appendByte(uint8_t byte) { m_storage.append(byte); }
    void appendBytes(const void* bytes, uint64_t n);
    void appendData(const NData* data);
    // Replaces the range with n bytes (which may be null when n is 0).
    void replaceBytesInRange(uint64_t location, uint64_t length, const void* bytes, uint64_t n);
    void deleteBytesInRange(uint64_t location, uint64_t length);

    // The storage's current capacity, for tests of the growth rule.
    uint64_t capacity() const { return m_storage.capacity; }

private:
    NGrowableArray<uint8_t> m_storage = NGrowableArray<uint8_t>::make(NGrowableArray<uint8_t>::kGrowable);
};
