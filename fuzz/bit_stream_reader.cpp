// fuzz-link: zu_media
// Drives NBitStreamReader over arbitrary bytes with a script taken from the
// input's first bytes (operation and width), the way a decoder of screen
// codec frames reads them, and checks every result against a plain bit-by-bit
// model: a successful read returns exactly the next bits and consumes them,
// a failed one returns -10 only when the data is too short and never moves.

#include <cstdint>
#include <cstdlib>

#include "ZuShared/media/NBitStreamReader.h"

namespace {

uint64_t modelBits(const uint8_t* data, int64_t offset, int n)
{
    uint64_t value = 0;
    for (int i = 0; i < n; ++i) {
        int64_t bit = offset + i;
        value = value << 1 | ((data[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    size_t scriptLength = size < 24 ? size / 2 : 12;
    const uint8_t* script = input;
    const uint8_t* data = input + scriptLength;
    int32_t dataSize = int32_t(size - scriptLength);
    NBitStreamReader reader;
    reader.init(data, dataSize);
    for (int round = 0; round < 8; ++round) {
        for (size_t s = 0; s < scriptLength; ++s) {
            int operation = script[s] % 8;
            int n = script[s] / 8 - 2;  // -2..29: the refused widths too
            int32_t position = reader.bytePosition();
            int32_t bitsLeft = reader.bitsLeftInByte();
            int64_t remaining = reader.remainingBits();
            int64_t offset = int64_t(position) * 8 + (8 - bitsLeft);
            int width = operation == 0 ? 8 : operation == 1 ? 16 : operation == 2 ? 32 : 64;
            NResult result {};
            uint64_t value = 0;
            switch (operation) {
            case 0: {
                uint8_t v = 0;
                result = reader.readBits8(n, &v);
                value = v;
                break;
            }
            case 1: {
                uint16_t v = 0;
                result = reader.readBits16(n, &v);
                value = v;
                break;
            }
            case 2: {
                uint32_t v = 0;
                result = reader.readBits32(n * 2, &v);
                value = v;
                n *= 2;
                break;
            }
            case 3:
                n = n * 2 + 6;
                result = reader.readBits64(n, &value);
                break;
            case 4: {
                uint8_t v = 0;
                result = reader.peekBits8(n, &v);
                if (reader.bytePosition() != position || reader.bitsLeftInByte() != bitsLeft)
                    std::abort();
                if (result.ok() && v != modelBits(data, offset, n))
                    std::abort();
                continue;
            }
            case 5:
                result = reader.skipBits(n * 3);
                if (result.ok() ? reader.remainingBits() != remaining - n * 3 : reader.bytePosition() != position)
                    std::abort();
                continue;
            case 6: {
                uint8_t byte = 0;
                result = reader.readAlignedByte(&byte);
                if (result.ok() && (byte != data[position] || reader.bitsLeftInByte() != bitsLeft))
                    std::abort();
                if (result.failed() && position < dataSize)
                    std::abort();
                continue;
            }
            default: {
                uint8_t bytes[32];
                int length = n < 0 ? 0 : n;
                result = reader.readAlignedBytes(bytes, length);
                if (result.ok() && reader.bytePosition() != position + length)
                    std::abort();
                if (result.failed() && (reader.bytePosition() != position || position + length <= dataSize))
                    std::abort();
                continue;
            }
            }
            if (result.ok()) {
                if (n < 1 || n > width || value != modelBits(data, offset, n) || reader.remainingBits() != remaining - n)
                    std::abort();
            } else {
                if (reader.bytePosition() != position || reader.bitsLeftInByte() != bitsLeft || value != 0)
                    std::abort();
                bool expected = n <= 0 ? result.m_code == kNResultFail
                    : n > width        ? result.m_code == kNResultInvalidArguments
                                       : result.m_code == kNResultInsufficientData && remaining < n;
                if (!expected)
                    std::abort();
            }
        }
    }
    return 0;
}
