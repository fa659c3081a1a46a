#pragma once

#include "ZuShared/collections/NData.h"

// Who frees bytes wrapped without a copy.
enum class NBytesOwnership : uint8_t {
    Borrowed,     // the caller keeps them alive longer than the data
    FreeWhenDone, // the data frees them with the system allocator
};

// An immutable data: a private copy of its bytes, or bytes it wraps and may
// free. A null pointer or a length of 0 is always the empty state (no
// storage, length 0).
class NConstData : public NData {
    N_CLASS(NConstData, NData)
public:
    NConstData() = default;
    // Takes the bytes as they are (no copy).
    NConstData(void* bytes, uint64_t length, NBytesOwnership ownership);
    ~NConstData() override;

    static void withBytesNoCopy(void* bytes, uint64_t length, NBytesOwnership ownership, NSmartPtr<NData>& out);
    // Wraps bytes allocated with NMalloc and frees them at destruction.
    static void withOwnedBytes(void* bytes, uint64_t length, NSmartPtr<NData>& out);

    const uint8_t* bytes() const override { return m_bytes; }
    uint64_t length() const override { return m_length; }

private:
    bool m_doNotFree = true;
    uint8_t* m_bytes = nullptr;
    uint64_t m_length = 0;
};
