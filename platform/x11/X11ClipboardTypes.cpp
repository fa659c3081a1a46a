#include "platform/x11/X11ClipboardTypes.h"

#include <strings.h>

#include <algorithm>

#include "ZuShared/text/NString.h"
#include "platform/pasteboard/UniformTypes.h"

#define kModule "vmac.X11Clipboard"

namespace vmac {

namespace {

constexpr char kUTF8Flavor[] = "public.utf8-plain-text";
constexpr char kUTF16Flavor[] = "public.utf16-plain-text";
constexpr char kUTF16ExternalFlavor[] = "public.utf16-external-plain-text";
constexpr char kHTMLFlavor[] = "public.html";
constexpr char kHTMLTarget[] = "text/html";

struct TextTarget {
    const char* name;
    X11TextForm form;
};

// The targets text is read from, best first; a board's text is offered as
// all of them, and as TEXT (the owner's choice of encoding: UTF-8).
const TextTarget kTextTargets[] = {
    { "UTF8_STRING", X11TextForm::UTF8 },
    { "text/plain;charset=utf-8", X11TextForm::UTF8 },
    { "STRING", X11TextForm::Latin1 },
    { "text/plain", X11TextForm::UTF8 },
};

struct TextFlavor {
    const char* name;
    X11TextForm form;
};

// The text flavours, best first.
const TextFlavor kTextFlavors[] = {
    { kUTF8Flavor, X11TextForm::UTF8 },
    { kUTF16Flavor, X11TextForm::UTF16LE },
    { kUTF16ExternalFlavor, X11TextForm::UTF16BE },
};

bool sameName(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

bool isTextTarget(const std::string& target)
{
    return sameName(target, "TEXT") || std::any_of(std::begin(kTextTargets), std::end(kTextTargets),
                                           [&](const TextTarget& text) { return sameName(target, text.name); });
}

bool isTextFlavor(const std::string& flavor)
{
    return std::any_of(std::begin(kTextFlavors), std::end(kTextFlavors),
        [&](const TextFlavor& text) { return flavor == text.name; });
}

// The declared type whose MIME type the target is; empty for any other.
std::string declaredTypeOfMIME(const std::string& target)
{
    if (target.find('/') == std::string::npos)
        return {};
    NSmartPtr<NString> tag;
    NString::withUTF8String(target.c_str(), tag);
    NSmartPtr<NString> type;
    if (tag)
        UniformTypes::preferredIdentifierForTag(kVMacTagClassMIMEType, tag, nullptr, type);
    if (!type || UniformTypes::isDynamic(type) || !UniformTypes::isDeclared(type))
        return {};
    return type->stdString();
}

std::string mimeOfDeclaredType(const std::string& flavor)
{
    NSmartPtr<NString> type;
    NString::withUTF8String(flavor.c_str(), type);
    NSmartPtr<NString> mime;
    if (type)
        UniformTypes::preferredTag(type, kVMacTagClassMIMEType, mime);
    return mime ? mime->stdString() : std::string();
}

bool decodeUTF8(const std::string& in, size_t start, std::u32string& out)
{
    for (size_t i = start; i < in.size();) {
        unsigned char lead = uint8_t(in[i]);
        int length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + size_t(length) > in.size())
            return false;
        char32_t point = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k) {
            unsigned char next = uint8_t(in[i + size_t(k)]);
            if ((next & 0xC0) != 0x80)
                return false;
            point = (point << 6) | (next & 0x3F);
        }
        static const char32_t kSmallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        out.push_back(point);
        i += size_t(length);
    }
    return true;
}

bool decodeUTF16(const std::string& in, size_t start, bool littleEndian, std::u32string& out)
{
    if ((in.size() - start) % 2)
        return false;
    auto unit = [&](size_t at) {
        uint8_t a = uint8_t(in[at]);
        uint8_t b = uint8_t(in[at + 1]);
        return char32_t(littleEndian ? a | b << 8 : b | a << 8);
    };
    for (size_t i = start; i < in.size(); i += 2) {
        char32_t first = unit(i);
        if (first >= 0xDC00 && first <= 0xDFFF)
            return false;
        if (first < 0xD800 || first > 0xDBFF) {
            out.push_back(first);
            continue;
        }
        if (i + 4 > in.size())
            return false;
        char32_t second = unit(i + 2);
        if (second < 0xDC00 || second > 0xDFFF)
            return false;
        out.push_back(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
        i += 2;
    }
    return true;
}

bool decode(X11TextForm form, const std::string& in, std::u32string& out)
{
    switch (form) {
    case X11TextForm::UTF8:
        return decodeUTF8(in, 0, out);
    case X11TextForm::Latin1:
        for (unsigned char c : in)
            out.push_back(c);
        return true;
    case X11TextForm::UTF16LE:
        return decodeUTF16(in, 0, true, out);
    case X11TextForm::UTF16BE:
        return decodeUTF16(in, 0, false, out);
    case X11TextForm::HTML:
        if (in.size() >= 2 && uint8_t(in[0]) == 0xFF && uint8_t(in[1]) == 0xFE)
            return decodeUTF16(in, 2, true, out);
        if (in.size() >= 2 && uint8_t(in[0]) == 0xFE && uint8_t(in[1]) == 0xFF)
            return decodeUTF16(in, 2, false, out);
        return decodeUTF8(in, 0, out);
    case X11TextForm::Bytes:
        break;
    }
    return false;
}

void appendUTF16(char32_t unit, bool littleEndian, std::string& out)
{
    char low = char(unit & 0xFF);
    char high = char(unit >> 8);
    out += littleEndian ? low : high;
    out += littleEndian ? high : low;
}

void encode(X11TextForm form, const std::u32string& points, std::string& out)
{
    for (char32_t point : points) {
        switch (form) {
        case X11TextForm::Latin1:
            out += point < 0x100 ? char(point) : '?';
            break;
        case X11TextForm::UTF16LE:
        case X11TextForm::UTF16BE: {
            bool little = form == X11TextForm::UTF16LE;
            if (point < 0x10000) {
                appendUTF16(point, little, out);
            } else {
                appendUTF16(0xD800 + ((point - 0x10000) >> 10), little, out);
                appendUTF16(0xDC00 + ((point - 0x10000) & 0x3FF), little, out);
            }
            break;
        }
        default:
            if (point < 0x80) {
                out += char(point);
            } else if (point < 0x800) {
                out += char(0xC0 | point >> 6);
                out += char(0x80 | (point & 0x3F));
            } else if (point < 0x10000) {
                out += char(0xE0 | point >> 12);
                out += char(0x80 | ((point >> 6) & 0x3F));
                out += char(0x80 | (point & 0x3F));
            } else {
                out += char(0xF0 | point >> 18);
                out += char(0x80 | ((point >> 12) & 0x3F));
                out += char(0x80 | ((point >> 6) & 0x3F));
                out += char(0x80 | (point & 0x3F));
            }
            break;
        }
    }
}

} // namespace

std::vector<X11ClipboardMapping> X11ClipboardTypes::flavorsForTargets(const std::vector<std::string>& targets)
{
    std::vector<X11ClipboardMapping> out;
    auto offered = [&](const char* name) -> const std::string* {
        for (const std::string& target : targets) {
            if (sameName(target, name))
                return &target;
        }
        return nullptr;
    };
    for (const TextTarget& text : kTextTargets) {
        const std::string* target = offered(text.name);
        if (!target)
            continue;
        for (const TextFlavor& flavor : kTextFlavors)
            out.push_back({ flavor.name, *target, flavor.form, text.form });
        break;
    }
    if (const std::string* target = offered(kHTMLTarget))
        out.push_back({ kHTMLFlavor, *target, X11TextForm::UTF8, X11TextForm::HTML });
    for (const std::string& target : targets) {
        std::string flavor = declaredTypeOfMIME(target);
        if (flavor.empty() || isTextFlavor(flavor) || flavor == kHTMLFlavor || isTextTarget(target))
            continue;
        bool known = std::any_of(out.begin(), out.end(),
            [&](const X11ClipboardMapping& mapping) { return mapping.flavor == flavor; });
        if (!known)
            out.push_back({ flavor, target, X11TextForm::Bytes, X11TextForm::Bytes });
    }
    if (const std::string* target = offered(kX11URIListTarget))
        out.push_back({ kX11FileURLFlavor, *target, X11TextForm::Bytes, X11TextForm::Bytes });
    return out;
}

std::vector<X11ClipboardMapping> X11ClipboardTypes::targetsForFlavors(const std::vector<std::string>& flavors)
{
    std::vector<X11ClipboardMapping> out;
    auto held = [&](const char* name) {
        return std::find(flavors.begin(), flavors.end(), name) != flavors.end();
    };
    for (const TextFlavor& flavor : kTextFlavors) {
        if (!held(flavor.name))
            continue;
        for (const TextTarget& text : kTextTargets)
            out.push_back({ flavor.name, text.name, flavor.form, text.form });
        out.push_back({ flavor.name, "TEXT", flavor.form, X11TextForm::UTF8 });
        break;
    }
    if (held(kHTMLFlavor))
        out.push_back({ kHTMLFlavor, kHTMLTarget, X11TextForm::Bytes, X11TextForm::Bytes });
    for (const std::string& flavor : flavors) {
        if (isTextFlavor(flavor) || flavor == kHTMLFlavor || flavor == kX11FileURLFlavor)
            continue;
        std::string target = mimeOfDeclaredType(flavor);
        bool known = std::any_of(out.begin(), out.end(),
            [&](const X11ClipboardMapping& mapping) { return mapping.flavor == flavor; });
        if (!target.empty() && !known)
            out.push_back({ flavor, target, X11TextForm::Bytes, X11TextForm::Bytes });
    }
    if (held(kX11FileURLFlavor))
        out.push_back({ kX11FileURLFlavor, kX11URIListTarget, X11TextForm::Bytes, X11TextForm::Bytes });
    return out;
}

bool X11ClipboardTypes::convert(X11TextForm from, X11TextForm to, const std::string& in, std::string& out)
{
    out.clear();
    bool utf16HTML = from == X11TextForm::HTML && in.size() >= 2
        && ((uint8_t(in[0]) == 0xFF && uint8_t(in[1]) == 0xFE) || (uint8_t(in[0]) == 0xFE && uint8_t(in[1]) == 0xFF));
    // Bytes that need no conversion are kept exactly as they came.
    if (from == to || from == X11TextForm::Bytes || to == X11TextForm::Bytes
        || (from == X11TextForm::HTML && to == X11TextForm::UTF8 && !utf16HTML)) {
        out = in;
        return true;
    }
    std::u32string points;
    if (!decode(from, in, points))
        return false;
    encode(to == X11TextForm::HTML ? X11TextForm::UTF8 : to, points, out);
    return true;
}

std::vector<std::string> X11ClipboardTypes::fileURLsOfURIList(const std::string& list)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('\n', start);
        if (end == std::string::npos)
            end = list.size();
        std::string line = list.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.size() > 5 && strncasecmp(line.c_str(), "file:", 5) == 0)
            out.push_back(line);
    }
    return out;
}

std::string X11ClipboardTypes::uriListOfFileURLs(const std::vector<std::string>& urls)
{
    std::string out;
    for (const std::string& url : urls)
        out += url + "\r\n";
    return out;
}

} // namespace vmac
