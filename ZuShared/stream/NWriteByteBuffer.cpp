#include "ZuShared/stream/NWriteByteBuffer.h"

#include <cstring>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/stream/NVarint.h"

NWriteByteBuffer::NWriteByteBuffer()
    : m_inline(true)
{
}

NWriteByteBuffer::NWriteByteBuffer(NOutputStream* output)
    : m_inline(false)
    , m_output(output)
{
}

NWriteByteBuffer::~NWriteByteBuffer() = default;

NResult NWriteByteBuffer::moveOutOfLine()
{
    NSmartPtr<NMutableData> data;
    NMutableData::withCapacity(kInlineCapacity * 2, data);
    data->appendBytes(m_inlineBuffer, m_inlineLength);
    NSmartPtr<NDataOutputStream> output;
    NDataOutputStream::withData(data, output);
    m_data = data;
    m_output = output.get();
    m_inline = false;
    m_inlineLength = 0;
    return NResult { kNResultOK };
}

NResult NWriteByteBuffer::writeBytesSlowly(const void* source, uint64_t length)
{
    if (m_inline && length > kInlineCapacity - m_inlineLength) {
        NResult moved = moveOutOfLine();
        if (moved.failed())
            return moved;
    }
    if (m_inline) {
        if (source)
            std::memcpy(m_inlineBuffer + m_inlineLength, source, size_t(length));
        else
            std::memset(m_inlineBuffer + m_inlineLength, 0, size_t(length));
        m_inlineLength += length;
        return NResult { kNResultOK };
    }
    if (!m_output)
        return NResult { kNResultNotReady };
    if (source)
        return m_output->write(source, length);
    static const uint8_t kZeros[256] = {};
    NResult result { kNResultOK };
    while (length && result.ok()) {
        uint64_t piece = length < sizeof kZeros ? length : sizeof kZeros;
        result = m_output->write(kZeros, piece);
        length -= piece;
    }
    return result;
}

NResult NWriteByteBuffer::writeVarintSlowly(int64_t value)
{
    uint8_t bytes[kNVarintMaxLength];
    size_t length = NVarintEncode(value, bytes);
    if (m_inline && length <= kInlineCapacity - m_inlineLength) {
        std::memcpy(m_inlineBuffer + m_inlineLength, bytes, length);
        m_inlineLength += length;
        return NResult { kNResultOK };
    }
    return writeBytes(bytes, length);
}

NResult NWriteByteBuffer::write(const void* buffer, uint64_t length)
{
    // The stream's failure is answered, not swallowed: a message that did
    // not reach the stream must not look sent.
    return writeBytes(buffer, length);
}

const uint8_t* NWriteByteBuffer::bytes() const
{
    if (m_inline)
        return m_inlineBuffer;
    return m_data ? m_data->bytes() : nullptr;
}

uint64_t NWriteByteBuffer::length() const
{
    if (m_inline)
        return m_inlineLength;
    return m_data ? m_data->length() : 0;
}
