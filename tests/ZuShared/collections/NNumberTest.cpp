#include "ZuShared/collections/NNumber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "ZuShared/collections/NNull.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"

namespace {

NSmartPtr<NNumber> withInt(int32_t value)
{
    NSmartPtr<NNumber> number;
    NNumber::withInt(value, number);
    return number;
}

NSmartPtr<NNumber> withLong(int64_t value)
{
    NSmartPtr<NNumber> number;
    NNumber::withLong(value, number);
    return number;
}

NSmartPtr<NNumber> withUInt64(uint64_t value)
{
    NSmartPtr<NNumber> number;
    NNumber::withUInt64(value, number);
    return number;
}

NSmartPtr<NNumber> withUnsignedInt(uint32_t value)
{
    NSmartPtr<NNumber> number;
    NNumber::withUnsignedInt(value, number);
    return number;
}

NSmartPtr<NNumber> withDouble(double value)
{
    NSmartPtr<NNumber> number;
    NNumber::withDouble(value, number);
    return number;
}

NSmartPtr<NNumber> withFloat(float value)
{
    NSmartPtr<NNumber> number;
    NNumber::withFloat(value, number);
    return number;
}

NSmartPtr<NNumber> withBool(bool value)
{
    NSmartPtr<NNumber> number;
    NNumber::withBool(value, number);
    return number;
}

TEST(NNumber, CreatorsStoreTheNarrowestKind)
{
    struct Case {
        const char* label;
        NSmartPtr<NNumber> number;
        NNumber::Kind kind;
    };
    const Case cases[] = {
        { "withInt(-1)", withInt(-1), NNumber::kInt32 },
        { "withLong(0x80000000)", withLong(0x80000000LL), NNumber::kInt64 },
        { "withLong(-5)", withLong(-5), NNumber::kInt32 },
        { "withLong(INT32_MIN)", withLong(INT32_MIN), NNumber::kInt32 },
        { "withLong(INT32_MIN - 1)", withLong(int64_t(INT32_MIN) - 1), NNumber::kInt64 },
        { "withUnsignedInt(0x7FFFFFFF)", withUnsignedInt(0x7FFFFFFF), NNumber::kInt32 },
        { "withUnsignedInt(0xFFFFFFFF)", withUnsignedInt(0xFFFFFFFF), NNumber::kUInt32 },
        { "withUInt64(0x7FFFFFFF)", withUInt64(0x7FFFFFFF), NNumber::kInt32 },
        { "withUInt64(0xFFFFFFFE)", withUInt64(0xFFFFFFFE), NNumber::kUInt32 },
        { "withUInt64(0xFFFFFFFF)", withUInt64(0xFFFFFFFF), NNumber::kUInt64 },
        { "withFloat(0.5)", withFloat(0.5f), NNumber::kFloat },
        { "withDouble(0.5)", withDouble(0.5), NNumber::kDouble },
        { "withBool(true)", withBool(true), NNumber::kBool },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.number->type(), c.kind);
    }
    NSmartPtr<NNumber> byte;
    NNumber::withUInt8(200, byte);
    EXPECT_EQ(byte->type(), NNumber::kInt32);
    EXPECT_EQ(byte->intValue(), 200);
}

