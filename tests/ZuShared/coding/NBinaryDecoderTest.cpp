#include "ZuShared/coding/NBinaryDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/coding/BinaryCodingTestSupport.h"
#include "tests/support/NAllocationHook.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NScalingTiming.h"

namespace {

using BinaryCodingTest::Bytes;
using BinaryCodingTest::encodeWith;
using BinaryCodingTest::utf8;

std::string utf8Of(NString* string)
{
    return string ? std::string(string->utf8String()) : std::string("<null>");
}

struct DecodeCase {
    const char* name;
    Bytes bytes;
    std::function<void(NBinaryDecoder&)> check;
};

TEST(NBinaryDecoder, ReadsTheWorkedExamples)
{
    const DecodeCase cases[] = {
        { "field 0 uint8 5", { 0x00, 0x0A },
            [](NBinaryDecoder& d) {
                uint8_t value = 0;
                EXPECT_EQ(d.decodeUInt8(value, 0, 0).m_code, 0);
                EXPECT_EQ(value, 5);
            } },
        { "field 3 int32 -1", { 0x30, 0x01 },
            [](NBinaryDecoder& d) {
                int32_t value = 0;
                EXPECT_EQ(d.decodeInt32(value, 3, 0).m_code, 0);
                EXPECT_EQ(value, -1);
            } },
        { "field 1 int32 300", { 0x10, 0xD8, 0x04 },
            [](NBinaryDecoder& d) {
                int32_t value = 0;
                EXPECT_EQ(d.decodeInt32(value, 1, 0).m_code, 0);
                EXPECT_EQ(value, 300);
            } },
        { "field 2 string abc", { 0x28, 0x06, 0x61, 0x62, 0x63 },
            [](NBinaryDecoder& d) {
                NSmartPtr<NString> value;
                EXPECT_EQ(d.decodeString(value, 2, 0).m_code, 0);
                EXPECT_EQ(utf8Of(value), "abc");
            } },
        { "field 1 float 1.0", { 0x12, 0x00, 0x00, 0x80, 0x3F },
            [](NBinaryDecoder& d) {
                float value = 0;
                EXPECT_EQ(d.decodeFloat(value, 1, 0).m_code, 0);
                EXPECT_EQ(value, 1.0f);
            } },
        { "field 2 double 1.0", { 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F },
            [](NBinaryDecoder& d) {
                double value = 0;
                EXPECT_EQ(d.decodeDouble(value, 2, 0).m_code, 0);
                EXPECT_EQ(value, 1.0);
            } },
        { "field 4 null", { 0x4A },
            [](NBinaryDecoder& d) {
                NSmartPtr<NObject> value;
                EXPECT_EQ(d.decodeObject(value, 4, 0).m_code, kNResultNotFound);
                EXPECT_NE(NCast<NNull>(value), nullptr);
                EXPECT_EQ(d.fieldCount(), 1u);
            } },
        { "field 3 empty bytes", { 0x36, 0x00 },
            [](NBinaryDecoder& d) {
                NSmartPtr<NData> value;
                EXPECT_EQ(d.decodeData(value, 3, 0).m_code, 0);
                ASSERT_TRUE(value);
                EXPECT_EQ(value->length(), 0u);
                EXPECT_EQ(d.decodeBytes(nullptr, 0, 3, 0).m_code, 0);
            } },
        { "field 5 nested uint8 7", { 0x5C, 0x04, 0x00, 0x0E },
            [](NBinaryDecoder& d) {
                NSmartPtr<MDataDecoder> sub;
                ASSERT_EQ(d.decodeSubDecoder(sub, 5, 0).m_code, 0);
                ASSERT_TRUE(sub);
                uint8_t value = 0;
                EXPECT_EQ(sub->decodeUInt8(value, 0, 0).m_code, 0);
                EXPECT_EQ(value, 7);
                EXPECT_EQ(sub->fieldCount(), 1u);
            } },
        { "field 1 int64 minimum", { 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01 },
            [](NBinaryDecoder& d) {
                int64_t value = 0;
                EXPECT_EQ(d.decodeInt64(value, 1, 0).m_code, 0);
                EXPECT_EQ(value, INT64_MIN);
            } },
        { "field 16 uint8 0", { 0x80, 0x02, 0x00 },
            [](NBinaryDecoder& d) {
                uint8_t value = 9;
                EXPECT_EQ(d.decodeUInt8(value, 16, 0).m_code, 0);
                EXPECT_EQ(value, 0);
                EXPECT_EQ(d.fieldNumberAtIndex(0), 16);
            } },
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        NBinaryDecoder decoder;
        ASSERT_EQ(decoder.parse(c.bytes.data(), c.bytes.size()).m_code, 0);
        c.check(decoder);
    }
}

TEST(NBinaryDecoder, RoundTripsEverySixtyFourBitValue)
{
    const int64_t signedValues[] = { 0, 1, -1, 63, -64, 64, int64_t(1) << 62, INT64_MAX, INT64_MIN, INT64_MIN + 1 };
    const uint64_t unsignedValues[] = { 0, 1, uint64_t(1) << 62, uint64_t(1) << 63, UINT64_MAX, UINT64_MAX - 1 };
    Bytes bytes = encodeWith([&](MDataEncoder* e) {
        for (int64_t value : signedValues)
            if (e->encodeInt64(value, 1).failed())
                return NResult { kNResultFail };
        for (uint64_t value : unsignedValues)
            if (e->encodeUInt64(value, 2).failed())
                return NResult { kNResultFail };
        return NResult { kNResultOK };
    });
    NBinaryDecoder decoder;
    ASSERT_EQ(decoder.parse(bytes.data(), bytes.size()).m_code, 0);
    ASSERT_EQ(decoder.countOfField(1), std::size(signedValues));
    ASSERT_EQ(decoder.countOfField(2), std::size(unsignedValues));
    for (size_t i = 0; i < std::size(signedValues); ++i) {
        int64_t value = 0;
        long asLong = 0;
        EXPECT_EQ(decoder.decodeInt64(value, 1, int32_t(i)).m_code, 0);
        EXPECT_EQ(decoder.decodeLong(asLong, 1, int32_t(i)).m_code, 0);
        EXPECT_EQ(value, signedValues[i]);
        EXPECT_EQ(asLong, signedValues[i]);
    }
    for (size_t i = 0; i < std::size(unsignedValues); ++i) {
        uint64_t value = 0;
        EXPECT_EQ(decoder.decodeUInt64(value, 2, int32_t(i)).m_code, 0);
        EXPECT_EQ(value, unsignedValues[i]);
    }
    // The unsigned all-ones pattern is the signed -1.
    int64_t allOnes = 0;
    EXPECT_EQ(decoder.decodeInt64(allOnes, 2, 4).m_code, 0);
    EXPECT_EQ(allOnes, -1);
}

// Integers keep their low bits without a range check.
TEST(NBinaryDecoder, CutsIntegersToTheWidthAskedFor)
{
    Bytes bytes = encodeWith([](MDataEncoder* e) { return e->encodeInt32(300, 1); });
    NBinaryDecoder decoder;
    ASSERT_EQ(decoder.parse(bytes.data(), bytes.size()).m_code, 0);
    uint8_t u8 = 0;
    int8_t i8 = 0;
    uint16_t u16 = 0;
    int16_t i16 = 0;
    uint32_t u32 = 0;
    EXPECT_EQ(decoder.decodeUInt8(u8, 1, 0).m_code, 0);
    EXPECT_EQ(decoder.decodeInt8(i8, 1, 0).m_code, 0);
    EXPECT_EQ(decoder.decodeUInt16(u16, 1, 0).m_code, 0);
    EXPECT_EQ(decoder.decodeInt16(i16, 1, 0).m_code, 0);
    EXPECT_EQ(decoder.decodeUInt32(u32, 1, 0).m_code, 0);
    EXPECT_EQ(u8, 44);
    EXPECT_EQ(i8, 44);
    EXPECT_EQ(u16, 300);
    EXPECT_EQ(i16, 300);
    EXPECT_EQ(u32, 300u);
}

TEST(NBinaryDecoder, EmptyBufferHasNoFields)
{
    NBinaryDecoder decoder;
    ASSERT_EQ(decoder.parse(nullptr, 0).m_code, 0);
    EXPECT_EQ(decoder.fieldCount(), 0u);
    EXPECT_EQ(decoder.fieldNumberAtIndex(0), -1);
    uint8_t value = 3;
    EXPECT_EQ(decoder.decodeUInt8(value, 0, 0).m_code, kNResultNotFound);
    NSmartPtr<NObject> object;
    EXPECT_EQ(decoder.decodeObject(object, 0, 0).m_code, kNResultNotFound);
    EXPECT_EQ(value, 3);
}

TEST(NBinaryDecoder, RejectsWireTypeSeven)
{
    for (uint8_t byte : { uint8_t(0x0E), uint8_t(0x01) }) {
        SCOPED_TRACE(int(byte));
        NLogCapture log;
        NBinaryDecoder decoder;
        EXPECT_EQ(decoder.parse(&byte, 1).m_code, kNResultFail);
        EXPECT_TRUE(log.contains("unknown tag 7")) << log.text();
    }
}

// Bytes that no writer of the format produces fail the parse: nothing is
// indexed past them and the decoder is not used.
TEST(NBinaryDecoder, RejectsMalformedBuffers)
{
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        { "key cut off", { 0x00, 0x0A, 0x80 } },
        { "integer cut off", { 0x00, 0x80, 0x80 } },
        { "integer missing", { 0x00 } },
        { "length cut off", { 0x28, 0x80 } },
        { "length missing", { 0x36 } },
        { "negative length", { 0x36, 0x01 } },
        { "negative length of a string", { 0x28, 0x03, 0x61 } },
        { "negative length of a nested object", { 0x5C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01 } },
        { "eleven-byte key", { 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00 } },
        { "eleven-byte integer", { 0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00 } },
        { "integer above 64 bits", { 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03 } },
        { "negative field number", { 0x03, 0x00 } },
        { "wire type 7 after good fields", { 0x00, 0x0A, 0x4A, 0x1E } },
    };
    NLogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes exact = c.bytes; // sized exactly, so that a read past it is caught
        NBinaryDecoder decoder;
        EXPECT_EQ(decoder.parse(exact.data(), exact.size()).m_code, kNResultFail);
    }
}

