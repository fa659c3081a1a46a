#include "ZuShared/media/NMediaHelpersApple.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaSampleBufferCVPB.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NMediaTypeConverter.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "platform/media/BlockBuffer.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"
#include "tests/platform/media/ParameterSetBuilder.h"
#include "tests/support/NLogCapture.h"

namespace {



std::vector<uint8_t> annexB(std::initializer_list<std::vector<uint8_t>> units)
{
    std::vector<uint8_t> bytes;
    for (const auto& unit : units) {
        bytes.insert(bytes.end(), { 0, 0, 0, 1 });
        bytes.insert(bytes.end(), unit.begin(), unit.end());
    }
    return bytes;
}

std::vector<uint8_t> bytesOf(NData* data)
{
    return data ? std::vector<uint8_t>(data->bytes(), data->bytes() + data->length()) : std::vector<uint8_t>();
}

std::vector<uint8_t> avccOf(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps)
{
    std::vector<uint8_t> stream = annexB({ sps, pps });
    NSmartPtr<NData> record;
    NMediaTypeConverter::avccFromAnnexB(stream.data(), stream.size(), 4, record);
    return bytesOf(record);
}

NSmartPtr<NString> helperText(const char* value)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(value, string);
    return string;
}

} // namespace

class NMediaHelpersAppleTest : public ::testing::Test {
protected:
    void TearDown() override { (void)vmac::Machine::resetForTesting(); }
};

TEST(NMediaTypeConverter, AnnexBAndAVCCBothWays)
{
    const std::vector<uint8_t> sps = { 0x67, 0x42, 0xC0, 0x1F, 1, 2, 3, 4, 5, 6 };
    const std::vector<uint8_t> pps = { 0x68, 0xCE, 0x3C, 0x80 };
    std::vector<uint8_t> stream = annexB({ sps, pps });
    NSmartPtr<NData> record;
    NMediaTypeConverter::avccFromAnnexB(stream.data(), stream.size(), 4, record);
    ASSERT_TRUE(record);
    // 6 + 2 + 10 + 1 + 2 + 4 bytes.
    const std::vector<uint8_t> expected = { 1, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0, 10, 0x67, 0x42, 0xC0, 0x1F, 1, 2, 3,
        4, 5, 6, 1, 0, 4, 0x68, 0xCE, 0x3C, 0x80 };
    EXPECT_EQ(bytesOf(record), expected);

    int32_t nalLength = 0;
    NSmartPtr<NData> back;
    NMediaTypeConverter::annexBFromAVCC(record->bytes(), record->length(), &nalLength, back);
    EXPECT_EQ(nalLength, 4);
    EXPECT_EQ(bytesOf(back), stream);

    // Two PPSs, a NAL length size of 2; without a second start code no PPS.
    std::vector<uint8_t> two = annexB({ sps, pps, { 0x68, 9 } });
    NMediaTypeConverter::avccFromAnnexB(two.data(), two.size(), 2, record);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->bytes()[4], 0xFD);
    EXPECT_EQ(record->bytes()[18], 2);
    NMediaTypeConverter::annexBFromAVCC(record->bytes(), record->length(), &nalLength, back);
    EXPECT_EQ(nalLength, 2);
    EXPECT_EQ(bytesOf(back), two);
    std::vector<uint8_t> spsOnly = annexB({ sps });
    NMediaTypeConverter::avccFromAnnexB(spsOnly.data(), spsOnly.size(), 4, record);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->length(), 19u);
    EXPECT_EQ(record->bytes()[18], 0);
}

TEST(NMediaTypeConverter, AnnexBRefusals)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t nalLength;
    };
    const Case cases[] = {
        { "eight bytes", { 0, 0, 0, 1, 0x67, 1, 2, 3 }, 4 },
        { "no start code", { 0, 0, 1, 0x67, 1, 2, 3, 4, 5, 6 }, 4 },
        { "short sps", annexB({ { 0x67, 1 }, { 0x68, 1, 2, 3 } }), 4 },
        { "nal length 5", annexB({ { 0x67, 1, 2, 3, 4 } }), 5 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<NData> record;
        NMediaTypeConverter::avccFromAnnexB(c.bytes.data(), c.bytes.size(), c.nalLength, record);
        EXPECT_FALSE(record);
    }
}

