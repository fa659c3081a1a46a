#pragma once

#include <cstdint>
#include <cstring>

#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/stream/NVarint.h"

class NMutableData;

// The message builder of the session transport, the protocol server and the
// file transfer: an output stream that collects bytes and zig-zag varints.
// Usually a local, constructed in place for one message and destroyed after
// it (never retained then). No lock: its user serialises access.
//
// Collecting in memory, the first 2048 bytes stay in an inline buffer, so a
// small message needs no heap allocation; the first write that would pass
// 2048 bytes moves everything into an NMutableData, once. Built over an
// output stream, every write goes straight to that stream and its failures
// are answered.
class NWriteByteBuffer : public NOutputStream {
    N_CLASS(NWriteByteBuffer, NOutputStream)
public:
    static constexpr uint64_t kInlineCapacity = 2048;

    // Collects in memory.
    NWriteByteBuffer();
    // Passes every write to `output` (retained).
    explicit NWriteByteBuffer(NOutputStream* output);
    ~NWriteByteBuffer() override;

    // Appends the bytes; a null source appends `length` zero bytes.
    NResult writeBytes(const void* source, uint64_t length)
    {
        if (!m_inline || !source || length > kInlineCapacity - m_inlineLength)
            return writeBytesSlowly(source, length);
        std::memcpy(m_inlineBuffer + m_inlineLength, source, size_t(length));
        m_inlineLength += length;
        return NResult { kNResultOK };
    }
    // Appends a signed 64-bit value as a zig-zag varint (1 to 10 bytes).
    NResult writeVarint(int64_t value)
    {
        if (!m_inline || kNVarintMaxLength > kInlineCapacity - m_inlineLength)
            return writeVarintSlowly(value);
        m_inlineLength += NVarintEncode(value, m_inlineBuffer + m_inlineLength);
        return NResult { kNResultOK };
    }
    // The stream operation: the same as writeBytes, with its code.
    NResult write(const void* buffer, uint64_t length) override;

    // The bytes written so far and their number, for a buffer collecting in
    // memory; null and 0 for one built over an output stream.
    const uint8_t* bytes() const;
    uint64_t length() const;
    bool isInline() const { return m_inline; }

private:
    NResult moveOutOfLine();
    NResult writeBytesSlowly(const void* source, uint64_t length);
    NResult writeVarintSlowly(int64_t value);

    bool m_inline;
    uint8_t m_inlineBuffer[kInlineCapacity];
    uint64_t m_inlineLength = 0;
    NSmartPtr<NMutableData> m_data;
    NSmartPtr<NOutputStream> m_output;
};
