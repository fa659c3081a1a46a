#pragma once

#include <cstdint>

#include "ZuShared/stream/NOutputStream.h"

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
    NResult writeBytes(const void* source, uint64_t length);
    // Appends a signed 64-bit value as a zig-zag varint (1 to 10 bytes).
    NResult writeVarint(int64_t value);
    // The stream operation: the same as writeBytes, with its code.
    NResult write(const void* buffer, uint64_t length) override;

    // The bytes written so far and their number, for a buffer collecting in
    // memory; null and 0 for one built over an output stream.
    const uint8_t* bytes() const;
    uint64_t length() const;
    bool isInline() const { return m_inline; }

private:
    NResult moveOutOfLine();

    bool m_inline;
    uint8_t m_inlineBuffer[kInlineCapacity];
    uint64_t m_inlineLength = 0;
    NSmartPtr<NMutableData> m_data;
    NSmartPtr<NOutputStream> m_output;
};
