#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ZuShared/object/NResult.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/QVPControlRecord.h"

// Helpers of the protocol tests: a record run through its decoder or
// encoder, with bytes written as spaced hex (the transport tests' helpers).
namespace protocoltest {

using transporttest::fromHex;
using transporttest::hex;

// The record's encoding as spaced hex; "error N" when it fails.
inline std::string encodedHex(const QVPControlRecord& record)
{
    NWriteByteBuffer writer;
    NResult result = record.encode(writer);
    if (result.failed())
        return "error " + std::to_string(result.m_code);
    return hex(writer.bytes(), writer.length());
}

// Decodes the body given as hex. The body is copied into a buffer of its
// exact size, so that AddressSanitizer sees any read past its end.
struct Decoded {
    int32_t result = 0;
    uint64_t position = 0;
};

inline Decoded decodeHex(QVPControlRecord& record, const std::string& body)
{
    std::vector<uint8_t> bytes = fromHex(body);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    NByteReader reader { exact.get(), bytes.size(), 0 };
    Decoded decoded;
    decoded.result = record.decode(reader).m_code;
    decoded.position = reader.m_position;
    return decoded;
}

} // namespace protocoltest
