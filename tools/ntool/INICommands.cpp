// ini-export [--crlf] [--header TEXT] [--order JSON-ARRAY] [--comments JSON-OBJECT]:
// the JSON dictionary on standard input as a settings INI text on standard
// output, with the keys of --order first, the header comment on top and each
// key's comment from --comments before it.
// ini-import: the INI text on standard input as a JSON dictionary of strings;
// a bad line fails with its number and text.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/coding/NPropertyListINI.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/text/NMutableString.h"
#include "tools/ntool/NToolBytes.h"
#include "tools/ntool/NToolCommand.h"

namespace {

bool parseJSONText(const char* text, size_t length, NSmartPtr<NObject>& out)
{
    NSmartPtr<NString> string;
    NString::withBytes(text, length, kNStringEncodingUTF8, string);
    return string && NJSON::parse(string, out).ok();
}

int iniExport(int argc, char** argv)
{
    bool crlf = false;
    NSmartPtr<NString> header;
    NSmartPtr<NObject> order;
    NSmartPtr<NObject> comments;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        bool hasValue = i + 1 < argc;
        if (option == "--crlf") {
            crlf = true;
        } else if (option == "--header" && hasValue) {
            NString::withCString(argv[++i], header);
        } else if (option == "--order" && hasValue) {
            ++i;
            if (!parseJSONText(argv[i], std::strlen(argv[i]), order) || !NCast<NArray>(order)) {
                std::fprintf(stderr, "ntool %s: --order takes a JSON array\n", argv[0]);
                return 2;
            }
        } else if (option == "--comments" && hasValue) {
            ++i;
            if (!parseJSONText(argv[i], std::strlen(argv[i]), comments) || !NCast<NDictionary>(comments)) {
                std::fprintf(stderr, "ntool %s: --comments takes a JSON object\n", argv[0]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: ntool %s [--crlf] [--header TEXT] [--order JSON-ARRAY] [--comments JSON-OBJECT]\n",
                argv[0]);
            return 2;
        }
    }
    std::vector<uint8_t> input;
    NSmartPtr<NObject> tree;
    if (!NToolBytes::readAll(STDIN_FILENO, input)
        || !parseJSONText(reinterpret_cast<const char*>(input.data()), input.size(), tree) || !NCast<NDictionary>(tree)) {
        std::fprintf(stderr, "ntool %s: standard input is not a JSON object\n", argv[0]);
        return 1;
    }
    NSmartPtr<NData> text;
    NPropertyListINI::dataWithDictionary(tree, NCast<NArray>(order), header, NCast<NDictionary>(comments), crlf, text);
    if (!text) {
        std::fprintf(stderr, "ntool %s: the dictionary cannot be written\n", argv[0]);
        return 1;
    }
    return NToolBytes::writeAll(STDOUT_FILENO, text->bytes(), text->length()) ? 0 : 1;
}

int iniImport(int, char** argv)
{
    std::vector<uint8_t> input;
    if (!NToolBytes::readAll(STDIN_FILENO, input)) {
        std::fprintf(stderr, "ntool %s: cannot read standard input\n", argv[0]);
        return 1;
    }
    NSmartPtr<NData> data;
    NData::withBytes(input.data(), input.size(), data);
    NPropertyListINIError error;
    NSmartPtr<NDictionary> dictionary;
    NPropertyListINI::dictionaryWithData(data, &error, dictionary);
    if (!dictionary) {
        if (error.line < 0)
            std::fprintf(stderr, "ntool %s: not UTF-8 text\n", argv[0]);
        else
            std::fprintf(stderr, "ntool %s: line %lld: %s\n", argv[0], (long long)error.line,
                error.text ? error.text->stdString().c_str() : "");
        return 1;
    }
    NSmartPtr<NMutableString> json;
    if (NJSON::write(dictionary, json).failed())
        return 1;
    std::string output = json->stdString() + "\n";
    return NToolBytes::writeAll(STDOUT_FILENO, output.data(), output.size()) ? 0 : 1;
}

NToolCommandRegistration gINIExport { "ini-export", "a JSON dictionary on standard input as settings INI text", iniExport };
NToolCommandRegistration gINIImport { "ini-import", "settings INI text on standard input as a JSON dictionary", iniImport };

} // namespace
