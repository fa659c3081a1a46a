#include "ZuShared/coding/NBinaryEncoder.h"

#include <emmintrin.h>

#include <bit>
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

// The key of a field numbered 0 to 1023 (one or two bytes), the numbers
// messages use; 0, with nothing written, for any other number.
[[gnu::always_inline]] inline size_t binaryEncoderPutShortKey(int32_t field, NBinaryWireType type, uint8_t* out)
{
    // The zig-zag form of a non-negative number is twice the number.
    uint32_t key = (uint32_t(field) * 8 + uint32_t(type)) * 2;
    if (uint32_t(field) < 8) {
        out[0] = uint8_t(key);
        return 1;
    }
    if (uint32_t(field) < 1024) {
        out[0] = uint8_t(key | 128);
        out[1] = uint8_t(key >> 7);
        return 2;
    }
    return 0;
}

// NVarintEncode with the one- and two-byte forms, most of a message's
// numbers, written without a loop.
[[gnu::always_inline]] inline size_t binaryEncoderPutVarint(int64_t value, uint8_t* out)
{
    uint64_t u = NZigZagEncode(value);
    if (u < 128) {
        out[0] = uint8_t(u);
        return 1;
    }
    if (u < 16384) {
        out[0] = uint8_t(u | 128);
        out[1] = uint8_t(u >> 7);
        return 2;
    }
    return NVarintEncode(value, out);
}

// Room a sub-encoder keeps between the nested objects it collects, and the
// most a spare one may hold on to (after an unusually large nested object it
// is let go rather than kept).
constexpr uint64_t kBinarySubEncoderRoom = 256;
constexpr uint64_t kBinarySpareSubEncoderMax = 64 * 1024;
// Strings up to this many units are converted to UTF-8 on the stack.
constexpr uint64_t kBinaryEncoderStackUnits = 256;

// Moves up to kBinaryEncoderSmallMove bytes with every load done before any
// store, so that the two ranges may overlap; more go to memmove.
constexpr size_t kBinaryEncoderSmallMove = 64;

[[gnu::always_inline]] inline void binaryEncoderMove(uint8_t* to, const uint8_t* from, size_t n)
{
    if (n > kBinaryEncoderSmallMove) [[unlikely]] {
        std::memmove(to, from, n);
        return;
    }
    if (n >= 16) {
        __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n - 16));
        if (n > 32) {
            __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
            __m128i third = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n - 32));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), second);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 32), third);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), first);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16), last);
        return;
    }
    if (n >= 8) {
        uint64_t first, last;
        std::memcpy(&first, from, 8);
        std::memcpy(&last, from + n - 8, 8);
        std::memcpy(to, &first, 8);
        std::memcpy(to + n - 8, &last, 8);
        return;
    }
    if (n >= 4) {
        uint32_t first, last;
        std::memcpy(&first, from, 4);
        std::memcpy(&last, from + n - 4, 4);
        std::memcpy(to, &first, 4);
        std::memcpy(to + n - 4, &last, 4);
        return;
    }
    if (n) {
        uint8_t first = from[0], middle = from[n / 2], last = from[n - 1];
        to[0] = first;
        to[n / 2] = middle;
        to[n - 1] = last;
    }
}

// Narrows `count` units of ASCII without U+0000 into `out`; false, with
// part of them written, for any other text.
[[gnu::always_inline]] inline bool binaryEncoderNarrowASCII(const NChar* units, uint64_t count, uint8_t* out)
{
    // Eight units at a time: each less one must have no bit above the
    // seventh (U+0000 wraps to 0xFFFF and fails too).
    const __m128i one = _mm_set1_epi16(1);
    const __m128i high = _mm_set1_epi16(int16_t(0xFF80));
    const __m128i zero = _mm_setzero_si128();
    auto narrow = [&](uint64_t at) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + at));
        __m128i outside = _mm_and_si128(_mm_sub_epi16(block, one), high);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(outside, zero)) != 0xFFFF)
            return false;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + at), _mm_packus_epi16(block, block));
        return true;
    };
    uint64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        if (!narrow(i))
            return false;
    }
    if (i == count)
        return true;
    // The rest as the last eight units, again in part, when there are eight.
    if (count >= 8)
        return narrow(count - 8);
    for (; i < count; ++i) {
        NChar unit = units[i];
        if (unit - 1u >= 0x7Fu)
            return false;
        out[i] = uint8_t(unit);
    }
    return true;
}

// Room for a field at the end of a sink, taken without a call. The sink's
// length is read once and the new one stored once: between the two, the
// field's byte stores could alias anything, and reading again would wait
// for them.
struct BinarySinkRoom {
    NMutableData* sink;
    uint64_t length = 0;
    uint8_t* at = nullptr;

