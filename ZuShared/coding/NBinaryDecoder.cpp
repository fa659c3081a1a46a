#include "ZuShared/coding/NBinaryDecoder.h"

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "ZuShared/coding/NBinaryEncoder.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NHashKey.h"
#include "ZuShared/object/NMemory.h"
#include "ZuShared/stream/NVarint.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "NBinaryCoding"

namespace {

// Decodes the varint at `at` (below `length`) and moves past it; false when
// the bytes end first, or when it is malformed: ten bytes without an end,
// or a tenth byte carrying bits above the 64th. Most keys, lengths and
// small integers take one byte, which the first test handles.
inline bool binaryDecoderVarintLong(const uint8_t* bytes, uint64_t length, uint64_t& at, int64_t& value)
{
    uint64_t available = length - at;
    uint64_t limit = available < kNVarintMaxLength ? available : kNVarintMaxLength;
    uint64_t u = bytes[at] & 127;
    for (uint64_t i = 1; i < limit; ++i) {
        uint8_t byte = bytes[at + i];
        // The tenth group lands at bit 63: only its lowest bit fits, and it
        // must be the last byte.
        if (i == kNVarintMaxLength - 1 && byte > 1)
            return false;
        u |= uint64_t(byte & 127) << (7 * i);
        if (!(byte & 128)) {
            value = NZigZagDecode(u);
            at += i + 1;
            return true;
        }
    }
    return false;
}

// Decodes the varint at `at` (below `length`) and moves past it; false when
// the bytes end first, or when it is malformed: ten bytes without an end,
// or a tenth byte carrying bits above the 64th. Most keys, lengths and
// small integers take one or two bytes, which are read without a loop.
inline bool binaryDecoderVarint(const uint8_t* bytes, uint64_t length, uint64_t& at, int64_t& value)
{
    uint64_t byte = bytes[at];
    if (byte < 128) {
        value = NZigZagDecode(byte);
        ++at;
        return true;
    }
    if (length - at >= 2 && bytes[at + 1] < 128) {
        value = NZigZagDecode((byte & 127) | uint64_t(bytes[at + 1]) << 7);
        at += 2;
        return true;
    }
    return binaryDecoderVarintLong(bytes, length, at, value);
}

template<typename T>
inline T binaryDecoderLittleEndian(const uint8_t* bytes)
{
    T value;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&value, bytes, sizeof value);
    } else {
        uint64_t bits = 0;
        for (int i = int(sizeof value) - 1; i >= 0; --i)
            bits = bits << 8 | bytes[i];
        if constexpr (sizeof value == 4) {
            uint32_t narrow = uint32_t(bits);
            std::memcpy(&value, &narrow, sizeof value);
        } else {
            std::memcpy(&value, &bits, sizeof value);
        }
    }
    return value;
}

} // namespace

// The occurrences of a long message grouped by field number: for each
// number that occurs, where its run starts in `indexes` and how long it is;
// `indexes` holds the entries' indexes, number after number, each run in
// message order. The numbers sit in an open-addressed table whose slots are
// chosen by the process's hash key: the numbers are the sender's to choose.
struct NBinaryDecoder::Occurrences {
    struct Number {
        int64_t number; // -1: a free slot
        uint32_t start;
        uint32_t count;
    };
    std::vector<Number> slots; // a power of two, at most half used
    std::vector<uint32_t> indexes;
    uint64_t used = 0;

    Number* find(int64_t number)
    {
        uint64_t mask = slots.size() - 1;
        for (uint64_t at = NHashWord(uint64_t(number)) & mask;; at = (at + 1) & mask) {
            Number& slot = slots[at];
            if (slot.number == number || slot.number < 0)
                return &slot;
        }
    }
    Number& insert(int64_t number)
    {
        if ((used + 1) * 2 > slots.size())
            grow();
        Number* slot = find(number);
        if (slot->number < 0) {
            *slot = Number { number, 0, 0 };
            ++used;
        }
        return *slot;
    }
    void grow()
    {
        std::vector<Number> old = std::move(slots);
        slots.assign(old.empty() ? 64 : old.size() * 2, Number { -1, 0, 0 });
        for (const Number& slot : old) {
            if (slot.number >= 0)
                *find(slot.number) = slot;
        }
    }
};

// Decoders for nested objects, kept per thread and handed out again once
// nobody holds them: a message is decoded by a decoder on the stack, so
// that its nested objects would otherwise each cost a new one.
struct NBinaryDecoder::Spares {
    static constexpr int kCapacity = 4;
    NBinaryDecoder* decoders[kCapacity] = {}; // retained

    ~Spares()
    {
        for (NBinaryDecoder* decoder : decoders)
            NReleaseObject(decoder);
    }
};

