#include "ZuShared/media/NVideoInFromStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/coding/NBinaryEncoder.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "ZuShared/text/NString.h"
#include "tests/support/NLogCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

void appendRecord(Bytes& stream, const Bytes& message)
{
    uint32_t length = uint32_t(message.size());
    for (int i = 0; i < 4; ++i)
        stream.push_back(uint8_t(length >> (8 * i)));
    stream.insert(stream.end(), message.begin(), message.end());
}

Bytes bytesOf(NBinaryEncoder* encoder)
{
    NData* data = encoder->data();
    return Bytes(data->bytes(), data->bytes() + data->length());
}

// A type record: each entry an embedded media type, or, when null, an
// embedded message that is no media type.
Bytes typeRecord(const std::vector<NSmartPtr<NMediaType>>& types)
{
    NSmartPtr<NBinaryEncoder> encoder = NMakeObject<NBinaryEncoder>();
    for (const NSmartPtr<NMediaType>& type : types) {
        NSmartPtr<MDataEncoder> sub;
        encoder->createSubEncoder(sub);
        if (type)
            EXPECT_EQ(type->encode(sub.get()).m_code, 0);
        else
            EXPECT_EQ(sub->encodeString(NSTR("not a type"), 5).m_code, 0);
        EXPECT_EQ(encoder->encodeSubEncoder(sub.get(), 0).m_code, 0);
    }
    return bytesOf(encoder);
}

Bytes sampleRecord(const char* payload, double timeStamp)
{
    NSmartPtr<NMediaType> type;
    NMediaType::createVideo(kNMediaTypeRGBA, type);
    NSmartPtr<NMediaSample> sample;
    NMediaSample::createWithBytes(type, payload, strlen(payload), 0, nullptr, timeStamp, sample);
    NSmartPtr<NBinaryEncoder> encoder = NMakeObject<NBinaryEncoder>();
    EXPECT_EQ(sample->encode(encoder).m_code, 0);
    return bytesOf(encoder);
}

NSmartPtr<NMediaType> sized(int32_t subType, int32_t width)
{
    NSmartPtr<NMutableMediaType> type;
    NMutableMediaType::createVideo(subType, type);
    type->setIntForKey(kNMediaTypeWidth, width);
    return NSmartPtr<NMediaType>(type.get());
}

NSmartPtr<NDataInputStream> streamOver(const Bytes& bytes)
{
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    NSmartPtr<NDataInputStream> stream;
    NDataInputStream::withData(data, stream);
    return stream;
}

} // namespace

TEST(NVideoInFromStream, ReplaysSamplesWithTheFirstType)
{
    Bytes stream;
    appendRecord(stream, typeRecord({ sized(kNMediaTypeRGBA, 640), sized(kNMediaType420v, 320),
        sized(kNMediaTypeNVS, 1920) }));
    appendRecord(stream, sampleRecord("first", 1.5));
    appendRecord(stream, sampleRecord("second frame", 1.6));

    NSmartPtr<NVideoInFromStream> source = NMakeObject<NVideoInFromStream>();
    EXPECT_TRUE(NCast<NVideoIn>(source.get()));
    ASSERT_EQ(source->openStream(streamOver(stream)).m_code, 0);
    NSmartPtr<NArray> types;
    source->copyOutputTypes(types);
    ASSERT_EQ(types->count(), 1u);
    NSmartPtr<NMediaType> first;
    source->copyOutputType(first);
    ASSERT_TRUE(first);
    EXPECT_EQ(types->objectAtIndexNoRetain(0), first.get());
    EXPECT_EQ(first->subType(), kNMediaTypeRGBA);
    EXPECT_EQ(first->intForKey(kNMediaTypeWidth), 640);

    const char* payloads[] = { "first", "second frame" };
    const double stamps[] = { 1.5, 1.6 };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        NSmartPtr<NMediaSample> sample;
        ASSERT_EQ(source->readSample(sample).m_code, 0);
        ASSERT_TRUE(sample);
        EXPECT_EQ(sample->typeNoRetain(), first.get());
        EXPECT_DOUBLE_EQ(sample->timeStamp(), stamps[i]);
        ASSERT_EQ(sample->length(), strlen(payloads[i]));
        EXPECT_EQ(memcmp(sample->bufferNoRetain()->bytes(), payloads[i], sample->length()), 0);
    }
    NSmartPtr<NMediaSample> end;
    EXPECT_EQ(source->readSample(end).m_code, kNResultEOF);
    EXPECT_FALSE(end);
}

