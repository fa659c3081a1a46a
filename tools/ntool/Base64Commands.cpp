// base64-encode: standard input as one line of Base64.
// base64-decode: the Base64 text on standard input as bytes. One line break
// at the end of the input is dropped first (what echo and editors add); any
// other character outside the alphabet fails as it does in the system.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ZuShared/coding/NBase64.h"
#include "tools/ntool/NToolBytes.h"
#include "tools/ntool/NToolCommand.h"

namespace {

int base64Encode(int, char** argv)
{
    std::vector<uint8_t> input;
    if (!NToolBytes::readAll(STDIN_FILENO, input)) {
        std::fprintf(stderr, "ntool %s: cannot read standard input\n", argv[0]);
        return 1;
    }
    std::string text(NBase64EncodedLength(input.size()), '\0');
    NBase64EncodeInto(input.data(), input.size(), text.data());
    text += '\n';
    return NToolBytes::writeAll(STDOUT_FILENO, text.data(), text.size()) ? 0 : 1;
}

int base64Decode(int, char** argv)
{
    std::vector<uint8_t> input;
    if (!NToolBytes::readAll(STDIN_FILENO, input)) {
        std::fprintf(stderr, "ntool %s: cannot read standard input\n", argv[0]);
        return 1;
    }
    if (!input.empty() && input.back() == '\n')
        input.pop_back();
    if (!input.empty() && input.back() == '\r')
        input.pop_back();
    std::vector<uint8_t> bytes(NBase64DecodedMaxLength(input.size()));
    size_t length = 0;
    if (NBase64DecodeInto(reinterpret_cast<const char*>(input.data()), input.size(), bytes.data(), &length).failed()) {
        std::fprintf(stderr, "ntool %s: not Base64\n", argv[0]);
        return 1;
    }
    return NToolBytes::writeAll(STDOUT_FILENO, bytes.data(), length) ? 0 : 1;
}

NToolCommandRegistration gBase64Encode { "base64-encode", "standard input as Base64", base64Encode };
NToolCommandRegistration gBase64Decode { "base64-decode", "Base64 on standard input as bytes", base64Decode };

} // namespace
