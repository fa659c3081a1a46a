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
#include "tests/support/NAllocationHook.h"
#include "tests/support/NLogCapture.h"

namespace {

using BinaryCodingTest::Bytes;
using BinaryCodingTest::encodeWith;
using BinaryCodingTest::encoderOverData;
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

// Each case's write succeeds and gives exactly its bytes.
template <size_t N>
void expectEncodes(const EncodeCase (&cases)[N])
{
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        NResult result { -99 };
        EXPECT_EQ(encodeWith(c.write, &result), c.bytes);
        EXPECT_EQ(result.m_code, 0);
    }
}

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
    expectEncodes(cases);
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
    expectEncodes(cases);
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

// Texts above what is converted on the stack take the string's own UTF-8
// form; both ways cut at U+0000 and refuse a lone surrogate.
TEST(NBinaryEncoder, LongAndShortStringsAgree)
{
    // The units' UTF-8 up to the first zero unit: ASCII letters and the
    // euro sign (three bytes).
    auto utf8Of = [](const std::vector<NChar>& units) {
        std::string out;
        for (NChar unit : units) {
            if (unit == 0)
                break;
            out += unit == 0x20AC ? std::string("\xE2\x82\xAC") : std::string(1, char(unit));
        }
        return out;
    };
    auto payloadOf = [](const Bytes& bytes) {
        // Key 0x18 (field 1, a string), the length as a varint, the bytes.
        size_t at = 1;
        while (at < bytes.size() && (bytes[at] & 0x80))
            ++at;
        return bytes.size() > at && bytes[0] == 0x18 ? std::string(bytes.begin() + long(at) + 1, bytes.end()) : "?";
    };
    for (size_t length : { size_t(5), size_t(256), size_t(257), size_t(3000) }) {
        SCOPED_TRACE(length);
        std::vector<NChar> units(length);
        for (size_t i = 0; i < length; ++i)
            units[i] = NChar(i % 3 == 0 ? 0x20AC : 'a' + i % 26);
        for (int variant = 0; variant < 2; ++variant) {
            if (variant == 1)
                units[length / 2] = 0; // cut there
            NSmartPtr<NString> text;
            NString::withCharacters(units.data(), length, text);
            EXPECT_EQ(payloadOf(encodeWith([&](MDataEncoder* e) { return e->encodeString(text, 1); })), utf8Of(units));
        }
        units[length - 2] = 0xDC00;
        NSmartPtr<NString> text;
        NString::withCharacters(units.data(), length, text);
        NResult result { 0 };
        NLogCapture log;
        EXPECT_TRUE(encodeWith([&](MDataEncoder* e) { return e->encodeString(text, 1); }, &result).empty());
        EXPECT_EQ(result.m_code, kNResultFail);
    }
}

// A message with a nested object, written again and again through one kept
// encoder, as the channel servers do: after the first message nothing is
// allocated, and every message gives the same bytes.
TEST(NBinaryEncoder, KeptEncoderWritesWithoutAllocating)
{
    NSmartPtr<NMutableData> data;
    NMutableData::withCapacity(512, data);
    NSmartPtr<NBinaryEncoder> encoder = encoderOverData(data);
    NSmartPtr<NString> title = utf8("caf\xC3\xA9");
    const uint8_t blob[3] = { 1, 2, 3 };
    auto write = [&]() {
        NSmartPtr<MDataEncoder> outer;
        encoder->createSubEncoder(outer);
        NSmartPtr<MDataEncoder> inner;
        outer->createSubEncoder(inner);
        bool ok = encoder->encodeUInt8(9, 0).ok() && encoder->encodeString(title, 1).ok()
            && encoder->encodeBytes(blob, 3, 2).ok() && encoder->encodeDouble(0.5, 3).ok()
            && inner->encodeInt64(-1, 0).ok() && outer->encodeSubEncoder(inner, 7).ok()
            && encoder->encodeSubEncoder(outer, 4).ok();
        EXPECT_TRUE(ok);
    };
    const Bytes expected { 0x00, 0x12, 0x18, 0x0A, 'c', 'a', 'f', 0xC3, 0xA9, 0x26, 0x06, 1, 2, 3, 0x34, 0, 0, 0, 0,
        0, 0, 0xE0, 0x3F, 0x4C, 0x08, 0x7C, 0x04, 0x00, 0x01 };
    write();
    EXPECT_EQ(Bytes(data->bytes(), data->bytes() + data->length()), expected);
    for (int round = 0; round < 3; ++round) {
        data->setLength(0);
        uint64_t before = NAllocationHook::count();
        write();
        if (NAllocationHook::available())
            EXPECT_EQ(NAllocationHook::count() - before, 0u) << "round " << round;
        EXPECT_EQ(Bytes(data->bytes(), data->bytes() + data->length()), expected);
    }
}

