#include "ZuShared/coding/NBinaryEncoder.h"

#include <emmintrin.h>

#include <cstring>

#include "ZuShared/coding/MDataCoding.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/stream/NVarint.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/text/NStringEncoding.h"

#define kModule "NBinaryCoding"

namespace {

size_t binaryEncoderPutKey(int32_t field, NBinaryWireType type, uint8_t* out)
{
    return NVarintEncode(int64_t(field) * 8 + int64_t(type), out);
}

// Room a sub-encoder keeps between the nested objects it collects, and the
// most a spare one may hold on to (after an unusually large nested object it
// is let go rather than kept).
constexpr uint64_t kBinarySubEncoderRoom = 256;
constexpr uint64_t kBinarySpareSubEncoderMax = 64 * 1024;
// Strings up to this many units are converted to UTF-8 on the stack.
constexpr uint64_t kBinaryEncoderStackUnits = 256;

[[gnu::cold]] [[gnu::noinline]] NResult binaryEncoderBadField(const void* encoder, int32_t field)
{
    NLog(kModule, encoder, 1, "field number %d cannot be written", int(field));
    return NResult { kNResultInvalidArguments };
}

} // namespace

NBinaryEncoder::NBinaryEncoder()
{
    NMutableData::withCapacity(kBinarySubEncoderRoom, m_data);
    m_sink = m_data.get();
}

NBinaryEncoder::NBinaryEncoder(NOutputStream* stream)
    : m_stream(stream)
{
    // Only the stream class itself appends exactly as the data would; a
    // subclass may do more with its writes.
    if (stream && stream->className() == NDataOutputStream::kClassName)
        m_sink = static_cast<NDataOutputStream*>(stream)->data();
}

NBinaryEncoder::~NBinaryEncoder() = default;

void NBinaryEncoder::create(NOutputStream* stream, NSmartPtr<NBinaryEncoder>& out)
{
    out = NMakeObject<NBinaryEncoder>(stream);
}

NData* NBinaryEncoder::data() const
{
    return m_data.get();
}

NResult NBinaryEncoder::writeToStream(const void* bytes, uint64_t length)
{
    if (!m_stream)
        return NResult { kNResultNotReady };
    return m_stream->write(bytes, length);
}

// The common case, a sink with room, calls nothing, so that it needs no
// registers saved; everything else takes the slower way.
inline NResult NBinaryEncoder::writeInteger(int64_t value, int32_t field)
{
    uint8_t* head = m_sink && field >= 0 ? m_sink->roomToAppend(kHeadMax) : nullptr;
    if (!head)
        return writeIntegerSlowly(value, field);
    size_t length = binaryEncoderPutKey(field, kNBinaryWireInteger, head);
    length += NVarintEncode(value, head + length);
    m_sink->commitAppend(length);
    return NResult { kNResultOK };
}

NResult NBinaryEncoder::writeIntegerSlowly(int64_t value, int32_t field)
{
    if (field < 0)
        return binaryEncoderBadField(this, field);
    uint8_t local[kHeadMax];
    uint8_t* head = beginHead(local);
    size_t length = binaryEncoderPutKey(field, kNBinaryWireInteger, head);
    length += NVarintEncode(value, head + length);
    return endHead(head, length);
}

inline NResult NBinaryEncoder::writeFixed(const uint8_t* littleEndian, uint64_t size, NBinaryWireType type,
    int32_t field)
{
    uint8_t* head = m_sink && field >= 0 ? m_sink->roomToAppend(kHeadMax) : nullptr;
    if (!head)
        return writeFixedSlowly(littleEndian, size, type, field);
    size_t length = binaryEncoderPutKey(field, type, head);
    std::memcpy(head + length, littleEndian, size_t(size));
    m_sink->commitAppend(length + size);
    return NResult { kNResultOK };
}

NResult NBinaryEncoder::writeFixedSlowly(const uint8_t* littleEndian, uint64_t size, NBinaryWireType type,
    int32_t field)
{
    if (field < 0)
        return binaryEncoderBadField(this, field);
    uint8_t local[kHeadMax];
    uint8_t* head = beginHead(local);
    size_t length = binaryEncoderPutKey(field, type, head);
    std::memcpy(head + length, littleEndian, size_t(size));
    return endHead(head, length + size);
}