TEST(NNumber, SmallIntegersAndBooleansAreShared)
{
    EXPECT_EQ(withInt(7).get(), withInt(7).get());
    EXPECT_EQ(withInt(7).get(), withLong(7).get());
    EXPECT_EQ(withInt(0).get(), withUInt64(0).get());
    EXPECT_EQ(withInt(9).get(), withUnsignedInt(9).get());
    EXPECT_NE(withInt(10).get(), withInt(10).get());
    EXPECT_NE(withInt(-1).get(), withInt(-1).get()) << "the cache test is unsigned";

    NSmartPtr<NNumber> yes;
    NNumber::trueValue(yes);
    EXPECT_EQ(yes.get(), withBool(true).get());
    NSmartPtr<NNumber> no;
    NNumber::falseValue(no);
    EXPECT_EQ(no.get(), withBool(false).get());
    EXPECT_NE(yes.get(), no.get());

    // Users' retain and release pairs never free a shared instance.
    int32_t before = yes->retainCount();
    for (int i = 0; i < 100; ++i) {
        NSmartPtr<NNumber> again;
        NNumber::withBool(true, again);
    }
    EXPECT_EQ(yes->retainCount(), before);

    // Releasing the shared instances lets the holders go; later creators make
    // new ones.
    NNumber* oldSeven = withInt(7).get();
    NSmartPtr<NNumber> keep(oldSeven);
    int32_t held = keep->retainCount();
    NNumber::releaseSharedInstances();
    EXPECT_EQ(keep->retainCount(), held - 1);
    NSmartPtr<NNumber> newSeven = withInt(7);
    EXPECT_NE(newSeven.get(), oldSeven);
    EXPECT_TRUE(newSeven->isEqual(keep));
}

