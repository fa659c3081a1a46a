#include "ZuShared/collections/NValue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ZuShared/text/NString.h"

namespace {

std::string valueDescription(NValue* value)
{
    NSmartPtr<NString> text;
    value->description(text);
    return text->cString();
}

TEST(NValue, SizeOfTypeEncoding)
{
    struct Case {
        const char* text;
        int64_t size;
    };
    const Case cases[] = {
        { "{NRange=LL}", 16 },
        { "^v", 8 },
        { "{NPoint=ff}", 8 },
        { "{NIntRect=LLLL}", 32 },
        { "v", 0 },
        { "c", 1 },
        { "S", 2 },
        { "i", 4 },
        { "*", 8 },
        { "^^{A=c}", 8 },
        { "{Outer={Inner=ic}d}", 13 },
        { "{_a1=}", 0 },
        { "{NRange=LL}x", -1 },
        { "ii", -1 },
        { "", -1 },
        { "^", -1 },
        { "{=i}", -1 },
        { "{1A=i}", -1 },
        { "{A=i", -1 },
        { "{A}", -1 },
        { "{A=x}", -1 },
        { "x", -1 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(NValue::sizeOfTypeEncoding(c.text), c.size) << c.text;
    EXPECT_EQ(NValue::sizeOfTypeEncoding(nullptr), -1);
    // Nesting without end is refused instead of exhausting the stack.
    EXPECT_EQ(NValue::sizeOfTypeEncoding((std::string(100000, '^') + "v").c_str()), -1);
    EXPECT_EQ(NValue::sizeOfTypeEncoding(std::string(100000, '{').c_str()), -1);
}

TEST(NValue, Descriptions)
{
    NSmartPtr<NValue> value;
    NValue::withPointer(nullptr, value);
    EXPECT_EQ(valueDescription(value), "<NValue: ptr 0x00000000>");
    NValue::withPointer(reinterpret_cast<void*>(0x123456789AULL), value);
    EXPECT_EQ(valueDescription(value), "<NValue: ptr 0x123456789a>");
    NValue::withRange(3, 4, value);
    EXPECT_EQ(valueDescription(value), "<NValue: NRange 3.4>");
    NValue::withPoint(1.5, -2, value);
    EXPECT_EQ(valueDescription(value), "<NValue: NPoint 1.500000.-2.000000>");
    NValue::withSize(3, 4.25, value);
    EXPECT_EQ(valueDescription(value), "<NValue: NSize 3.000000.4.250000>");
    NValue::withRect(NRect { 1, 2, 3, 4 }, value);
    EXPECT_EQ(valueDescription(value), "<NValue: NRect 1.000000.2.000000 3.000000.4.000000>");
    NValue::withIntPoint(7, -8, value);
    EXPECT_EQ(valueDescription(value), "<NValue: NIntPoint 7.-8>");
    NValue::withIntSize(640, 480, value);
    EXPECT_EQ(valueDescription(value), "<NValue: NIntSize 640.480>");
    // The integer fields print their low 32 bits.
    NValue::withIntRect(NIntRect { 0x100000005LL, 6, -1, 0xFFFFFFFFLL }, value);
    EXPECT_EQ(valueDescription(value), "<NValue: NIntRect 5.6 -1.-1>");
    const uint8_t bytes[3] = { 1, 2, 3 };
    NValue::withBytes(bytes, 3, "{Other=cS}", value);
    EXPECT_EQ(valueDescription(value), "<NValue: type {Other=cS} size 3>");
    // Huge doubles are written whole, not cut.
    NValue::withRect(NRect { 1e300, 1e300, 1e300, 1e300 }, value);
    std::vector<char> expected(4096);
    snprintf(expected.data(), expected.size(), "<NValue: NRect %f.%f %f.%f>", 1e300, 1e300, 1e300, 1e300);
    EXPECT_GT(std::string(expected.data()).size(), 1200u);
    EXPECT_EQ(valueDescription(value), expected.data());
}

TEST(NValue, ReadersAndRoundTrips)
{
    NSmartPtr<NValue> value;
    NValue::withIntRect(NIntRect { 1, 2, 3, 4 }, value);
    NIntRect rect = value->intRectValue();
    EXPECT_EQ(rect.x, 1);
    EXPECT_EQ(rect.height, 4);
    EXPECT_STREQ(value->typeEncoding(), "{NIntRect=LLLL}");
    EXPECT_EQ(value->length(), 32u);
    EXPECT_EQ(NValue::sizeOfTypeEncoding(value->typeEncoding()), 32);
    NIntRect copied {};
    value->getValue(&copied);
    EXPECT_EQ(copied.width, 3);

    NValue::withRange(10, 20, value);
    EXPECT_EQ(value->rangeValue().location, 10u);
    EXPECT_EQ(value->rangeValue().length, 20u);
    NValue::withPoint(0.5, 0.25, value);
    EXPECT_EQ(value->pointValue().y, 0.25);
    NValue::withSize(5, 6, value);
    EXPECT_EQ(value->sizeValue().width, 5);
    NValue::withRect(NRect { 1, 2, 3, 4 }, value);
    EXPECT_TRUE(NRectEqualToRect(value->rectValue(), NRect { 1, 2, 3, 4 }));
    NValue::withIntPoint(9, 10, value);
    EXPECT_EQ(value->intPointValue().x, 9);
    NValue::withIntSize(11, 12, value);
    EXPECT_EQ(value->intSizeValue().height, 12);
    int marker = 0;
    NValue::withPointer(&marker, value);
    EXPECT_EQ(value->pointerValue(), &marker);

    // A record read from a shorter value stops at the value's end; the rest is zero.
    const uint8_t bytes[3] = { 0xFF, 0, 0 };
    NValue::withBytes(bytes, 3, "{Short=cS}", value);
    NIntRect fromShort = value->intRectValue();
    EXPECT_EQ(fromShort.x, 0xFF);
    EXPECT_EQ(fromShort.y, 0);
    EXPECT_EQ(fromShort.height, 0);
    NValue::withBytes(nullptr, 0, "v", value);
    EXPECT_EQ(value->rangeValue().location, 0u);
}

TEST(NValue, EqualityAndCopy)
{
    NSmartPtr<NValue> a;
    NSmartPtr<NValue> b;
    NSmartPtr<NValue> c;
    NValue::withIntPoint(1, 2, a);
    NValue::withIntPoint(1, 2, b);
    EXPECT_TRUE(a->isEqual(b));
    EXPECT_EQ(a->hash(), b->hash());
    // Same bytes under another tag, and the same tag with other bytes.
    NIntSize size { 1, 2 };
    NValue::withBytes(&size, sizeof size, NIntSize::typeEncoding(), c);
    EXPECT_FALSE(a->isEqual(c));
    NValue::withIntPoint(1, 3, c);
    EXPECT_FALSE(a->isEqual(c));
    // A tag that is a prefix of the other.
    NValue::withBytes(&size, sizeof size, "{NIntPoint=L", c);
    EXPECT_FALSE(a->isEqual(c));
    EXPECT_FALSE(a->isEqual(nullptr));

    NSmartPtr<NObject> copy;
    a->copy(copy);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), static_cast<NObject*>(a.get()));
    EXPECT_TRUE(copy->isEqual(a));
    EXPECT_TRUE(a->isEqual(copy));
    EXPECT_STREQ(NCast<NValue>(copy)->typeEncoding(), "{NIntPoint=LL}");
    a->mutableCopy(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(a->nativeObject(), nullptr);
}

// Every byte counts, keyed: values the old hash of a few words folded
// together gave one hash (bytes 4 to 6 over bytes 0 to 2, bytes past 128,
// words that cancel) now hash apart; equal values still hash alike.
TEST(NValue, Hash)
{
    std::vector<uint8_t> long136(136);
    for (size_t i = 0; i < long136.size(); ++i)
        long136[i] = uint8_t(i);
    std::vector<uint8_t> changedPast128 = long136;
    changedPast128[130] ^= 1;
    const std::vector<std::vector<uint8_t>> distinct = {
        {},
        { 3 },
        { 1, 0, 0, 0, 2 },
        { 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8 },
        { 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9 },
        long136,
        changedPast128,
    };
    std::vector<uint64_t> hashes;
    for (const std::vector<uint8_t>& bytes : distinct) {
        NSmartPtr<NValue> value;
        NValue::withBytes(bytes.data(), bytes.size(), "?", value);
        NSmartPtr<NValue> same;
        NValue::withBytes(bytes.data(), bytes.size(), "?", same);
        ASSERT_TRUE(value->isEqual(same));
        EXPECT_EQ(value->hash(), same->hash()) << bytes.size();
        hashes.push_back(value->hash());
    }
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(std::adjacent_find(hashes.begin(), hashes.end()), hashes.end());
}

} // namespace
