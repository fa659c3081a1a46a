#include "platform/pasteboard/UniformTypes.h"

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/text/NString.h"

namespace {

NSmartPtr<NString> utText(const char* utf8)
{
    NSmartPtr<NString> text;
    if (utf8)
        NString::withUTF8String(utf8, text);
    return text;
}

std::string utString(NString* text)
{
    return text ? text->stdString() : std::string("<null>");
}

std::string utTag(const char* type, NString* tagClass)
{
    NSmartPtr<NString> tag;
    vmac::UniformTypes::preferredTag(utText(type), tagClass, tag);
    return utString(tag);
}

TEST(UniformTypes, TableGivesPreferredTags)
{
    struct Case {
        const char* type;
        const char* osType;
        const char* pboard;
        const char* extension;
        const char* mime;
    };
    const Case cases[] = {
        { "public.utf8-plain-text", "utf8", "NSStringPboardType", "<null>", "<null>" },
        { "public.utf16-plain-text", "utxt", "<null>", "<null>", "<null>" },
        { "public.jpeg", "JPEG", "<null>", "jpeg", "image/jpeg" },
        { "public.png", "PNGf", "Apple PNG pasteboard type", "png", "image/png" },
        { "com.compuserve.gif", "GIFf", "<null>", "gif", "image/gif" },
        { "public.tiff", "TIFF", "NeXT TIFF v4.0 pasteboard type", "tif", "image/tiff" },
        { "com.microsoft.bmp", "BMP ", "<null>", "bmp", "image/bmp" },
        { "public.rtf", "RTF ", "NeXT Rich Text Format v1.0 pasteboard type", "rtf", "text/rtf" },
        { "public.file-url", "furl", "<null>", "<null>", "<null>" },
        { "public.utf16-external-plain-text", "<null>", "<null>", "<null>", "<null>" },
        { "public.html", "<null>", "<null>", "<null>", "<null>" },
        { "com.example.own", "<null>", "<null>", "<null>", "<null>" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(utTag(c.type, kVMacTagClassOSType), c.osType);
        EXPECT_EQ(utTag(c.type, kVMacTagClassPboardType), c.pboard);
        EXPECT_EQ(utTag(c.type, kVMacTagClassFilenameExtension), c.extension);
        EXPECT_EQ(utTag(c.type, kVMacTagClassMIMEType), c.mime);
    }
    NSmartPtr<NArray> classes;
    vmac::UniformTypes::tagClasses(classes);
    ASSERT_EQ(classes->count(), 4u);
    EXPECT_EQ(utString(NCast<NString>(classes->objectAtIndexNoRetain(0))), "com.apple.ostype");
    EXPECT_EQ(utString(NCast<NString>(classes->objectAtIndexNoRetain(3))), "public.mime-type");
}

TEST(UniformTypes, DeclaredTypes)
{
    for (const char* type : { "public.utf8-plain-text", "public.utf16-external-plain-text", "public.html",
             "public.url", "public.file-url", "public.png", "com.microsoft.bmp", "public.data" })
        EXPECT_TRUE(vmac::UniformTypes::isDeclared(utText(type))) << type;
    for (const char* type : { "com.tepora.files", "dyn.qv-12345678", "com.microsoft.dib", "PUBLIC.PNG", "" })
        EXPECT_FALSE(vmac::UniformTypes::isDeclared(utText(type))) << type;
    EXPECT_FALSE(vmac::UniformTypes::isDeclared(nullptr));
}

TEST(UniformTypes, IdentifiersForTags)
{
    struct Case {
        NString* tagClass;
        const char* tag;
        const char* conformingTo;
        const char* identifier; // null: a dynamic one
    };
    const Case cases[] = {
        { kVMacTagClassOSType, "utf8", nullptr, "public.utf8-plain-text" },
        { kVMacTagClassOSType, "UTF8", nullptr, nullptr }, // codes keep their case
        { kVMacTagClassFilenameExtension, "PNG", nullptr, "public.png" },
        { kVMacTagClassMIMEType, "Image/TIFF", "public.data", "public.tiff" },
        { kVMacTagClassPboardType, "NSStringPboardType", nullptr, "public.utf8-plain-text" },
        { kVMacTagClassFilenameExtension, "png", "public.jpeg", nullptr }, // does not conform
        { kVMacTagClassOSType, "fssP", "public.data", nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        NSmartPtr<NString> identifier;
        vmac::UniformTypes::preferredIdentifierForTag(c.tagClass, utText(c.tag), utText(c.conformingTo), identifier);
        ASSERT_TRUE(identifier);
        if (c.identifier) {
            EXPECT_EQ(utString(identifier), c.identifier);
            continue;
        }
        EXPECT_TRUE(vmac::UniformTypes::isDynamic(identifier)) << utString(identifier);
        // The same tag always makes the same identifier, which answers it.
        NSmartPtr<NString> again;
        vmac::UniformTypes::preferredIdentifierForTag(c.tagClass, utText(c.tag), utText(c.conformingTo), again);
        EXPECT_EQ(utString(again), utString(identifier));
        NSmartPtr<NString> tag;
        vmac::UniformTypes::preferredTag(identifier, c.tagClass, tag);
        EXPECT_EQ(utString(tag), c.tag);
    }
}

TEST(UniformTypes, FourCharacterCodes)
{
    EXPECT_EQ(vmac::UniformTypes::osTypeFromString(utText("PNGf")), 0x504E4766u);
    EXPECT_EQ(vmac::UniformTypes::osTypeFromString(utText("BMP ")), 0x424D5020u);
    for (const char* refused : { "", "abc", "abcde", "ab\tc", "\xC3\xA9" "abc" })
        EXPECT_EQ(vmac::UniformTypes::osTypeFromString(utText(refused)), 0u) << refused;
    EXPECT_EQ(vmac::UniformTypes::osTypeFromString(nullptr), 0u);
}

} // namespace
