#include "ZuShared/collections/NNumber.h"

#include <pthread.h>

#include <cmath>
#include <cstring>

#include "ZuShared/text/NString.h"

namespace {

// The shared 0 to 9, false and true. Constant-initialised, so that creators
// called from any static initialiser find them in a defined state. They are
// handed out retained under the lock: releaseSharedInstances may run at
// termination while other threads still ask for them, and must not free one
// between a reader finding it and retaining it.
constexpr int kSharedFalse = 10;
constexpr int kSharedTrue = 11;
constinit pthread_mutex_t gNumberLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
constinit NNumber* gSharedNumbers[12] = {};

// Holders that still own the shared instances at exit let them go.
struct SharedNumbersAtExit {
    ~SharedNumbersAtExit() { NNumber::releaseSharedInstances(); }
} gSharedNumbersAtExit;

// Digits at their value, then false and true.
void sharedNumber(int index, NSmartPtr<NNumber>& out)
{
    NSmartPtr<NNumber> number;
    pthread_mutex_lock(&gNumberLock);
    if (!gSharedNumbers[kSharedFalse]) {
        for (int32_t i = 0; i < 10; ++i)
            gSharedNumbers[i] = new NNumber(i);
        gSharedNumbers[kSharedFalse] = new NNumber(false);
        gSharedNumbers[kSharedTrue] = new NNumber(true);
        for (NNumber* made : gSharedNumbers)
            made->retain();
    }
    number = gSharedNumbers[index];
    pthread_mutex_unlock(&gNumberLock);
    out = number;
}

void sharedDigit(uint64_t value, NSmartPtr<NNumber>& out)
{
    sharedNumber(int(value), out);
}

// Floating to integer conversions that saturate instead of being undefined.
int64_t numberDoubleToInt64(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 9223372036854775808.0)
        return INT64_MAX;
    if (value <= -9223372036854775808.0)
        return INT64_MIN;
    return int64_t(value);
}

int32_t numberDoubleToInt32(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 2147483648.0)
        return INT32_MAX;
    if (value <= -2147483649.0)
        return INT32_MIN;
    return int32_t(value);
}

uint64_t numberDoubleToUInt64(double value)
{
    if (std::isnan(value))
        return 0;
    if (value < 0)
        return uint64_t(numberDoubleToInt64(value));
    if (value >= 18446744073709551616.0)
        return UINT64_MAX;
    return uint64_t(value);
}

} // namespace

NNumber::NNumber(bool value)
    : m_kind(kBool)
{
    m_value.b = value ? 1 : 0;
}

NNumber::NNumber(int32_t value)
    : m_kind(kInt32)
{
    m_value.i32 = value;
}

NNumber::NNumber(uint32_t value)
{
    if (value <= 0x7FFFFFFFu) {
        m_kind = kInt32;
        m_value.i32 = int32_t(value);
    } else {
        m_kind = kUInt32;
        m_value.u32 = value;
    }
}

NNumber::NNumber(int64_t value)
{
    if (value >= INT32_MIN && value <= INT32_MAX) {
        m_kind = kInt32;
        m_value.i32 = int32_t(value);
    } else {
        m_kind = kInt64;
        m_value.i64 = value;
    }
}

NNumber::NNumber(uint64_t value)
{
    if (value <= 0x7FFFFFFFu) {
        m_kind = kInt32;
        m_value.i32 = int32_t(value);
    } else if (value <= 0xFFFFFFFEu) {
        m_kind = kUInt32;
        m_value.u32 = uint32_t(value);
    } else {
        m_kind = kUInt64;
        m_value.u64 = value;
    }
}

NNumber::NNumber(float value)
    : m_kind(kFloat)
{
    m_value.f = value;
}

NNumber::NNumber(double value)
    : m_kind(kDouble)
{
    m_value.d = value;
}

void NNumber::withBool(bool value, NSmartPtr<NNumber>& out)
{
    sharedNumber(value ? kSharedTrue : kSharedFalse, out);
}

void NNumber::trueValue(NSmartPtr<NNumber>& out)
{
    withBool(true, out);
}

void NNumber::falseValue(NSmartPtr<NNumber>& out)
{
    withBool(false, out);
}

void NNumber::withInt(int32_t value, NSmartPtr<NNumber>& out)
{
    if (uint32_t(value) <= 9) {
        sharedDigit(uint32_t(value), out);
        return;
    }
    out = NMakeObject<NNumber>(value);
}

