#pragma once

#include <cstdint>

#include "ZuShared/coding/MDataDecoder.h"
#include "ZuShared/coding/NCodingLimits.h"
#include "ZuShared/object/NObject.h"

// The reader of the tagged binary coding (see NBinaryEncoder.h). parse()
// indexes the fields in one pass without copying the bytes; every reader
// then looks its field up by number and occurrence. Fields that no reader
// asks for are skipped, which is how an older reader passes over what a
// newer writer added. A short message is walked from the field's first
// occurrence; a message of more than kWalkedFields fields has its
// occurrences grouped by field number once, at the first lookup that needs
// it, so that any occurrence of any field is found at once and reading
// repeated fields side by side (keys and values) costs the same per field
// however long the message is.
//
// The bytes come from the network and are trusted for nothing. parse()
// fails with -1 on a key or integer varint cut off by the end, a varint
// longer than ten bytes or carrying bits above the 64th, a negative length,
// a field number below 0, wire type 7, or more than kNBinaryDecoderMaxFields
// fields. A fixed-size or length-prefixed value that runs past the end is
// indexed as the last field and parse() answers 0, so that the fields before
// it stay readable; reading that field answers -1 and leaves the output
// alone. No reader ever touches a byte outside the buffer.
//
// The buffer is borrowed: it must stay alive and unchanged while the decoder
// and any sub-decoder made from it are used. A decoder may live on the
// stack as long as nothing retains it. No lock: one thread at a time.
class NBinaryDecoder : public NObject, public MDataDecoder {
    N_CLASS(NBinaryDecoder, NObject, MDataDecoder)
public:
    NBinaryDecoder();
    ~NBinaryDecoder() override;

    static void create(NSmartPtr<NBinaryDecoder>& out);

    // Indexes `length` bytes; must come before any read. A later call
    // starts over with the new bytes. An empty buffer has no fields.
    NResult parse(const void* bytes, uint64_t length);

    NResult decodeUInt8(uint8_t& out, int32_t field, int32_t n) override;
    NResult decodeUInt16(uint16_t& out, int32_t field, int32_t n) override;
    NResult decodeUInt32(uint32_t& out, int32_t field, int32_t n) override;
    NResult decodeUInt64(uint64_t& out, int32_t field, int32_t n) override;
    NResult decodeInt8(int8_t& out, int32_t field, int32_t n) override;
    NResult decodeInt16(int16_t& out, int32_t field, int32_t n) override;
    NResult decodeInt32(int32_t& out, int32_t field, int32_t n) override;
    NResult decodeLong(long& out, int32_t field, int32_t n) override;
    NResult decodeInt64(int64_t& out, int32_t field, int32_t n) override;
    NResult decodeFloat(float& out, int32_t field, int32_t n) override;
    NResult decodeDouble(double& out, int32_t field, int32_t n) override;
    NResult decodeString(NSmartPtr<NString>& out, int32_t field, int32_t n) override;
    NResult decodeBytes(void* buffer, uint64_t expectedLength, int32_t field, int32_t n) override;
    NResult decodeData(NSmartPtr<NData>& out, int32_t field, int32_t n) override;
    NResult decodeObject(NSmartPtr<NObject>& out, int32_t field, int32_t n) override;
    uint64_t fieldCount() override;
    int64_t fieldNumberAtIndex(uint64_t index) override;
    uint64_t countOfField(int32_t field) override;
    NResult decodeSubDecoder(NSmartPtr<MDataDecoder>& out, int32_t field, int32_t n) override;

private:
    // One indexed field. What parse() learnt of the value is kept with it,
    // so that a reader finds it without decoding again: an integer's value;
    // a float's or double's first byte; a length-prefixed value's first
    // payload byte and its length (-1 when it runs past the end).
    struct Field {
        int64_t key;
        uint64_t position;
        int64_t value;
    };

    // The entry of occurrence n of `field`, or null when there is none.
    const Field* locate(int32_t field, int32_t n);
    const Field* locateWalking(int32_t field, int32_t n);
    // The same, null as well when the wire type is not `wanted`.
    const Field* locateTyped(int32_t field, int32_t n, int32_t wanted);
    NResult readInteger(int32_t field, int32_t n, int64_t& value);
    // readInteger narrowed to the caller's type; out is untouched on failure.
    template<typename T>
    NResult readIntegerAs(int32_t field, int32_t n, T& out)
    {
        int64_t value = 0;
        NResult result = readInteger(field, n, value);
        if (result.ok())
            out = T(value);
        return result;
    }
    // A float or double field as a double (a float widened exactly).
    NResult readReal(int32_t field, int32_t n, double& value, float* asFloat);
    // The payload of a length-prefixed field of the wanted type: -9 when
    // absent or of another type, -1 when it runs past the end.
    NResult payload(int32_t field, int32_t n, int32_t wanted, const uint8_t*& start, uint64_t& length);
    NResult truncated(int32_t field);
    struct Spares;
    // A decoder for a nested object from this thread's spares, or null when
    // all are in use.
    static NSmartPtr<NBinaryDecoder> binaryDecoderSpare();

    // Field numbers below this have their first occurrence indexed.
    static constexpr int32_t kIndexedNumbers = 32;
    // Messages of up to this many fields are walked; longer ones get
    // their occurrences grouped.
    static constexpr uint64_t kWalkedFields = 64;
    struct Occurrences;
    // The grouping of a long message, made on first need.
    Occurrences& occurrences();
    const Field* locateGrouped(int32_t field, int32_t n);
    static constexpr uint64_t kInlineFields = 32;
    // The first entry to look at for occurrences of `field`, or
    // m_fieldCount when it certainly does not occur.
    uint64_t firstCandidate(int32_t field) const;
    void growFields();
    void releaseFields();

    const uint8_t* m_buffer = nullptr;
    uint64_t m_length = 0;
    // The index: a typical message's fields fit in the decoder itself, so a
    // decoder on the stack parses without allocating; longer ones move to
    // the heap, growing by powers of two.
    Field* m_fields = m_inlineFields;
    uint64_t m_fieldCount = 0;
    uint64_t m_fieldCapacity = kInlineFields;
    // For field numbers below kIndexedNumbers: 0 when the number does not
    // occur, else 1 + the index of its first occurrence, 255 meaning "at
    // index 254 or later". Readers of a message go straight to their field
    // instead of walking the keys from the first.
    uint8_t m_firstIndex[kIndexedNumbers] = {};
    // The last occurrence found by a walk, so that reading occurrences 0, 1,
    // 2 ... of a repeated field walks the keys once instead of once per
    // occurrence.
    int32_t m_lastField = -1;
    int32_t m_lastOccurrence = -1;
    uint64_t m_lastIndex = 0;
    // Null until a long message needs it; dropped by the next parse().
    Occurrences* m_occurrences = nullptr;
    Field m_inlineFields[kInlineFields];
};

// The most fields one coded object may hold (a field takes at least one
// byte, so no object of up to 1 MiB reaches it); the index costs 24 bytes a
// field.
constexpr uint64_t kNBinaryDecoderMaxFields = kNCodingMaxEntries;
