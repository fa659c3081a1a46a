#include "ZuShared/system/NLocaleLinux.h"

#include <cstdlib>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"

N_REGISTER_CLASS(NLocaleLinux, NLocale, 1);

NLocaleLinux::~NLocaleLinux() = default;

std::string NLocaleLinux::languageTagFromLocaleName(const std::string& name)
{
    std::string base = name.substr(0, name.find_first_of(".@"));
    if (base == "C" || base == "POSIX")
        return "en";
    std::string tag;
    for (char c : base) {
        // A language tag holds letters, digits and separators only; anything
        // else means the variable does not hold a locale name.
        bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (c == '_' || c == '-')
            tag += '-';
        else if (letterOrDigit)
            tag += c;
        else
            return "";
    }
    if (tag.empty() || tag[0] == '-' || tag.back() == '-')
        return "";
    return tag;
}

void NLocaleLinux::currentLanguage(NSmartPtr<NString>& out)
{
    std::string tag;
    const char* language = std::getenv("LANGUAGE");
    if (language && *language) {
        std::string list = language;
        tag = languageTagFromLocaleName(list.substr(0, list.find(':')));
    }
    for (const char* variable : { "LC_ALL", "LC_MESSAGES", "LANG" }) {
        if (!tag.empty())
            break;
        const char* value = std::getenv(variable);
        if (value && *value)
            tag = languageTagFromLocaleName(value);
    }
    if (tag.empty())
        tag = "en";
    NString::withCString(tag.c_str(), out);
}