NSmartPtr<NBinaryDecoder> NBinaryDecoder::binaryDecoderSpare()
{
    static thread_local Spares spares;
    for (NBinaryDecoder*& decoder : spares.decoders) {
        if (!decoder) {
            decoder = new NBinaryDecoder();
            decoder->retain();
        }
        // Kept by these spares alone and known to no one else: counting the
        // caller's reference needs no locked instruction.
        if (decoder->isUniquelyReferenced() && !decoder->hasWeakReference()) {
            decoder->retainUniquelyReferenced();
            return NSmartPtr<NBinaryDecoder>::adopt(decoder);
        }
    }
    return nullptr;
}

NBinaryDecoder::NBinaryDecoder() = default;

NBinaryDecoder::~NBinaryDecoder()
{
    releaseFields();
}

void NBinaryDecoder::releaseFields()
{
    delete m_occurrences;
    m_occurrences = nullptr;
    if (m_fields != m_inlineFields)
        NFree(m_fields);
    m_fields = m_inlineFields;
    m_fieldCapacity = kInlineFields;
    m_fieldCount = 0;
}

void NBinaryDecoder::growFields()
{
    uint64_t capacity = m_fieldCapacity * 2;
    Field* grown = static_cast<Field*>(NMalloc(capacity * sizeof(Field)));
    if (!grown)
        throw std::bad_alloc();
    std::memcpy(grown, m_fields, m_fieldCount * sizeof(Field));
    if (m_fields != m_inlineFields)
        NFree(m_fields);
    m_fields = grown;
    m_fieldCapacity = capacity;
}

uint64_t NBinaryDecoder::firstCandidate(int32_t field) const
{
    if (field >= kIndexedNumbers)
        return 0;
    uint8_t first = m_firstIndex[field];
    if (!first)
        return m_fieldCount;
    return first == 255 ? 254 : uint64_t(first - 1);
}

void NBinaryDecoder::create(NSmartPtr<NBinaryDecoder>& out)
{
    out = NMakeObject<NBinaryDecoder>();
}

