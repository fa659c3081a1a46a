#pragma once

// Helpers of the video message tests: messages run through the module's
// send buffer and through the decoding steps of a receiving module, and
// messages written field by field for inputs no class would send.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZuShared/coding/MDataEncoder.h"
#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/coding/NBinaryEncoder.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/text/NString.h"
#include "protocol/QVPChannelMessage.h"
#include "tests/protocol/ProtocolTestSupport.h"

namespace videomsgtest {

using protocoltest::fromHex;
using protocoltest::hex;

// An encoder write that must succeed.
inline void ok(NResult result)
{
    EXPECT_EQ(result.m_code, 0);
}

// The message's bytes; empty (with a test failure) when encoding fails.
inline std::vector<uint8_t> encoded(MDataCoding* message)
{
    QVPChannelMessageBuffer buffer;
    NResult result = buffer.encode(message);
    EXPECT_EQ(result.m_code, 0);
    return std::vector<uint8_t>(buffer.bytes(), buffer.bytes() + buffer.length());
}

// The message's bytes as spaced hex; "error N" when encoding fails.
inline std::string encodedHex(MDataCoding* message)
{
    QVPChannelMessageBuffer buffer;
    NResult result = buffer.encode(message);
    if (result.failed())
        return "error " + std::to_string(result.m_code);
    return hex(buffer.bytes(), buffer.length());
}

// Reads the type code as a module does, checks it, and decodes the rest
// from a copy of exactly the message's size (AddressSanitizer watches it).
inline int32_t decodeBytes(const std::vector<uint8_t>& bytes, uint8_t type, MDataCoding* message)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    NBinaryDecoder decoder;
    uint8_t found = 0xff;
    NResult opened = QVPChannelMessageOpen(decoder, exact.get(), bytes.size(), found);
    if (opened.failed())
        return opened.m_code;
    EXPECT_EQ(found, type);
    return message->decode(&decoder).m_code;
}

inline int32_t decodeHex(const std::string& text, uint8_t type, MDataCoding* message)
{
    return decodeBytes(fromHex(text), type, message);
}

// A message written field by field (field 0 first) with the encoder's own
// operations.
inline std::vector<uint8_t> handMade(uint8_t type, const std::function<void(MDataEncoder*)>& fields)
{
    NSmartPtr<NBinaryEncoder> encoder = NMakeObject<NBinaryEncoder>();
    ok(encoder->encodeUInt8(type, 0));
    fields(encoder.get());
    NData* data = encoder->data();
    return std::vector<uint8_t>(data->bytes(), data->bytes() + data->length());
}

// A nested record of signed 32-bit fields numbered from 0.
inline void record(MDataEncoder* encoder, int32_t field, const std::vector<int32_t>& values)
{
    NSmartPtr<MDataEncoder> sub;
    encoder->createSubEncoder(sub);
    for (size_t i = 0; i < values.size(); ++i)
        ok(sub->encodeInt32(values[i], int32_t(i)));
    ok(encoder->encodeSubEncoder(sub.get(), field));
}

inline std::vector<int64_t> listOf(const NGrowableArray<int64_t>& list)
{
    return std::vector<int64_t>(list.items, list.items + list.count);
}

inline NSmartPtr<NString> videoText(const char* utf8)
{
    NSmartPtr<NString> out;
    NString::withUTF8String(utf8, out);
    return out;
}

// The top-level field numbers in order of appearance.
inline std::vector<int64_t> fieldsOf(const std::vector<uint8_t>& bytes)
{
    NBinaryDecoder decoder;
    EXPECT_EQ(decoder.parse(bytes.data(), bytes.size()).m_code, 0);
    std::vector<int64_t> fields;
    for (uint64_t i = 0; i < decoder.fieldCount(); ++i)
        fields.push_back(decoder.fieldNumberAtIndex(i));
    return fields;
}

} // namespace videomsgtest
