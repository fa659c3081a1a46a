#include "protocol/QVPVideoFrameMessages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NSampleWindowList.h"
#include "ZuShared/text/NString.h"
#include "protocol/QVPVideoMessages.h"
#include "tests/protocol/VideoMessageTestSupport.h"


namespace {

using namespace videomsgtest;

NSmartPtr<NMediaType> avccType()
{
    NSmartPtr<NMutableMediaType> type;
    NMutableMediaType::createVideo(kNMediaTypeAVCC, type);
    type->setIntForKey(kNMediaTypeWidth, 1920);
    type->setIntForKey(kNMediaTypeHeight, 1080);
    NSmartPtr<NData> avcc;
    NData::withBytes("\x01\x42\xc0\x1f\xff\xe1", 6, avcc);
    type->setDataForKey(kNMediaTypeExtraDataAVCC, avcc.get());
    return NSmartPtr<NMediaType>(type.get());
}

NSmartPtr<NMediaSample> avccFrame(NMediaType* type)
{
    NSmartPtr<NMediaSample> sample;
    NMediaSample::createWithBytes(type, "\x00\x00\x00\x02\x65\x88", 6, 0x1, nullptr, 0.5, sample);
    return sample;
}

} // namespace

TEST(QVPVideoFrameMessages, MediaTypeRoundTrip)
{
    NSmartPtr<NMediaType> type = avccType();
    QVPVideoMessageMediaType message(type.get());
    EXPECT_EQ(message.m_subType, kNMediaTypeAVCC);
    std::vector<uint8_t> bytes = encoded(&message);
    EXPECT_EQ(fieldsOf(bytes), (std::vector<int64_t> { 0, 1, 2 }));
    QVPVideoMessageMediaType back;
    ASSERT_EQ(decodeBytes(bytes, kQVPVideoMediaType, &back), 0);
    ASSERT_TRUE(back.m_mediaType);
    EXPECT_TRUE(back.m_mediaType->isEqual(type.get()));
    EXPECT_EQ(back.m_subType, 0); // field 1 is not read
    NSmartPtr<NData> avcc;
    back.m_mediaType->dataForKey(kNMediaTypeExtraDataAVCC, avcc);
    ASSERT_TRUE(avcc);
    EXPECT_EQ(avcc->length(), 6u);

    // A nested type that fails its own decode keeps the held one.
    QVPVideoMessageMediaType kept(type.get());
    EXPECT_NE(decodeBytes(fromHex("00 0c 10 00 2c 02 00"), kQVPVideoMediaType, &kept), 0);
    EXPECT_EQ(kept.m_mediaType.get(), type.get());
    EXPECT_EQ(decodeBytes(fromHex("00 0c 10 00"), kQVPVideoMediaType, &kept), kNResultNotFound);
    QVPVideoMessageMediaType empty;
    QVPChannelMessageBuffer buffer;
    EXPECT_EQ(buffer.encode(&empty).m_code, kNResultInvalidArguments);
}