// A sub-encoder still held is never handed out again; one given back comes
// again empty.
TEST(NBinaryEncoder, SubEncodersInUseStayApart)
{
    Bytes bytes = encodeWith([](MDataEncoder* e) {
        NSmartPtr<MDataEncoder> first;
        NSmartPtr<MDataEncoder> second;
        e->createSubEncoder(first);
        e->createSubEncoder(second);
        EXPECT_NE(first.get(), second.get());
        if (first->encodeUInt8(1, 0).failed() || second->encodeUInt8(2, 0).failed()
            || e->encodeSubEncoder(second, 2).failed() || e->encodeSubEncoder(first, 1).failed())
            return NResult { kNResultFail };
        first = nullptr;
        second = nullptr;
        NSmartPtr<MDataEncoder> third;
        e->createSubEncoder(third);
        if (third->encodeUInt8(3, 0).failed())
            return NResult { kNResultFail };
        return e->encodeSubEncoder(third, 3);
    });
    EXPECT_EQ(bytes, (Bytes { 0x2C, 0x04, 0x00, 0x04, 0x1C, 0x04, 0x00, 0x02, 0x3C, 0x04, 0x00, 0x06 }));
}

// Over a stream class of its own, even one derived from the data stream,
// every write goes to that stream's write().
// Over a stream class of its own, even one derived from the data stream,
// every write goes to that stream's write().
class CountingDataStream : public NDataOutputStream {
    N_CLASS(CountingDataStream, NDataOutputStream)
public:
    using NDataOutputStream::NDataOutputStream;
    NResult write(const void* buffer, uint64_t length) override
    {
        ++m_writes;
        return NDataOutputStream::write(buffer, length);
    }
    int m_writes = 0;
};

TEST(NBinaryEncoder, WritesThroughADerivedDataStream)
{
    NSmartPtr<NMutableData> data;
    NMutableData::create(data);
    NSmartPtr<CountingDataStream> stream = NMakeObject<CountingDataStream>(data.get());
    NSmartPtr<NBinaryEncoder> encoder;
    NBinaryEncoder::create(stream, encoder);
    EXPECT_TRUE(encoder->encodeUInt8(5, 0).ok());
    EXPECT_TRUE(encoder->encodeBytes("ab", 2, 1).ok());
    EXPECT_EQ(stream->m_writes, 3);
    EXPECT_EQ(Bytes(data->bytes(), data->bytes() + data->length()), (Bytes { 0x00, 0x0A, 0x16, 0x04, 'a', 'b' }));
}

// The zig-zag varint written out here, so that the expected bytes do not
// come from the encoder under test.
void appendReferenceVarint(Bytes& out, int64_t value)
{
    uint64_t u = (uint64_t(value) << 1) ^ uint64_t(value >> 63);
    for (; u > 127; u >>= 7)
        out.push_back(uint8_t(u | 128));
    out.push_back(uint8_t(u));
}