// A fault after more fields than the decoder holds in itself fails the
// parse with its own log line; the fields before it stay counted and
// readable. The faults sit in one-, two- and longer-byte keys and values,
// each at the very end of the bytes.
TEST(NBinaryDecoder, FaultAfterManyFieldsKeepsTheFieldsBeforeIt)
{
    constexpr int kGoodFields = 40;
    Bytes good = encodeWith([](MDataEncoder* e) {
        NResult r { kNResultOK };
        for (int32_t i = 0; i < kGoodFields && r.ok(); ++i)
            r = e->encodeInt32(i * 100, i);
        return r;
    });
    struct Case {
        const char* name;
        Bytes tail;
        const char* logged;
    };
    const Case cases[] = {
        { "one-byte key cut off", { 0x80 }, "key at offset " },
        { "two-byte key cut off", { 0x80, 0x80 }, "key at offset " },
        { "eleven-byte key", { 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00 }, "is cut off or malformed" },
        { "wire type 7", { 0x0E }, "unknown tag 7" },
        { "negative field number", { 0x83, 0x01, 0x00 }, "negative field number at offset " },
        { "integer missing", { 0x80, 0x01 }, "integer at offset " },
        { "two-byte integer cut off", { 0x00, 0xFF }, "integer at offset " },
        { "integer above 64 bits", { 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03 }, "integer at offset " },
        { "length missing", { 0x88, 0x01 }, "length at offset " },
        { "two-byte length cut off", { 0x08, 0x80 }, "length at offset " },
        { "negative two-byte length", { 0x08, 0x81, 0x01 }, "negative length -65 at offset " },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = good;
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        NLogCapture log;
        NBinaryDecoder decoder;
        EXPECT_EQ(decoder.parse(bytes.data(), bytes.size()).m_code, kNResultFail);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_EQ(decoder.fieldCount(), uint64_t(kGoodFields));
        for (int32_t i : { 0, 31, 32, kGoodFields - 1 }) {
            int32_t value = -1;
            EXPECT_EQ(decoder.decodeInt32(value, i, 0).m_code, 0) << i;
            EXPECT_EQ(value, i * 100);
        }
    }
}

