#include "platform/media/BlockBuffer.h"

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "platform/machine/Faults.h"

#define kModule "vmac"

namespace vmac {

namespace {

// One memory block: a copy of its own, or bytes an owner keeps alive.
class MemoryBlock : public NObject {
    N_CLASS_NAMED(MemoryBlock, "vmac::MemoryBlock", NObject)
public:
    MemoryBlock(NObject* owner, const uint8_t* bytes, uint64_t length)
        : m_owner(owner)
        , m_bytes(bytes)
        , m_length(length)
    {
    }
    const uint8_t* bytes() const { return m_bytes; }
    uint64_t length() const { return m_length; }

private:
    NSmartPtr<NObject> m_owner;
    const uint8_t* m_bytes;
    uint64_t m_length;
};

} // namespace

BlockBuffer::BlockBuffer()
{
    NMutableArray::create(m_blocks);
}

BlockBuffer::~BlockBuffer() = default;

void BlockBuffer::create(NSmartPtr<BlockBuffer>& out)
{
    out = NMakeObject<BlockBuffer>();
}

void BlockBuffer::appendMemoryBlock(const void* bytes, uint64_t length)
{
    if (!length)
        return;
    NSmartPtr<NData> copy;
    NData::withBytes(bytes, length, copy);
    appendBlockOwnedBy(copy, copy->bytes(), length);
}

void BlockBuffer::appendBlockOwnedBy(NObject* owner, const void* bytes, uint64_t length)
{
    if (!length)
        return;
    m_blocks->addObject(NMakeObject<MemoryBlock>(owner, static_cast<const uint8_t*>(bytes), length).get());
    m_length += length;
}

uint64_t BlockBuffer::blockCount() const
{
    return m_blocks->count();
}

NResult BlockBuffer::getDataPointer(uint64_t offset, uint64_t* lengthAtOffset, uint64_t* totalLength,
    const uint8_t** pointer)
{
    NResult fault = Faults::check(kFaultBlockBufferRead);
    if (fault.failed())
        return fault;
    if (offset >= m_length)
        return NResult { kNResultInvalidArguments };
    uint64_t start = 0;
    uint64_t count = m_blocks->count();
    for (uint64_t i = 0; i < count; ++i) {
        auto* block = static_cast<MemoryBlock*>(m_blocks->objectAtIndexNoRetain(i));
        uint64_t length = block->length();
        if (offset < start + length) {
            if (lengthAtOffset)
                *lengthAtOffset = start + length - offset;
            if (totalLength)
                *totalLength = m_length;
            if (pointer)
                *pointer = block->bytes() + (offset - start);
            return NResult { kNResultOK };
        }
        start += length;
    }
    return NResult { kNResultInvalidArguments };
}

} // namespace vmac
