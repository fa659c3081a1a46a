// json-format: the JSON text on standard input parsed and written back in
// the system's compact form.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/text/NMutableString.h"
#include "tools/ntool/NToolBytes.h"
#include "tools/ntool/NToolCommand.h"

namespace {

int jsonFormat(int, char** argv)
{
    std::vector<uint8_t> input;
    if (!NToolBytes::readAll(STDIN_FILENO, input)) {
        std::fprintf(stderr, "ntool %s: cannot read standard input\n", argv[0]);
        return 1;
    }
    NSmartPtr<NString> text;
    NString::withBytes(input.data(), input.size(), kNStringEncodingUTF8, text);
    NSmartPtr<NObject> tree;
    if (!text || NJSON::parse(text, tree).failed()) {
        std::fprintf(stderr, "ntool %s: standard input is not JSON\n", argv[0]);
        return 1;
    }
    NSmartPtr<NMutableString> output;
    if (NJSON::write(tree, output).failed()) {
        std::fprintf(stderr, "ntool %s: the tree cannot be written\n", argv[0]);
        return 1;
    }
    std::string bytes = output->stdString();
    bytes += '\n';
    return NToolBytes::writeAll(STDOUT_FILENO, bytes.data(), bytes.size()) ? 0 : 1;
}

NToolCommandRegistration gJSONFormat { "json-format", "JSON on standard input written back compactly", jsonFormat };

} // namespace
