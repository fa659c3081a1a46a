#include "ZuShared/coding/NBinaryEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/coding/BinaryCodingTestSupport.h"
#include "tests/support/NLogCapture.h"

namespace {

using BinaryCodingTest::Bytes;
using BinaryCodingTest::encodeWith;
using BinaryCodingTest::utf8;

NSmartPtr<NNumber> numberOfKind(NNumber::Kind kind)
{
    NSmartPtr<NNumber> number;
    switch (kind) {
    case NNumber::kBool: NNumber::withBool(true, number); break;
    case NNumber::kInt32: NNumber::withInt(-3, number); break;
    case NNumber::kInt64: NNumber::withInt64(INT64_MIN, number); break;
    case NNumber::kFloat: NNumber::withFloat(1.0f, number); break;
    case NNumber::kDouble: NNumber::withDouble(1.0, number); break;
    case NNumber::kUInt32: NNumber::withUnsignedInt(0xFFFFFFFFu, number); break;
    case NNumber::kUInt64: NNumber::withUInt64(UINT64_MAX, number); break;
    }
    return number;
}

// An output stream that takes a number of writes, then fails every write
// with a code.
class FailingStream : public NOutputStream {
    N_CLASS(FailingStream, NOutputStream)
public:
    FailingStream(int accepted, int32_t failure)
        : m_accepted(accepted)
        , m_failure(failure)
    {
    }
    NResult write(const void* buffer, uint64_t length) override
    {
        ++m_calls;
        if (m_accepted-- <= 0)
            return NResult { m_failure };
        const uint8_t* p = static_cast<const uint8_t*>(buffer);
        m_written.insert(m_written.end(), p, p + length);
        return NResult { kNResultOK };
    }
    int m_accepted;
    int32_t m_failure;
    int m_calls = 0;
    Bytes m_written;
};

struct EncodeCase {
    const char* name;
    std::function<NResult(MDataEncoder*)> write;
    Bytes bytes;
};

TEST(NBinaryEncoder, WritesTheWorkedExamples)
{
    const EncodeCase cases[] = {
        { "field 0 uint8 5", [](MDataEncoder* e) { return e->encodeUInt8(5, 0); }, { 0x00, 0x0A } },
        { "field 3 int32 -1", [](MDataEncoder* e) { return e->encodeInt32(-1, 3); }, { 0x30, 0x01 } },
        { "field 1 int32 300", [](MDataEncoder* e) { return e->encodeInt32(300, 1); }, { 0x10, 0xD8, 0x04 } },
        { "field 2 string abc", [](MDataEncoder* e) { return e->encodeString(utf8("abc"), 2); },
            { 0x28, 0x06, 0x61, 0x62, 0x63 } },
        { "field 1 float 1.0", [](MDataEncoder* e) { return e->encodeFloat(1.0f, 1); },
            { 0x12, 0x00, 0x00, 0x80, 0x3F } },
        { "field 2 double 1.0", [](MDataEncoder* e) { return e->encodeDouble(1.0, 2); },
            { 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F } },
        { "field 4 null", [](MDataEncoder* e) { return e->encodeObject(nullptr, 4); }, { 0x4A } },
        { "field 3 empty bytes", [](MDataEncoder* e) { return e->encodeBytes(nullptr, 0, 3); }, { 0x36, 0x00 } },
        { "field 5 nested uint8 7",
            [](MDataEncoder* e) {
                NSmartPtr<MDataEncoder> sub;
                e->createSubEncoder(sub);
                NResult result = sub->encodeUInt8(7, 0);
                return result.failed() ? result : e->encodeSubEncoder(sub, 5);
            },
            { 0x5C, 0x04, 0x00, 0x0E } },
        { "field 1 int64 minimum", [](MDataEncoder* e) { return e->encodeInt64(INT64_MIN, 1); },
            { 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01 } },
        { "field 16 uint8 0", [](MDataEncoder* e) { return e->encodeUInt8(0, 16); }, { 0x80, 0x02, 0x00 } },
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        NResult result { -99 };
        EXPECT_EQ(encodeWith(c.write, &result), c.bytes);
        EXPECT_EQ(result.m_code, 0);
    }
}

// Unsigned values are zero-extended and signed ones sign-extended to the
// same 64-bit pattern before the zig-zag mapping.
TEST(NBinaryEncoder, ExtendsEachWidthToSixtyFourBits)
{
    const EncodeCase cases[] = {
        { "uint8 255", [](MDataEncoder* e) { return e->encodeUInt8(255, 0); }, { 0x00, 0xFE, 0x03 } },
        { "int8 -1", [](MDataEncoder* e) { return e->encodeInt8(-1, 0); }, { 0x00, 0x01 } },
        { "uint16 65535", [](MDataEncoder* e) { return e->encodeUInt16(65535, 0); }, { 0x00, 0xFE, 0xFF, 0x07 } },
        { "int16 -300", [](MDataEncoder* e) { return e->encodeInt16(-300, 0); }, { 0x00, 0xD7, 0x04 } },
        { "uint32 all ones", [](MDataEncoder* e) { return e->encodeUInt32(0xFFFFFFFFu, 0); },
            { 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x1F } },
        { "uint64 all ones", [](MDataEncoder* e) { return e->encodeUInt64(UINT64_MAX, 0); }, { 0x00, 0x01 } },
        { "long max", [](MDataEncoder* e) { return e->encodeLong(std::numeric_limits<long>::max(), 0); },
            { 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01 } },
        { "double -0.0", [](MDataEncoder* e) { return e->encodeDouble(-0.0, 0); },
            { 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80 } },
        { "float NaN keeps its bits",
            [](MDataEncoder* e) { return e->encodeFloat(std::numeric_limits<float>::quiet_NaN(), 0); },
            { 0x02, 0x00, 0x00, 0xC0, 0x7F } },
        { "largest field", [](MDataEncoder* e) { return e->encodeUInt8(1, INT32_MAX); },
            { 0xF0, 0xFF, 0xFF, 0xFF, 0x7F, 0x02 } },
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        NResult result { -99 };
        EXPECT_EQ(encodeWith(c.write, &result), c.bytes);
        EXPECT_EQ(result.m_code, 0);
    }
}

TEST(NBinaryEncoder, WritesNumbersByKind)
{
    struct Case {
        NNumber::Kind kind;
        Bytes bytes;
    };
    const Case cases[] = {
        { NNumber::kBool, { 0x00, 0x02 } },
        { NNumber::kInt32, { 0x00, 0x05 } },
        { NNumber::kInt64, { 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01 } },
        { NNumber::kFloat, { 0x02, 0x00, 0x00, 0x80, 0x3F } },
        { NNumber::kDouble, { 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F } },
        { NNumber::kUInt32, { 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x1F } },
        { NNumber::kUInt64, { 0x00, 0x01 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        NSmartPtr<NNumber> number = numberOfKind(c.kind);
        ASSERT_EQ(number->type(), c.kind);
        EXPECT_EQ(encodeWith([&](MDataEncoder* e) { return e->encodeNumber(number, 0); }), c.bytes);
        EXPECT_EQ(encodeWith([&](MDataEncoder* e) { return e->encodeObject(number, 0); }), c.bytes);
    }
}

TEST(NBinaryEncoder, WritesObjectsByClass)
{
    NSmartPtr<NData> data;
    NData::withBytes("\x01\x02", 2, data);
    EXPECT_EQ(encodeWith([&](MDataEncoder* e) { return e->encodeObject(data, 1); }), (Bytes { 0x16, 0x04, 0x01, 0x02 }));
    EXPECT_EQ(encodeWith([&](MDataEncoder* e) { return e->encodeObject(utf8("abc"), 2); }),
        (Bytes { 0x28, 0x06, 0x61, 0x62, 0x63 }));

    NSmartPtr<BinaryCodingTest::SmallMessage> message = NMakeObject<BinaryCodingTest::SmallMessage>(7);
    EXPECT_EQ(encodeWith([&](MDataEncoder* e) { return e->encodeObject(message, 5); }), (Bytes { 0x5C, 0x04, 0x00, 0x0E }));

    // Neither string, number, data nor a coded object: -1 and no byte.
    NSmartPtr<NMutableArray> array;
    NMutableArray::create(array);
    NResult result { 0 };
    EXPECT_TRUE(encodeWith([&](MDataEncoder* e) { return e->encodeObject(array, 5); }, &result).empty());
    EXPECT_EQ(result.m_code, kNResultFail);
}

// A nested object whose encode fails is not written at all; its result is
// answered.
TEST(NBinaryEncoder, FailedNestedObjectWritesNothing)
{
    NSmartPtr<BinaryCodingTest::SmallMessage> failing = NMakeObject<BinaryCodingTest::SmallMessage>(7, -42);
    NResult result { 0 };
    Bytes bytes = encodeWith(
        [&](MDataEncoder* e) {
            NResult first = e->encodeUInt8(1, 0);
            return first.failed() ? first : e->encodeObject(failing, 5);
        },
        &result);
    EXPECT_EQ(result.m_code, -42);
    EXPECT_EQ(bytes, (Bytes { 0x00, 0x02 }));
}

TEST(NBinaryEncoder, NestsSubEncodersInsideSubEncoders)
{
    Bytes bytes = encodeWith([](MDataEncoder* e) {
        NSmartPtr<MDataEncoder> outer;
        NSmartPtr<MDataEncoder> inner;
        e->createSubEncoder(outer);
        outer->createSubEncoder(inner);
        if (inner->encodeInt32(-1, 3).failed() || outer->encodeSubEncoder(inner, 1).failed()
            || outer->encodeObject(nullptr, 4).failed())
            return NResult { kNResultFail };
        return e->encodeSubEncoder(outer, 2);
    });
    EXPECT_EQ(bytes, (Bytes { 0x2C, 0x0A, 0x1C, 0x04, 0x30, 0x01, 0x4A }));

    // Only a sub-encoder's collected bytes can be nested.
    NResult result { 0 };
    encodeWith([](MDataEncoder* e) { return e->encodeSubEncoder(e, 1); }, &result);
    EXPECT_EQ(result.m_code, kNResultInvalidArguments);
}

TEST(NBinaryEncoder, WritesStringsAsUTF8UpToTheFirstZero)
{
    EXPECT_EQ(encodeWith([](MDataEncoder* e) { return e->encodeString(utf8(""), 2); }), (Bytes { 0x28, 0x00 }));
    EXPECT_EQ(encodeWith([](MDataEncoder* e) { return e->encodeString(utf8("\xC3\xA9"), 2); }),
        (Bytes { 0x28, 0x04, 0xC3, 0xA9 }));

    const NChar withZero[] = { 'a', 0, 'b' };
    NSmartPtr<NString> cut;
    NString::withCharacters(withZero, 3, cut);
    EXPECT_EQ(encodeWith([&](MDataEncoder* e) { return e->encodeString(cut, 2); }), (Bytes { 0x28, 0x02, 'a' }));

    // A lone surrogate has no UTF-8 form: nothing is written.
    const NChar lone[] = { 'a', 0xD800 };
    NSmartPtr<NString> broken;
    NString::withCharacters(lone, 2, broken);
    NResult result { 0 };
    NLogCapture log;
    EXPECT_TRUE(encodeWith([&](MDataEncoder* e) { return e->encodeString(broken, 2); }, &result).empty());
    EXPECT_EQ(result.m_code, kNResultFail);
    encodeWith([](MDataEncoder* e) { return e->encodeString(nullptr, 2); }, &result);
    EXPECT_EQ(result.m_code, kNResultInvalidArguments);
}

TEST(NBinaryEncoder, RefusesNegativeFieldNumbers)
{
    NLogCapture log;
    const std::function<NResult(MDataEncoder*)> writes[] = {
        [](MDataEncoder* e) { return e->encodeUInt8(1, -1); },
        [](MDataEncoder* e) { return e->encodeDouble(1, -2); },
        [](MDataEncoder* e) { return e->encodeBytes("x", 1, -3); },
        [](MDataEncoder* e) { return e->encodeObject(nullptr, -4); },
    };
    for (const auto& write : writes) {
        NResult result { 0 };
        EXPECT_TRUE(encodeWith(write, &result).empty());
        EXPECT_EQ(result.m_code, kNResultInvalidArguments);
    }
}

// The destination's failure is answered unchanged; what was written before
// it stays written.
TEST(NBinaryEncoder, PassesTheStreamFailureThrough)
{
    NSmartPtr<FailingStream> closed = NMakeObject<FailingStream>(0, kNResultSocketBrokenPipe);
    NSmartPtr<NBinaryEncoder> encoder;
    NBinaryEncoder::create(closed, encoder);
    EXPECT_EQ(encoder->encodeUInt8(5, 0).m_code, kNResultSocketBrokenPipe);
    EXPECT_EQ(encoder->encodeObject(nullptr, 1).m_code, kNResultSocketBrokenPipe);

    // The key and length go out, then the payload write fails.
    NSmartPtr<FailingStream> partial = NMakeObject<FailingStream>(1, kNResultSocketResetByPeer);
    NBinaryEncoder::create(partial, encoder);
    EXPECT_EQ(encoder->encodeBytes("abc", 3, 3).m_code, kNResultSocketResetByPeer);
    EXPECT_EQ(partial->m_written, (Bytes { 0x36, 0x06 }));
    EXPECT_EQ(partial->m_calls, 2);
}

// The channel servers keep one encoder and write message after message
// through it.
TEST(NBinaryEncoder, WritesObjectsOneAfterAnother)
{
    Bytes bytes = encodeWith([](MDataEncoder* e) {
        for (uint8_t type = 1; type <= 3; ++type) {
            NResult result = e->encodeUInt8(type, 0);
            if (result.failed())
                return result;
        }
        return NResult { kNResultOK };
    });
    EXPECT_EQ(bytes, (Bytes { 0x00, 0x02, 0x00, 0x04, 0x00, 0x06 }));
}

TEST(NBinaryEncoder, CastsByName)
{
    NSmartPtr<NBinaryEncoder> encoder = NMakeObject<NBinaryEncoder>();
    EXPECT_STREQ(encoder->className(), "NBinaryEncoder");
    MDataEncoder* view = NCast<MDataEncoder>(encoder);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->primaryObject(), encoder.get());
    EXPECT_EQ(NCast<NBinaryEncoder>(view), encoder.get());
    EXPECT_NE(encoder->data(), nullptr);
}

} // namespace