TEST(NVideoInFromStream, OffersNoLiveSource)
{
    NSmartPtr<NVideoInFromStream> source = NMakeObject<NVideoInFromStream>();
    NSmartPtr<NString> name;
    source->copyName(name);
    EXPECT_FALSE(name);
    EXPECT_EQ(source->setOutputType(nullptr).m_code, 0);
    EXPECT_EQ(source->setState(1).m_code, 0);
    NSmartPtr<NMediaSample> sample;
    bool flag = false;
    EXPECT_EQ(source->copyLatestSample(sample, flag).m_code, kNResultNotImplemented);
    EXPECT_FALSE(sample);
    NSmartPtr<NArray> types;
    source->copyOutputTypes(types);
    EXPECT_EQ(types->count(), 0u);
    // Nothing opened yet.
    EXPECT_EQ(source->readSample(sample).m_code, kNResultInvalidArguments);
}

TEST(NVideoInFromStream, BrokenStreams)
{
    Bytes good;
    appendRecord(good, typeRecord({ sized(kNMediaTypeRGBA, 640) }));
    Bytes secondBad;
    appendRecord(secondBad, typeRecord({ sized(kNMediaTypeRGBA, 640), nullptr, sized(kNMediaType420v, 8) }));
    // What the media type's own decoding answers for the bad entry.
    NSmartPtr<NMediaType> probe = NMakeObject<NMediaType>();
    Bytes bad = typeRecord({ nullptr });
    NSmartPtr<NBinaryDecoder> outer;
    NBinaryDecoder::create(outer);
    ASSERT_EQ(outer->parse(bad.data(), bad.size()).m_code, 0);
    NSmartPtr<MDataDecoder> inner;
    ASSERT_EQ(outer->decodeSubDecoder(inner, 0, 0).m_code, 0);
    int32_t badTypeCode = probe->decode(inner).m_code;
    ASSERT_LT(badTypeCode, 0);

    struct Case {
        const char* name;
        Bytes bytes;
        int32_t expected;
        int32_t keptWidth;  // 0: no type kept
    };
    Bytes insidePrefix = { 0x10, 0x00 };
    Bytes shortMessage = { 0x20, 0x00, 0x00, 0x00, 0x08, 0x01 };
    Bytes oversized = { 0x01, 0x00, 0x00, 0x04, 0x00 };  // 64 MiB + 1
    Bytes huge = { 0xFF, 0xFF, 0xFF, 0xFF };
    Bytes atLimit = { 0x00, 0x00, 0x00, 0x04, 0x08 };  // 64 MiB promised, one byte there
    Bytes unparsable;
    appendRecord(unparsable, { 0x0F, 0x00 });  // wire type 7
    const Case cases[] = {
        { "ends inside the length prefix", insidePrefix, kNResultEOF, 0 },
        { "empty", {}, kNResultEOF, 0 },
        { "ends inside the message", shortMessage, kNResultEOF, 0 },
        { "record above 64 MiB", oversized, kNResultOverflow, 0 },
        { "4 GiB record", huge, kNResultOverflow, 0 },
        { "64 MiB promised, little there", atLimit, kNResultEOF, 0 },
        { "not a tagged message", unparsable, -1, 0 },
        { "second type malformed", secondBad, badTypeCode, 640 },
        { "good", good, 0, 640 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<NVideoInFromStream> source = NMakeObject<NVideoInFromStream>();
        EXPECT_EQ(source->openStream(streamOver(c.bytes)).m_code, c.expected);
        NSmartPtr<NMediaType> kept;
        source->copyOutputType(kept);
        if (!c.keptWidth) {
            EXPECT_FALSE(kept);
            continue;
        }
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->intForKey(kNMediaTypeWidth), c.keptWidth);
    }
}

TEST(NVideoInFromStream, BrokenSampleRecordsGiveNoSample)
{
    Bytes head;
    appendRecord(head, typeRecord({ sized(kNMediaTypeRGBA, 640) }));
    Bytes noBytesField;
    {
        NSmartPtr<NBinaryEncoder> encoder = NMakeObject<NBinaryEncoder>();
        EXPECT_EQ(encoder->encodeUInt32(0, 0).m_code, 0);
        noBytesField = bytesOf(encoder);
    }
    struct Case {
        const char* name;
        Bytes record;
        bool framed;
        int32_t expected;
    };
    const Case cases[] = {
        { "cut length", { 0x05, 0x00 }, false, kNResultEOF },
        { "oversized", { 0x00, 0x00, 0x00, 0x05 }, false, kNResultOverflow },
        { "no bytes field", noBytesField, true, -9 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream = head;
        if (c.framed)
            appendRecord(stream, c.record);
        else
            stream.insert(stream.end(), c.record.begin(), c.record.end());
        NSmartPtr<NVideoInFromStream> source = NMakeObject<NVideoInFromStream>();
        ASSERT_EQ(source->openStream(streamOver(stream)).m_code, 0);
        NSmartPtr<NMediaSample> sample;
        EXPECT_EQ(source->readSample(sample).m_code, c.expected);
        EXPECT_FALSE(sample);
    }
}
