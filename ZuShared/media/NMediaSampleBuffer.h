#pragma once

#include <cstdint>

#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

// The bytes of a media sample: a growable byte array. Kinds that wrap
// platform frame memory (a pixel buffer, a surface) answer their own bytes
// and length. Not locked: a buffer is filled by one thread and then read by
// one consumer at a time.
class NMediaSampleBuffer : public NObject {
    N_CLASS(NMediaSampleBuffer, NObject)
public:
    // Empty, exact-size growth.
    NMediaSampleBuffer();
    // A copy of the bytes when `bytes` is not null (otherwise `length`
    // bytes not cleared), growing in powers of two.
    NMediaSampleBuffer(const void* bytes, uint64_t length);
    ~NMediaSampleBuffer() override;

    virtual const uint8_t* bytes() { return m_storage.items; }
    virtual uint8_t* mutableBytes() { return m_storage.items; }
    virtual uint64_t length() { return m_storage.count; }

    // Contents up to the smaller length kept; new bytes not cleared.
    void setLength(uint64_t n) { m_storage.resize(n); }
    void setBytes(const void* source, uint64_t n);
    void appendBytes(const void* source, uint64_t n);
    void appendByte(uint8_t byte) { m_storage.append(byte); }
    void appendZeroBytes(uint64_t n);

    uint64_t capacity() const { return m_storage.capacity; }

protected:
    explicit NMediaSampleBuffer(uint8_t growthFlags);

    NGrowableArray<uint8_t> m_storage;
};

// A buffer whose bytes must be locked before they can be read (frame memory
// of the platform). Encoders ask a sample's buffer for it by name.
class MMediaSampleBufferLocking : public MObject {
    N_INTERFACE(MMediaSampleBufferLocking, MObject)
public:
    // 0, or -1 when the memory cannot be locked.
    virtual NResult lock() = 0;
    virtual void unlock() = 0;
};