// A nested object's head (key and length) takes one to fifteen bytes. In
// place, the encoder leaves a gap as long as the last head it wrote, so
// that a run of nested objects of every head length has it move the
// object's bytes down, up, or not at all. Each run goes through one kept
// encoder over a data stream (in place) and over a stream class of its own
// (collected apart), with a field before and after each object.
TEST(NBinaryEncoder, NestsObjectsWithHeadsOfEveryLength)
{
    // Bodies of 0, 2, 63, 64, 8191, 8192 and 70004 bytes: a byte field of
    // this many bytes (none for -1), so that the length takes one, two or
    // three bytes.
    const int64_t payloads[] = { -1, 0, 61, 62, 8188, 8189, 70000 };
    const int32_t fields[] = { 0, 7, 8, 1023, 1024, std::numeric_limits<int32_t>::max() };
    std::vector<uint8_t> payload(70000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 13 + 1);

    Bytes expected;
    for (int32_t field : fields) {
        for (int64_t size : payloads) {
            Bytes body;
            if (size >= 0) {
                body.push_back(0x06); // field 0, bytes
                appendReferenceVarint(body, size);
                body.insert(body.end(), payload.begin(), payload.begin() + size);
            }
            expected.insert(expected.end(), { 0x00, 0x02 }); // field 0, uint8 1
            appendReferenceVarint(expected, int64_t(field) * 8 + 6);
            appendReferenceVarint(expected, int64_t(body.size()));
            expected.insert(expected.end(), body.begin(), body.end());
            expected.insert(expected.end(), { 0x00, 0x04 }); // field 0, uint8 2
        }
    }
    auto writeAll = [&](MDataEncoder* e) {
        for (int32_t field : fields) {
            for (int64_t size : payloads) {
                SCOPED_TRACE(testing::Message() << "field " << field << ", payload " << size);
                EXPECT_TRUE(e->encodeUInt8(1, 0).ok());
                NSmartPtr<MDataEncoder> sub;
                e->createSubEncoder(sub);
                if (size >= 0)
                    EXPECT_TRUE(sub->encodeBytes(payload.data(), uint64_t(size), 0).ok());
                EXPECT_TRUE(e->encodeSubEncoder(sub, field).ok());
                EXPECT_TRUE(e->encodeUInt8(2, 0).ok());
            }
        }
        return NResult { kNResultOK };
    };
    Bytes inPlace = encodeWith(writeAll);
    EXPECT_TRUE(inPlace == expected) << "in place: " << inPlace.size() << " bytes, " << expected.size() << " expected";

    NSmartPtr<NMutableData> data;
    NMutableData::create(data);
    NSmartPtr<CountingDataStream> stream = NMakeObject<CountingDataStream>(data.get());
    NSmartPtr<NBinaryEncoder> encoder;
    NBinaryEncoder::create(stream, encoder);
    (void)writeAll(encoder.get());
    EXPECT_TRUE(Bytes(data->bytes(), data->bytes() + data->length()) == expected) << "collected apart";
}