TEST(NMediaTypeConverter, AVCCRecordsCheckedAgainstTheirLengths)
{
    std::vector<uint8_t> good = { 1, 0x42, 0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 1, 2, 3, 1, 0, 2, 0x68, 5 };
    struct Case {
        const char* name;
        size_t keep;  // bytes kept of `good`
        int patchAt;  // -1: none
        uint8_t patch;
        bool ok;
    };
    const Case cases[] = {
        { "whole", good.size(), -1, 0, true },
        { "version 2", good.size(), 0, 2, false },
        { "sps runs past", good.size(), 7, 200, false },
        { "no pps count", 12, -1, 0, false },
        { "pps count past", good.size(), 12, 3, false },
        { "pps cut", 16, -1, 0, false },
        { "header only", 7, -1, 0, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes(good.begin(), good.begin() + long(c.keep));
        if (c.patchAt >= 0)
            bytes[size_t(c.patchAt)] = c.patch;
        NSmartPtr<NData> out;
        int32_t nalLength = 0;
        NMediaTypeConverter::annexBFromAVCC(bytes.data(), bytes.size(), &nalLength, out);
        EXPECT_EQ(bool(out), c.ok);
    }
    EXPECT_EQ(NMediaTypeConverter::findStartCode(good.data(), 4), INT64_MAX);
    const uint8_t tail[8] = { 9, 9, 9, 9, 0, 0, 0, 1 };
    // A start code in the last four bytes is not reported.
    EXPECT_EQ(NMediaTypeConverter::findStartCode(tail, 8), INT64_MAX);
    const uint8_t early[9] = { 9, 0, 0, 0, 1, 7, 7, 7, 7 };
    EXPECT_EQ(NMediaTypeConverter::findStartCode(early, 9), 1);
}

TEST(NMediaHelpersApple, FormatDescriptionFromAVCC)
{
    std::vector<uint8_t> sps = buildH264SPS({ 100, 40, 120, 68, true, 0, 4 });
    std::vector<uint8_t> pps = h264PPS();
    std::vector<uint8_t> record = avccOf(sps, pps);
    NSmartPtr<vmac::FormatDescription> description;
    NMediaHelpersApple::formatDescriptionFromAVCC(record.data(), record.size(), description);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->width(), 1920);
    EXPECT_EQ(description->height(), 1080);

    NSmartPtr<NMediaType> type;
    NMediaHelpersApple::mediaTypeFromFormatDescription(description, type);
    ASSERT_TRUE(type);
    EXPECT_EQ(type->subType(), kNMediaTypeAVCC);
    EXPECT_EQ(type->intForKey(kNMediaTypeWidth), 1920);
    NSmartPtr<NData> atom;
    type->dataForKey(kNMediaTypeExtraDataAVCC, atom);
    EXPECT_EQ(bytesOf(atom), record);

    // Every prefix of the record is refused, and so are counts the record
    // does not hold.
    for (size_t keep = 0; keep < record.size(); ++keep) {
        SCOPED_TRACE(keep);
        NMediaHelpersApple::formatDescriptionFromAVCC(record.data(), keep, description);
        EXPECT_FALSE(description);
    }
    std::vector<uint8_t> noSPS = record;
    noSPS[5] = 0xE0;
    NMediaHelpersApple::formatDescriptionFromAVCC(noSPS.data(), noSPS.size(), description);
    EXPECT_FALSE(description);
    std::vector<uint8_t> noPPS = record;
    noPPS[8 + sps.size()] = 0;
    NMediaHelpersApple::formatDescriptionFromAVCC(noPPS.data(), noPPS.size(), description);
    EXPECT_FALSE(description);
}