// Lengths and integers on both sides of the one-, two- and three-byte
// boundaries parse and read back; a payload cut off just after a two-byte
// length is indexed and fails its read.
TEST(NBinaryDecoder, ReadsVarintsAtEveryShortLength)
{
    const int64_t integers[] = { 0, -1, 63, -64, 64, -65, 8191, -8192, 8192, -8193, 1 << 20 };
    const size_t lengths[] = { 0, 63, 64, 127, 128, 8191, 8192, 9000 };
    for (int64_t integer : integers) {
        for (size_t length : lengths) {
            SCOPED_TRACE(std::to_string(integer) + " / " + std::to_string(length));
            Bytes payload(length, 0x5A);
            Bytes bytes = encodeWith([&](MDataEncoder* e) {
                NResult r = e->encodeInt64(integer, 1);
                if (r.ok())
                    r = e->encodeBytes(payload.data(), payload.size(), 200);
                if (r.ok())
                    r = e->encodeInt64(integer, 300);
                return r;
            });
            NBinaryDecoder decoder;
            ASSERT_EQ(decoder.parse(bytes.data(), bytes.size()).m_code, 0);
            int64_t first = 0;
            int64_t last = 0;
            Bytes read(length, 0);
            EXPECT_EQ(decoder.decodeInt64(first, 1, 0).m_code, 0);
            EXPECT_EQ(decoder.decodeBytes(read.data(), length, 200, 0).m_code, 0);
            EXPECT_EQ(decoder.decodeInt64(last, 300, 0).m_code, 0);
            EXPECT_EQ(first, integer);
            EXPECT_EQ(last, integer);
            EXPECT_EQ(read, payload);

            // The last payload byte missing: the bytes field is indexed as the
            // last one and its read fails.
            if (length == 0)
                continue;
            Bytes cut = encodeWith([&](MDataEncoder* e) {
                NResult r = e->encodeInt64(integer, 1);
                if (r.ok())
                    r = e->encodeBytes(payload.data(), payload.size(), 200);
                return r;
            });
            cut.pop_back();
            NLogCapture log;
            NBinaryDecoder truncated;
            ASSERT_EQ(truncated.parse(cut.data(), cut.size()).m_code, 0);
            EXPECT_EQ(truncated.fieldCount(), 2u);
            EXPECT_EQ(truncated.decodeBytes(read.data(), length, 200, 0).m_code, kNResultFail);
            EXPECT_TRUE(log.contains("field 200 runs past the end of the buffer")) << log.text();
            EXPECT_EQ(truncated.decodeInt64(first, 1, 0).m_code, 0);
        }
    }
}