// A sub-encoder writing in place holds its parent's writes back until it is
// written; whatever its holder does instead, the parent's bytes come out as
// if the sub-encoder had collected apart: one let go unwritten leaves
// nothing, one still held takes its bytes home.
TEST(NBinaryEncoder, SettlesSubEncodersLeftOpen)
{
    const EncodeCase cases[] = {
        { "let go unwritten",
            [](MDataEncoder* e) {
                NSmartPtr<MDataEncoder> sub;
                e->createSubEncoder(sub);
                (void)sub->encodeUInt8(7, 0);
                sub = nullptr;
                return e->encodeUInt8(1, 0);
            },
            { 0x00, 0x02 } },
        { "let go with one of its own open",
            [](MDataEncoder* e) {
                NSmartPtr<MDataEncoder> outer;
                NSmartPtr<MDataEncoder> inner;
                e->createSubEncoder(outer);
                outer->createSubEncoder(inner);
                (void)inner->encodeUInt8(7, 0);
                inner = nullptr;
                outer = nullptr;
                return e->encodeObject(nullptr, 1);
            },
            { 0x1A } },
        { "held while its parent writes",
            [](MDataEncoder* e) {
                NSmartPtr<MDataEncoder> sub;
                e->createSubEncoder(sub);
                NResult result = sub->encodeUInt8(7, 0);
                if (result.ok())
                    result = e->encodeUInt8(1, 0);
                if (result.ok())
                    result = sub->encodeUInt8(8, 1);
                return result.failed() ? result : e->encodeSubEncoder(sub, 2);
            },
            { 0x00, 0x02, 0x2C, 0x08, 0x00, 0x0E, 0x10, 0x10 } },
        { "inner held, outer let go",
            [](MDataEncoder* e) {
                NSmartPtr<MDataEncoder> outer;
                NSmartPtr<MDataEncoder> inner;
                e->createSubEncoder(outer);
                (void)outer->encodeUInt8(5, 0);
                outer->createSubEncoder(inner);
                (void)inner->encodeUInt8(7, 0);
                outer = nullptr;
                return e->encodeSubEncoder(inner, 2);
            },
            { 0x2C, 0x04, 0x00, 0x0E } },
        { "written into another encoder",
            [](MDataEncoder* e) {
                NSmartPtr<NBinaryEncoder> other = NMakeObject<NBinaryEncoder>();
                NSmartPtr<MDataEncoder> sub;
                e->createSubEncoder(sub);
                NResult result = sub->encodeUInt8(7, 0);
                if (result.ok())
                    result = other->encodeSubEncoder(sub, 2);
                NData* moved = other->data();
                EXPECT_EQ(Bytes(moved->bytes(), moved->bytes() + moved->length()), (Bytes { 0x2C, 0x04, 0x00, 0x0E }));
                return result.failed() ? result : e->encodeUInt8(1, 0);
            },
            { 0x00, 0x02 } },
        { "read while writing in place",
            [](MDataEncoder* e) {
                NSmartPtr<MDataEncoder> sub;
                e->createSubEncoder(sub);
                NResult result = sub->encodeUInt8(7, 0);
                NData* own = NCast<NBinaryEncoder>(sub)->data();
                EXPECT_EQ(Bytes(own->bytes(), own->bytes() + own->length()), (Bytes { 0x00, 0x0E }));
                if (result.ok())
                    result = sub->encodeUInt8(8, 1);
                return result.failed() ? result : e->encodeSubEncoder(sub, 2);
            },
            { 0x2C, 0x08, 0x00, 0x0E, 0x10, 0x10 } },
        { "written twice",
            [](MDataEncoder* e) {
                NSmartPtr<MDataEncoder> sub;
                e->createSubEncoder(sub);
                NResult result = sub->encodeUInt8(7, 0);
                if (result.ok())
                    result = e->encodeSubEncoder(sub, 2);
                // Its object handed over, the sub-encoder is empty again.
                if (result.ok())
                    result = sub->encodeUInt8(8, 1);
                return result.failed() ? result : e->encodeSubEncoder(sub, 3);
            },
            { 0x2C, 0x04, 0x00, 0x0E, 0x3C, 0x04, 0x10, 0x10 } },
        { "refused field number, then written",
            [](MDataEncoder* e) {
                NSmartPtr<MDataEncoder> sub;
                e->createSubEncoder(sub);
                NResult result = sub->encodeUInt8(7, 0);
                NLogCapture log;
                EXPECT_EQ(e->encodeSubEncoder(sub, -1).m_code, kNResultInvalidArguments);
                return result.failed() ? result : e->encodeSubEncoder(sub, 2);
            },
            { 0x2C, 0x04, 0x00, 0x0E } },
    };
    expectEncodes(cases);
}

// An encoder that goes while a sub-encoder of its is still held and open
// hands the sub-encoder its bytes and takes them out of the data.
TEST(NBinaryEncoder, ParentGoneLeavesTheSubEncoderItsBytes)
{
    NSmartPtr<NMutableData> data;
    NMutableData::create(data);
    NSmartPtr<NBinaryEncoder> encoder = encoderOverData(data);
    ASSERT_TRUE(encoder->encodeUInt8(1, 0).ok());
    NSmartPtr<MDataEncoder> sub;
    encoder->createSubEncoder(sub);
    ASSERT_TRUE(sub->encodeUInt8(7, 0).ok());
    encoder = nullptr;
    EXPECT_EQ(Bytes(data->bytes(), data->bytes() + data->length()), (Bytes { 0x00, 0x02 }));
    NData* own = NCast<NBinaryEncoder>(sub)->data();
    EXPECT_EQ(Bytes(own->bytes(), own->bytes() + own->length()), (Bytes { 0x00, 0x0E }));
    EXPECT_TRUE(sub->encodeUInt8(8, 1).ok());
    EXPECT_EQ(own->length(), 4u);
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
