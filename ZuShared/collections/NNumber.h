#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

// One boolean, integer or floating-point value as an immutable object. The
// number keeps the kind it was made with; the kind decides conversion,
// equality, hashing, description and how the encoders write it. Shared
// freely between threads.
class NNumber : public NObject {
    N_CLASS(NNumber, NObject)
public:
    enum Kind : int32_t {
        kBool = 0,
        kInt32 = 1,
        kInt64 = 2,
        kFloat = 3,
        kDouble = 4,
        kUInt32 = 5,
        kUInt64 = 6,
    };

    // Plain constructors: the storage rules of the creators below, without
    // the shared instances.
    explicit NNumber(bool value);
    explicit NNumber(int32_t value);
    explicit NNumber(uint32_t value);
    explicit NNumber(int64_t value);
    explicit NNumber(uint64_t value);
    explicit NNumber(float value);
    explicit NNumber(double value);

    // Creators. Booleans and the integers 0 to 9 are shared instances.
    static void withBool(bool value, NSmartPtr<NNumber>& out);
    static void withInt(int32_t value, NSmartPtr<NNumber>& out);
    // Kind 1 up to 0x7FFFFFFF, else 5.
    static void withUnsignedInt(uint32_t value, NSmartPtr<NNumber>& out);
    static void withUInt8(uint8_t value, NSmartPtr<NNumber>& out);
    // Kind 1 when the value fits 32 bits, else 2.
    static void withLong(int64_t value, NSmartPtr<NNumber>& out);
    static void withInt64(int64_t value, NSmartPtr<NNumber>& out);
    // Kind 1 up to 0x7FFFFFFF, 5 up to 0xFFFFFFFE, else 6.
    static void withUInt64(uint64_t value, NSmartPtr<NNumber>& out);
    static void withFloat(float value, NSmartPtr<NNumber>& out);
    static void withDouble(double value, NSmartPtr<NNumber>& out);
    static void trueValue(NSmartPtr<NNumber>& out);
    static void falseValue(NSmartPtr<NNumber>& out);
    // Releases the shared instances; a later creator makes them anew. Called
    // once at termination.
    static void releaseSharedInstances();

    Kind type() const { return m_kind; }

    // Conversions from the stored kind. Floating values outside the range of
    // the integer asked for saturate; NaN gives 0. boolValue of a float or a
    // double is always false.
    bool boolValue() const;
    int32_t intValue() const;
    uint32_t unsignedIntValue() const;
    int64_t int64Value() const;
    int64_t longValue() const { return int64Value(); }
    uint64_t uint64Value() const;
    float floatValue() const;
    double doubleValue() const;

    // -1, 0 or 1. With a floating kind on either side the doubles are
    // compared through their difference (NaN compares equal to everything);
    // otherwise the integer values, by their true value.
    int32_t compare(NNumber* other) const;

    static bool isIntegerType(int32_t kind) { return kind == kInt32 || kind == kInt64 || kind == kUInt32 || kind == kUInt64; }
    static bool isFloatType(int32_t kind) { return kind == kFloat || kind == kDouble; }
    bool isInteger() const { return isIntegerType(m_kind); }
    bool isFloat() const { return isFloatType(m_kind); }
    bool isInt32() const { return m_kind == kInt32; }
    bool fitsUInt32() const { return (m_kind == kInt32 && m_value.i32 >= 0) || m_kind == kUInt32; }
    // An unsigned integer above 2^63 - 1: it equals only another such one.
    bool isLargeUnsigned() const;

    bool isEqual(NObject* other) override;
    uint64_t hash() override;
    // "true" or "false"; "%d", "%lld", "%u" or "%llu" for the integer kinds;
    // "%f" for the floating ones.
    void description(NSmartPtr<NString>& out) override;
    // A new number with the same value and kind, never a shared instance.
    void copy(NSmartPtr<NObject>& out) override;
    void mutableCopy(NSmartPtr<NObject>& out) override { copy(out); }

private:
    union {
        uint8_t b;
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        uint64_t u64;
        float f;
        double d;
    } m_value {};
    Kind m_kind;
};