void NNumber::withUnsignedInt(uint32_t value, NSmartPtr<NNumber>& out)
{
    if (value <= 9) {
        sharedDigit(value, out);
        return;
    }
    out = NMakeObject<NNumber>(value);
}

void NNumber::withUInt8(uint8_t value, NSmartPtr<NNumber>& out)
{
    withInt(int32_t(value), out);
}

void NNumber::withLong(int64_t value, NSmartPtr<NNumber>& out)
{
    if (uint64_t(value) <= 9) {
        sharedDigit(uint64_t(value), out);
        return;
    }
    out = NMakeObject<NNumber>(value);
}

void NNumber::withInt64(int64_t value, NSmartPtr<NNumber>& out)
{
    withLong(value, out);
}

void NNumber::withUInt64(uint64_t value, NSmartPtr<NNumber>& out)
{
    if (value <= 9) {
        sharedDigit(value, out);
        return;
    }
    out = NMakeObject<NNumber>(value);
}

void NNumber::withFloat(float value, NSmartPtr<NNumber>& out)
{
    out = NMakeObject<NNumber>(value);
}

void NNumber::withDouble(double value, NSmartPtr<NNumber>& out)
{
    out = NMakeObject<NNumber>(value);
}

void NNumber::releaseSharedInstances()
{
    NNumber* released[12];
    pthread_mutex_lock(&gNumberLock);
    std::memcpy(released, gSharedNumbers, sizeof released);
    std::memset(gSharedNumbers, 0, sizeof gSharedNumbers);
    pthread_mutex_unlock(&gNumberLock);
    for (NNumber* number : released)
        NReleaseObject(number);
}

bool NNumber::boolValue() const
{
    switch (m_kind) {
    case kBool: return m_value.b != 0;
    case kInt32: return m_value.i32 != 0;
    case kInt64: return m_value.i64 != 0;
    case kUInt32: return m_value.u32 != 0;
    case kUInt64: return m_value.u64 != 0;
    default: return false;
    }
}

int32_t NNumber::intValue() const
{
    switch (m_kind) {
    case kBool: return m_value.b ? 1 : 0;
    case kInt32: return m_value.i32;
    case kInt64: return int32_t(uint32_t(m_value.i64));
    case kFloat: return numberDoubleToInt32(m_value.f);
    case kDouble: return numberDoubleToInt32(m_value.d);
    case kUInt32: return int32_t(m_value.u32);
    case kUInt64: return int32_t(uint32_t(m_value.u64));
    default: return 0;
    }
}

uint32_t NNumber::unsignedIntValue() const
{
    switch (m_kind) {
    case kBool: return m_value.b ? 1 : 0;
    case kInt32: return uint32_t(m_value.i32);
    case kInt64: return uint32_t(m_value.i64);
    case kFloat: return uint32_t(numberDoubleToInt64(m_value.f));
    case kDouble: return uint32_t(numberDoubleToInt64(m_value.d));
    case kUInt32: return m_value.u32;
    case kUInt64: return uint32_t(m_value.u64);
    default: return 0;
    }
}

int64_t NNumber::int64Value() const
{
    switch (m_kind) {
    case kBool: return m_value.b ? 1 : 0;
    case kInt32: return m_value.i32;
    case kInt64: return m_value.i64;
    case kFloat: return numberDoubleToInt64(m_value.f);
    case kDouble: return numberDoubleToInt64(m_value.d);
    case kUInt32: return int64_t(m_value.u32);
    case kUInt64: return int64_t(m_value.u64);
    default: return 0;
    }
}

uint64_t NNumber::uint64Value() const
{
    switch (m_kind) {
    case kBool: return m_value.b ? 1 : 0;
    case kInt32: return uint64_t(int64_t(m_value.i32));
    case kInt64: return uint64_t(m_value.i64);
    case kFloat: return numberDoubleToUInt64(m_value.f);
    case kDouble: return numberDoubleToUInt64(m_value.d);
    case kUInt32: return m_value.u32;
    case kUInt64: return m_value.u64;
    default: return 0;
    }
}

float NNumber::floatValue() const
{
    switch (m_kind) {
    case kBool: return m_value.b ? 1.0f : 0.0f;
    case kInt32: return float(m_value.i32);
    case kInt64: return float(m_value.i64);
    case kFloat: return m_value.f;
    case kDouble: return float(m_value.d);
    case kUInt32: return float(m_value.u32);
    case kUInt64: return float(m_value.u64);
    default: return 0.0f;
    }
}

