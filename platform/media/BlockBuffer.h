#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NMutableArray;

namespace vmac {

// Fault point: reading a block buffer's data fails.
constexpr char kFaultBlockBufferRead[] = "media.blockBufferRead";

// The bytes of a compressed sample, held as a chain of memory blocks that
// need not be contiguous (an encoder appends one block per unit of output).
// Built by one thread, then read-only.
class BlockBuffer : public NObject {
    N_CLASS_NAMED(BlockBuffer, "vmac::BlockBuffer", NObject)
public:
    BlockBuffer();
    ~BlockBuffer() override;

    static void create(NSmartPtr<BlockBuffer>& out);
    // Appends a block holding a copy of the bytes (nothing for a length of 0).
    void appendMemoryBlock(const void* bytes, uint64_t length);
    // Appends a block over the bytes without a copy: `owner` keeps them
    // alive and is retained until the buffer goes (nothing for a length of
    // 0).
    void appendBlockOwnedBy(NObject* owner, const void* bytes, uint64_t length);

    uint64_t dataLength() const { return m_length; }
    uint64_t blockCount() const;

    // The contiguous bytes at `offset`: a pointer to them, how many follow
    // it within its block, and the buffer's whole length (each output may
    // be null). -5 for an offset at or past the end; the armed fault's code.
    NResult getDataPointer(uint64_t offset, uint64_t* lengthAtOffset, uint64_t* totalLength, const uint8_t** pointer);

private:
    NSmartPtr<NMutableArray> m_blocks;
    uint64_t m_length = 0;
};

} // namespace vmac
