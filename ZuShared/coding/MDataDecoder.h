#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NData;
class NString;

// Reads one object's fields by field number and occurrence: occurrence n of
// a field is its (n+1)-th appearance in the coded bytes, counting from 0.
//
// Every reader answers 0 and stores the value, or -9 when that occurrence is
// absent or has a wire type the reader does not take (such a field reads as
// absent). A present field that cannot be read (its value runs past the end
// of the bytes, a string that is not UTF-8, a byte count other than the
// expected one) answers -1. On any failure the output is left as it was.
class MDataDecoder : public MObject {
    N_INTERFACE(MDataDecoder, MObject)
public:
    // Integers: the low bits of the 64-bit value, without a range check
    // (300 read as an unsigned 8-bit value gives 44).
    virtual NResult decodeUInt8(uint8_t& out, int32_t field, int32_t n) = 0;
    virtual NResult decodeUInt16(uint16_t& out, int32_t field, int32_t n) = 0;
    virtual NResult decodeUInt32(uint32_t& out, int32_t field, int32_t n) = 0;
    virtual NResult decodeUInt64(uint64_t& out, int32_t field, int32_t n) = 0;
    virtual NResult decodeInt8(int8_t& out, int32_t field, int32_t n) = 0;
    virtual NResult decodeInt16(int16_t& out, int32_t field, int32_t n) = 0;
    virtual NResult decodeInt32(int32_t& out, int32_t field, int32_t n) = 0;
    virtual NResult decodeLong(long& out, int32_t field, int32_t n) = 0;
    virtual NResult decodeInt64(int64_t& out, int32_t field, int32_t n) = 0;
    // A float or a double field, converted.
    virtual NResult decodeFloat(float& out, int32_t field, int32_t n) = 0;
    virtual NResult decodeDouble(double& out, int32_t field, int32_t n) = 0;
    // Copies a bytes field that holds exactly `expectedLength` bytes into
    // `buffer`; another length answers -1 and copies nothing.
    virtual NResult decodeBytes(void* buffer, uint64_t expectedLength, int32_t field, int32_t n) = 0;
    // A new data with a copy of a bytes field.
    virtual NResult decodeData(NSmartPtr<NData>& out, int32_t field, int32_t n) = 0;
    // A new string from a string field's UTF-8.
    virtual NResult decodeString(NSmartPtr<NString>& out, int32_t field, int32_t n) = 0;
    // A value of the kind on the wire: an integer NNumber (int32 when it
    // fits), a float or double NNumber, an NData, an NString. A null field
    // stores the shared NNull and answers -9; a nested object answers -1
    // (read it with decodeSubDecoder).
    virtual NResult decodeObject(NSmartPtr<NObject>& out, int32_t field, int32_t n) = 0;
    // Every occurrence of every field counts.
    virtual uint64_t fieldCount() = 0;
    // The field number of the index-th field in order of appearance; -1 for
    // an index not below fieldCount().
    virtual int64_t fieldNumberAtIndex(uint64_t index) = 0;
    virtual uint64_t countOfField(int32_t field) = 0;
    // A new decoder over a nested object's bytes (which it borrows from this
    // decoder's buffer). A nested object that does not parse answers the
    // parse's failure.
    virtual NResult decodeSubDecoder(NSmartPtr<MDataDecoder>& out, int32_t field, int32_t n) = 0;
};
