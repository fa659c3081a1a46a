#include "platform/pasteboard/UniformTypes.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/text/NString.h"

#define kModule "vmac"

namespace vmac {

namespace {

// One declared type and its preferred tags; null where it has none.
struct TypeDeclaration {
    const char* type;
    const char* osType;
    const char* pboardType;
    const char* extension;
    const char* mimeType;
};

const TypeDeclaration kTypeDeclarations[] = {
    { "public.utf8-plain-text", "utf8", "NSStringPboardType", nullptr, nullptr },
    { "public.utf16-plain-text", "utxt", nullptr, nullptr, nullptr },
    { "public.jpeg", "JPEG", nullptr, "jpeg", "image/jpeg" },
    { "public.png", "PNGf", "Apple PNG pasteboard type", "png", "image/png" },
    { "com.compuserve.gif", "GIFf", nullptr, "gif", "image/gif" },
    { "public.tiff", "TIFF", "NeXT TIFF v4.0 pasteboard type", "tif", "image/tiff" },
    { "com.microsoft.bmp", "BMP ", nullptr, "bmp", "image/bmp" },
    { "public.rtf", "RTF ", "NeXT Rich Text Format v1.0 pasteboard type", "rtf", "text/rtf" },
    { "public.file-url", "furl", nullptr, nullptr, nullptr },
    // Declared without tags of their own.
    { "public.utf16-external-plain-text", nullptr, nullptr, nullptr, nullptr },
    { "public.html", nullptr, nullptr, nullptr, nullptr },
    { "public.url", nullptr, nullptr, nullptr, nullptr },
    { "public.data", nullptr, nullptr, nullptr, nullptr },
};

constexpr char kDynamicPrefix[] = "dyn.";
constexpr char kOwnDynamicPrefix[] = "dyn.vm";

enum class TagKind { OSType, PboardType, Extension, MIMEType, Unknown };

TagKind tagKindOf(NString* tagClass)
{
    if (NIsEqual(tagClass, kVMacTagClassOSType))
        return TagKind::OSType;
    if (NIsEqual(tagClass, kVMacTagClassPboardType))
        return TagKind::PboardType;
    if (NIsEqual(tagClass, kVMacTagClassFilenameExtension))
        return TagKind::Extension;
    if (NIsEqual(tagClass, kVMacTagClassMIMEType))
        return TagKind::MIMEType;
    return TagKind::Unknown;
}

const char* declaredTag(const TypeDeclaration& declaration, TagKind kind)
{
    switch (kind) {
    case TagKind::OSType:
        return declaration.osType;
    case TagKind::PboardType:
        return declaration.pboardType;
    case TagKind::Extension:
        return declaration.extension;
    case TagKind::MIMEType:
        return declaration.mimeType;
    case TagKind::Unknown:
        break;
    }
    return nullptr;
}

const TypeDeclaration* declarationOf(NString* type)
{
    if (!type)
        return nullptr;
    std::string text = type->encodedBytes();
    for (const TypeDeclaration& declaration : kTypeDeclarations) {
        if (text == declaration.type)
            return &declaration;
    }
    return nullptr;
}

bool tagMatches(TagKind kind, const char* declared, const std::string& tag)
{
    if (!declared)
        return false;
    // Extensions and MIME types are names people type in any letter case.
    if (kind == TagKind::Extension || kind == TagKind::MIMEType)
        return strcasecmp(declared, tag.c_str()) == 0;
    return tag == declared;
}

void hexOf(const std::string& bytes, std::string& out)
{
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
}

bool bytesOfHex(const std::string& hex, std::string& out)
{
    if (hex.size() % 2)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int value = 0;
        for (size_t j = i; j < i + 2; ++j) {
            char c = hex[j];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0)
                return false;
            value = value * 16 + digit;
        }
        out += char(value);
    }
    return true;
}

// The tag class and tag a dynamic identifier of ours was made from.
bool decodeDynamic(NString* type, std::string& tagClass, std::string& tag)
{
    std::string text = type->encodedBytes();
    if (text.compare(0, sizeof kOwnDynamicPrefix - 1, kOwnDynamicPrefix) != 0)
        return false;
    std::string hex = text.substr(sizeof kOwnDynamicPrefix - 1);
    size_t query = hex.find('?');
    if (query != std::string::npos)
        hex.resize(query);
    std::string decoded;
    if (!bytesOfHex(hex, decoded))
        return false;
    size_t colon = decoded.find(':');
    if (colon == std::string::npos)
        return false;
    tagClass = decoded.substr(0, colon);
    tag = decoded.substr(colon + 1);
    return true;
}

} // namespace

void UniformTypes::tagClasses(NSmartPtr<NArray>& out)
{
    NSmartPtr<NMutableArray> classes;
    NMutableArray::create(classes);
    for (NString* tagClass :
        { kVMacTagClassOSType, kVMacTagClassPboardType, kVMacTagClassFilenameExtension, kVMacTagClassMIMEType })
        classes->addObject(tagClass);
    out = classes.get();
}

bool UniformTypes::isDeclared(NString* type)
{
    return declarationOf(type) != nullptr;
}

bool UniformTypes::isDynamic(NString* type)
{
    return type && type->encodedBytes().compare(0, sizeof kDynamicPrefix - 1, kDynamicPrefix) == 0;
}

void UniformTypes::preferredTag(NString* type, NString* tagClass, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!type || !tagClass)
        return;
    if (const TypeDeclaration* declaration = declarationOf(type)) {
        const char* tag = declaredTag(*declaration, tagKindOf(tagClass));
        if (tag)
            NString::withUTF8String(tag, out);
        return;
    }
    std::string madeClass;
    std::string madeTag;
    if (decodeDynamic(type, madeClass, madeTag) && madeClass == tagClass->encodedBytes())
        NString::withStdString(madeTag, kNStringEncodingUTF8, out);
}

void UniformTypes::preferredIdentifierForTag(NString* tagClass, NString* tag, NString* conformingTo,
    NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!tagClass || !tag)
        return;
    TagKind kind = tagKindOf(tagClass);
    std::string tagText = tag->encodedBytes();
    for (const TypeDeclaration& declaration : kTypeDeclarations) {
        if (!tagMatches(kind, declaredTag(declaration, kind), tagText))
            continue;
        // Every declared type holds bytes, so each conforms to the data type.
        if (conformingTo && !NIsEqual(conformingTo, kVMacTypeData)
            && conformingTo->encodedBytes() != declaration.type)
            continue;
        NString::withUTF8String(declaration.type, out);
        return;
    }
    std::string identifier = kOwnDynamicPrefix;
    hexOf(tagClass->encodedBytes() + ":" + tagText, identifier);
    if (conformingTo) {
        identifier += '?';
        hexOf(conformingTo->encodedBytes(), identifier);
    }
    NString::withStdString(identifier, kNStringEncodingUTF8, out);
}

uint32_t UniformTypes::osTypeFromString(NString* text)
{
    if (!text || text->length() != 4)
        return 0;
    uint32_t code = 0;
    for (uint64_t i = 0; i < 4; ++i) {
        NChar c = text->characterAtIndex(i);
        // The printable ASCII range is where the two encodings agree; codes
        // are written in it.
        if (c < 0x20 || c > 0x7E)
            return 0;
        code = code << 8 | uint32_t(c);
    }
    return code;
}

} // namespace vmac
