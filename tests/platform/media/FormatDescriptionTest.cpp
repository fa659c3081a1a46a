#include "platform/media/FormatDescription.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/text/NString.h"
#include "platform/media/BlockBuffer.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "platform/media/SampleBuffer.h"
#include "tests/platform/media/ParameterSetBuilder.h"

namespace {

NSmartPtr<NData> atom(vmac::FormatDescription* description, const char* name)
{
    NSmartPtr<NString> atomsKey;
    NString::withUTF8String(vmac::kFormatExtensionAtoms, atomsKey);
    NSmartPtr<NDictionary> atoms;
    description->extensions()->getDictionary(atomsKey, atoms);
    if (!atoms)
        return nullptr;
    NSmartPtr<NString> key;
    NString::withUTF8String(name, key);
    NSmartPtr<NData> data;
    atoms->getData(key, data);
    return data;
}

NResult h264Description(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps, int32_t nalLength,
    NSmartPtr<vmac::FormatDescription>& out)
{
    const uint8_t* sets[2] = { sps.data(), pps.data() };
    uint64_t sizes[2] = { sps.size(), pps.size() };
    return vmac::FormatDescription::createFromH264ParameterSets(2, sets, sizes, nalLength, out);
}



} // namespace

class MediaFaultTest : public ::testing::Test {
protected:
    void TearDown() override { (void)vmac::Machine::resetForTesting(); }
};

