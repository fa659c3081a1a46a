#include "ZuShared/mac/NLocation.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NString.h"

namespace {

void put(NMutableDictionary* dictionary, const char* key, double value)
{
    NSmartPtr<NNumber> number;
    NNumber::withDouble(value, number);
    NSmartPtr<NString> name;
    NString::withUTF8String(key, name);
    dictionary->setObjectForKey(number, name);
}

TEST(NLocation, DictionaryRoundTrip)
{
    NSmartPtr<NLocation> fix
        = NMakeObject<NLocation>(52.5163, 13.3777, 34.5, 1.25, 270.0, 5.0, 3.0, 1700000000.5);
    NSmartPtr<NMutableDictionary> dictionary;
    fix->copyDictionary(dictionary);
    ASSERT_TRUE(dictionary);
    EXPECT_EQ(dictionary->count(), 8u);
    struct Case {
        const char* key;
        double value;
    };
    const Case cases[] = { { "lat", 52.5163 }, { "lng", 13.3777 }, { "alt", 34.5 }, { "speed", 1.25 },
        { "course", 270.0 }, { "horizAcc", 5.0 }, { "vertAcc", 3.0 }, { "ts", 1700000000.5 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        NSmartPtr<NNumber> number;
        NSmartPtr<NString> key;
        NString::withUTF8String(c.key, key);
        dictionary->getNumber(key, number);
        ASSERT_TRUE(number);
        EXPECT_TRUE(number->isFloat());
        EXPECT_EQ(number->doubleValue(), c.value);
    }
    NSmartPtr<NLocation> back;
    NLocation::createWithDictionary(dictionary, back);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->latitude(), fix->latitude());
    EXPECT_EQ(back->longitude(), fix->longitude());
    EXPECT_EQ(back->altitude(), fix->altitude());
    EXPECT_EQ(back->speed(), fix->speed());
    EXPECT_EQ(back->course(), fix->course());
    EXPECT_EQ(back->horizontalAccuracy(), fix->horizontalAccuracy());
    EXPECT_EQ(back->verticalAccuracy(), fix->verticalAccuracy());
    EXPECT_EQ(back->timestamp(), fix->timestamp());
}

TEST(NLocation, MissingKeysAndTheCurrentTime)
{
    NSmartPtr<NLocation> fix;
    NLocation::createWithDictionary(nullptr, fix);
    EXPECT_FALSE(fix);

    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    put(dictionary, "lat", 1.5);
    NLocation::createWithDictionary(dictionary, fix);
    EXPECT_FALSE(fix);
    // A coordinate that is no number counts as missing.
    dictionary->setObjectForKey(NSTR("13.4"), NSTR("lng"));
    NLocation::createWithDictionary(dictionary, fix);
    EXPECT_FALSE(fix);

    put(dictionary, "lng", -2.5);
    NLocation::createWithDictionary(dictionary, fix);
    ASSERT_TRUE(fix);
    EXPECT_EQ(fix->latitude(), 1.5);
    EXPECT_EQ(fix->longitude(), -2.5);
    EXPECT_EQ(fix->altitude(), 0);
    EXPECT_EQ(fix->speed(), 0);
    EXPECT_EQ(fix->course(), 0);
    EXPECT_EQ(fix->horizontalAccuracy(), 0);
    EXPECT_EQ(fix->verticalAccuracy(), 0);
    EXPECT_EQ(fix->timestamp(), 0);

    put(dictionary, "ts", -1);
    double before = NDate::unixTimeNow();
    NLocation::createWithDictionary(dictionary, fix);
    double after = NDate::unixTimeNow();
    ASSERT_TRUE(fix);
    EXPECT_GE(fix->timestamp(), before);
    EXPECT_LE(fix->timestamp(), after);
    put(dictionary, "ts", 0);
    NLocation::createWithDictionary(dictionary, fix);
    EXPECT_EQ(fix->timestamp(), 0);
}

} // namespace