NResult NBinaryEncoder::writeLengthPrefixed(const void* bytes, uint64_t length, NBinaryWireType type, int32_t field)
{
    if (field < 0)
        return binaryEncoderBadField(this, field);
    // A length is a non-negative 64-bit count on the wire.
    if (length > uint64_t(INT64_MAX) || (length && !bytes)) {
        NLog(kModule, this, 1, "field %d: %llu bytes cannot be written", int(field), (unsigned long long)length);
        return NResult { kNResultInvalidArguments };
    }
    if (m_sink) {
        // Head and payload in one piece of the sink's storage.
        uint8_t* head = m_sink->reserveAppend(kHeadMax + length);
        size_t headLength = binaryEncoderPutKey(field, type, head);
        headLength += NVarintEncode(int64_t(length), head + headLength);
        if (length)
            std::memcpy(head + headLength, bytes, size_t(length));
        m_sink->commitAppend(headLength + length);
        return NResult { kNResultOK };
    }
    uint8_t head[kHeadMax];
    size_t headLength = binaryEncoderPutKey(field, type, head);
    headLength += NVarintEncode(int64_t(length), head + headLength);
    NResult result = writeToStream(head, headLength);
    if (result.failed() || !length)
        return result;
    return writeToStream(bytes, length);
}

// A string of ASCII without U+0000, by far the most common kind, goes into
// the sink as it is checked: key, length and the narrowed units in one
// piece. False, with nothing written, for any other text.
bool NBinaryEncoder::writeASCIIString(const NChar* units, uint64_t count, int32_t field)
{
    uint8_t* head = m_sink->reserveAppend(kHeadMax + count);
    size_t headLength = binaryEncoderPutKey(field, kNBinaryWireString, head);
    headLength += NVarintEncode(int64_t(count), head + headLength);
    uint8_t* out = head + headLength;
    uint64_t i = 0;
    // Eight units at a time: each less one must have no bit above the
    // seventh (U+0000 wraps to 0xFFFF and fails too).
    const __m128i one = _mm_set1_epi16(1);
    const __m128i high = _mm_set1_epi16(int16_t(0xFF80));
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= count; i += 8) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
        __m128i outside = _mm_and_si128(_mm_sub_epi16(block, one), high);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(outside, zero)) != 0xFFFF)
            return false;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(block, block));
    }
    for (; i < count; ++i) {
        NChar unit = units[i];
        if (unit - 1u >= 0x7Fu)
            return false;
        out[i] = uint8_t(unit);
    }
    m_sink->commitAppend(headLength + count);
    return true;
}

NResult NBinaryEncoder::encodeUInt8(uint8_t value, int32_t field)
{
    return writeInteger(int64_t(value), field);
}

NResult NBinaryEncoder::encodeUInt16(uint16_t value, int32_t field)
{
    return writeInteger(int64_t(value), field);
}

NResult NBinaryEncoder::encodeUInt32(uint32_t value, int32_t field)
{
    return writeInteger(int64_t(value), field);
}

NResult NBinaryEncoder::encodeUInt64(uint64_t value, int32_t field)
{
    return writeInteger(int64_t(value), field);
}

NResult NBinaryEncoder::encodeInt8(int8_t value, int32_t field)
{
    return writeInteger(value, field);
}

NResult NBinaryEncoder::encodeInt16(int16_t value, int32_t field)
{
    return writeInteger(value, field);
}

NResult NBinaryEncoder::encodeInt32(int32_t value, int32_t field)
{
    return writeInteger(value, field);
}

NResult NBinaryEncoder::encodeLong(long value, int32_t field)
{
    return writeInteger(int64_t(value), field);
}

NResult NBinaryEncoder::encodeInt64(int64_t value, int32_t field)
{
    return writeInteger(value, field);
}

NResult NBinaryEncoder::encodeFloat(float value, int32_t field)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(bits >> (8 * i));
    return writeFixed(bytes, sizeof bytes, kNBinaryWireFloat, field);
}

NResult NBinaryEncoder::encodeDouble(double value, int32_t field)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = uint8_t(bits >> (8 * i));
    return writeFixed(bytes, sizeof bytes, kNBinaryWireDouble, field);
}

NResult NBinaryEncoder::encodeBytes(const void* bytes, uint64_t length, int32_t field)
{
    return writeLengthPrefixed(bytes, length, kNBinaryWireBytes, field);
}

NResult NBinaryEncoder::encodeNumber(NNumber* number, int32_t field)
{
    if (!number)
        return NResult { kNResultInvalidArguments };
    switch (number->type()) {
    case NNumber::kBool:
    case NNumber::kInt32:
    case NNumber::kInt64:
        return encodeInt64(number->int64Value(), field);
    case NNumber::kUInt32:
    case NNumber::kUInt64:
        return encodeUInt64(number->uint64Value(), field);
    case NNumber::kFloat:
        return encodeFloat(number->floatValue(), field);
    case NNumber::kDouble:
        return encodeDouble(number->doubleValue(), field);
    }
    return NResult { kNResultFail };
}