TEST(FormatDescription, PictureSizeFromH264SPS)
{
    struct Case {
        const char* name;
        H264SPSFields fields;
        int32_t width;
        int32_t height;
    };
    const Case cases[] = {
        { "640x480", {}, 640, 480 },
        { "1080p cropped", { 100, 40, 120, 68, true, 0, 4 }, 1920, 1080 },
        { "odd crop right", { 66, 31, 41, 31, true, 3, 1 }, 650, 494 },
        { "field pictures", { 77, 30, 45, 18, false, 0, 0 }, 720, 576 },
        { "scaling matrix", { 100, 31, 80, 45, true, 0, 0, true }, 1280, 720 },
        { "poc type 1", { 66, 31, 20, 15, true, 0, 0, false, 1 }, 320, 240 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> sps = buildH264SPS(c.fields);
        std::vector<uint8_t> pps = h264PPS();
        NSmartPtr<vmac::FormatDescription> description;
        ASSERT_EQ(h264Description(sps, pps, 4, description).m_code, 0);
        EXPECT_EQ(description->mediaType(), vmac::kMediaTypeVideo);
        EXPECT_EQ(description->mediaSubType(), vmac::kVideoCodecH264);
        EXPECT_EQ(description->width(), c.width);
        EXPECT_EQ(description->height(), c.height);
        // The avcC atom: header, one SPS, one PPS.
        NSmartPtr<NData> record = atom(description, vmac::kAtomAVCC);
        ASSERT_TRUE(record);
        const uint8_t* r = record->bytes();
        ASSERT_EQ(record->length(), 6 + 2 + sps.size() + 1 + 2 + pps.size());
        EXPECT_EQ(r[0], 1);
        EXPECT_EQ(r[1], c.fields.profile);
        EXPECT_EQ(r[3], c.fields.level);
        EXPECT_EQ(r[4], 0xFF);
        EXPECT_EQ(r[5], 0xE1);
        EXPECT_EQ(r[6] << 8 | r[7], int(sps.size()));
        EXPECT_EQ(std::memcmp(r + 8, sps.data(), sps.size()), 0);
        EXPECT_EQ(r[8 + sps.size()], 1);
    }
}

TEST(FormatDescription, RefusesBadH264Sets)
{
    std::vector<uint8_t> sps = buildH264SPS({});
    std::vector<uint8_t> pps = h264PPS();
    NSmartPtr<vmac::FormatDescription> description;
    // Sets in the wrong order, a NAL length size of 3, a cut SPS.
    EXPECT_EQ(h264Description(pps, sps, 4, description).m_code, kNResultInvalidArguments);
    EXPECT_EQ(h264Description(sps, pps, 3, description).m_code, kNResultInvalidArguments);
    std::vector<uint8_t> cut(sps.begin(), sps.begin() + 5);
    EXPECT_EQ(h264Description(cut, pps, 4, description).m_code, kNResultInvalidArguments);
    EXPECT_FALSE(description);
    // An exp-Golomb code longer than 32 bits.
    std::vector<uint8_t> zeros = { 0x67, 66, 0, 31, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
    EXPECT_EQ(h264Description(zeros, pps, 4, description).m_code, kNResultInvalidArguments);
}

TEST(FormatDescription, HEVCSetsMakeRecord)
{
    struct Case {
        const char* name;
        HEVCSPSFields fields;
        int32_t width;
        int32_t height;
    };
    const Case cases[] = {
        { "1080p", { 0, 1, 1920, 1088, 4, 0 }, 1920, 1080 },
        { "sub layers", { 1, 1, 1280, 720, 0, 2 }, 1280, 720 },
        { "4:4:4", { 0, 3, 64, 64, 0, 0 }, 64, 64 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> vps = hevcUnit(32);
        std::vector<uint8_t> sps = buildHEVCSPS(c.fields);
        std::vector<uint8_t> pps = hevcUnit(34);
        // Any order in; VPS, SPS, PPS in the record.
        const uint8_t* sets[3] = { pps.data(), sps.data(), vps.data() };
        uint64_t sizes[3] = { pps.size(), sps.size(), vps.size() };
        NSmartPtr<vmac::FormatDescription> description;
        ASSERT_EQ(vmac::FormatDescription::createFromHEVCParameterSets(3, sets, sizes, 4, nullptr, description).m_code, 0);
        EXPECT_EQ(description->mediaSubType(), vmac::kVideoCodecHEVC);
        EXPECT_EQ(description->width(), c.width);
        EXPECT_EQ(description->height(), c.height);
        NSmartPtr<NData> record = atom(description, vmac::kAtomHVCC);
        ASSERT_TRUE(record);
        const uint8_t* r = record->bytes();
        EXPECT_EQ(r[0], 1);
        EXPECT_EQ(r[1], 0x01);                      // profile
        EXPECT_EQ(r[12], 93);                       // level
        EXPECT_EQ(r[16], 0xFC | c.fields.chromaFormat);
        EXPECT_EQ(r[17], 0xF8 | c.fields.lumaDepthMinus8);
        EXPECT_EQ(r[21] & 3, 3);                    // four-byte lengths
        EXPECT_EQ((r[21] >> 3) & 7, int(c.fields.maxSubLayersMinus1 + 1));
        EXPECT_EQ(r[22], 3);
        EXPECT_EQ(r[23], 0x80 | 32);
        uint64_t spsAt = 23 + 3 + 2 + vps.size();
        EXPECT_EQ(r[spsAt], 0x80 | 33);
        EXPECT_EQ(std::memcmp(r + spsAt + 5, sps.data(), sps.size()), 0);
    }

    std::vector<uint8_t> vps = hevcUnit(32);
    std::vector<uint8_t> pps = hevcUnit(34);
    const uint8_t* sets[2] = { vps.data(), pps.data() };
    uint64_t sizes[2] = { vps.size(), pps.size() };
    NSmartPtr<vmac::FormatDescription> description;
    EXPECT_EQ(vmac::FormatDescription::createFromHEVCParameterSets(2, sets, sizes, 4, nullptr, description).m_code,
        kNResultInvalidArguments);
}

TEST_F(MediaFaultTest, BlockBufferReadsAcrossBlocks)
{
    NSmartPtr<vmac::BlockBuffer> blocks;
    vmac::BlockBuffer::create(blocks);
    blocks->appendMemoryBlock("abc", 3);
    blocks->appendMemoryBlock("", 0);
    blocks->appendMemoryBlock("defgh", 5);
    EXPECT_EQ(blocks->dataLength(), 8u);
    EXPECT_EQ(blocks->blockCount(), 2u);
    uint64_t available = 0;
    uint64_t total = 0;
    const uint8_t* pointer = nullptr;
    ASSERT_EQ(blocks->getDataPointer(4, &available, &total, &pointer).m_code, 0);
    EXPECT_EQ(available, 4u);
    EXPECT_EQ(total, 8u);
    EXPECT_EQ(std::memcmp(pointer, "efgh", 4), 0);
    EXPECT_EQ(blocks->getDataPointer(8, &available, &total, &pointer).m_code, kNResultInvalidArguments);

    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext(vmac::kFaultBlockBufferRead, -12, 1);
    EXPECT_EQ(blocks->getDataPointer(0, &available, &total, &pointer).m_code, -12);
    EXPECT_EQ(blocks->getDataPointer(0, &available, &total, &pointer).m_code, 0);

    NSmartPtr<vmac::SampleBuffer> sample;
    vmac::SampleBuffer::create(blocks, nullptr, vmac::MediaTimeMake(3, 600), sample);
    EXPECT_EQ(sample->dataBuffer(), blocks.get());
    EXPECT_EQ(sample->presentationTime().value, 3);
    EXPECT_TRUE(sample->presentationTime().isValid());
}

// A block over an owner's bytes reads them in place and keeps the owner
// until the buffer goes.
TEST_F(MediaFaultTest, BlockBufferKeepsTheOwnerOfItsBytes)
{
    NSmartPtr<NData> owner;
    NData::withBytes("wxyz", 4, owner);
    NData* watched = owner.get();
    NSmartPtr<vmac::BlockBuffer> blocks;
    vmac::BlockBuffer::create(blocks);
    blocks->appendMemoryBlock("ab", 2);
    blocks->appendBlockOwnedBy(owner, owner->bytes(), owner->length());
    blocks->appendBlockOwnedBy(owner, owner->bytes(), 0);
    EXPECT_EQ(blocks->blockCount(), 2u);
    EXPECT_EQ(blocks->dataLength(), 6u);
    owner = nullptr;
    uint64_t available = 0;
    const uint8_t* pointer = nullptr;
    ASSERT_EQ(blocks->getDataPointer(3, &available, nullptr, &pointer).m_code, 0);
    EXPECT_EQ(available, 3u);
    EXPECT_EQ(pointer, watched->bytes() + 1);
    EXPECT_EQ(std::memcmp(pointer, "xyz", 3), 0);
}