double NNumber::doubleValue() const
{
    switch (m_kind) {
    case kBool: return m_value.b ? 1.0 : 0.0;
    case kInt32: return double(m_value.i32);
    case kInt64: return double(m_value.i64);
    case kFloat: return double(m_value.f);
    case kDouble: return m_value.d;
    case kUInt32: return double(m_value.u32);
    case kUInt64: return double(m_value.u64);
    default: return 0.0;
    }
}

// An unsigned 64-bit value above INT64_MAX: its int64Value reads negative, so
// integer comparisons treat it apart.
bool NNumber::isLargeUnsigned() const
{
    return m_kind == kUInt64 && m_value.u64 > uint64_t(INT64_MAX);
}

int32_t NNumber::compare(NNumber* other) const
{
    if (isFloat() || other->isFloat()) {
        double difference = doubleValue() - other->doubleValue();
        if (difference < 0)
            return -1;
        return difference > 0 ? 1 : 0;
    }
    bool mineLarge = isLargeUnsigned();
    bool theirsLarge = other->isLargeUnsigned();
    if (mineLarge || theirsLarge) {
        if (mineLarge != theirsLarge)
            return mineLarge ? 1 : -1;
        uint64_t a = m_value.u64;
        uint64_t b = other->m_value.u64;
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    int64_t a = int64Value();
    int64_t b = other->int64Value();
    return a < b ? -1 : (a > b ? 1 : 0);
}

bool NNumber::isEqual(NObject* other)
{
    if (!other)
        return false;
    if (other == this)
        return true;
    NNumber* number = NCast<NNumber>(other);
    if (!number)
        return false;
    if (m_kind == kBool || number->m_kind == kBool)
        return m_kind == number->m_kind && boolValue() == number->boolValue();
    if (isInteger() && number->isInteger()) {
        if (isLargeUnsigned() || number->isLargeUnsigned())
            return isLargeUnsigned() && number->isLargeUnsigned() && m_value.u64 == number->m_value.u64;
        return int64Value() == number->int64Value();
    }
    if (isFloat() && number->isFloat())
        return doubleValue() == number->doubleValue();
    return false;
}

uint64_t NNumber::hash()
{
    switch (m_kind) {
    case kBool: return m_value.b ? 1 : 0;
    case kInt32: return uint64_t(int64_t(m_value.i32));
    // Zero-extended, so that an unsigned value equal to a 64-bit one hashes alike.
    case kUInt32: return uint64_t(m_value.u32);
    case kInt64: return uint64_t(m_value.i64);
    case kUInt64: return m_value.u64;
    case kFloat:
    case kDouble: {
        // Equal floats and doubles (1.0f and 1.0, 0.0 and -0.0) hash alike:
        // the pattern of the value as a double.
        double value = doubleValue();
        if (value == 0)
            return 0;
        // A NaN equals only itself: distinct NaNs with one hash would all
        // share a chain that no lookup ever ends early in.
        if (value != value)
            return NObject::hash();
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return bits;
    }
    default: return 0;
    }
}

void NNumber::description(NSmartPtr<NString>& out)
{
    switch (m_kind) {
    case kBool: NString::withCString(m_value.b ? "true" : "false", out); break;
    case kInt32: NString::withCStringFormat(out, "%d", m_value.i32); break;
    case kInt64: NString::withCStringFormat(out, "%lld", static_cast<long long>(m_value.i64)); break;
    case kFloat: NString::withCStringFormat(out, "%f", double(m_value.f)); break;
    case kDouble: NString::withCStringFormat(out, "%f", m_value.d); break;
    case kUInt32: NString::withCStringFormat(out, "%u", m_value.u32); break;
    case kUInt64: NString::withCStringFormat(out, "%llu", static_cast<unsigned long long>(m_value.u64)); break;
    default: out = nullptr; break;
    }
}

void NNumber::copy(NSmartPtr<NObject>& out)
{
    switch (m_kind) {
    case kBool: out = NMakeObject<NNumber>(m_value.b != 0).get(); break;
    case kInt32: out = NMakeObject<NNumber>(m_value.i32).get(); break;
    case kInt64: out = NMakeObject<NNumber>(m_value.i64).get(); break;
    case kFloat: out = NMakeObject<NNumber>(m_value.f).get(); break;
    case kDouble: out = NMakeObject<NNumber>(m_value.d).get(); break;
    case kUInt32: out = NMakeObject<NNumber>(m_value.u32).get(); break;
    case kUInt64: out = NMakeObject<NNumber>(m_value.u64).get(); break;
    default: out = nullptr; break;
    }
}
