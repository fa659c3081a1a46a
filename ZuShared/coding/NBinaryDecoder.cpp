#include "ZuShared/coding/NBinaryDecoder.h"

#include <cstring>

#include "ZuShared/coding/NBinaryEncoder.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NVarint.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "NBinaryCoding"

namespace {

NByteReader binaryDecoderReaderAt(const uint8_t* buffer, uint64_t length, uint64_t position)
{
    NByteReader reader;
    reader.m_data = buffer;
    reader.m_length = length;
    reader.m_position = position;
    return reader;
}

// Most keys, lengths and small integers take one byte: those are decoded
// here, the rest by the reader.
inline NResult binaryDecoderVarint(NByteReader& reader, int64_t* value)
{
    if (reader.m_position < reader.m_length) {
        uint8_t byte = reader.m_data[reader.m_position];
        if (byte < 128) {
            if (value)
                *value = NZigZagDecode(byte);
            ++reader.m_position;
            return NResult { kNResultOK };
        }
    }
    return reader.readVarint(value);
}

uint64_t binaryDecoderLittleEndian(const uint8_t* bytes, int size)
{
    uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

} // namespace

NBinaryDecoder::NBinaryDecoder() = default;

NBinaryDecoder::~NBinaryDecoder()
{
    m_keys.freeStorage();
    m_positions.freeStorage();
}

void NBinaryDecoder::create(NSmartPtr<NBinaryDecoder>& out)
{
    out = NMakeObject<NBinaryDecoder>();
}

NResult NBinaryDecoder::parse(const void* bytes, uint64_t length)
{
    m_buffer = static_cast<const uint8_t*>(bytes);
    m_length = bytes ? length : 0;
    // Room for a typical message's fields at once (a field takes at least
    // one byte), instead of growing 8, 16, 32 ...
    uint64_t expected = m_length < 32 ? m_length : 32;
    m_keys.resize(expected);
    m_keys.resize(0);
    m_positions.resize(expected);
    m_positions.resize(0);
    m_lastField = -1;
    m_lastOccurrence = -1;
    m_lastIndex = 0;

    NByteReader reader = binaryDecoderReaderAt(m_buffer, m_length, 0);
    while (reader.m_position < m_length) {
        uint64_t keyOffset = reader.m_position;
        int64_t key = 0;
        if (binaryDecoderVarint(reader, &key).failed()) {
            NLog(kModule, this, 3, "key at offset %llu is cut off or malformed", (unsigned long long)keyOffset);
            return NResult { kNResultFail };
        }
        int32_t type = int32_t(key & 7);
        if (type == kNBinaryWireUnused) {
            NLog(kModule, this, 3, "unknown tag %d", type);
            return NResult { kNResultFail };
        }
        if (key < 0) {
            NLog(kModule, this, 3, "negative field number at offset %llu", (unsigned long long)keyOffset);
            return NResult { kNResultFail };
        }
        if (m_keys.count >= kNBinaryDecoderMaxFields) {
            NLog(kModule, this, 3, "more than %llu fields", (unsigned long long)kNBinaryDecoderMaxFields);
            return NResult { kNResultFail };
        }
        m_keys.append(key);
        m_positions.append(reader.m_position);

        uint64_t remaining = m_length - reader.m_position;
        switch (type) {
        case kNBinaryWireInteger:
            if (binaryDecoderVarint(reader, nullptr).failed()) {
                NLog(kModule, this, 3, "integer at offset %llu is cut off or malformed",
                    (unsigned long long)reader.m_position);
                return NResult { kNResultFail };
            }
            break;
        case kNBinaryWireFloat:
            reader.m_position = remaining < 4 ? m_length : reader.m_position + 4;
            break;
        case kNBinaryWireDouble:
            reader.m_position = remaining < 8 ? m_length : reader.m_position + 8;
            break;
        case kNBinaryWireBytes:
        case kNBinaryWireString:
        case kNBinaryWireNested: {
            uint64_t lengthOffset = reader.m_position;
            int64_t valueLength = 0;
            if (binaryDecoderVarint(reader, &valueLength).failed()) {
                NLog(kModule, this, 3, "length at offset %llu is cut off or malformed",
                    (unsigned long long)lengthOffset);
                return NResult { kNResultFail };
            }
            if (valueLength < 0) {
                NLog(kModule, this, 3, "negative length %lld at offset %llu", (long long)valueLength,
                    (unsigned long long)lengthOffset);
                return NResult { kNResultFail };
            }
            // A value cut off by the end is the last field; its reader fails.
            remaining = m_length - reader.m_position;
            reader.m_position = uint64_t(valueLength) > remaining ? m_length : reader.m_position + uint64_t(valueLength);
            break;
        }
        default: // kNBinaryWireNull
            break;
        }
    }
    return NResult { kNResultOK };
}

NResult NBinaryDecoder::locate(int32_t field, int32_t n, uint64_t& position, int32_t& type)
{
    if (field < 0 || n < 0)
        return NResult { kNResultNotFound };
    uint64_t index = 0;
    int32_t seen = 0;
    if (field == m_lastField && m_lastOccurrence >= 0 && n >= m_lastOccurrence) {
        index = m_lastIndex;
        seen = m_lastOccurrence;
    }
    for (; index < m_keys.count; ++index) {
        if ((m_keys.items[index] >> 3) != field)
            continue;
        if (seen == n) {
            m_lastField = field;
            m_lastOccurrence = n;
            m_lastIndex = index;
            position = m_positions.items[index];
            type = int32_t(m_keys.items[index] & 7);
            return NResult { kNResultOK };
        }
        ++seen;
    }
    return NResult { kNResultNotFound };
}

NResult NBinaryDecoder::locateTyped(int32_t field, int32_t n, int32_t wanted, uint64_t& position)
{
    int32_t type = 0;
    NResult result = locate(field, n, position, type);
    if (result.failed())
        return result;
    if (type != wanted)
        return NResult { kNResultNotFound };
    return result;
}

NResult NBinaryDecoder::truncated(int32_t field)
{
    NLog(kModule, this, 3, "field %d runs past the end of the buffer", int(field));
    return NResult { kNResultFail };
}

NResult NBinaryDecoder::readInteger(int32_t field, int32_t n, int64_t& value)
{
    uint64_t position = 0;
    NResult result = locateTyped(field, n, kNBinaryWireInteger, position);
    if (result.failed())
        return result;
    NByteReader reader = binaryDecoderReaderAt(m_buffer, m_length, position);
    int64_t decoded = 0;
    if (binaryDecoderVarint(reader, &decoded).failed())
        return truncated(field); // parse() has checked it; kept for safety
    value = decoded;
    return NResult { kNResultOK };
}

NResult NBinaryDecoder::readReal(int32_t field, int32_t n, double& value, float* asFloat)
{
    uint64_t position = 0;
    int32_t type = 0;
    NResult result = locate(field, n, position, type);
    if (result.failed())
        return result;
    uint64_t remaining = m_length - position;
    if (type == kNBinaryWireFloat) {
        if (remaining < 4)
            return truncated(field);
        uint32_t bits = uint32_t(binaryDecoderLittleEndian(m_buffer + position, 4));
        float single;
        std::memcpy(&single, &bits, sizeof single);
        if (asFloat)
            *asFloat = single;
        value = double(single);
        return NResult { kNResultOK };
    }
    if (type == kNBinaryWireDouble) {
        if (remaining < 8)
            return truncated(field);
        uint64_t bits = binaryDecoderLittleEndian(m_buffer + position, 8);
        std::memcpy(&value, &bits, sizeof value);
        if (asFloat)
            *asFloat = float(value);
        return NResult { kNResultOK };
    }
    return NResult { kNResultNotFound };
}

NResult NBinaryDecoder::payload(uint64_t position, int32_t field, uint64_t& start, uint64_t& length)
{
    NByteReader reader = binaryDecoderReaderAt(m_buffer, m_length, position);
    int64_t valueLength = 0;
    if (binaryDecoderVarint(reader, &valueLength).failed() || valueLength < 0)
        return truncated(field); // parse() has checked it; kept for safety
    if (uint64_t(valueLength) > m_length - reader.m_position)
        return truncated(field);
    start = reader.m_position;
    length = uint64_t(valueLength);
    return NResult { kNResultOK };
}

NResult NBinaryDecoder::decodeUInt8(uint8_t& out, int32_t field, int32_t n)
{
    return readIntegerAs(field, n, out);
}

NResult NBinaryDecoder::decodeUInt16(uint16_t& out, int32_t field, int32_t n)
{
    return readIntegerAs(field, n, out);
}

NResult NBinaryDecoder::decodeUInt32(uint32_t& out, int32_t field, int32_t n)
{
    return readIntegerAs(field, n, out);
}

NResult NBinaryDecoder::decodeUInt64(uint64_t& out, int32_t field, int32_t n)
{
    return readIntegerAs(field, n, out);
}

NResult NBinaryDecoder::decodeInt8(int8_t& out, int32_t field, int32_t n)
{
    return readIntegerAs(field, n, out);
}

NResult NBinaryDecoder::decodeInt16(int16_t& out, int32_t field, int32_t n)
{
    return readIntegerAs(field, n, out);
}

NResult NBinaryDecoder::decodeInt32(int32_t& out, int32_t field, int32_t n)
{
    return readIntegerAs(field, n, out);
}

NResult NBinaryDecoder::decodeLong(long& out, int32_t field, int32_t n)
{
    return readIntegerAs(field, n, out);
}

NResult NBinaryDecoder::decodeInt64(int64_t& out, int32_t field, int32_t n)
{
    return readInteger(field, n, out);
}

NResult NBinaryDecoder::decodeFloat(float& out, int32_t field, int32_t n)
{
    double value = 0;
    float single = 0;
    NResult result = readReal(field, n, value, &single);
    if (result.ok())
        out = single;
    return result;
}

NResult NBinaryDecoder::decodeDouble(double& out, int32_t field, int32_t n)
{
    return readReal(field, n, out, nullptr);
}

NResult NBinaryDecoder::decodeString(NSmartPtr<NString>& out, int32_t field, int32_t n)
{
    uint64_t position = 0;
    NResult result = locateTyped(field, n, kNBinaryWireString, position);
    if (result.failed())
        return result;
    uint64_t start = 0;
    uint64_t length = 0;
    result = payload(position, field, start, length);
    if (result.failed())
        return result;
    NSmartPtr<NString> string;
    NString::withBytes(m_buffer + start, length, kNStringEncodingUTF8, string);
    if (!string) {
        NLog(kModule, this, 3, "field %d is not UTF-8", int(field));
        return NResult { kNResultFail };
    }
    out = std::move(string);
    return result;
}

NResult NBinaryDecoder::decodeBytes(void* buffer, uint64_t expectedLength, int32_t field, int32_t n)
{
    uint64_t position = 0;
    NResult result = locateTyped(field, n, kNBinaryWireBytes, position);
    if (result.failed())
        return result;
    uint64_t start = 0;
    uint64_t length = 0;
    result = payload(position, field, start, length);
    if (result.failed())
        return result;
    if (length != expectedLength) {
        NLog(kModule, this, 3, "field %d holds %llu bytes, not %llu", int(field), (unsigned long long)length,
            (unsigned long long)expectedLength);
        return NResult { kNResultFail };
    }
    if (length)
        std::memcpy(buffer, m_buffer + start, size_t(length));
    return result;
}

NResult NBinaryDecoder::decodeData(NSmartPtr<NData>& out, int32_t field, int32_t n)
{
    uint64_t position = 0;
    NResult result = locateTyped(field, n, kNBinaryWireBytes, position);
    if (result.failed())
        return result;
    uint64_t start = 0;
    uint64_t length = 0;
    result = payload(position, field, start, length);
    if (result.failed())
        return result;
    NData::withBytes(m_buffer + start, length, out);
    return result;
}

NResult NBinaryDecoder::decodeObject(NSmartPtr<NObject>& out, int32_t field, int32_t n)
{
    uint64_t position = 0;
    int32_t type = 0;
    NResult result = locate(field, n, position, type);
    if (result.failed())
        return result;
    switch (type) {
    case kNBinaryWireInteger: {
        int64_t value = 0;
        result = readInteger(field, n, value);
        if (result.failed())
            return result;
        NSmartPtr<NNumber> number;
        NNumber::withLong(value, number);
        out = number.get();
        return result;
    }
    case kNBinaryWireFloat:
    case kNBinaryWireDouble: {
        double value = 0;
        float single = 0;
        result = readReal(field, n, value, &single);
        if (result.failed())
            return result;
        NSmartPtr<NNumber> number;
        if (type == kNBinaryWireFloat)
            NNumber::withFloat(single, number);
        else
            NNumber::withDouble(value, number);
        out = number.get();
        return result;
    }
    case kNBinaryWireBytes: {
        NSmartPtr<NData> data;
        result = decodeData(data, field, n);
        if (result.ok())
            out = data.get();
        return result;
    }
    case kNBinaryWireString: {
        NSmartPtr<NString> string;
        result = decodeString(string, field, n);
        if (result.ok())
            out = string.get();
        return result;
    }
    case kNBinaryWireNull: {
        NSmartPtr<NNull> null;
        NNull::sharedInstance(null);
        out = null.get();
        return NResult { kNResultNotFound };
    }
    default: // nested objects are read with decodeSubDecoder
        return NResult { kNResultFail };
    }
}

uint64_t NBinaryDecoder::fieldCount()
{
    return m_keys.count;
}

int64_t NBinaryDecoder::fieldNumberAtIndex(uint64_t index)
{
    if (index >= m_keys.count)
        return -1;
    return m_keys.items[index] >> 3;
}

uint64_t NBinaryDecoder::countOfField(int32_t field)
{
    uint64_t count = 0;
    for (uint64_t i = 0; i < m_keys.count; ++i)
        if ((m_keys.items[i] >> 3) == field)
            ++count;
    return count;
}

NResult NBinaryDecoder::decodeSubDecoder(NSmartPtr<MDataDecoder>& out, int32_t field, int32_t n)
{
    uint64_t position = 0;
    NResult result = locateTyped(field, n, kNBinaryWireNested, position);
    if (result.failed())
        return result;
    uint64_t start = 0;
    uint64_t length = 0;
    result = payload(position, field, start, length);
    if (result.failed())
        return result;
    NSmartPtr<NBinaryDecoder> sub = NMakeObject<NBinaryDecoder>();
    result = sub->parse(m_buffer + start, length);
    if (result.failed())
        return result;
    out = static_cast<MDataDecoder*>(sub.get());
    return result;
}