// Termination releases the shared instances while other threads may still
// ask for them: each one gets a live number of the right value, an old one
// or a new one.
TEST(NNumber, SharedInstancesReleasedWhileOtherThreadsAskForThem)
{
    std::atomic<bool> done { false };
    std::atomic<int> wrong { 0 };
    auto ask = [&] {
        while (!done) {
            NSmartPtr<NNumber> yes = withBool(true);
            NSmartPtr<NNumber> no = withBool(false);
            NSmartPtr<NNumber> seven = withInt(7);
            if (!yes->boolValue() || no->boolValue() || seven->intValue() != 7)
                ++wrong;
        }
    };
    std::thread first(ask);
    std::thread second(ask);
    for (int i = 0; i < 2000; ++i)
        NNumber::releaseSharedInstances();
    done = true;
    first.join();
    second.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(NNumber, Conversions)
{
    struct Case {
        const char* label;
        NSmartPtr<NNumber> number;
        bool boolValue;
        int32_t intValue;
        uint32_t unsignedIntValue;
        int64_t int64Value;
        uint64_t uint64Value;
        double doubleValue;
    };
    const Case cases[] = {
        { "true", withBool(true), true, 1, 1, 1, 1, 1.0 },
        { "false", withBool(false), false, 0, 0, 0, 0, 0.0 },
        { "-1", withInt(-1), true, -1, 0xFFFFFFFFu, -1, UINT64_MAX, -1.0 },
        { "0x123456789", withLong(0x123456789LL), true, 0x23456789, 0x23456789u, 0x123456789LL, 0x123456789ULL,
            4886718345.0 },
        { "0xFFFFFFFF as kind 5", withUnsignedInt(0xFFFFFFFF), true, -1, 0xFFFFFFFFu, 0xFFFFFFFFLL, 0xFFFFFFFFULL,
            4294967295.0 },
        { "UINT64_MAX", withUInt64(UINT64_MAX), true, -1, 0xFFFFFFFFu, -1, UINT64_MAX, 18446744073709551615.0 },
        { "2.5", withDouble(2.5), false, 2, 2, 2, 2, 2.5 },
        { "-2.7", withDouble(-2.7), false, -2, 0xFFFFFFFEu, -2, uint64_t(-2), -2.7 },
        { "0.0", withDouble(0.0), false, 0, 0, 0, 0, 0.0 },
        { "1.5f", withFloat(1.5f), false, 1, 1, 1, 1, 1.5 },
        // Out of range: saturated, not undefined.
        { "1e30", withDouble(1e30), false, INT32_MAX, 0xFFFFFFFFu, INT64_MAX, UINT64_MAX, 1e30 },
        { "-1e30", withDouble(-1e30), false, INT32_MIN, 0, INT64_MIN, uint64_t(INT64_MIN), -1e30 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.number->boolValue(), c.boolValue);
        EXPECT_EQ(c.number->intValue(), c.intValue);
        EXPECT_EQ(c.number->unsignedIntValue(), c.unsignedIntValue);
        EXPECT_EQ(c.number->int64Value(), c.int64Value);
        EXPECT_EQ(c.number->longValue(), c.int64Value);
        EXPECT_EQ(c.number->uint64Value(), c.uint64Value);
        EXPECT_DOUBLE_EQ(c.number->doubleValue(), c.doubleValue);
        EXPECT_FLOAT_EQ(c.number->floatValue(), float(c.doubleValue));
    }
    NSmartPtr<NNumber> nan = withDouble(std::nan(""));
    EXPECT_EQ(nan->intValue(), 0);
    EXPECT_EQ(nan->int64Value(), 0);
    EXPECT_EQ(nan->uint64Value(), 0u);
}

TEST(NNumber, EqualityFollowsTheKinds)
{
    struct Case {
        const char* label;
        NSmartPtr<NNumber> a;
        NSmartPtr<NNumber> b;
        bool equal;
    };
    const Case cases[] = {
        { "int 1 and double 1.0", withInt(1), withDouble(1.0), false },
        { "int 1 and true", withInt(1), withBool(true), false },
        { "double 1.0 and float 1.0", withDouble(1.0), withFloat(1.0f), true },
        { "kind 1 and kind 5 of one value", NMakeObject<NNumber>(int32_t(5)), withUnsignedInt(5), true },
        { "kind 5 and kind 2 of 0x80000000", withUnsignedInt(0x80000000u), withLong(0x80000000LL), true },
        { "kind 5 and kind 6 of 0xFFFFFFFF", withUnsignedInt(0xFFFFFFFFu), withUInt64(0xFFFFFFFFu), true },
        { "true and true", withBool(true), NMakeObject<NNumber>(true), true },
        { "true and false", withBool(true), withBool(false), false },
        { "NaN and NaN", withDouble(std::nan("")), withDouble(std::nan("")), false },
        { "0.0 and -0.0", withDouble(0.0), withDouble(-0.0), true },
        // An unsigned value above INT64_MAX is not the negative number with the
        // same bits.
        { "UINT64_MAX and -1", withUInt64(UINT64_MAX), withInt(-1), false },
        { "UINT64_MAX and INT64 -1", withUInt64(UINT64_MAX), withLong(-1), false },
        { "UINT64_MAX and itself", withUInt64(UINT64_MAX), withUInt64(UINT64_MAX), true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.a->isEqual(c.b), c.equal);
        EXPECT_EQ(c.b->isEqual(c.a), c.equal);
        if (c.equal) {
            EXPECT_EQ(c.a->hash(), c.b->hash()) << "equal numbers hash alike";
        }
    }
    EXPECT_FALSE(withInt(1)->isEqual(nullptr));
    NSmartPtr<NNull> null;
    NNull::sharedInstance(null);
    EXPECT_FALSE(withInt(0)->isEqual(null));
}

TEST(NNumber, HashByKind)
{
    EXPECT_EQ(withBool(true)->hash(), 1u);
    EXPECT_EQ(withBool(false)->hash(), 0u);
    EXPECT_EQ(withInt(-2)->hash(), uint64_t(int64_t(-2)));
    EXPECT_EQ(withLong(0x123456789LL)->hash(), 0x123456789ULL);
    EXPECT_EQ(withUInt64(UINT64_MAX)->hash(), UINT64_MAX);
    EXPECT_EQ(withDouble(1.0)->hash(), 0x3FF0000000000000ULL);
    EXPECT_EQ(withFloat(1.0f)->hash(), 0x3FF0000000000000ULL);
}

TEST(NNumber, Compare)
{
    struct Case {
        const char* label;
        NSmartPtr<NNumber> a;
        NSmartPtr<NNumber> b;
        int32_t expected;
    };
    const Case cases[] = {
        { "3 and 2.5", withInt(3), withDouble(2.5), 1 },
        { "2.5 and 3", withDouble(2.5), withInt(3), -1 },
        { "-7 and 4", withInt(-7), withInt(4), -1 },
        { "kind 2 and kind 1", withLong(0x100000000LL), withInt(4), 1 },
        { "equal across kinds", withUnsignedInt(5), withLong(5), 0 },
        { "true and 0", withBool(true), withInt(0), 1 },
        { "NaN is equal to everything", withDouble(std::nan("")), withInt(4), 0 },
        { "UINT64_MAX is above 1", withUInt64(UINT64_MAX), withInt(1), 1 },
        { "1 is below UINT64_MAX", withInt(1), withUInt64(UINT64_MAX), -1 },
        { "two large unsigned", withUInt64(UINT64_MAX - 1), withUInt64(UINT64_MAX), -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.a->compare(c.b), c.expected);
    }
}

TEST(NNumber, CopyIsANewNumberOfTheSameKind)
{
    NSmartPtr<NNumber> yes = withBool(true);
    NSmartPtr<NObject> copy;
    yes->copy(copy);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), yes.get());
    EXPECT_EQ(NCast<NNumber>(copy)->type(), NNumber::kBool);
    EXPECT_TRUE(copy->isEqual(yes));
    EXPECT_EQ(copy->retainCount(), 1);

    for (NSmartPtr<NNumber> number : { withUInt64(0xFFFFFFFF), withUnsignedInt(0xFFFFFFFF), withLong(-0x100000000LL),
             withFloat(0.25f), withDouble(-3.5), withInt(7) }) {
        NSmartPtr<NObject> made;
        number->mutableCopy(made);
        ASSERT_TRUE(made);
        EXPECT_NE(made.get(), number.get());
        EXPECT_EQ(NCast<NNumber>(made)->type(), number->type());
        EXPECT_TRUE(made->isEqual(number));
    }
}

