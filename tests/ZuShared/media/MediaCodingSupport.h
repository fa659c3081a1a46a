#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "ZuShared/coding/MDataCoding.h"
#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/coding/NBinaryEncoder.h"
#include "ZuShared/collections/NData.h"

// Codes an object into the tagged binary form and parses the bytes again
// with the plain decoder, so a test can look at each field the object wrote.
struct MediaCoded {
    std::vector<uint8_t> bytes;
    NSmartPtr<NBinaryDecoder> decoder;
};

inline NResult mediaEncode(MDataCoding* object, MediaCoded& coded)
{
    NSmartPtr<NBinaryEncoder> encoder = NMakeObject<NBinaryEncoder>();
    NResult result = object->encode(encoder);
    NData* data = encoder->data();
    coded.bytes.assign(data->bytes(), data->bytes() + data->length());
    NBinaryDecoder::create(coded.decoder);
    EXPECT_EQ(coded.decoder->parse(coded.bytes.data(), coded.bytes.size()).m_code, 0);
    return result;
}

// Decodes `bytes` (kept alive by the caller) into `object`.
inline NResult mediaDecode(const std::vector<uint8_t>& bytes, MDataCoding* object)
{
    NSmartPtr<NBinaryDecoder> decoder;
    NBinaryDecoder::create(decoder);
    NResult parsed = decoder->parse(bytes.data(), bytes.size());
    if (parsed.failed())
        return parsed;
    return object->decode(decoder);
}

// The bytes an encoder callback writes.
template<typename Write>
std::vector<uint8_t> mediaRecord(Write write)
{
    NSmartPtr<NBinaryEncoder> encoder = NMakeObject<NBinaryEncoder>();
    write(encoder.get());
    NData* data = encoder->data();
    return std::vector<uint8_t>(data->bytes(), data->bytes() + data->length());
}