TEST(NMediaHelpersApple, FormatDescriptionFromHVCC)
{
    std::vector<uint8_t> vps = hevcUnit(32);
    std::vector<uint8_t> sps = buildHEVCSPS({ 0, 1, 1280, 720, 0, 0 });
    std::vector<uint8_t> pps = hevcUnit(34);
    const uint8_t* sets[3] = { vps.data(), sps.data(), pps.data() };
    uint64_t sizes[3] = { vps.size(), sps.size(), pps.size() };
    NSmartPtr<vmac::FormatDescription> made;
    ASSERT_EQ(vmac::FormatDescription::createFromHEVCParameterSets(3, sets, sizes, 4, nullptr, made).m_code, 0);
    NSmartPtr<NMediaType> type;
    NMediaHelpersApple::mediaTypeFromFormatDescription(made, type);
    ASSERT_TRUE(type);
    EXPECT_EQ(type->subType(), kNMediaTypeHVCC);
    NSmartPtr<NData> atom;
    type->dataForKey(kNMediaTypeExtraDataHVCC, atom);
    std::vector<uint8_t> record = bytesOf(atom);
    ASSERT_FALSE(record.empty());

    NSmartPtr<vmac::FormatDescription> description;
    NMediaHelpersApple::formatDescriptionFromHVCC(record.data(), record.size(), description);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->width(), 1280);
    EXPECT_EQ(description->height(), 720);

    for (size_t keep = 0; keep < record.size(); ++keep) {
        SCOPED_TRACE(keep);
        NMediaHelpersApple::formatDescriptionFromHVCC(record.data(), keep, description);
        EXPECT_FALSE(description);
    }
    // Five arrays are refused before anything is read.
    std::vector<uint8_t> five = record;
    five[22] = 5;
    NLogCapture log;
    NMediaHelpersApple::formatDescriptionFromHVCC(five.data(), five.size(), description);
    EXPECT_FALSE(description);
    EXPECT_TRUE(log.contains("hvcC record with 5 arrays refused")) << log.text();

    // A second unit in the first array is stepped over, not taken for the
    // next array's header.
    std::vector<uint8_t> extra(record.begin(), record.begin() + 23);
    extra.insert(extra.end(), { 0xA0, 0, 2 });
    for (const auto* unit : { &vps, &vps }) {
        extra.push_back(uint8_t(unit->size() >> 8));
        extra.push_back(uint8_t(unit->size()));
        extra.insert(extra.end(), unit->begin(), unit->end());
    }
    extra.insert(extra.end(), record.begin() + long(23 + 3 + 2 + vps.size()), record.end());
    NMediaHelpersApple::formatDescriptionFromHVCC(extra.data(), extra.size(), description);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->width(), 1280);
}