TEST(NNumber, KindTests)
{
    EXPECT_TRUE(NNumber::isIntegerType(NNumber::kUInt64));
    EXPECT_FALSE(NNumber::isIntegerType(NNumber::kBool));
    EXPECT_TRUE(NNumber::isFloatType(NNumber::kFloat));
    EXPECT_TRUE(withInt(-3)->isInt32());
    EXPECT_FALSE(withInt(-3)->fitsUInt32());
    EXPECT_TRUE(withUnsignedInt(0xFFFFFFF0)->fitsUInt32());
    EXPECT_TRUE(withDouble(1)->isFloat());
    EXPECT_FALSE(withDouble(1)->isInteger());
}

TEST(NNull, SharedSingletonEqualOnlyToItself)
{
    NSmartPtr<NNull> null;
    NNull::sharedInstance(null);
    ASSERT_TRUE(null) << "registered with the class factory by name";
    NSmartPtr<NNull> again;
    NNull::sharedInstance(again);
    EXPECT_EQ(null.get(), again.get());
    EXPECT_TRUE(null->isEqual(again));
    EXPECT_EQ(null->hash(), 0u);

    NSmartPtr<NNull> other = NMakeObject<NNull>();
    EXPECT_FALSE(null->isEqual(other));
    EXPECT_FALSE(null->isEqual(nullptr));
    NSmartPtr<NObject> copy;
    null->copy(copy);
    EXPECT_FALSE(copy);
}

} // namespace

namespace {

TEST(NNumber, Description)
{
    struct Case {
        NSmartPtr<NNumber> number;
        const char* text;
    };
    const Case cases[] = {
        { withBool(false), "false" },
        { withBool(true), "true" },
        { withInt(-5), "-5" },
        { withLong(0x123456789LL), "4886718345" },
        { withLong(INT64_MIN), "-9223372036854775808" },
        { withUnsignedInt(0xFFFFFFFF), "4294967295" },
        { withUInt64(UINT64_MAX), "18446744073709551615" },
        { withFloat(0.5f), "0.500000" },
        { withDouble(-2.25), "-2.250000" },
        { withDouble(1.0 / 3), "0.333333" },
    };
    for (const Case& c : cases) {
        NSmartPtr<NString> text;
        c.number->description(text);
        ASSERT_TRUE(text);
        EXPECT_STREQ(text->cString(), c.text);
    }
    NSmartPtr<NNull> null;
    NNull::sharedInstance(null);
    NSmartPtr<NString> text;
    null->description(text);
    EXPECT_STREQ(text->cString(), "NNull");
}

} // namespace