// A value cut off by the end is indexed as the last field, so the fields
// before it stay readable; reading it fails and leaves every output alone.
TEST(NBinaryDecoder, ValueRunningPastTheEndFailsItsRead)
{
    const Bytes prefix = { 0x00, 0x0A };
    struct Case {
        const char* name;
        Bytes tail;
        bool real; // a float or double field
    };
    const Case cases[] = {
        { "float", { 0x12, 0x00, 0x00, 0x80 }, true },
        { "double", { 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0 }, true },
        { "bytes", { 0x36, 0x08, 0x01, 0x02 }, false },
        { "string", { 0x28, 0x06, 0x61, 0x62 }, false },
        { "nested", { 0x5C, 0x04, 0x00 }, false },
        { "huge length", { 0x36, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01 }, false },
    };
    NLogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = prefix;
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        NBinaryDecoder decoder;
        ASSERT_EQ(decoder.parse(bytes.data(), bytes.size()).m_code, 0);
        ASSERT_EQ(decoder.fieldCount(), 2u);
        int32_t field = int32_t(decoder.fieldNumberAtIndex(1));
        uint8_t type = 0;
        EXPECT_EQ(decoder.decodeUInt8(type, 0, 0).m_code, 0);
        EXPECT_EQ(type, 5);

        float single = 7;
        double real = 7;
        uint8_t copied[8] = { 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE };
        NSmartPtr<NData> keptData;
        NData::withBytes("kept", 4, keptData);
        NSmartPtr<NData> data = keptData;
        NSmartPtr<NString> string = utf8("kept");
        NSmartPtr<NString> keptString = string;
        NSmartPtr<NObject> object = string.get();
        NSmartPtr<NBinaryDecoder> keptSub = NMakeObject<NBinaryDecoder>();
        NSmartPtr<MDataDecoder> sub = static_cast<MDataDecoder*>(keptSub.get());

        int32_t expectFloat = c.real ? kNResultFail : kNResultNotFound;
        EXPECT_EQ(decoder.decodeFloat(single, field, 0).m_code, expectFloat);
        EXPECT_EQ(decoder.decodeDouble(real, field, 0).m_code, expectFloat);
        EXPECT_NE(decoder.decodeBytes(copied, 8, field, 0).m_code, 0);
        EXPECT_NE(decoder.decodeData(data, field, 0).m_code, 0);
        EXPECT_NE(decoder.decodeString(string, field, 0).m_code, 0);
        EXPECT_EQ(decoder.decodeObject(object, field, 0).m_code, kNResultFail);
        EXPECT_NE(decoder.decodeSubDecoder(sub, field, 0).m_code, 0);

        EXPECT_EQ(single, 7);
        EXPECT_EQ(real, 7);
        EXPECT_EQ(copied[0], 0xEE);
        EXPECT_EQ(data.get(), keptData.get());
        EXPECT_EQ(string.get(), keptString.get());
        EXPECT_EQ(object.get(), static_cast<NObject*>(keptString.get()));
        EXPECT_EQ(sub.get(), static_cast<MDataDecoder*>(keptSub.get()));
    }
}

TEST(NBinaryDecoder, InvalidUTF8FailsTheStringRead)
{
    const Bytes samples[] = {
        { 0x28, 0x04, 0xC3, 0x28 }, // a lead byte without its continuation
        { 0x28, 0x04, 0xC0, 0x80 }, // overlong U+0000
        { 0x28, 0x0C, 0xED, 0xA0, 0x80, 0xED, 0xB0, 0x80 }, // encoded surrogates
        { 0x28, 0x04, 0xFF, 0x61 },
    };
    NLogCapture log;
    for (const Bytes& bytes : samples) {
        NBinaryDecoder decoder;
        ASSERT_EQ(decoder.parse(bytes.data(), bytes.size()).m_code, 0);
        NSmartPtr<NString> string = utf8("kept");
        NString* kept = string.get();
        EXPECT_EQ(decoder.decodeString(string, 2, 0).m_code, kNResultFail);
        EXPECT_EQ(string.get(), kept);
        NSmartPtr<NObject> object = static_cast<NObject*>(kept);
        EXPECT_EQ(decoder.decodeObject(object, 2, 0).m_code, kNResultFail);
        EXPECT_EQ(object.get(), static_cast<NObject*>(kept));
    }
}

TEST(NBinaryDecoder, ReadsRepeatedFieldsInWritingOrder)
{
    Bytes bytes = encodeWith([](MDataEncoder* e) {
        const int32_t values[] = { 10, 20, 30 };
        for (int i = 0; i < 3; ++i) {
            if (e->encodeInt32(values[i], 4).failed() || e->encodeUInt8(uint8_t(i), 1).failed())
                return NResult { kNResultFail };
        }
        return NResult { kNResultOK };
    });
    NBinaryDecoder decoder;
    ASSERT_EQ(decoder.parse(bytes.data(), bytes.size()).m_code, 0);
    EXPECT_EQ(decoder.fieldCount(), 6u);
    EXPECT_EQ(decoder.countOfField(4), 3u);
    EXPECT_EQ(decoder.countOfField(1), 3u);
    EXPECT_EQ(decoder.countOfField(2), 0u);
    // Out of order and interleaved with another field, so the remembered
    // position of the last lookup cannot stand in for the answer.
    const int32_t order[] = { 2, 0, 1, 1, 2, 0 };
    for (int32_t n : order) {
        int32_t value = 0;
        uint8_t other = 9;
        EXPECT_EQ(decoder.decodeInt32(value, 4, n).m_code, 0);
        EXPECT_EQ(value, 10 * (n + 1));
        EXPECT_EQ(decoder.decodeUInt8(other, 1, n).m_code, 0);
        EXPECT_EQ(other, n);
    }
    int32_t value = 0;
    EXPECT_EQ(decoder.decodeInt32(value, 4, 3).m_code, kNResultNotFound);
    EXPECT_EQ(decoder.decodeInt32(value, 4, -1).m_code, kNResultNotFound);
    EXPECT_EQ(decoder.decodeInt32(value, -4, 0).m_code, kNResultNotFound);
}

