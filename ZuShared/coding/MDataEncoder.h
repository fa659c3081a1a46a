#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NNumber;
class NString;

// Writes one object's fields. Every operation writes one field under a field
// number (0 or more; a negative number writes nothing and answers -5) and
// answers 0 or the first negative result of the destination. Nothing is
// rolled back: a failed operation may leave part of its field written.
//
// Integers are written as the 64-bit pattern of the value (unsigned values
// zero-extended, signed ones sign-extended), so an unsigned all-ones value
// and -1 give the same bytes.
class MDataEncoder : public MObject {
    N_INTERFACE(MDataEncoder, MObject)
public:
    virtual NResult encodeUInt8(uint8_t value, int32_t field) = 0;
    virtual NResult encodeUInt16(uint16_t value, int32_t field) = 0;
    virtual NResult encodeUInt32(uint32_t value, int32_t field) = 0;
    virtual NResult encodeUInt64(uint64_t value, int32_t field) = 0;
    virtual NResult encodeInt8(int8_t value, int32_t field) = 0;
    virtual NResult encodeInt16(int16_t value, int32_t field) = 0;
    virtual NResult encodeInt32(int32_t value, int32_t field) = 0;
    virtual NResult encodeLong(long value, int32_t field) = 0;
    virtual NResult encodeInt64(int64_t value, int32_t field) = 0;
    virtual NResult encodeFloat(float value, int32_t field) = 0;
    virtual NResult encodeDouble(double value, int32_t field) = 0;
    // `length` bytes from `bytes` (which may be null when the length is 0).
    virtual NResult encodeBytes(const void* bytes, uint64_t length, int32_t field) = 0;
    // By the number's kind: booleans and signed integers as signed, unsigned
    // integers as unsigned, float and double as themselves. -5 for null.
    virtual NResult encodeNumber(NNumber* number, int32_t field) = 0;
    // The UTF-8 bytes up to the first U+0000. -5 for null; -1 (nothing
    // written) for a text that has no UTF-8 form (a lone surrogate).
    virtual NResult encodeString(NString* string, int32_t field) = 0;
    // Null as a null field, then by class: NString, NNumber, NData, and an
    // MDataCoding object as a nested object (nothing is written when its
    // encode fails; that result is answered). Anything else: -1, nothing
    // written.
    virtual NResult encodeObject(NObject* object, int32_t field) = 0;
    // A new encoder that collects a nested object in memory.
    virtual void createSubEncoder(NSmartPtr<MDataEncoder>& out) = 0;
    // Writes what a sub-encoder made by createSubEncoder collected as one
    // nested field, after which the sub-encoder is empty again; -5 for any
    // other encoder.
    virtual NResult encodeSubEncoder(MDataEncoder* subEncoder, int32_t field) = 0;
};