TEST(QVPVideoFrameMessages, FrameDataStatisticsPresence)
{
    NSmartPtr<NMediaType> type = avccType();
    NSmartPtr<NMediaSample> sample = avccFrame(type.get());

    struct Case {
        const char* name;
        bool stats;
        bool quality;
        bool bitrate;
        bool names;
        std::vector<int64_t> fields;
    };
    const Case cases[] = {
        { "without statistics", false, false, false, false, { 0, 1, 2, 3, 4 } },
        { "with quality", true, true, false, true, { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12 } },
        { "with bitrate", true, false, true, true, { 0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12 } },
        { "statistics without names", true, false, true, false, { 0, 1, 2, 3, 4, 5, 6, 9, 11, 12 } },
        // Presence flags alone do nothing without statistics.
        { "flags without statistics", false, true, true, true, { 0, 1, 2, 3, 4 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVPVideoMessageFrameData message(sample.get(), true);
        EXPECT_EQ(message.m_subType, kNMediaTypeAVCC);
        EXPECT_FALSE(message.m_hasStats);
        if (c.stats) {
            NSmartPtr<NString> encoder = c.names ? videoText("h264 sw") : nullptr;
            NSmartPtr<NString> capture = c.names ? videoText("SK") : nullptr;
            message.setStats(1200, 3400, encoder.get(), 7, capture.get(), 4600);
        }
        message.m_hasQuality = c.quality;
        message.m_quality = 0.75;
        message.m_hasBitrate = c.bitrate;
        message.m_bitrate = 512000;
        std::vector<uint8_t> bytes = encoded(&message);
        EXPECT_EQ(fieldsOf(bytes), c.fields);

        QVPVideoMessageFrameData back;
        back.m_hasQuality = true;
        back.m_hasBitrate = true;
        ASSERT_EQ(decodeBytes(bytes, kQVPVideoFrameData, &back), 0);
        EXPECT_TRUE(back.m_ackRequired);
        ASSERT_TRUE(back.m_sample);
        EXPECT_EQ(back.m_sample->length(), 6u);
        EXPECT_EQ(back.m_sample->timeStamp(), 0.5);
        EXPECT_EQ(back.m_hasQuality, c.stats && c.quality);
        EXPECT_EQ(back.m_hasBitrate, c.stats && c.bitrate);
        if (c.stats) {
            EXPECT_EQ(back.m_captureLatency, 1200);
            EXPECT_EQ(back.m_encodeTime, 3400);
            EXPECT_EQ(back.m_encoderDetail, 7);
            EXPECT_EQ(back.m_totalLatency, 4600);
        }
        if (c.stats && c.quality) {
            EXPECT_EQ(back.m_quality, 0.75);
        }
        if (c.stats && c.bitrate) {
            EXPECT_EQ(back.m_bitrate, 512000);
        }
        EXPECT_EQ(bool(back.m_encoderName), c.stats && c.names);
        if (back.m_encoderName) {
            EXPECT_EQ(back.m_encoderName->stdString(), "h264 sw");
            EXPECT_EQ(back.m_captureName->stdString(), "SK");
        }
    }
}

TEST(QVPVideoFrameMessages, FrameDataFailures)
{
    NSmartPtr<NMediaType> type = avccType();
    NSmartPtr<NMediaSample> sample = avccFrame(type.get());
    QVPVideoMessageFrameData none;
    QVPChannelMessageBuffer buffer;
    EXPECT_EQ(buffer.encode(&none).m_code, kNResultInvalidArguments);

    // No acknowledgement flag: -9, though the sample was read.
    QVPVideoMessageFrameData message(sample.get(), false);
    std::vector<uint8_t> bytes = encoded(&message);
    std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 2);
    QVPVideoMessageFrameData back;
    EXPECT_EQ(decodeBytes(cut, kQVPVideoFrameData, &back), kNResultNotFound);
    EXPECT_TRUE(back.m_sample);
    QVPVideoMessageFrameData acked;
    ASSERT_EQ(decodeBytes(bytes, kQVPVideoFrameData, &acked), 0);
    EXPECT_FALSE(acked.m_ackRequired);
    // No sample at all.
    QVPVideoMessageFrameData empty;
    EXPECT_EQ(decodeBytes(fromHex("00 0e 40 02"), kQVPVideoFrameData, &empty), kNResultNotFound);
    EXPECT_FALSE(empty.m_sample);
}

TEST(QVPVideoFrameMessages, WindowList)
{
    QVPVideoMessageWindowList none;
    QVPChannelMessageBuffer buffer;
    EXPECT_EQ(buffer.encode(&none).m_code, kNResultInvalidArguments);

    // An empty list has no coding: the host sends the message only with one.
    NSmartPtr<NSampleWindowList> empty = NMakeObject<NSampleWindowList>();
    QVPVideoMessageWindowList emptyMessage(empty.get());
    EXPECT_EQ(buffer.encode(&emptyMessage).m_code, kNResultFail);

    NSmartPtr<NSampleWindowInfo> window = NMakeObject<NSampleWindowInfo>();
    window->windowNumber = 42;
    window->layer = 3;
    window->bounds = NRect { 10, 20, 640, 480 };
    window->name = videoText("Editor");
    NSmartPtr<NArray> windows;
    NArray::withObject(window.get(), windows);
    NSmartPtr<NSampleWindowList> list = NMakeObject<NSampleWindowList>(windows.get());
    QVPVideoMessageWindowList message(list.get());
    std::vector<uint8_t> bytes = encoded(&message);
    EXPECT_EQ(fieldsOf(bytes), (std::vector<int64_t> { 0, 1 }));
    QVPVideoMessageWindowList back;
    ASSERT_EQ(decodeBytes(bytes, kQVPVideoWindowList, &back), 0);
    ASSERT_TRUE(back.m_windowList);
    ASSERT_EQ(back.m_windowList->windows()->count(), 1u);
    auto* got = NCast<NSampleWindowInfo>(back.m_windowList->windows()->objectAtIndexNoRetain(0));
    EXPECT_EQ(got->windowNumber, 42u);
    EXPECT_EQ(got->bounds.width, 640);
    EXPECT_EQ(got->name->stdString(), "Editor");
    QVPVideoMessageWindowList missing;
    EXPECT_EQ(decodeBytes(fromHex("00 16"), kQVPVideoWindowList, &missing), kNResultNotFound);
    EXPECT_TRUE(missing.m_windowList);
}
