#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ZuShared/coding/MDataCoding.h"
#include "ZuShared/coding/MDataDecoder.h"
#include "ZuShared/coding/MDataEncoder.h"
#include "ZuShared/coding/NBinaryEncoder.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/text/NString.h"

// The worked examples of the tagged binary coding and helpers shared by the
// encoder and decoder tests.
namespace BinaryCodingTest {

using Bytes = std::vector<uint8_t>;

inline NSmartPtr<NString> utf8(const char* text)
{
    NSmartPtr<NString> string;
    NString::withCString(text, string);
    return string;
}

// A fresh encoder appending to `data` through a data stream.
inline NSmartPtr<NBinaryEncoder> encoderOverData(NMutableData* data)
{
    NSmartPtr<NDataOutputStream> stream;
    NDataOutputStream::withData(data, stream);
    NSmartPtr<NBinaryEncoder> encoder;
    NBinaryEncoder::create(stream, encoder);
    return encoder;
}

// Encodes through `write` into a fresh encoder over a data stream and
// answers the bytes, or fails the test when the write fails.
inline Bytes encodeWith(const std::function<NResult(MDataEncoder*)>& write, NResult* result = nullptr)
{
    NSmartPtr<NMutableData> data;
    NMutableData::create(data);
    NSmartPtr<NBinaryEncoder> encoder = encoderOverData(data);
    NResult written = write(encoder.get());
    if (result)
        *result = written;
    return Bytes(data->bytes(), data->bytes() + data->length());
}

// A coded object with one unsigned 8-bit field 0 and, when given, a string
// in field 1; its encode fails with `failure` when that is negative.
class SmallMessage : public NObject, public MDataCoding {
    N_CLASS(SmallMessage, NObject, MDataCoding)
public:
    explicit SmallMessage(uint8_t type, int32_t failure = 0)
        : m_type(type)
        , m_failure(failure)
    {
    }
    NResult encode(MDataEncoder* encoder) override
    {
        NResult result = encoder->encodeUInt8(m_type, 0);
        if (result.failed())
            return result;
        if (m_failure < 0)
            return NResult { m_failure };
        return result;
    }
    NResult decode(MDataDecoder* decoder) override { return decoder->decodeUInt8(m_type, 0, 0); }

    uint8_t m_type;
    int32_t m_failure;
};

} // namespace BinaryCodingTest
