// varint-encode N...: the zig-zag varint of each signed 64-bit value, one
// line of hexadecimal bytes per value.
// varint-decode HEX: every varint in the bytes, one value per line.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NVarint.h"
#include "tools/ntool/NToolBytes.h"
#include "tools/ntool/NToolCommand.h"

namespace {

int varintEncode(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: ntool varint-encode N...\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        errno = 0;
        char* end = nullptr;
        long long value = std::strtoll(argv[i], &end, 0);
        if (errno || end == argv[i] || *end) {
            std::fprintf(stderr, "ntool varint-encode: \"%s\" is not a signed 64-bit number\n", argv[i]);
            return 1;
        }
        uint8_t bytes[kNVarintMaxLength];
        size_t length = NVarintEncode(int64_t(value), bytes);
        std::printf("%s\n", NToolBytes::hex(bytes, length).c_str());
    }
    return 0;
}

int varintDecode(int argc, char** argv)
{
    std::string text;
    for (int i = 1; i < argc; ++i)
        text += argv[i];
    std::vector<uint8_t> bytes;
    if (argc < 2 || !NToolBytes::parseHex(text, bytes)) {
        std::fprintf(stderr, "usage: ntool varint-decode HEX\n");
        return 2;
    }
    NByteReader reader;
    reader.m_data = bytes.data();
    reader.m_length = bytes.size();
    while (reader.m_position < reader.m_length) {
        int64_t value = 0;
        NResult result = reader.readVarint(&value);
        if (result.failed()) {
            std::fprintf(stderr, "ntool varint-decode: %s varint at byte %" PRIu64 " (%d)\n",
                result.m_code == kNResultInsufficientData ? "truncated" : "malformed", reader.m_position, result.m_code);
            return 1;
        }
        std::printf("%" PRId64 "\n", value);
    }
    return 0;
}

NToolCommandRegistration gVarintEncode { "varint-encode", "N...: zig-zag varint of each value, in hex", varintEncode };
NToolCommandRegistration gVarintDecode { "varint-decode", "HEX: the values of the varints in the bytes", varintDecode };

} // namespace