    // False, with nothing taken, when there is no sink or no room for `most`
    // more bytes.
    [[gnu::always_inline]] bool take(uint64_t most)
    {
        if (!sink)
            return false;
        length = sink->NMutableData::length();
        if (most > sink->capacity() - length)
            return false;
        at = sink->mutableBytes() + length;
        return true;
    }
    [[gnu::always_inline]] void commit(uint64_t written) { sink->commitAppendTo(length + written); }
};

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

NBinaryEncoder::~NBinaryEncoder()
{
    // A sub-encoder still writing in place keeps its bytes; one let go by
    // its holder before being written leaves nothing in its parent's data.
    settle();
    if (m_parent)
        leaveParent();
}

void NBinaryEncoder::create(NOutputStream* stream, NSmartPtr<NBinaryEncoder>& out)
{
    out = NMakeObject<NBinaryEncoder>(stream);
}

NData* NBinaryEncoder::data() const
{
    // What is collected in place lives in another encoder's data until now.
    auto* self = const_cast<NBinaryEncoder*>(this);
    self->settle();
    if (m_parent)
        self->detachFromParent();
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
    BinarySinkRoom room { m_sink };
    size_t length = room.take(kHeadMax) ? binaryEncoderPutShortKey(field, kNBinaryWireInteger, room.at) : 0;
    if (!length)
        return writeIntegerSlowly(value, field);
    length += binaryEncoderPutVarint(value, room.at + length);
    room.commit(length);
    return NResult { kNResultOK };
}

NResult NBinaryEncoder::writeIntegerSlowly(int64_t value, int32_t field)
{
    settle();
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
    BinarySinkRoom room { m_sink };
    size_t length = room.take(kHeadMax) ? binaryEncoderPutShortKey(field, type, room.at) : 0;
    if (!length)
        return writeFixedSlowly(littleEndian, size, type, field);
    std::memcpy(room.at + length, littleEndian, size_t(size));
    room.commit(length + size);
    return NResult { kNResultOK };
}

NResult NBinaryEncoder::writeFixedSlowly(const uint8_t* littleEndian, uint64_t size, NBinaryWireType type,
    int32_t field)
{
    settle();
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
    settle();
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
        binaryEncoderMove(head + headLength, static_cast<const uint8_t*>(bytes), size_t(length));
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
    if (!binaryEncoderNarrowASCII(units, count, head + headLength))
        return false;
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
    if constexpr (std::endian::native == std::endian::big)
        bits = __builtin_bswap32(bits);
    return writeFixed(reinterpret_cast<const uint8_t*>(&bits), sizeof bits, kNBinaryWireFloat, field);
}

NResult NBinaryEncoder::encodeDouble(double value, int32_t field)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    if constexpr (std::endian::native == std::endian::big)
        bits = __builtin_bswap64(bits);
    return writeFixed(reinterpret_cast<const uint8_t*>(&bits), sizeof bits, kNBinaryWireDouble, field);
}

NResult NBinaryEncoder::encodeBytes(const void* bytes, uint64_t length, int32_t field)
{
    // A short payload into a sink with room: no call.
    BinarySinkRoom room { m_sink };
    size_t headLength = length <= kBinaryEncoderSmallMove && (bytes || !length) && room.take(kHeadMax + length)
        ? binaryEncoderPutShortKey(field, kNBinaryWireBytes, room.at)
        : 0;
    if (!headLength)
        return writeLengthPrefixed(bytes, length, kNBinaryWireBytes, field);
    headLength += binaryEncoderPutVarint(int64_t(length), room.at + headLength);
    binaryEncoderMove(room.at + headLength, static_cast<const uint8_t*>(bytes), size_t(length));
    room.commit(headLength + length);
    return NResult { kNResultOK };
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
    // A short ASCII text into a sink with room: no call.
    BinarySinkRoom room { m_sink };
    uint64_t units = string ? string->length() : 0;
    size_t headLength = string && units <= kBinaryEncoderStackUnits && room.take(kHeadMax + units)
        ? binaryEncoderPutShortKey(field, kNBinaryWireString, room.at)
        : 0;
    if (headLength) {
        headLength += binaryEncoderPutVarint(int64_t(units), room.at + headLength);
        if (binaryEncoderNarrowASCII(string->characters(), units, room.at + headLength)) {
            room.commit(headLength + units);
            return NResult { kNResultOK };
        }
    }
    return encodeStringSlowly(string, field);
}