NResult NBinaryEncoder::encodeString(NString* string, int32_t field)
{
    if (!string)
        return NResult { kNResultInvalidArguments };
    // The zero-terminated form: a string holding U+0000 is cut there, as
    // the peers read it. A short text is converted on the stack, so that a
    // string made for one message leaves no conversion behind.
    uint64_t units = string->length();
    if (m_sink && field >= 0 && writeASCIIString(string->characters(), units, field))
        return NResult { kNResultOK };
    if (units <= kBinaryEncoderStackUnits) {
        uint8_t bytes[3 * kBinaryEncoderStackUnits];
        int64_t written = NStringEncodeUnits(string->characters(), int64_t(units), kNStringEncodingUTF8, false, bytes);
        if (written < 0) {
            NLog(kModule, this, 1, "field %d: the string has no UTF-8 form", int(field));
            return NResult { kNResultFail };
        }
        const void* zero = std::memchr(bytes, 0, size_t(written));
        uint64_t length = zero ? uint64_t(static_cast<const uint8_t*>(zero) - bytes) : uint64_t(written);
        return writeLengthPrefixed(bytes, length, kNBinaryWireString, field);
    }
    const char* text = string->utf8String();
    if (!text) {
        NLog(kModule, this, 1, "field %d: the string has no UTF-8 form", int(field));
        return NResult { kNResultFail };
    }
    return writeLengthPrefixed(text, std::strlen(text), kNBinaryWireString, field);
}

NResult NBinaryEncoder::encodeObject(NObject* object, int32_t field)
{
    if (!object) {
        if (field < 0)
            return binaryEncoderBadField(this, field);
        uint8_t key[kNVarintMaxLength];
        return write(key, binaryEncoderPutKey(field, kNBinaryWireNull, key));
    }
    if (NString* string = NCast<NString>(object))
        return encodeString(string, field);
    if (NNumber* number = NCast<NNumber>(object))
        return encodeNumber(number, field);
    if (NData* data = NCast<NData>(object))
        return encodeBytes(data->bytes(), data->length(), field);
    if (MDataCoding* coding = NCast<MDataCoding>(object)) {
        NSmartPtr<MDataEncoder> sub;
        createSubEncoder(sub);
        NResult result = coding->encode(sub);
        if (result.failed())
            return result;
        return encodeSubEncoder(sub, field);
    }
    NLog(kModule, this, 1, "field %d: %s cannot be written", int(field), object->className());
    return NResult { kNResultFail };
}

void NBinaryEncoder::createSubEncoder(NSmartPtr<MDataEncoder>& out)
{
    // The spare is this encoder's own, known to nobody else while nobody
    // holds it: handing it out needs no locked increment.
    NBinaryEncoder* spare = m_spareSubEncoder.get();
    if (spare && spare->isUniquelyReferenced() && !spare->hasWeakReference()) {
        if (spare->m_data->capacity() <= kBinarySpareSubEncoderMax) {
            spare->m_data->setLength(0);
            spare->retainUniquelyReferenced();
            out = NSmartPtr<MDataEncoder>::adopt(static_cast<MDataEncoder*>(spare));
            return;
        }
        m_spareSubEncoder = nullptr;
    }
    NSmartPtr<NBinaryEncoder> sub = NMakeObject<NBinaryEncoder>();
    if (!m_spareSubEncoder)
        m_spareSubEncoder = sub;
    out = sub.get();
}

NResult NBinaryEncoder::encodeSubEncoder(MDataEncoder* subEncoder, int32_t field)
{
    NBinaryEncoder* sub = NCast<NBinaryEncoder>(subEncoder);
    if (!sub || !sub->m_data) {
        NLog(kModule, this, 1, "field %d: not a sub-encoder", int(field));
        return NResult { kNResultInvalidArguments };
    }
    // The payload is copied out first: a sub-encoder given its own parent
    // would otherwise append to the bytes it is writing.
    NData* data = sub->m_data.get();
    if (sub == this) {
        NSmartPtr<NData> copy;
        NData::withBytes(data->bytes(), data->length(), copy);
        return writeLengthPrefixed(copy->bytes(), copy->length(), kNBinaryWireNested, field);
    }
    return writeLengthPrefixed(data->bytes(), data->length(), kNBinaryWireNested, field);
}