TEST(NMediaHelpersApple, MediaTypeFromOtherDescriptions)
{
    NSmartPtr<vmac::FormatDescription> audio;
    vmac::AudioStreamDescription stream;
    stream.formatID = vmac::kAudioFormatLinearPCM;
    stream.sampleRate = 44100.9;
    stream.channelsPerFrame = 2;
    stream.bitsPerChannel = 16;
    ASSERT_EQ(vmac::FormatDescription::createAudio(stream, audio).m_code, 0);
    NSmartPtr<NMediaType> type;
    NMediaHelpersApple::mediaTypeFromFormatDescription(audio, type);
    ASSERT_TRUE(type);
    NSmartPtr<NMediaType> expected;
    NMediaType::createPCM(2, 44100, 16, expected);
    EXPECT_TRUE(type->isEqual(expected));
    stream.formatID = vmac::FourCC("aac ");
    ASSERT_EQ(vmac::FormatDescription::createAudio(stream, audio).m_code, 0);
    NMediaHelpersApple::mediaTypeFromFormatDescription(audio, type);
    EXPECT_FALSE(type);

    struct Case {
        const char* name;
        uint32_t codec;
        int32_t horizontal;
        int32_t vertical;
        int32_t subType; // 0: null
        bool aspect;
    };
    const Case cases[] = {
        { "h264 4:3", vmac::kVideoCodecH264, 4, 3, kNMediaTypeAVCC, true },
        { "hevc 0:1", vmac::kVideoCodecHEVC, 0, 1, kNMediaTypeHVCC, false },
        { "h264 negative", vmac::kVideoCodecH264, -1, 1, kNMediaTypeAVCC, false },
        { "jpeg", vmac::FourCC("jpeg"), 1, 1, 0, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<NMutableDictionary> spacing;
        NMutableDictionary::create(spacing);
        NSmartPtr<NNumber> h;
        NSmartPtr<NNumber> v;
        NNumber::withInt(c.horizontal, h);
        NNumber::withInt(c.vertical, v);
        spacing->setObjectForKey(h, helperText(vmac::kPixelAspectRatioHorizontalSpacing));
        spacing->setObjectForKey(v, helperText(vmac::kPixelAspectRatioVerticalSpacing));
        NSmartPtr<NMutableDictionary> extensions;
        NMutableDictionary::create(extensions);
        extensions->setObjectForKey(spacing, helperText(vmac::kFormatExtensionPixelAspectRatio));
        NSmartPtr<vmac::FormatDescription> video;
        ASSERT_EQ(vmac::FormatDescription::createVideo(c.codec, 720, 576, extensions, video).m_code, 0);
        NMediaHelpersApple::mediaTypeFromFormatDescription(video, type);
        if (!c.subType) {
            EXPECT_FALSE(type);
            continue;
        }
        ASSERT_TRUE(type);
        EXPECT_EQ(type->subType(), c.subType);
        EXPECT_EQ(type->intForKey(kNMediaTypeHeight), 576);
        EXPECT_EQ(type->hasKey(kNMediaTypeAspectWidth), c.aspect);
        EXPECT_EQ(type->hasKey(kNMediaTypeAspectHeight), c.aspect);
        if (c.aspect) {
            EXPECT_EQ(type->intForKey(kNMediaTypeAspectWidth), 4);
            EXPECT_EQ(type->intForKey(kNMediaTypeAspectHeight), 3);
        }
    }
}

TEST_F(NMediaHelpersAppleTest, PackedPixelBufferToPlanarSample)
{
    // 641 x 480 '2vuy': Y pitch 644, U offset 644 x 480, U pitch 320, V
    // offset the U offset plus 320 x 240.
    NSmartPtr<vmac::PixelBuffer> pixels;
    ASSERT_EQ(vmac::PixelBuffer::create(641, 480, vmac::kPixelFormat2vuy, pixels).m_code, 0);
    ASSERT_EQ(pixels->lockBaseAddress(0).m_code, 0);
    uint8_t* base = pixels->baseAddress();
    for (uint32_t i = 0; i < 480; ++i) {
        for (uint32_t j = 0; j < 320; ++j) {
            uint8_t* pair = base + i * pixels->bytesPerRow() + 4 * j;
            pair[0] = uint8_t(j);
            pair[1] = uint8_t(i);
            pair[2] = uint8_t(j + 1);
            pair[3] = uint8_t(i + 1);
        }
    }
    ASSERT_EQ(pixels->unlockBaseAddress(0).m_code, 0);
    NSmartPtr<NMediaType> planar;
    NMediaType::createVideo(kNMediaTypeYV12, planar);
    NSmartPtr<NMediaSample> sample;
    // YV12 is copied even when wrapping is asked.
    NMediaHelpersApple::sampleFromPixelBuffer(pixels, planar, true, nullptr, 1.5, sample);
    ASSERT_TRUE(sample);
    EXPECT_FALSE(pixels->isLocked());
    NMediaType* type = sample->typeNoRetain();
    EXPECT_EQ(type->intForKey(kNMediaTypeWidth), 641);
    EXPECT_EQ(type->intForKey(kNMediaTypeHeight), 480);
    EXPECT_EQ(type->intForKey(kNMediaTypeYPitch), 644);
    EXPECT_EQ(type->intForKey(kNMediaTypeUOffset), 644 * 480);
    EXPECT_EQ(type->intForKey(kNMediaTypeUPitch), 320);
    EXPECT_EQ(type->intForKey(kNMediaTypeVOffset), 644 * 480 + 320 * 240);
    EXPECT_EQ(type->intForKey(kNMediaTypeVPitch), 320);
    EXPECT_EQ(sample->length(), uint64_t(644 * 480 + 644 * 480 / 2));
    EXPECT_EQ(sample->timeStamp(), 1.5);
    const uint8_t* bytes = sample->bufferNoRetain()->bytes();
    EXPECT_EQ(bytes[10 * 644 + 6], 10);                  // Y of row 10, pixel 6
    EXPECT_EQ(bytes[10 * 644 + 7], 11);
    EXPECT_EQ(bytes[644 * 480 + 5 * 320 + 3], 3);        // U of chroma row 5
    EXPECT_EQ(bytes[644 * 480 + 320 * 240 + 5 * 320 + 3], 4);
    // The planar form of another format is refused rather than read past.
    NSmartPtr<vmac::PixelBuffer> bgra;
    ASSERT_EQ(vmac::PixelBuffer::create(16, 16, vmac::kPixelFormat420v, bgra).m_code, 0);
    NMediaHelpersApple::sampleFromPixelBuffer(bgra, planar, false, nullptr, -1, sample);
    EXPECT_FALSE(sample);
}

TEST_F(NMediaHelpersAppleTest, WrappedAndCopiedPixelBuffers)
{
    NSmartPtr<vmac::PixelBuffer> pixels;
    ASSERT_EQ(vmac::PixelBuffer::create(20, 3, vmac::kPixelFormatBGRA, pixels).m_code, 0);
    NSmartPtr<NMediaType> rgba;
    NMediaType::createVideo(kNMediaTypeRGBA, rgba);
    NSmartPtr<NMutableDictionary> attachments;
    NMutableDictionary::create(attachments);
    attachments->setObjectForKey(helperText("1"), helperText("latency"));

    NSmartPtr<NMediaSample> wrapped;
    NMediaHelpersApple::sampleFromPixelBuffer(pixels, rgba, true, attachments, 0.5, wrapped);
    ASSERT_TRUE(wrapped);
    EXPECT_TRUE(NCast<NMediaSampleBufferCVPB>(wrapped->bufferNoRetain()));
    // Nothing locked until the bytes are asked for; the length is 0.
    EXPECT_FALSE(pixels->isLocked());
    EXPECT_EQ(wrapped->length(), 0u);
    EXPECT_NE(wrapped->bufferNoRetain()->bytes(), nullptr);
    NSmartPtr<vmac::PixelBuffer> behind;
    NMediaHelpersApple::copyPixelBuffer(wrapped, behind);
    EXPECT_EQ(behind.get(), pixels.get());
    NSmartPtr<NDictionary> kept;
    wrapped->copyAttachments(kept);
    EXPECT_EQ(kept->count(), 1u);

    NSmartPtr<vmac::PixelBuffer> other;
    ASSERT_EQ(vmac::PixelBuffer::create(20, 3, vmac::kPixelFormatBGRA, other).m_code, 0);
    NSmartPtr<NMediaSample> copied;
    NMediaHelpersApple::sampleFromPixelBuffer(other, rgba, false, nullptr, -1, copied);
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->length(), 3u * other->bytesPerRow());
    EXPECT_EQ(copied->typeNoRetain()->intForKey(kNMediaTypePitch), int32_t(other->bytesPerRow()));
    EXPECT_FALSE(other->isLocked());
    NMediaHelpersApple::copyPixelBuffer(copied, behind);
    EXPECT_FALSE(behind);

    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext(vmac::kFaultPixelBufferLock, -4, 1);
    NLogCapture log;
    NMediaHelpersApple::sampleFromPixelBuffer(other, rgba, false, nullptr, -1, copied);
    EXPECT_FALSE(copied);
    EXPECT_TRUE(log.contains("CVPixelBufferLockBaseAddress() error -4.")) << log.text();
}