NResult NBinaryEncoder::encodeStringSlowly(NString* string, int32_t field)
{
    if (!string)
        return NResult { kNResultInvalidArguments };
    settle();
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
        BinarySinkRoom room { m_sink };
        size_t length = room.take(kHeadMax) ? binaryEncoderPutShortKey(field, kNBinaryWireNull, room.at) : 0;
        if (length) {
            room.commit(length);
            return NResult { kNResultOK };
        }
    }
    return encodeObjectSlowly(object, field);
}

NResult NBinaryEncoder::encodeObjectSlowly(NObject* object, int32_t field)
{
    settle();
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
        if (result.failed()) {
            // Nothing of it stays in this encoder's data.
            if (m_openSub && static_cast<MDataEncoder*>(m_openSub) == sub.get())
                m_openSub->leaveParent();
            return result;
        }
        return encodeSubEncoder(sub, field);
    }
    NLog(kModule, this, 1, "field %d: %s cannot be written", int(field), object->className());
    return NResult { kNResultFail };
}

void NBinaryEncoder::settleOpenSub()
{
    NBinaryEncoder* sub = m_openSub;
    // Only this encoder holds its spare (and nobody can reach it through a
    // weak reference): nobody can write it any more.
    if (sub == m_spareSubEncoder.get() && sub->isUniquelyReferenced() && !sub->hasWeakReference())
        sub->leaveParent();
    else
        sub->detachFromParent();
}

void NBinaryEncoder::detachFromParent()
{
    settle();
    const NMutableData* shared = m_sink;
    uint64_t end = shared->length();
    m_data->truncateKeepingStorage(0);
    if (end > m_bodyStart)
        m_data->appendBytes(shared->bytes() + m_bodyStart, end - m_bodyStart);
    leaveParent();
}

void NBinaryEncoder::leaveParent()
{
    settle();
    NMutableData* shared = m_sink;
    // The data may have been cut behind the encoders' backs: never lengthen.
    shared->truncateKeepingStorage(m_bodyStart - m_headRoom);
    m_parent->m_sink = shared;
    m_parent->m_openSub = nullptr;
    m_parent = nullptr;
    m_sink = m_data.get();
}

// The spare is this encoder's own, known to nobody else while nobody holds
// it: handing it out needs no locked increment.
inline NBinaryEncoder* NBinaryEncoder::freeSpare() const
{
    NBinaryEncoder* spare = m_spareSubEncoder.get();
    return spare && spare->isUniquelyReferenced() && !spare->hasWeakReference() ? spare : nullptr;
}

// Hands out the free spare `sub`, emptied.
inline void NBinaryEncoder::handOutSpare(NBinaryEncoder* sub, NSmartPtr<MDataEncoder>& out)
{
    sub->m_data->truncateKeepingStorage(0);
    sub->retainUniquelyReferenced();
    out = NSmartPtr<MDataEncoder>::adopt(static_cast<MDataEncoder*>(sub));
}

inline void NBinaryEncoder::openInPlace(NBinaryEncoder* sub)
{
    // A gap for the head, as long as the last nested object's head here,
    // then the object's bytes. The gap is cleared so that nothing stale can
    // reach the wire.
    uint8_t* gap = m_sink->roomToAppend(16);
    if (!gap) [[unlikely]]
        gap = m_sink->reserveAppend(16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(gap), _mm_setzero_si128());
    m_sink->commitAppend(m_nestedHeadGuess);
    sub->m_headRoom = m_nestedHeadGuess;
    sub->m_bodyStart = m_sink->NMutableData::length();
    sub->m_sink = m_sink;
    sub->m_parent = this;
    m_openSub = sub;
    m_sink = nullptr;
}

void NBinaryEncoder::createSubEncoder(NSmartPtr<MDataEncoder>& out)
{
    NBinaryEncoder* sub = m_sink ? freeSpare() : nullptr;
    if (!sub || sub->m_data->capacity() > kBinarySpareSubEncoderMax) [[unlikely]]
        return createSubEncoderSlowly(out);
    handOutSpare(sub, out);
    openInPlace(sub);
}

void NBinaryEncoder::createSubEncoderSlowly(NSmartPtr<MDataEncoder>& out)
{
    settle();
    NBinaryEncoder* sub = freeSpare();
    if (sub && sub->m_data->capacity() <= kBinarySpareSubEncoderMax) {
        handOutSpare(sub, out);
    } else {
        // A spare grown too large for keeping is let go.
        if (sub)
            m_spareSubEncoder = nullptr;
        NSmartPtr<NBinaryEncoder> made = NMakeObject<NBinaryEncoder>();
        if (!m_spareSubEncoder)
            m_spareSubEncoder = made;
        sub = made.get();
        out = sub;
    }
    if (m_sink)
        openInPlace(sub);
}

