#include "ZuShared/media/NMediaType.h"

#include <gtest/gtest.h>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/media/NMediaTypeConverter.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/media/MediaCodingSupport.h"
#include "tests/support/NLogCapture.h"

namespace {

std::string typeText(NObject* object)
{
    NSmartPtr<NString> text;
    object->description(text);
    return text->stdString();
}

std::string subTypeName(int32_t subType)
{
    NSmartPtr<NString> name;
    NMediaType::nameOfSubType(subType, name);
    return name ? name->stdString() : "(none)";
}

std::string keyName(int32_t key)
{
    NSmartPtr<NString> name;
    NMediaType::nameOfAttributeKey(key, name);
    return name ? name->stdString() : "(none)";
}

NSmartPtr<NMutableMediaType> videoType(int32_t subType, std::initializer_list<std::pair<int32_t, int32_t>> values)
{
    NSmartPtr<NMutableMediaType> type;
    NMutableMediaType::createVideo(subType, type);
    for (auto [key, value] : values)
        type->setIntForKey(key, value);
    return type;
}

} // namespace

TEST(NMediaType, SubTypeNames)
{
    struct Case {
        int32_t subType;
        const char* name;
    };
    const Case cases[] = {
        { 100, "kNMediaTypeRGB565BE" }, { 101, "kNMediaTypeRGB565LE" }, { 102, "kNMediaTypeRGB555BE" },
        { 103, "kNMediaTypeRGB555LE" }, { 200, "kNMediaTypeARGB" }, { 201, "kNMediaTypeRGBA" },
        { 202, "kNMediaTypeRGB24" }, { 300, "kNMediaTypeYV12" }, { 301, "kNMediaType2VUY" }, { 302, "(none)" },
        { 303, "(none)" }, { 304, "kNMediaTypeNV12" }, { 400, "h264" }, { 401, "kNMediaTypeJPEG" },
        { 402, "kNMediaTypeMPG4" }, { 403, "kNMediaTypeXVID" }, { 404, "kNMediaTypeMSMPEG4V3" },
        { 405, "kNMediaTypeCinepak" }, { 406, "kNMediaTypeMPEG2Video" }, { 407, "kNMediaTypeSVQ3" },
        { 408, "(none)" }, { 409, "kNMediaTypeRFBDiff" }, { 410, "kNMediaTypeAVCC" }, { 411, "(none)" },
        { 412, "(none)" }, { 413, "(none)" }, { 414, "nvs" }, { 415, "(none)" }, { 416, "progressive" },
        { 417, "(none)" }, { 418, "hevc" }, { 419, "(none)" }, { 1000, "pcm" }, { 1001, "kNMediaTypePCM_U8" },
        { 1101, "kNMediaTypeMP2" }, { 1102, "mp3" }, { 1103, "mp4a" }, { 1104, "kNMediaTypeADTS" },
        { 1105, "kNMediaTypeQDM2" }, { 1106, "opus" }, { 0, "(none)" }, { -1, "(none)" }, { 1107, "(none)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subType);
        EXPECT_EQ(subTypeName(c.subType), c.name);
    }
}

TEST(NMediaType, AttributeKeyNames)
{
    const char* names[] = { "kNMediaTypeFrameRate", "kNMediaTypeWidth", "kNMediaTypeHeight",
        "kNMediaTypeAspectWidth", "kNMediaTypeAspectHeight", "kNMediaTypeScale", "kNMediaTypeYOffset",
        "kNMediaTypeYPitch", "kNMediaTypeUOffset", "kNMediaTypeUPitch", "kNMediaTypeVOffset", "kNMediaTypeVPitch",
        "(none)", "kNMediaTypeUVPitch", "kNMediaTypePitch", "kNMediaTypeSize", "kNMediaTypeExtraDataAnnexB",
        "kNMediaTypeExtraDataAVCC", "kNMediaTypeSampleRate", "kNMediaTypeChannels", "kNMediaTypeDepthBits",
        "kNMediaTypeBlockAlign", "kNMediaTypeAvgBytesPerSec", "kNMediaTypeOSTypeInternalDescriptionData",
        "(none)", "(none)" };
    for (int32_t key = 0; key < int32_t(std::size(names)); ++key) {
        SCOPED_TRACE(key);
        EXPECT_EQ(keyName(key), names[key]);
    }
    EXPECT_EQ(keyName(-1), "(none)");
}

TEST(NMediaType, CodesBothWays)
{
    // Code, the sub type setSubTypeFromCode gives (0: refused), the sub type
    // codeForSubType answers it for (0: none).
    struct Case {
        uint32_t code;
        int32_t fromCode;
        int32_t forSubType;
    };
    const Case cases[] = {
        { 0, 0, 101 },
        { 1, 1000, 1000 },
        { 85, 1102, 1102 },
        { 0x3231564E, 304, 0 }, // 'NV12'
        { 0x32315659, 300, 300 }, // 'YV12'
        { 0x3447504D, 402, 402 }, // 'MPG4'
        { 0x4134504D, 1103, 0 }, // 'MP4A'
        { 0x44495658, 403, 403 }, // 'XVID'
        { 2, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        NSmartPtr<NMutableMediaType> type;
        NMutableMediaType::createVideo(555, type);
        NResult result = type->setSubTypeFromCode(c.code);
        if (c.fromCode) {
            EXPECT_EQ(result.m_code, 0);
            EXPECT_EQ(type->subType(), c.fromCode);
        } else {
            // Refused, the sub type unchanged; code 0 too, although sub type
            // 101 answers it.
            EXPECT_EQ(result.m_code, -1);
            EXPECT_EQ(type->subType(), 555);
        }
        if (c.forSubType) {
            type->setSubType(c.forSubType);
            EXPECT_EQ(type->codeForSubType(), c.code);
        }
    }
    NSmartPtr<NMediaType> h264;
    NMediaType::createVideo(kNMediaTypeH264, h264);
    EXPECT_EQ(h264->codeForSubType(), 0xFFFFFFFFu);
}

TEST(NMediaType, DataSize)
{
    struct Case {
        const char* name;
        int32_t major;
        int32_t subType;
        std::vector<std::pair<int32_t, int32_t>> values;
        int32_t expected;
    };
    const Case cases[] = {
        // Key 15 wins even when the planes disagree.
        { "yv12 size", 2, 300, { { 15, 1234 }, { 1, 10 }, { 2, 10 }, { 6, 0 }, { 8, 100 }, { 10, 150 } }, 1234 },
        { "yv12 planes", 2, 300, { { 1, 640 }, { 2, 480 }, { 6, 0 }, { 8, 307200 }, { 10, 384000 } }, 460800 },
        { "yv12 missing v", 2, 300, { { 1, 640 }, { 2, 480 }, { 6, 0 }, { 8, 307200 } }, -1 },
        { "rgb565le", 2, 101, { { 1, 640 }, { 2, 480 } }, 614400 },
        { "rgb565le no height", 2, 101, { { 1, 640 } }, -1 },
        { "pcm", 1, 1000, { { 18, 48000 }, { 19, 2 }, { 20, 16 } }, 192000 },
        { "pcm size", 1, 1000, { { 15, 4096 }, { 18, 48000 } }, 4096 },
        { "pcm no depth", 1, 1000, { { 18, 48000 }, { 19, 2 } }, -1 },
        { "video pcm", 2, 1000, { { 18, 48000 }, { 19, 2 }, { 20, 16 } }, -1 },
        { "h264", 2, 400, { { 1, 640 }, { 2, 480 }, { 15, 10 } }, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<NMutableMediaType> type;
        NMutableMediaType::create(c.major, c.subType, type);
        for (auto [key, value] : c.values)
            type->setIntForKey(key, value);
        EXPECT_EQ(type->dataSize(), c.expected);
    }
}

TEST(NMediaType, Readers)
{
    NSmartPtr<NMutableMediaType> type;
    NMutableMediaType::createVideo(kNMediaTypeAVCC, type);
    type->setInt64ForKey(kNMediaTypeSize, int64_t(1) << 40);
    type->setDoubleForKey(kNMediaTypeFrameRate, 29.97);
    NSmartPtr<NData> record;
    NData::withBytes("\x01\x64", 2, record);
    type->setDataForKey(kNMediaTypeExtraDataAVCC, record);

    EXPECT_FALSE(type->hasKey(kNMediaTypeWidth));
    EXPECT_EQ(type->intForKey(kNMediaTypeWidth), 0);
    EXPECT_EQ(type->int64ForKey(kNMediaTypeSize), int64_t(1) << 40);
    EXPECT_DOUBLE_EQ(type->doubleForKey(kNMediaTypeFrameRate), 29.97);
    // Data is no number.
    EXPECT_EQ(type->intForKey(kNMediaTypeExtraDataAVCC), 0);
    NSmartPtr<NData> data;
    type->dataForKey(kNMediaTypeExtraDataAVCC, data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->length(), 2u);
    NSmartPtr<NString> text;
    type->stringForKey(kNMediaTypeExtraDataAVCC, text);
    EXPECT_FALSE(text);
    type->dataForKey(kNMediaTypeFrameRate, data);
    EXPECT_FALSE(data);
}

TEST(NMediaType, PCMCodingFieldByField)
{
    NSmartPtr<NMediaType> type;
    NMediaType::createPCM(2, 44100, 16, type);
    EXPECT_EQ(typeText(type), "<pcm 44100x2x16>");
    EXPECT_EQ(type->majorType(), NMediaMajorTypeAudio);

    MediaCoded coded;
    ASSERT_EQ(mediaEncode(type, coded).m_code, 0);
    NBinaryDecoder* decoder = coded.decoder;
    ASSERT_EQ(decoder->fieldCount(), 3u);
    EXPECT_EQ(decoder->fieldNumberAtIndex(0), 0);
    EXPECT_EQ(decoder->fieldNumberAtIndex(1), 1);
    EXPECT_EQ(decoder->fieldNumberAtIndex(2), 2);
    uint8_t major = 0;
    uint32_t sub = 0;
    EXPECT_EQ(decoder->decodeUInt8(major, 0, 0).m_code, 0);
    EXPECT_EQ(decoder->decodeUInt32(sub, 1, 0).m_code, 0);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(sub, 1000u);
    NSmartPtr<MDataDecoder> attributes;
    ASSERT_EQ(decoder->decodeSubDecoder(attributes, 2, 0).m_code, 0);
    EXPECT_EQ(attributes->fieldCount(), 3u);
    for (auto [key, value] : { std::pair { 18, 44100 }, { 19, 2 }, { 20, 16 } }) {
        NSmartPtr<NObject> object;
        ASSERT_EQ(attributes->decodeObject(object, key, 0).m_code, 0);
        NNumber* number = NCast<NNumber>(object);
        ASSERT_TRUE(number);
        EXPECT_TRUE(number->isInteger());
        EXPECT_EQ(number->intValue(), value);
    }

    NSmartPtr<NMediaType> back = NMakeObject<NMediaType>();
    ASSERT_EQ(mediaDecode(coded.bytes, back).m_code, 0);
    EXPECT_TRUE(back->isEqual(type));
}

TEST(NMediaType, CodingKeepsValueKinds)
{
    NSmartPtr<NMutableMediaType> type = videoType(kNMediaTypeAVCC, { { 1, 1920 }, { 2, 1080 } });
    type->setDoubleForKey(kNMediaTypeFrameRate, 59.94);
    NSmartPtr<NData> record;
    NData::withBytes("\x01\x42\x00\x1f", 4, record);
    type->setDataForKey(kNMediaTypeExtraDataAVCC, record);
    NSmartPtr<NString> text;
    NString::withUTF8String("note", text);
    type->setObjectForKey(kNMediaTypeOSTypeInternalDescriptionData, text);

    MediaCoded coded;
    ASSERT_EQ(mediaEncode(type, coded).m_code, 0);
    NSmartPtr<NMediaType> back = NMakeObject<NMediaType>();
    ASSERT_EQ(mediaDecode(coded.bytes, back).m_code, 0);
    EXPECT_TRUE(back->isEqual(type));
    NSmartPtr<NObject> rate;
    back->objectForKey(kNMediaTypeFrameRate, rate);
    ASSERT_TRUE(NCast<NNumber>(rate));
    EXPECT_TRUE(NCast<NNumber>(rate)->isFloat());
    NSmartPtr<NString> backText;
    back->stringForKey(kNMediaTypeOSTypeInternalDescriptionData, backText);
    ASSERT_TRUE(backText);
    EXPECT_EQ(backText->stdString(), "note");
}

TEST(NMediaType, MajorTypeCodedAsLowByte)
{
    NSmartPtr<NMutableMediaType> type;
    NMutableMediaType::create(0x1234, 300, type);
    MediaCoded coded;
    ASSERT_EQ(mediaEncode(type, coded).m_code, 0);
    NSmartPtr<NMediaType> back = NMakeObject<NMediaType>();
    ASSERT_EQ(mediaDecode(coded.bytes, back).m_code, 0);
    EXPECT_EQ(back->majorType(), 0x34);
    EXPECT_EQ(back->subType(), 300);
}

TEST(NMediaType, DecodeFailures)
{
    // Without field 2: -9, but the major and sub type read before stay.
    std::vector<uint8_t> noAttributes = mediaRecord([](MDataEncoder* e) {
        (void)e->encodeUInt8(2, 0);
        (void)e->encodeUInt32(409, 1);
    });
    NSmartPtr<NMediaType> type = NMakeObject<NMediaType>();
    EXPECT_EQ(mediaDecode(noAttributes, type).m_code, kNResultNotFound);
    EXPECT_EQ(type->majorType(), 2);
    EXPECT_EQ(type->subType(), 409);

    // An attribute coded as a nested record or as a null cannot be read:
    // the whole type fails and keeps its attributes.
    for (bool nested : { true, false }) {
        SCOPED_TRACE(nested);
        std::vector<uint8_t> bad = mediaRecord([nested](MDataEncoder* e) {
            (void)e->encodeUInt8(2, 0);
            (void)e->encodeUInt32(300, 1);
            NSmartPtr<MDataEncoder> attributes;
            e->createSubEncoder(attributes);
            (void)attributes->encodeInt32(640, 1);
            if (nested) {
                NSmartPtr<MDataEncoder> inner;
                attributes->createSubEncoder(inner);
                (void)inner->encodeInt32(1, 0);
                (void)attributes->encodeSubEncoder(inner, 5);
            } else {
                (void)attributes->encodeObject(nullptr, 5);
            }
            (void)e->encodeSubEncoder(attributes, 2);
        });
        NSmartPtr<NMutableMediaType> target = videoType(301, { { 2, 99 } });
        EXPECT_LT(mediaDecode(bad, target).m_code, 0);
        EXPECT_EQ(target->intForKey(kNMediaTypeHeight), 99);
        EXPECT_FALSE(target->hasKey(kNMediaTypeWidth));
    }

    std::vector<uint8_t> empty;
    EXPECT_EQ(mediaDecode(empty, type).m_code, kNResultNotFound);
}

TEST(NMediaType, EqualTypesHashDifferently)
{
    NSmartPtr<NMutableMediaType> a = videoType(400, { { 1, 1920 }, { 2, 1080 } });
    NSmartPtr<NMutableMediaType> b = videoType(400, { { 1, 1920 }, { 2, 1080 } });
    EXPECT_TRUE(a->isEqual(b));
    EXPECT_TRUE(b->isEqual(a));
    // The identity hash: equal types are no dictionary keys.
    EXPECT_NE(a->hash(), b->hash());
    b->setIntForKey(kNMediaTypeHeight, 1088);
    EXPECT_FALSE(a->isEqual(b));
    EXPECT_FALSE(a->isEqual(nullptr));
    NSmartPtr<NString> text;
    NString::withUTF8String("x", text);
    EXPECT_FALSE(a->isEqual(text));
}

TEST(NMediaType, MatchesAndSamePCMFormat)
{
    NSmartPtr<NMutableMediaType> full = videoType(301, { { 1, 640 }, { 2, 480 }, { 14, 1280 } });
    NSmartPtr<NMutableMediaType> partial = videoType(301, { { 1, 640 } });
    NSmartPtr<NMutableMediaType> bare = videoType(301, {});
    NSmartPtr<NMutableMediaType> other = videoType(300, {});
    EXPECT_TRUE(full->matchesType(partial));
    EXPECT_FALSE(partial->matchesType(full));
    EXPECT_TRUE(partial->matchesType(bare));
    EXPECT_FALSE(full->matchesType(other));
    EXPECT_FALSE(full->matchesType(nullptr));

    NSmartPtr<NMediaType> a;
    NSmartPtr<NMediaType> b;
    NSmartPtr<NMediaType> c;
    NMediaType::createPCM(2, 48000, 16, a);
    NMediaType::createPCM(2, 48000, 16, b);
    NMediaType::createPCM(1, 48000, 16, c);
    EXPECT_TRUE(a->isSamePCMFormat(b));
    EXPECT_FALSE(a->isSamePCMFormat(c));
    EXPECT_FALSE(a->isSamePCMFormat(nullptr));
    // Not PCM: only major and sub type count.
    NSmartPtr<NMutableMediaType> opusA;
    NSmartPtr<NMutableMediaType> opusB;
    NMutableMediaType::createAudio(kNMediaTypeOpus, opusA);
    NMutableMediaType::createAudio(kNMediaTypeOpus, opusB);
    opusA->setIntForKey(kNMediaTypeSampleRate, 48000);
    EXPECT_TRUE(opusA->isSamePCMFormat(opusB));
}

TEST(NMediaType, Descriptions)
{
    NSmartPtr<NMutableMediaType> h264 = videoType(400, { { 1, 1920 } });
    EXPECT_EQ(typeText(h264), "<h264 kNMediaTypeWidth: 1920 >");
    // Unnamed sub types and keys print nothing for the name.
    NSmartPtr<NMutableMediaType> nv = videoType(302, { { 12, 5 } });
    EXPECT_EQ(typeText(nv), "< : 5 >");
    NSmartPtr<NMutableMediaType> rfb = videoType(409, {});
    EXPECT_EQ(typeText(rfb), "<kNMediaTypeRFBDiff >");
    NSmartPtr<NMutableMediaType> opus;
    NMutableMediaType::createAudio(kNMediaTypeOpus, opus);
    opus->setIntForKey(kNMediaTypeSampleRate, 48000);
    opus->setIntForKey(kNMediaTypeDepthBits, 16);
    EXPECT_EQ(typeText(opus), "<opus 48000x16>");
    EXPECT_STREQ(opus->className(), "NMutableMediaType");
}

TEST(NMediaType, CastsAndCopies)
{
    NSmartPtr<NMutableMediaType> type = videoType(300, { { 1, 8 } });
    EXPECT_EQ(NCast<NMediaType>(type.get()), type.get());
    MDataCoding* coding = NCast<MDataCoding>(type.get());
    ASSERT_TRUE(coding);
    EXPECT_EQ(coding->primaryObject(), type.get());
    EXPECT_TRUE(type->castTo(MObject::kClassName));

    NSmartPtr<NObject> copy;
    type->mutableCopy(copy);
    NMutableMediaType* mutableCopy = NCast<NMutableMediaType>(copy);
    ASSERT_TRUE(mutableCopy);
    EXPECT_TRUE(mutableCopy->isEqual(type));
    mutableCopy->setIntForKey(kNMediaTypeWidth, 16);
    EXPECT_EQ(type->intForKey(kNMediaTypeWidth), 8);
    NSmartPtr<NObject> plainCopy;
    type->copy(plainCopy);
    EXPECT_FALSE(plainCopy);

    // The factory's creator: an empty type.
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    NSmartPtr<NObject> created;
    factory->createInstance(NNameMatch::ByPointer, NMediaType::kClassName, 0, created);
    NMediaType* empty = NCast<NMediaType>(created);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->majorType(), 0);
    EXPECT_EQ(empty->subType(), 0);
    EXPECT_EQ(empty->attributes()->count(), 0u);
}

TEST(NMediaTypeConverter, WaveFormats)
{
    // PCM, 2 channels at 44100 Hz: five attributes.
    const uint8_t pcm[16] = { 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0 };
    NWaveFormat header {};
    ASSERT_TRUE(NWaveFormat::read(pcm, sizeof pcm, &header));
    EXPECT_FALSE(NWaveFormat::read(pcm, 15, &header));
    NSmartPtr<NMutableMediaType> type;
    NMediaTypeConverter::mediaTypeFromWaveFormat(header, type);
    ASSERT_TRUE(type);
    EXPECT_EQ(type->majorType(), NMediaMajorTypeAudio);
    EXPECT_EQ(type->subType(), kNMediaTypePCM);
    EXPECT_EQ(type->attributes()->count(), 5u);
    EXPECT_EQ(type->intForKey(kNMediaTypeSampleRate), 44100);
    EXPECT_EQ(type->intForKey(kNMediaTypeChannels), 2);
    EXPECT_EQ(type->intForKey(kNMediaTypeDepthBits), 16);
    EXPECT_EQ(type->intForKey(kNMediaTypeAvgBytesPerSec), 176400);
    EXPECT_EQ(type->intForKey(kNMediaTypeBlockAlign), 4);

    struct Case {
        uint16_t tag;
        int32_t subType; // 0: null
        const char* log;
    };
    const Case cases[] = {
        { 0xA106, kNMediaTypeMP4A, "NWAVE_FORMAT_MPEG4_AAC" },
        { 0x55, 0, "NWAVE_FORMAT_MPEGLAYER3" },
        { 0xFFFE, 0, "NWAVE_FORMAT_EXTENSIBLE" },
        { 2, 0, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        NWaveFormat wave = header;
        wave.formatTag = c.tag;
        NLogCapture log;
        NMediaTypeConverter::mediaTypeFromWaveFormat(wave, type);
        if (c.subType) {
            ASSERT_TRUE(type);
            EXPECT_EQ(type->subType(), c.subType);
        } else {
            EXPECT_FALSE(type);
        }
        if (c.log)
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        else
            EXPECT_FALSE(log.contains("NMediaTypeConverter")) << log.text();
    }
}

TEST(NMediaType, DataSizeOutOfRangeIsNoSize)
{
    // A viewer's type whose product does not fit 32 bits gives no size,
    // not a wrapped one.
    NSmartPtr<NMutableMediaType> video = videoType(kNMediaTypeRGB565LE, { { 1, 65536 }, { 2, 65536 } });
    EXPECT_EQ(video->dataSize(), -1);
    // Sides whose product with the two bytes of a pixel passes 64 bits.
    NSmartPtr<NMutableMediaType> huge = videoType(kNMediaTypeRGB565LE, { { 1, INT32_MIN }, { 2, INT32_MIN } });
    EXPECT_EQ(huge->dataSize(), -1);
    NSmartPtr<NMediaType> pcm;
    NMediaType::createPCM(INT32_MAX, INT32_MAX, 32, pcm);
    EXPECT_EQ(pcm->dataSize(), -1);
    NSmartPtr<NMutableMediaType> planes
        = videoType(kNMediaTypeYV12, { { 1, 1 }, { 2, 1 }, { 6, 0 }, { 8, INT32_MAX }, { 10, 0 } });
    EXPECT_EQ(planes->dataSize(), -1);
}
