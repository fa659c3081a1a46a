#include "platform/text/FileURL.h"

#include <strings.h>

#include <cctype>
#include <string>

#include "ZuShared/text/NString.h"

#define kModule "vmac"

namespace vmac {

namespace {

constexpr char kFileScheme[] = "file://";

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The characters a path segment holds unescaped, and the separator.
bool isPathCharacter(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/':
        return true;
    default:
        return false;
    }
}

bool hasCaseInsensitivePrefix(const std::string& text, const char* prefix)
{
    for (size_t i = 0; prefix[i]; ++i) {
        if (i >= text.size() || std::tolower((unsigned char)text[i]) != prefix[i])
            return false;
    }
    return true;
}

} // namespace

void FileURL::pathFromURL(NString* text, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!text)
        return;
    std::string url = text->encodedBytes();
    if (!hasCaseInsensitivePrefix(url, kFileScheme))
        return;
    std::string rest = url.substr(sizeof kFileScheme - 1);
    size_t slash = rest.find('/');
    if (slash == std::string::npos)
        return;
    std::string host = rest.substr(0, slash);
    if (!host.empty() && strcasecmp(host.c_str(), "localhost") != 0)
        return;
    std::string escaped = rest.substr(slash);
    size_t end = escaped.find_first_of("?#");
    if (end != std::string::npos)
        escaped.resize(end);
    std::string path;
    for (size_t i = 0; i < escaped.size(); ++i) {
        char c = escaped[i];
        if (c != '%') {
            path += c;
            continue;
        }
        if (i + 2 >= escaped.size())
            return;
        int high = hexDigitValue(escaped[i + 1]);
        int low = hexDigitValue(escaped[i + 2]);
        if (high < 0 || low < 0)
            return;
        path += char(high * 16 + low);
        i += 2;
    }
    // A NUL would cut the path short where the file system reads it.
    if (path.find('\0') != std::string::npos)
        return;
    NString::withBytes(path.data(), path.size(), kNStringEncodingUTF8, out);
}

void FileURL::urlFromPath(NString* path, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!path)
        return;
    std::string bytes = path->encodedBytes();
    if (bytes.empty() || bytes[0] != '/')
        return;
    static const char kDigits[] = "0123456789ABCDEF";
    std::string url = kFileScheme;
    for (unsigned char c : bytes) {
        if (isPathCharacter(c)) {
            url += char(c);
            continue;
        }
        url += '%';
        url += kDigits[c >> 4];
        url += kDigits[c & 15];
    }
    NString::withStdString(url, kNStringEncodingUTF8, out);
}

} // namespace vmac