NResult NBinaryEncoder::closeOpenSub(int32_t field)
{
    NBinaryEncoder* sub = m_openSub;
    NMutableData* shared = sub->m_sink;
    uint64_t bodyStart = sub->m_bodyStart;
    uint64_t end = shared->NMutableData::length();
    if (end < bodyStart) [[unlikely]]
        return closeCutOpenSub(field);
    uint64_t length = end - bodyStart;
    // The bytes move only when the head's length differs from the gap's.
    size_t headLength = (field < 8 ? 1 : field < 1024 ? 2 : NVarintEncodedLength(int64_t(field) * 8 + kNBinaryWireNested))
        + (length < 64 ? 1 : length < 8192 ? 2 : NVarintEncodedLength(int64_t(length)));
    uint64_t headStart = bodyStart - sub->m_headRoom;
    if (headLength != sub->m_headRoom) [[unlikely]]
        moveOpenSubBody(headLength);
    uint8_t* head = shared->mutableBytes() + headStart;
    size_t keyLength = binaryEncoderPutShortKey(field, kNBinaryWireNested, head);
    if (!keyLength) [[unlikely]]
        keyLength = binaryEncoderPutKey(field, kNBinaryWireNested, head);
    binaryEncoderPutVarint(int64_t(length), head + keyLength);
    // Its object handed over, the sub-encoder starts empty again.
    NMutableData* own = sub->m_data.get();
    own->truncateKeepingStorage(0);
    m_sink = shared;
    m_openSub = nullptr;
    sub->m_parent = nullptr;
    sub->m_sink = own;
    return NResult { kNResultOK };
}

void NBinaryEncoder::moveOpenSubBody(size_t headLength)
{
    NBinaryEncoder* sub = m_openSub;
    NMutableData* shared = sub->m_sink;
    uint64_t end = shared->NMutableData::length();
    uint64_t length = end - sub->m_bodyStart;
    size_t room = sub->m_headRoom;
    if (headLength > room) {
        shared->reserveAppend(headLength - room);
        shared->commitAppend(headLength - room);
    } else {
        shared->truncateKeepingStorage(end - (room - headLength));
    }
    uint8_t* body = shared->mutableBytes() + sub->m_bodyStart;
    binaryEncoderMove(body - room + headLength, body, size_t(length));
    m_nestedHeadGuess = uint8_t(headLength);
}

NResult NBinaryEncoder::closeCutOpenSub(int32_t field)
{
    // Cut behind the encoders' backs: what is left is an empty object.
    m_openSub->detachFromParent();
    return writeLengthPrefixed(nullptr, 0, kNBinaryWireNested, field);
}

NResult NBinaryEncoder::encodeSubEncoder(MDataEncoder* subEncoder, int32_t field)
{
    NBinaryEncoder* open = m_openSub;
    if (open && subEncoder == static_cast<MDataEncoder*>(open) && field >= 0 && !open->m_openSub) [[likely]]
        return closeOpenSub(field);
    return encodeSubEncoderSlowly(subEncoder, field);
}

NResult NBinaryEncoder::encodeSubEncoderSlowly(MDataEncoder* subEncoder, int32_t field)
{
    // One with a nested object of its own still open settles it first.
    if (m_openSub && subEncoder == static_cast<MDataEncoder*>(m_openSub) && field >= 0) {
        m_openSub->settle();
        return closeOpenSub(field);
    }
    settle();
    NBinaryEncoder* sub = NCast<NBinaryEncoder>(subEncoder);
    if (!sub || !sub->m_data) {
        NLog(kModule, this, 1, "field %d: not a sub-encoder", int(field));
        return NResult { kNResultInvalidArguments };
    }
    // One writing in place elsewhere (even into this encoder's own
    // ancestors) takes its bytes home first.
    if (sub->m_parent)
        sub->detachFromParent();
    // The payload is copied out first: a sub-encoder given its own parent
    // would otherwise append to the bytes it is writing.
    NMutableData* data = sub->m_data.get();
    if (sub == this) {
        NSmartPtr<NData> copy;
        NData::withBytes(data->bytes(), data->length(), copy);
        return writeLengthPrefixed(copy->bytes(), copy->length(), kNBinaryWireNested, field);
    }
    NResult result = writeLengthPrefixed(data->bytes(), data->length(), kNBinaryWireNested, field);
    // Its object handed over, the sub-encoder starts empty again (as one
    // writing in place does).
    if (result.ok())
        data->truncateKeepingStorage(0);
    return result;
}
