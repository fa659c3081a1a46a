#include "ZuShared/object/NError.h"

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NException.h"
#include "ZuShared/text/NString.h"

namespace {

std::string errorText(NString* string)
{
    return string ? std::string(string->cString()) : std::string("(null)");
}

std::string errorDescription(NObject* object)
{
    NSmartPtr<NString> text;
    object->description(text);
    return errorText(text);
}

TEST(NError, HumanReadableTextRoundTrips)
{
    NSmartPtr<NError> error;
    NError::withHumanReadableText(NSTR("Disk is full"), error);
    EXPECT_EQ(error->code(), -1);
    NSmartPtr<NString> text;
    error->humanReadableText(text);
    EXPECT_EQ(errorText(text), "Disk is full");
    NSmartPtr<NDictionary> userInfo;
    error->userInfo(userInfo);
    ASSERT_TRUE(userInfo);
    EXPECT_EQ(userInfo->count(), 1u);
    NSmartPtr<NString> stored;
    userInfo->stringForKey(NSTR("kNErrorHumanReadableTag"), stored);
    EXPECT_EQ(errorText(stored), "Disk is full");
    // The description carries the user info's own description.
    EXPECT_EQ(errorDescription(error), "<NError: -1" + errorDescription(userInfo) + ">");
}

TEST(NError, WithoutTextTheDescriptionStandsIn)
{
    NSmartPtr<NError> error;
    NError::withCode(-2, nullptr, error);
    EXPECT_EQ(error->code(), -2);
    NSmartPtr<NDictionary> userInfo;
    error->userInfo(userInfo);
    EXPECT_FALSE(userInfo);
    NSmartPtr<NString> text;
    error->humanReadableText(text);
    EXPECT_EQ(errorText(text), "<NError: -2>");
    EXPECT_EQ(errorDescription(error), "<NError: -2>");

    // A user info without the text, or with something else than a string
    // under its key.
    NSmartPtr<NMutableDictionary> details;
    NMutableDictionary::create(details);
    details->setInt64ForKey(42, NSTR("port"));
    NError::withCode(-104, details, error);
    error->humanReadableText(text);
    EXPECT_EQ(errorText(text), errorDescription(error));
    EXPECT_EQ(errorDescription(error).rfind("<NError: -104", 0), 0u);
    details->setInt64ForKey(7, NSTR("kNErrorHumanReadableTag"));
    error->humanReadableText(text);
    EXPECT_EQ(errorText(text), errorDescription(error));
    EXPECT_STREQ(error->className(), "NError");
}

TEST(NException, DescriptionJoinsWhatIsPresent)
{
    NSmartPtr<NException> exception;
    NException::create(NSTR("a"), NSTR("b"), nullptr, exception);
    EXPECT_EQ(errorDescription(exception), "<NException ab");
    NSmartPtr<NString> part;
    exception->name(part);
    EXPECT_EQ(errorText(part), "a");
    exception->reason(part);
    EXPECT_EQ(errorText(part), "b");
    NSmartPtr<NDictionary> userInfo;
    exception->userInfo(userInfo);
    EXPECT_FALSE(userInfo);

    NException::create(nullptr, NSTR("only reason"), nullptr, exception);
    EXPECT_EQ(errorDescription(exception), "<NException only reason");
    NException::create(nullptr, nullptr, nullptr, exception);
    EXPECT_EQ(errorDescription(exception), "<NException ");

    NSmartPtr<NDictionary> details;
    NDictionary::withObjectForKey(NSTR("v"), NSTR("k"), details);
    NException::create(NSTR("Name"), nullptr, details, exception);
    EXPECT_EQ(errorDescription(exception), "<NException Name" + errorDescription(details));
    exception->userInfo(userInfo);
    EXPECT_EQ(userInfo.get(), details.get());
    EXPECT_STREQ(exception->className(), "NException");
}

} // namespace
