// Reads arbitrary UTF-8 text as an identifier, the way machine and session
// identifiers arrive from the gateway and from settings. An identifier that
// reads prints in the one upper-case form, which reads back to the same
// bytes, as does its lower-case spelling.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZuShared/collections/NGUID.h"
#include "ZuShared/text/NString.h"
#include "fuzz/FuzzSupport.h"

namespace {

bool guidTextHasItsForm(const std::string& text)
{
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        char c = text[i];
        if (hyphen ? c != '-' : !(std::isdigit(uint8_t(c)) || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    NSmartPtr<NString> text = fuzzUTF8Text(data, size);
    if (!text)
        return 0;
    NSmartPtr<NGUID> guid;
    NGUID::withString(text, guid);
    if (!guid)
        return 0;
    NSmartPtr<NString> printed;
    guid->string(printed);
    fuzzCheck(printed && guidTextHasItsForm(printed->stdString()));
    for (bool lower : { false, true }) {
        std::string spelled = printed->stdString();
        if (lower) {
            for (char& c : spelled)
                c = char(std::tolower(uint8_t(c)));
        }
        NSmartPtr<NString> spelledText;
        NString::withCString(spelled.c_str(), spelledText);
        NSmartPtr<NGUID> again;
        NGUID::withString(spelledText, again);
        fuzzCheck(again && std::memcmp(again->bytes(), guid->bytes(), 16) == 0 && again->isEqual(guid));
    }
    return 0;
}