TEST_F(NMediaHelpersAppleTest, SampleFromSampleBuffer)
{
    NSmartPtr<vmac::BlockBuffer> blocks;
    vmac::BlockBuffer::create(blocks);
    blocks->appendMemoryBlock("\0\0\0\2ab", 6);
    blocks->appendMemoryBlock("\0\0\0\1c", 5);
    NSmartPtr<vmac::SampleBuffer> sampleBuffer;
    vmac::SampleBuffer::create(blocks, nullptr, vmac::MediaTimeMake(1, 30), sampleBuffer);
    NSmartPtr<NMediaType> avcc;
    NMediaType::createVideo(kNMediaTypeAVCC, avcc);
    NSmartPtr<NMediaSample> sample;
    NMediaHelpersApple::sampleFromSampleBuffer(sampleBuffer, avcc, nullptr, 2.0, sample);
    ASSERT_TRUE(sample);
    ASSERT_EQ(sample->length(), 11u);
    EXPECT_EQ(std::memcmp(sample->bufferNoRetain()->bytes(), "\0\0\0\2ab\0\0\0\1c", 11), 0);
    EXPECT_EQ(sample->typeNoRetain(), avcc.get());

    // A failing read ends the copy: no partial sample.
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext(vmac::kFaultBlockBufferRead, -12700, 1);
    NLogCapture log;
    NMediaHelpersApple::sampleFromSampleBuffer(sampleBuffer, avcc, nullptr, 2.0, sample);
    EXPECT_FALSE(sample);
    EXPECT_TRUE(log.contains("failed CMBlockBufferGetDataPointer")) << log.text();
}

TEST(NMediaHelpersApple, MediaTimes)
{
    EXPECT_DOUBLE_EQ(NMediaHelpersApple::secondsFromCMTime(vmac::MediaTimeMake(3003, 30000)), 0.1001);
    EXPECT_DOUBLE_EQ(NMediaHelpersApple::rateFromCMTime(vmac::MediaTimeMake(1001, 30000)), 30000.0 / 1001.0);
    struct Case {
        double seconds;
        int64_t value;
        uint32_t flags;
    };
    const Case cases[] = {
        { 1.0, 6000, 1 }, { 0.00025, 1, 1 }, { 0.0001, 0, 1 }, { -0.5, -3000, 1 }, { 1e300, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        vmac::MediaTime time = NMediaHelpersApple::cmTimeFromSeconds(c.seconds);
        EXPECT_EQ(time.value, c.value);
        EXPECT_EQ(time.timescale, 6000);
        EXPECT_EQ(time.flags, c.flags);
        EXPECT_EQ(time.epoch, 0);
    }
}