// Many fields, field numbers above and below 32, numbers whose first
// occurrence lies beyond the 254th field, read in an order that jumps
// about: every occurrence and every count agrees with a plain model of the
// fields.
TEST(NBinaryDecoder, FindsEveryOccurrenceAmongManyFields)
{
    std::vector<std::pair<int32_t, int64_t>> fields; // (number, value) in writing order
    std::mt19937 random(7);
    for (int i = 0; i < 600; ++i) {
        int32_t number = i < 300 ? int32_t(random() % 40) : int32_t(30 + random() % 12);
        fields.push_back({ number, int64_t(random()) - (1 << 30) });
    }
    Bytes bytes = encodeWith([&](MDataEncoder* e) {
        for (const auto& [number, value] : fields) {
            if (e->encodeInt64(value, number).failed())
                return NResult { kNResultFail };
        }
        return NResult { kNResultOK };
    });
    NBinaryDecoder decoder;
    ASSERT_EQ(decoder.parse(bytes.data(), bytes.size()).m_code, 0);
    ASSERT_EQ(decoder.fieldCount(), fields.size());
    for (int32_t number = 0; number < 45; ++number) {
        std::vector<int64_t> expected;
        for (const auto& field : fields) {
            if (field.first == number)
                expected.push_back(field.second);
        }
        SCOPED_TRACE(number);
        EXPECT_EQ(decoder.countOfField(number), expected.size());
        for (size_t n = expected.size() + 1; n-- > 0;) {
            int64_t value = 0;
            NResult result = decoder.decodeInt64(value, number, int32_t(n));
            if (n == expected.size()) {
                EXPECT_EQ(result.m_code, kNResultNotFound);
                continue;
            }
            EXPECT_EQ(result.m_code, 0);
            EXPECT_EQ(value, expected[n]);
        }
    }
    for (size_t i = 0; i < fields.size(); i += 37)
        EXPECT_EQ(decoder.fieldNumberAtIndex(i), fields[i].first);

    // Parsed again with the first field only, nothing of the first index
    // remains.
    Bytes first = encodeWith([&](MDataEncoder* e) { return e->encodeInt64(fields[0].second, fields[0].first); });
    ASSERT_EQ(decoder.parse(bytes.data(), first.size()).m_code, 0);
    EXPECT_EQ(decoder.fieldCount(), 1u);
    for (int32_t number = 0; number < 45; ++number)
        EXPECT_EQ(decoder.countOfField(number), number == fields[0].first ? 1u : 0u);
}

// Two repeated fields read side by side, as the clipboard record's types
// and data and the capabilities' keys and values are: finding occurrence i
// costs the same whatever i, so 20,000 pairs take about ten times what
// 2,000 take (walking from the first field for each, a hundred times).
TEST(NBinaryDecoder, ReadsRepeatedFieldsSideBySideInLinearTime)
{
    auto message = [](int pairs) {
        return encodeWith([pairs](MDataEncoder* e) {
            for (int i = 0; i < pairs; ++i) {
                if (e->encodeString(utf8("public.type"), 0).failed() || e->encodeBytes("ab", 2, 1).failed())
                    return NResult { kNResultFail };
            }
            return NResult { kNResultOK };
        });
    };
    auto readAll = [](const Bytes& bytes, int pairs) {
        NBinaryDecoder decoder;
        ASSERT_EQ(decoder.parse(bytes.data(), bytes.size()).m_code, 0);
        ASSERT_EQ(decoder.countOfField(0), uint64_t(pairs));
        for (int i = 0; i < pairs; ++i) {
            NSmartPtr<NString> type;
            NSmartPtr<NData> data;
            ASSERT_EQ(decoder.decodeString(type, 0, i).m_code, 0);
            ASSERT_EQ(decoder.decodeData(data, 1, i).m_code, 0);
            ASSERT_EQ(data->length(), 2u);
        }
        NSmartPtr<NString> beyond;
        EXPECT_EQ(decoder.decodeString(beyond, 0, pairs).m_code, kNResultNotFound);
    };
    Bytes small = message(2000);
    Bytes large = message(20000);
    auto [smallSeconds, largeSeconds]
        = NScalingTiming::fastestOfEach(3, [&] { readAll(small, 2000); }, [&] { readAll(large, 20000); });
    EXPECT_LT(largeSeconds, 4 * 10 * smallSeconds + 0.02)
        << "2,000 pairs " << smallSeconds << " s, 20,000 pairs " << largeSeconds << " s";
}

// Field numbers that all share the low bits, each occurring once, read one
// after another (as a media type's attributes are): each is found at once.
TEST(NBinaryDecoder, FindsManyDistinctFieldNumbersInLinearTime)
{
    auto message = [](int count) {
        return encodeWith([count](MDataEncoder* e) {
            for (int i = 0; i < count; ++i) {
                if (e->encodeInt64(i, int32_t(1024 * (i + 1))).failed())
                    return NResult { kNResultFail };
            }
            return NResult { kNResultOK };
        });
    };
    auto readAll = [](const Bytes& bytes, int count) {
        NBinaryDecoder decoder;
        ASSERT_EQ(decoder.parse(bytes.data(), bytes.size()).m_code, 0);
        for (int i = 0; i < count; ++i) {
            int64_t value = -1;
            ASSERT_EQ(decoder.decodeInt64(value, int32_t(1024 * (i + 1)), 0).m_code, 0);
            ASSERT_EQ(value, i);
            ASSERT_EQ(decoder.countOfField(int32_t(1024 * (i + 1))), 1u);
        }
        int64_t value = 0;
        EXPECT_EQ(decoder.decodeInt64(value, 1023, 0).m_code, kNResultNotFound);
    };
    // Both sizes are past the processor's caches: a working set that fits
    // them against one that does not differs in its cost a field by several
    // times on a busy machine (20,000 fields took 73 times 2,000 while
    // other tests started), which is not what this test looks for.
    Bytes small = message(20000);
    Bytes large = message(200000);
    auto [smallSeconds, largeSeconds]
        = NScalingTiming::fastestOfEach(3, [&] { readAll(small, 20000); }, [&] { readAll(large, 200000); });
    EXPECT_LT(largeSeconds, 4 * 10 * smallSeconds + 0.02)
        << "20,000 fields " << smallSeconds << " s, 200,000 fields " << largeSeconds << " s";
}

