// Decodes arbitrary text as Base64 the way the settings, the gateway's keys
// and HTTP authentication headers are decoded, and checks that an accepted
// text re-encodes to a text that decodes to the same bytes, and that any
// bytes survive an encode and decode unchanged.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZuShared/coding/NBase64.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<uint8_t> decoded(NBase64DecodedMaxLength(size));
    size_t length = SIZE_MAX;
    NResult result = NBase64DecodeInto(text, size, decoded.data(), &length);
    if (result.ok()) {
        if (length > decoded.size())
            std::abort();
        std::vector<char> again(NBase64EncodedLength(length));
        NBase64EncodeInto(decoded.data(), length, again.data());
        std::vector<uint8_t> twice(NBase64DecodedMaxLength(again.size()));
        size_t twiceLength = 0;
        if (NBase64DecodeInto(again.data(), again.size(), twice.data(), &twiceLength).failed() || twiceLength != length
            || std::memcmp(twice.data(), decoded.data(), length) != 0)
            std::abort();
    } else if (length != SIZE_MAX) {
        std::abort();
    }

    std::vector<char> encoded(NBase64EncodedLength(size));
    NBase64EncodeInto(data, size, encoded.data());
    std::vector<uint8_t> back(NBase64DecodedMaxLength(encoded.size()));
    size_t backLength = 0;
    if (NBase64DecodeInto(encoded.data(), encoded.size(), back.data(), &backLength).failed() || backLength != size
        || (size && std::memcmp(back.data(), data, size) != 0))
        std::abort();
    return 0;
}