NResult NBinaryDecoder::parse(const void* bytes, uint64_t length)
{
    const uint8_t* buffer = static_cast<const uint8_t*>(bytes);
    uint64_t end = bytes ? length : 0;
    m_buffer = buffer;
    m_length = end;
    releaseFields();
    std::memset(m_firstIndex, 0, sizeof m_firstIndex);
    m_lastField = -1;
    m_lastOccurrence = -1;
    m_lastIndex = 0;

    // The index is filled through locals and the count stored once at the
    // end (or before leaving early): a store into the entries or into
    // m_firstIndex could otherwise be any member, and every member would be
    // read again for the next field.
    Field* fields = m_fields;
    uint64_t count = 0;
    uint64_t capacity = m_fieldCapacity;
    uint8_t* firstIndex = m_firstIndex;
    // However parsing ends, the fields indexed so far stay readable.
    struct StoreCount {
        uint64_t& from;
        uint64_t& to;
        ~StoreCount() { to = from; }
    } storeCount { count, m_fieldCount };
    uint64_t at = 0;
    while (at < end) {
        uint64_t keyOffset = at;
        int64_t key = 0;
        if (!binaryDecoderVarint(buffer, end, at, key)) {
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
        if (count == capacity) {
            // Growing copies the entries up to the count.
            m_fieldCount = count;
            if (count >= kNBinaryDecoderMaxFields) {
                NLog(kModule, this, 3, "more than %llu fields", (unsigned long long)kNBinaryDecoderMaxFields);
                return NResult { kNResultFail };
            }
            growFields();
            fields = m_fields;
            capacity = m_fieldCapacity;
        }
        uint64_t position = at;
        int64_t value = 0;
        uint64_t remaining = end - at;
        switch (type) {
        case kNBinaryWireInteger:
            if (!remaining || !binaryDecoderVarint(buffer, end, at, value)) {
                NLog(kModule, this, 3, "integer at offset %llu is cut off or malformed", (unsigned long long)at);
                return NResult { kNResultFail };
            }
            break;
        case kNBinaryWireFloat:
            at = remaining < 4 ? end : at + 4;
            break;
        case kNBinaryWireDouble:
            at = remaining < 8 ? end : at + 8;
            break;
        case kNBinaryWireBytes:
        case kNBinaryWireString:
        case kNBinaryWireNested: {
            uint64_t lengthOffset = at;
            if (!remaining || !binaryDecoderVarint(buffer, end, at, value)) {
                NLog(kModule, this, 3, "length at offset %llu is cut off or malformed", (unsigned long long)lengthOffset);
                return NResult { kNResultFail };
            }
            if (value < 0) {
                NLog(kModule, this, 3, "negative length %lld at offset %llu", (long long)value,
                    (unsigned long long)lengthOffset);
                return NResult { kNResultFail };
            }
            // A value cut off by the end is the last field; its reader fails.
            position = at;
            remaining = end - at;
            if (uint64_t(value) > remaining) {
                value = -1;
                at = end;
            } else {
                at += uint64_t(value);
            }
            break;
        }
        default: // kNBinaryWireNull
            break;
        }
        uint64_t number = uint64_t(key) >> 3;
        if (number < uint64_t(kIndexedNumbers) && !firstIndex[number])
            firstIndex[number] = count < 254 ? uint8_t(count + 1) : 255;
        fields[count++] = Field { key, position, value };
    }
    return NResult { kNResultOK };
}

// Occurrence 0 of a field number with its first occurrence indexed is found
// without a walk; everything else walks the keys. The last occurrence found
// by a walk stays remembered (it is still true of these bytes), so that the
// next occurrence walks on from there.
inline const NBinaryDecoder::Field* NBinaryDecoder::locate(int32_t field, int32_t n)
{
    if (uint32_t(field) < uint32_t(kIndexedNumbers) && n == 0) {
        uint64_t first = m_firstIndex[field];
        if (!first)
            return nullptr;
        if (first != 255)
            return &m_fields[first - 1];
    }
    return locateWalking(field, n);
}

const NBinaryDecoder::Field* NBinaryDecoder::locateWalking(int32_t field, int32_t n)
{
    if (field < 0 || n < 0)
        return nullptr;
    if (m_fieldCount > kWalkedFields)
        return locateGrouped(field, n);
    uint64_t index = firstCandidate(field);
    int32_t seen = 0;
    if (field == m_lastField && m_lastOccurrence >= 0 && n >= m_lastOccurrence) {
        index = m_lastIndex;
        seen = m_lastOccurrence;
    }
    for (; index < m_fieldCount; ++index) {
        const Field& entry = m_fields[index];
        if ((entry.key >> 3) != field)
            continue;
        if (seen == n) {
            m_lastField = field;
            m_lastOccurrence = n;
            m_lastIndex = index;
            return &entry;
        }
        ++seen;
    }
    return nullptr;
}

NBinaryDecoder::Occurrences& NBinaryDecoder::occurrences()
{
    if (m_occurrences)
        return *m_occurrences;
    std::unique_ptr<Occurrences> made = std::make_unique<Occurrences>();
    // Count each number's occurrences, give each number its run, then
    // place every entry in its number's run.
    for (uint64_t i = 0; i < m_fieldCount; ++i)
        ++made->insert(m_fields[i].key >> 3).count;
    uint32_t start = 0;
    for (Occurrences::Number& slot : made->slots) {
        if (slot.number < 0)
            continue;
        slot.start = start;
        start += slot.count;
        slot.count = 0;
    }
    made->indexes.resize(m_fieldCount);
    for (uint64_t i = 0; i < m_fieldCount; ++i) {
        Occurrences::Number* slot = made->find(m_fields[i].key >> 3);
        made->indexes[slot->start + slot->count++] = uint32_t(i);
    }
    m_occurrences = made.release();
    return *m_occurrences;
}

const NBinaryDecoder::Field* NBinaryDecoder::locateGrouped(int32_t field, int32_t n)
{
    Occurrences& grouped = occurrences();
    const Occurrences::Number* slot = grouped.find(field);
    if (slot->number < 0 || uint64_t(n) >= slot->count)
        return nullptr;
    return &m_fields[grouped.indexes[slot->start + uint32_t(n)]];
}

inline const NBinaryDecoder::Field* NBinaryDecoder::locateTyped(int32_t field, int32_t n, int32_t wanted)
{
    const Field* entry = locate(field, n);
    return entry && int32_t(entry->key & 7) == wanted ? entry : nullptr;
}

NResult NBinaryDecoder::truncated(int32_t field)
{
    NLog(kModule, this, 3, "field %d runs past the end of the buffer", int(field));
    return NResult { kNResultFail };
}

inline NResult NBinaryDecoder::readInteger(int32_t field, int32_t n, int64_t& value)
{
    const Field* entry = locateTyped(field, n, kNBinaryWireInteger);
    if (!entry)
        return NResult { kNResultNotFound };
    value = entry->value;
    return NResult { kNResultOK };
}

inline NResult NBinaryDecoder::readReal(int32_t field, int32_t n, double& value, float* asFloat)
{
    const Field* entry = locate(field, n);
    if (!entry)
        return NResult { kNResultNotFound };
    int32_t type = int32_t(entry->key & 7);
    uint64_t position = entry->position;
    uint64_t remaining = m_length - position;
    if (type == kNBinaryWireFloat) {
        if (remaining < 4)
            return truncated(field);
        float single = binaryDecoderLittleEndian<float>(m_buffer + position);
        if (asFloat)
            *asFloat = single;
        value = double(single);
        return NResult { kNResultOK };
    }
    if (type == kNBinaryWireDouble) {
        if (remaining < 8)
            return truncated(field);
        value = binaryDecoderLittleEndian<double>(m_buffer + position);
        if (asFloat)
            *asFloat = float(value);
        return NResult { kNResultOK };
    }
    return NResult { kNResultNotFound };
}

inline NResult NBinaryDecoder::payload(int32_t field, int32_t n, int32_t wanted, const uint8_t*& start, uint64_t& length)
{
    const Field* entry = locateTyped(field, n, wanted);
    if (!entry)
        return NResult { kNResultNotFound };
    if (entry->value < 0)
        return truncated(field);
    start = m_buffer + entry->position;
    length = uint64_t(entry->value);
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
    const uint8_t* start = nullptr;
    uint64_t length = 0;
    NResult result = payload(field, n, kNBinaryWireString, start, length);
    if (result.failed())
        return result;
    NSmartPtr<NString> string;
    NString::withBytes(start, length, kNStringEncodingUTF8, string);
    if (!string) {
        NLog(kModule, this, 3, "field %d is not UTF-8", int(field));
        return NResult { kNResultFail };
    }
    out = std::move(string);
    return result;
}

NResult NBinaryDecoder::decodeBytes(void* buffer, uint64_t expectedLength, int32_t field, int32_t n)
{
    const uint8_t* start = nullptr;
    uint64_t length = 0;
    NResult result = payload(field, n, kNBinaryWireBytes, start, length);
    if (result.failed())
        return result;
    if (length != expectedLength) {
        NLog(kModule, this, 3, "field %d holds %llu bytes, not %llu", int(field), (unsigned long long)length,
            (unsigned long long)expectedLength);
        return NResult { kNResultFail };
    }
    if (length)
        std::memcpy(buffer, start, size_t(length));
    return result;
}

NResult NBinaryDecoder::decodeData(NSmartPtr<NData>& out, int32_t field, int32_t n)
{
    const uint8_t* start = nullptr;
    uint64_t length = 0;
    NResult result = payload(field, n, kNBinaryWireBytes, start, length);
    if (result.failed())
        return result;
    NData::withBytes(start, length, out);
    return result;
}

NResult NBinaryDecoder::decodeObject(NSmartPtr<NObject>& out, int32_t field, int32_t n)
{
    const Field* entry = locate(field, n);
    if (!entry)
        return NResult { kNResultNotFound };
    NResult result { kNResultOK };
    switch (int32_t(entry->key & 7)) {
    case kNBinaryWireInteger: {
        NSmartPtr<NNumber> number;
        NNumber::withLong(entry->value, number);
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
        if ((entry->key & 7) == kNBinaryWireFloat)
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
        // The reference taken for `null` is handed on, not counted again.
        out = NSmartPtr<NObject>::adopt(null.leak());
        return NResult { kNResultNotFound };
    }
    default: // nested objects are read with decodeSubDecoder
        return NResult { kNResultFail };
    }
}

uint64_t NBinaryDecoder::fieldCount()
{
    return m_fieldCount;
}

int64_t NBinaryDecoder::fieldNumberAtIndex(uint64_t index)
{
    if (index >= m_fieldCount)
        return -1;
    return m_fields[index].key >> 3;
}

uint64_t NBinaryDecoder::countOfField(int32_t field)
{
    if (field >= 0 && m_fieldCount > kWalkedFields) {
        Occurrences& grouped = occurrences();
        const Occurrences::Number* slot = grouped.find(field);
        return slot->number < 0 ? 0 : slot->count;
    }
    uint64_t count = 0;
    for (uint64_t i = field < 0 ? m_fieldCount : firstCandidate(field); i < m_fieldCount; ++i)
        if ((m_fields[i].key >> 3) == field)
            ++count;
    return count;
}

NResult NBinaryDecoder::decodeSubDecoder(NSmartPtr<MDataDecoder>& out, int32_t field, int32_t n)
{
    const uint8_t* start = nullptr;
    uint64_t length = 0;
    NResult result = payload(field, n, kNBinaryWireNested, start, length);
    if (result.failed())
        return result;
    NSmartPtr<NBinaryDecoder> sub = binaryDecoderSpare();
    if (!sub)
        sub = NMakeObject<NBinaryDecoder>();
    result = sub->parse(start, length);
    if (result.failed())
        return result;
    // The spare's reference for the caller is handed on, not counted again.
    out = NSmartPtr<MDataDecoder>::adopt(static_cast<MDataDecoder*>(sub.leak()));
    return result;
}