// A message of integers, floats and strings read on the stack: parsing
// and every read but the string's (a new object) allocate nothing.
TEST(NBinaryDecoder, ReadsWithoutAllocating)
{
    Bytes bytes = encodeWith([](MDataEncoder* e) {
        for (int32_t field = 0; field < 30; ++field) {
            NResult result = field % 3 ? e->encodeInt64(-1000 * field, field) : e->encodeDouble(field, field);
            if (result.failed())
                return result;
        }
        return NResult { kNResultOK };
    });
    uint64_t before = NAllocationHook::count();
    NBinaryDecoder decoder;
    ASSERT_EQ(decoder.parse(bytes.data(), bytes.size()).m_code, 0);
    int64_t sum = 0;
    for (int32_t field = 0; field < 30; ++field) {
        int64_t integer = 0;
        double real = 0;
        if (field % 3) {
            EXPECT_EQ(decoder.decodeInt64(integer, field, 0).m_code, 0);
        } else {
            EXPECT_EQ(decoder.decodeDouble(real, field, 0).m_code, 0);
        }
        sum += integer + int64_t(real);
    }
    if (NAllocationHook::available())
        EXPECT_EQ(NAllocationHook::count() - before, 0u);
    EXPECT_EQ(sum, -300000 + 135);
}

// A sub-decoder still held is never handed out again; one given back
// reads the next nested object.
TEST(NBinaryDecoder, SubDecodersInUseStayApart)
{
    Bytes bytes = encodeWith([](MDataEncoder* e) {
        for (int32_t i = 0; i < 3; ++i) {
            NSmartPtr<MDataEncoder> sub;
            e->createSubEncoder(sub);
            if (sub->encodeInt32(100 + i, 0).failed() || e->encodeSubEncoder(sub, 5).failed())
                return NResult { kNResultFail };
        }
        return NResult { kNResultOK };
    });
    NBinaryDecoder decoder;
    ASSERT_EQ(decoder.parse(bytes.data(), bytes.size()).m_code, 0);
    NSmartPtr<MDataDecoder> first;
    NSmartPtr<MDataDecoder> second;
    ASSERT_EQ(decoder.decodeSubDecoder(first, 5, 0).m_code, 0);
    ASSERT_EQ(decoder.decodeSubDecoder(second, 5, 1).m_code, 0);
    EXPECT_NE(first.get(), second.get());
    int32_t a = 0, b = 0, c = 0;
    EXPECT_EQ(first->decodeInt32(a, 0, 0).m_code, 0);
    EXPECT_EQ(second->decodeInt32(b, 0, 0).m_code, 0);
    EXPECT_EQ(a, 100);
    EXPECT_EQ(b, 101);
    first = nullptr;
    second = nullptr;
    NSmartPtr<MDataDecoder> third;
    ASSERT_EQ(decoder.decodeSubDecoder(third, 5, 2).m_code, 0);
    EXPECT_EQ(third->fieldCount(), 1u);
    EXPECT_EQ(third->decodeInt32(c, 0, 0).m_code, 0);
    EXPECT_EQ(c, 102);
}

// A field of another wire type reads as absent; float and double fields
// convert into each other.
TEST(NBinaryDecoder, WireTypeDecidesWhichReadersAnswer)
{
    Bytes bytes = encodeWith([](MDataEncoder* e) {
        NResult r = e->encodeString(utf8("s"), 1);
        if (r.ok())
            r = e->encodeInt32(3, 2);
        if (r.ok())
            r = e->encodeFloat(0.1f, 3);
        if (r.ok())
            r = e->encodeDouble(0.1, 4);
        if (r.ok())
            r = e->encodeDouble(1e300, 5);
        return r;
    });
    NBinaryDecoder decoder;
    ASSERT_EQ(decoder.parse(bytes.data(), bytes.size()).m_code, 0);
    NSmartPtr<NData> data;
    EXPECT_EQ(decoder.decodeData(data, 1, 0).m_code, kNResultNotFound);
    EXPECT_FALSE(data);
    double real = 5;
    EXPECT_EQ(decoder.decodeDouble(real, 2, 0).m_code, kNResultNotFound);
    EXPECT_EQ(real, 5);
    int32_t integer = 0;
    EXPECT_EQ(decoder.decodeInt32(integer, 1, 0).m_code, kNResultNotFound);
    NSmartPtr<NString> string;
    EXPECT_EQ(decoder.decodeString(string, 2, 0).m_code, kNResultNotFound);

    EXPECT_EQ(decoder.decodeDouble(real, 3, 0).m_code, 0);
    EXPECT_EQ(real, double(0.1f));
    float single = 0;
    EXPECT_EQ(decoder.decodeFloat(single, 4, 0).m_code, 0);
    EXPECT_EQ(single, 0.1f);
    EXPECT_EQ(decoder.decodeFloat(single, 5, 0).m_code, 0);
    EXPECT_TRUE(std::isinf(single));
}

TEST(NBinaryDecoder, DecodesObjectsByWireType)
{
    NSmartPtr<NData> data;
    NData::withBytes("\x00\xFF", 2, data);
    Bytes bytes = encodeWith([&](MDataEncoder* e) {
        NResult r = e->encodeInt64(7, 0);
        if (r.ok())
            r = e->encodeInt64(int64_t(1) << 40, 1);
        if (r.ok())
            r = e->encodeFloat(2.5f, 2);
        if (r.ok())
            r = e->encodeDouble(-0.1, 3);
        if (r.ok())
            r = e->encodeObject(data, 4);
        if (r.ok())
            r = e->encodeString(utf8("\xC3\xA9t\xC3\xA9"), 5);
        if (r.ok())
            r = e->encodeObject(nullptr, 6);
        if (r.ok()) {
            NSmartPtr<BinaryCodingTest::SmallMessage> nested = NMakeObject<BinaryCodingTest::SmallMessage>(1);
            r = e->encodeObject(nested, 7);
        }
        return r;
    });
    NBinaryDecoder decoder;
    ASSERT_EQ(decoder.parse(bytes.data(), bytes.size()).m_code, 0);
    NSmartPtr<NObject> object;

    ASSERT_EQ(decoder.decodeObject(object, 0, 0).m_code, 0);
    NNumber* number = NCast<NNumber>(object);
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(number->type(), NNumber::kInt32);
    EXPECT_EQ(number->intValue(), 7);

    ASSERT_EQ(decoder.decodeObject(object, 1, 0).m_code, 0);
    number = NCast<NNumber>(object);
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(number->type(), NNumber::kInt64);
    EXPECT_EQ(number->int64Value(), int64_t(1) << 40);

    ASSERT_EQ(decoder.decodeObject(object, 2, 0).m_code, 0);
    number = NCast<NNumber>(object);
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(number->type(), NNumber::kFloat);
    EXPECT_EQ(number->floatValue(), 2.5f);

    // A double number written as an object comes back as the same double.
    ASSERT_EQ(decoder.decodeObject(object, 3, 0).m_code, 0);
    number = NCast<NNumber>(object);
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(number->type(), NNumber::kDouble);
    EXPECT_EQ(number->doubleValue(), -0.1);

    ASSERT_EQ(decoder.decodeObject(object, 4, 0).m_code, 0);
    EXPECT_TRUE(NIsEqual(object, data));

    ASSERT_EQ(decoder.decodeObject(object, 5, 0).m_code, 0);
    EXPECT_EQ(utf8Of(NCast<NString>(object)), "\xC3\xA9t\xC3\xA9");

    EXPECT_EQ(decoder.decodeObject(object, 6, 0).m_code, kNResultNotFound);
    EXPECT_NE(NCast<NNull>(object), nullptr);

    // A nested object is not an object value; it is read with a sub-decoder
    // and the output keeps what it held.
    EXPECT_EQ(decoder.decodeObject(object, 7, 0).m_code, kNResultFail);
    EXPECT_NE(NCast<NNull>(object), nullptr);
    NSmartPtr<MDataDecoder> sub;
    ASSERT_EQ(decoder.decodeSubDecoder(sub, 7, 0).m_code, 0);
    BinaryCodingTest::SmallMessage message(0);
    EXPECT_EQ(message.decode(sub).m_code, 0);
    EXPECT_EQ(message.m_type, 1);
}

TEST(NBinaryDecoder, DecodeBytesNeedsTheExactLength)
{
    const Bytes bytes = { 0x16, 0x06, 0x0A, 0x0B, 0x0C };
    NBinaryDecoder decoder;
    ASSERT_EQ(decoder.parse(bytes.data(), bytes.size()).m_code, 0);
    uint8_t out[4] = { 0, 0, 0, 0 };
    NLogCapture log;
    EXPECT_EQ(decoder.decodeBytes(out, 2, 1, 0).m_code, kNResultFail);
    EXPECT_EQ(decoder.decodeBytes(out, 4, 1, 0).m_code, kNResultFail);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(decoder.decodeBytes(out, 3, 1, 0).m_code, 0);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes { 0x0A, 0x0B, 0x0C, 0 }));
}

TEST(NBinaryDecoder, NestedObjectThatDoesNotParseLeavesTheOutput)
{
    // Field 1 nested, holding the one byte 0x0E (wire type 7).
    const Bytes bytes = { 0x1C, 0x02, 0x0E };
    NBinaryDecoder decoder;
    ASSERT_EQ(decoder.parse(bytes.data(), bytes.size()).m_code, 0);
    NSmartPtr<NBinaryDecoder> keep = NMakeObject<NBinaryDecoder>();
    NSmartPtr<MDataDecoder> sub = static_cast<MDataDecoder*>(keep.get());
    NLogCapture log;
    EXPECT_EQ(decoder.decodeSubDecoder(sub, 1, 0).m_code, kNResultFail);
    EXPECT_EQ(sub.get(), static_cast<MDataDecoder*>(keep.get()));
    EXPECT_TRUE(log.contains("unknown tag 7"));
}

// The index costs 24 bytes a field, so a huge buffer of one-byte fields is
// refused instead of indexed.
TEST(NBinaryDecoder, BoundsTheNumberOfFields)
{
    Bytes nulls(kNBinaryDecoderMaxFields, 0x0A); // field 0, wire type 5
    NBinaryDecoder decoder;
    ASSERT_EQ(decoder.parse(nulls.data(), nulls.size()).m_code, 0);
    EXPECT_EQ(decoder.fieldCount(), kNBinaryDecoderMaxFields);
    nulls.push_back(0x0A);
    NLogCapture log;
    EXPECT_EQ(decoder.parse(nulls.data(), nulls.size()).m_code, kNResultFail);
}

// Every prefix of a well-formed message either fails to parse or parses to
// fields that each read back the same value or fail; nothing reads past the
// prefix (each is its own exactly-sized allocation for the sanitizer).
TEST(NBinaryDecoder, EveryPrefixReadsSafely)
{
    Bytes whole = encodeWith([](MDataEncoder* e) {
        NResult r = e->encodeUInt8(3, 0);
        if (r.ok())
            r = e->encodeInt64(-123456789012345, 1);
        if (r.ok())
            r = e->encodeFloat(1.5f, 2);
        if (r.ok())
            r = e->encodeDouble(2.25, 3);
        if (r.ok())
            r = e->encodeBytes("bytes", 5, 4);
        if (r.ok())
            r = e->encodeString(utf8("str\xC3\xA9"), 5);
        if (r.ok()) {
            NSmartPtr<BinaryCodingTest::SmallMessage> nested = NMakeObject<BinaryCodingTest::SmallMessage>(9);
            r = e->encodeObject(nested, 6);
        }
        return r;
    });
    NLogCapture log;
    for (size_t length = 0; length <= whole.size(); ++length) {
        SCOPED_TRACE(length);
        std::vector<uint8_t>* prefix = new std::vector<uint8_t>(whole.begin(), whole.begin() + long(length));
        NBinaryDecoder decoder;
        NResult parsed = decoder.parse(prefix->data(), prefix->size());
        if (parsed.ok()) {
            uint8_t u8 = 0;
            int64_t i64 = 0;
            float f = 0;
            double d = 0;
            uint8_t raw[5];
            NSmartPtr<NString> s;
            NSmartPtr<MDataDecoder> sub;
            NResult r = decoder.decodeUInt8(u8, 0, 0);
            EXPECT_TRUE(r.m_code == kNResultNotFound || (r.ok() && u8 == 3));
            r = decoder.decodeInt64(i64, 1, 0);
            EXPECT_TRUE(r.m_code == kNResultNotFound || (r.ok() && i64 == -123456789012345));
            r = decoder.decodeFloat(f, 2, 0);
            EXPECT_TRUE(r.failed() || f == 1.5f);
            r = decoder.decodeDouble(d, 3, 0);
            EXPECT_TRUE(r.failed() || d == 2.25);
            r = decoder.decodeBytes(raw, 5, 4, 0);
            EXPECT_TRUE(r.failed() || std::memcmp(raw, "bytes", 5) == 0);
            r = decoder.decodeString(s, 5, 0);
            EXPECT_TRUE(r.failed() || utf8Of(s) == "str\xC3\xA9");
            r = decoder.decodeSubDecoder(sub, 6, 0);
            EXPECT_TRUE(r.failed() || sub->countOfField(0) == 1);
        }
        if (length == whole.size()) {
            EXPECT_EQ(parsed.m_code, 0);
        }
        delete prefix;
    }
}

// Random messages of every wire type read back what was written.
TEST(NBinaryDecoder, RandomMessagesRoundTrip)
{
    std::mt19937_64 random(7);
    for (int round = 0; round < 200; ++round) {
        struct Field {
            int32_t number;
            int kind;
            int64_t integer;
            double real;
            std::string text;
        };
        std::vector<Field> fields(random() % 24);
        for (Field& f : fields) {
            f.number = int32_t(random() % 40);
            f.kind = int(random() % 5);
            f.integer = int64_t(random()) >> (random() % 64);
            f.real = double(int64_t(random() % 2000000) - 1000000) / 64.0;
            f.text = std::string(random() % 200, char('a' + random() % 26));
        }
        Bytes bytes = encodeWith([&](MDataEncoder* e) {
            for (const Field& f : fields) {
                NResult r { 0 };
                switch (f.kind) {
                case 0: r = e->encodeInt64(f.integer, f.number); break;
                case 1: r = e->encodeFloat(float(f.real), f.number); break;
                case 2: r = e->encodeDouble(f.real, f.number); break;
                case 3: r = e->encodeBytes(f.text.data(), f.text.size(), f.number); break;
                default: r = e->encodeString(utf8(f.text.c_str()), f.number); break;
                }
                if (r.failed())
                    return r;
            }
            return NResult { kNResultOK };
        });
        NBinaryDecoder decoder;
        ASSERT_EQ(decoder.parse(bytes.data(), bytes.size()).m_code, 0);
        ASSERT_EQ(decoder.fieldCount(), fields.size());
        std::vector<int32_t> seen(40, 0);
        for (size_t i = 0; i < fields.size(); ++i) {
            const Field& f = fields[i];
            int32_t n = seen[size_t(f.number)]++;
            EXPECT_EQ(decoder.fieldNumberAtIndex(i), f.number);
            NSmartPtr<NObject> object;
            ASSERT_EQ(decoder.decodeObject(object, f.number, n).m_code, 0);
            switch (f.kind) {
            case 0: EXPECT_EQ(NCast<NNumber>(object)->int64Value(), f.integer); break;
            case 1: EXPECT_EQ(NCast<NNumber>(object)->floatValue(), float(f.real)); break;
            case 2: EXPECT_EQ(NCast<NNumber>(object)->doubleValue(), f.real); break;
            case 3: EXPECT_EQ(NCast<NData>(object)->byteString(), f.text); break;
            default: EXPECT_EQ(utf8Of(NCast<NString>(object)), f.text); break;
            }
        }
    }
}

TEST(NBinaryDecoder, CastsByName)
{
    NSmartPtr<NBinaryDecoder> decoder;
    NBinaryDecoder::create(decoder);
    EXPECT_STREQ(decoder->className(), "NBinaryDecoder");
    MDataDecoder* view = NCast<MDataDecoder>(decoder);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->primaryObject(), decoder.get());
}

} // namespace
