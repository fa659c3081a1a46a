#include "ZuShared/media/NMediaSample.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NSampleInfoRects.h"
#include "ZuShared/media/NSampleWindowList.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/media/MediaCodingSupport.h"

namespace {

std::string describeSample(NObject* object)
{
    NSmartPtr<NString> text;
    object->description(text);
    return text->stdString();
}

NSmartPtr<NString> sampleText(const char* value)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(value, string);
    return string;
}

NSmartPtr<NSampleInfoRects> twoRects()
{
    NSmartPtr<NSampleInfoRects> rects = NMakeObject<NSampleInfoRects>();
    rects->rects().append(NIntRect { 1, -2, 300, 4 });
    rects->rects().append(NIntRect { INT64_MIN, INT64_MAX, 0, 7 });
    return rects;
}

} // namespace

TEST(NMediaSample, TimeStampFlag)
{
    struct Case {
        const char* name;
        bool mutableSample;
        uint64_t flags;
        double stamp;
        uint64_t expectedFlags;
        double expectedStamp;
    };
    const Case cases[] = {
        { "no stamp", false, 0, -1.0, 0, -1.0 },
        { "stamp zero", false, 0, 0.0, 0x8, 0.0 },
        // Only the mutable sample derives the bit from the stamp.
        { "kept flag", false, 0x8, -1.0, 0x8, -1.0 },
        { "mutable clears", true, 0x8 | 0x100, -1.0, 0x100, -1.0 },
        { "mutable sets", true, 0x100, 2.5, 0x108, 2.5 },
        // 0x10 alone carries no stamp of its own.
        { "bit 0x10", false, 0x10, -5.0, 0x10, -1.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<NMediaSample> sample;
        if (c.mutableSample) {
            NSmartPtr<NMutableMediaSample> made;
            NMutableMediaSample::create(nullptr, nullptr, c.flags, c.stamp, made);
            sample = made.get();
        } else {
            NMediaSample::createWithBytes(nullptr, "ab", 2, c.flags, nullptr, c.stamp, sample);
        }
        EXPECT_EQ(sample->flags(), c.expectedFlags);
        EXPECT_EQ(sample->timeStamp(), c.expectedStamp);
    }
}

TEST(NMediaSample, CodingFieldByField)
{
    NSmartPtr<NMediaType> type;
    NMediaType::createPCM(2, 48000, 16, type);
    NSmartPtr<NMediaSample> sample;
    NMediaSample::createWithBytes(type, "\x01\x02\x03", 3, 0x100, nullptr, 0.0, sample);
    MediaCoded coded;
    ASSERT_EQ(mediaEncode(sample, coded).m_code, 0);
    NBinaryDecoder* d = coded.decoder;
    // Fields 0, 1 and 3; no field 4 without a dictionary; the type is not coded.
    ASSERT_EQ(d->fieldCount(), 3u);
    EXPECT_EQ(d->fieldNumberAtIndex(0), 0);
    EXPECT_EQ(d->fieldNumberAtIndex(1), 1);
    EXPECT_EQ(d->fieldNumberAtIndex(2), 3);
    uint32_t flags = 0;
    double stamp = -1;
    uint8_t bytes[3] = {};
    EXPECT_EQ(d->decodeUInt32(flags, 0, 0).m_code, 0);
    EXPECT_EQ(flags, 0x108u);
    EXPECT_EQ(d->decodeDouble(stamp, 1, 0).m_code, 0);
    EXPECT_EQ(stamp, 0.0);
    EXPECT_EQ(d->decodeBytes(bytes, 3, 3, 0).m_code, 0);
    EXPECT_EQ(std::memcmp(bytes, "\x01\x02\x03", 3), 0);

    // Without a time stamp there is no field 1.
    NMediaSample::createWithBytes(nullptr, nullptr, 0, 0, nullptr, -1.0, sample);
    ASSERT_EQ(mediaEncode(sample, coded).m_code, 0);
    EXPECT_EQ(coded.decoder->fieldCount(), 2u);
    EXPECT_EQ(coded.decoder->countOfField(1), 0u);
    EXPECT_EQ(coded.decoder->countOfField(3), 1u);
}

TEST(NMediaSample, EmptyAttachmentsCodeEmptyRecord)
{
    NSmartPtr<NMutableDictionary> none;
    NMutableDictionary::create(none);
    NSmartPtr<NMediaSample> sample;
    NMediaSample::createWithBytes(nullptr, "x", 1, 0, none, -1.0, sample);
    MediaCoded coded;
    ASSERT_EQ(mediaEncode(sample, coded).m_code, 0);
    ASSERT_EQ(coded.decoder->countOfField(4), 1u);
    NSmartPtr<MDataDecoder> record;
    ASSERT_EQ(coded.decoder->decodeSubDecoder(record, 4, 0).m_code, 0);
    EXPECT_EQ(record->fieldCount(), 0u);
}

TEST(NMediaSample, AttachmentsRoundTrip)
{
    NSmartPtr<NMutableMediaSample> sample;
    NMutableMediaSample::create(nullptr, nullptr, 0, 1.25, sample);
    NSmartPtr<NNumber> latency;
    NNumber::withInt64(int64_t(1) << 35, latency);
    NSmartPtr<NData> blob;
    NData::withBytes("\0\1\2", 3, blob);
    sample->setAttachment(kNMediaSampleAttachmentLatency, latency);
    sample->setAttachment("blob", blob);
    sample->setAttachment(kNMediaSampleAttachmentDebugInfo, sampleText("line 1\nline 2"));

    MediaCoded coded;
    ASSERT_EQ(mediaEncode(sample, coded).m_code, 0);
    // Field 4 holds key and value pairs in fields 2k and 2k + 1.
    NSmartPtr<MDataDecoder> record;
    ASSERT_EQ(coded.decoder->decodeSubDecoder(record, 4, 0).m_code, 0);
    ASSERT_EQ(record->fieldCount(), 6u);
    for (int32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(record->fieldNumberAtIndex(uint64_t(2 * k)), 2 * k);
        NSmartPtr<NString> key;
        EXPECT_EQ(record->decodeString(key, 2 * k, 0).m_code, 0);
    }

    NSmartPtr<NMutableMediaSample> back = NMakeObject<NMutableMediaSample>();
    ASSERT_EQ(mediaDecode(coded.bytes, back).m_code, 0);
    EXPECT_EQ(back->timeStamp(), 1.25);
    NSmartPtr<NDictionary> attachments;
    back->copyAttachments(attachments);
    ASSERT_TRUE(attachments);
    EXPECT_EQ(attachments->count(), 3u);
    NSmartPtr<NObject> value;
    attachments->objectForKey(sampleText("latency"), value);
    EXPECT_TRUE(NIsEqual(value, latency));
    attachments->objectForKey(sampleText("blob"), value);
    EXPECT_TRUE(NIsEqual(value, blob));
    attachments->objectForKey(sampleText("debugInfo"), value);
    EXPECT_TRUE(NIsEqual(value, sampleText("line 1\nline 2")));
}

TEST(NMediaSample, NestedAttachmentsDoNotDecode)
{
    NSmartPtr<NMutableMediaSample> sample;
    NMutableMediaSample::create(nullptr, nullptr, 0, -1.0, sample);
    sample->setAttachment(kNMediaSampleAttachmentRects, twoRects());
    MediaCoded coded;
    ASSERT_EQ(mediaEncode(sample, coded).m_code, 0);
    NSmartPtr<NMutableMediaSample> back = NMakeObject<NMutableMediaSample>();
    EXPECT_EQ(mediaDecode(coded.bytes, back).m_code, kNResultFail);
    NSmartPtr<NDictionary> attachments;
    back->copyAttachments(attachments);
    EXPECT_FALSE(attachments);
}

TEST(NMediaSample, HighFlagsLostInCoding)
{
    NSmartPtr<NMediaSample> sample;
    NMediaSample::createWithBytes(nullptr, "z", 1, 0x500000001ull, nullptr, -1.0, sample);
    MediaCoded coded;
    ASSERT_EQ(mediaEncode(sample, coded).m_code, 0);
    NSmartPtr<NMutableMediaSample> back = NMakeObject<NMutableMediaSample>();
    ASSERT_EQ(mediaDecode(coded.bytes, back).m_code, 0);
    EXPECT_EQ(back->flags(), 1u);
    EXPECT_EQ(back->length(), 1u);
}

TEST(NMediaSample, DecodeFailures)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t code;
    };
    const Case cases[] = {
        { "no flags", mediaRecord([](MDataEncoder* e) { (void)e->encodeBytes("a", 1, 3); }), kNResultNotFound },
        { "stamp missing", mediaRecord([](MDataEncoder* e) {
              (void)e->encodeUInt32(8, 0);
              (void)e->encodeBytes("a", 1, 3);
          }),
            kNResultNotFound },
        { "no bytes", mediaRecord([](MDataEncoder* e) { (void)e->encodeUInt32(0, 0); }), kNResultNotFound },
        { "key not text", mediaRecord([](MDataEncoder* e) {
              (void)e->encodeUInt32(0, 0);
              (void)e->encodeBytes("a", 1, 3);
              NSmartPtr<MDataEncoder> sub;
              e->createSubEncoder(sub);
              (void)sub->encodeInt32(5, 0);
              (void)sub->encodeInt32(6, 1);
              (void)e->encodeSubEncoder(sub, 4);
          }),
            kNResultNotFound },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<NMutableMediaSample> back = NMakeObject<NMutableMediaSample>();
        EXPECT_EQ(mediaDecode(c.bytes, back).m_code, c.code);
    }
}

TEST(NMediaSample, MutableCopyAndDescriptions)
{
    NSmartPtr<NMediaType> type;
    NMediaType::createPCM(1, 8000, 16, type);
    NSmartPtr<NMutableDictionary> attachments;
    NMutableDictionary::create(attachments);
    attachments->setObjectForKey(sampleText("v"), sampleText("k"));
    NSmartPtr<NMediaSample> sample;
    NMediaSample::createWithBytes(type, "abcd", 4, 0x1, attachments, 3.0, sample);
    // The caller's dictionary was copied.
    attachments->setObjectForKey(sampleText("w"), sampleText("k2"));
    NSmartPtr<NDictionary> own;
    sample->copyAttachments(own);
    EXPECT_EQ(own->count(), 1u);
    EXPECT_EQ(describeSample(sample).rfind("NMediaSample: 4 bytes, flags: 9, <pcm 8000x1x16>, ", 0), 0u) << describeSample(sample);

    NSmartPtr<NObject> copyObject;
    sample->mutableCopy(copyObject);
    NMutableMediaSample* copy = NCast<NMutableMediaSample>(copyObject);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->flags(), 9u);
    EXPECT_EQ(copy->timeStamp(), 3.0);
    EXPECT_EQ(copy->typeNoRetain(), type.get());
    EXPECT_NE(copy->bufferNoRetain(), sample->bufferNoRetain());
    EXPECT_EQ(std::memcmp(copy->bufferNoRetain()->bytes(), "abcd", 4), 0);
    NSmartPtr<NDictionary> copied;
    copy->copyAttachments(copied);
    EXPECT_FALSE(copied);
    EXPECT_EQ(describeSample(copy), "NMutableMediaSample 4 <pcm 8000x1x16>");
    copy->setAttachment("a", sampleText("b"));
    EXPECT_EQ(describeSample(copy), "NMutableMediaSample 4 <pcm 8000x1x16> attch: 1");
    copy->setLength(2);
    EXPECT_EQ(copy->length(), 2u);
    EXPECT_EQ(sample->length(), 4u);
}

TEST(NSampleInfoRects, CodingFieldByField)
{
    NSmartPtr<NSampleInfoRects> rects = twoRects();
    MediaCoded coded;
    ASSERT_EQ(mediaEncode(rects, coded).m_code, 0);
    int32_t count = 0;
    EXPECT_EQ(coded.decoder->decodeInt32(count, 0, 0).m_code, 0);
    EXPECT_EQ(count, 2);
    uint8_t bytes[64];
    ASSERT_EQ(coded.decoder->decodeBytes(bytes, 64, 1, 0).m_code, 0);
    // Little-endian 64-bit x of the first rectangle, then -2 as y.
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(std::memcmp(bytes + 1, "\0\0\0\0\0\0\0", 7), 0);
    for (int i = 8; i < 16; ++i)
        EXPECT_EQ(bytes[i], i == 8 ? 0xFE : 0xFF);
    EXPECT_EQ(bytes[16], 44);
    EXPECT_EQ(bytes[17], 1);
    EXPECT_EQ(bytes[39], 0x80);

    NSmartPtr<NSampleInfoRects> back = NMakeObject<NSampleInfoRects>();
    ASSERT_EQ(mediaDecode(coded.bytes, back).m_code, 0);
    ASSERT_EQ(back->rects().count, 2u);
    for (int i = 0; i < 2; ++i) {
        const NIntRect& a = rects->rects().items[i];
        const NIntRect& b = back->rects().items[i];
        EXPECT_TRUE(a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height);
    }
    EXPECT_EQ(describeSample(back),
        "NSampleInfoRects[0] 1:-2 300:4\nNSampleInfoRects[1] -9223372036854775808:9223372036854775807 0:7\n");
}

TEST(NSampleInfoRects, RefusesLengthOtherThanCount)
{
    struct Case {
        int32_t count;
        uint64_t length;
    };
    // 63 bytes for two; a huge count over a few bytes allocates nothing.
    const Case cases[] = { { 2, 63 }, { 2, 65 }, { -1, 0 }, { INT32_MAX, 32 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        std::vector<uint8_t> bytes = mediaRecord([&](MDataEncoder* e) {
            std::vector<uint8_t> zeros(c.length);
            (void)e->encodeInt32(c.count, 0);
            (void)e->encodeBytes(zeros.data(), zeros.size(), 1);
        });
        NSmartPtr<NSampleInfoRects> back = twoRects();
        EXPECT_EQ(mediaDecode(bytes, back).m_code, kNResultFail);
        EXPECT_EQ(back->rects().count, 2u);
    }
}

TEST(NSampleWindowList, Coding)
{
    NSmartPtr<NSampleWindowList> empty = NMakeObject<NSampleWindowList>();
    MediaCoded coded;
    EXPECT_EQ(mediaEncode(empty, coded).m_code, kNResultFail);
    NSmartPtr<NMutableArray> none;
    NMutableArray::create(none);
    NSmartPtr<NSampleWindowList> emptyArray = NMakeObject<NSampleWindowList>(none);
    EXPECT_EQ(mediaEncode(emptyArray, coded).m_code, kNResultFail);

    NSmartPtr<NSampleWindowInfo> first = NMakeObject<NSampleWindowInfo>();
    first->windowNumber = 42;
    first->storeTypeFlag = 1;
    first->layer = 25;
    first->bounds = NRect { 0.1, 20, 300.5, 400 };
    first->ownerPID = 777;
    first->memoryUsage = 9;
    first->name = sampleText("Terminal");
    NSmartPtr<NSampleWindowInfo> second = NMakeObject<NSampleWindowInfo>();
    second->windowNumber = 43;
    NSmartPtr<NMutableArray> windows;
    NMutableArray::create(windows);
    windows->addObject(first);
    windows->addObject(second);
    NSmartPtr<NSampleWindowList> list = NMakeObject<NSampleWindowList>(windows);
    ASSERT_EQ(mediaEncode(list, coded).m_code, 0);
    EXPECT_EQ(coded.decoder->countOfField(0), 2u);
    NSmartPtr<MDataDecoder> record;
    ASSERT_EQ(coded.decoder->decodeSubDecoder(record, 0, 0).m_code, 0);
    // Nine fields, the memory usage not among them; the bounds as floats.
    EXPECT_EQ(record->fieldCount(), 9u);
    uint8_t flag = 0;
    float x = 0;
    EXPECT_EQ(record->decodeUInt8(flag, 1, 0).m_code, 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(record->decodeFloat(x, 3, 0).m_code, 0);
    EXPECT_EQ(x, 0.1f);
    ASSERT_EQ(coded.decoder->decodeSubDecoder(record, 0, 1).m_code, 0);
    EXPECT_EQ(record->fieldCount(), 8u);

    NSmartPtr<NSampleWindowList> back = NMakeObject<NSampleWindowList>();
    ASSERT_EQ(mediaDecode(coded.bytes, back).m_code, 0);
    ASSERT_EQ(back->windows()->count(), 2u);
    NSampleWindowInfo* window = NCast<NSampleWindowInfo>(back->windows()->objectAtIndexNoRetain(0));
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowNumber, 42u);
    EXPECT_EQ(window->layer, 25u);
    EXPECT_EQ(window->ownerPID, 777u);
    EXPECT_EQ(window->memoryUsage, 0u);
    EXPECT_NE(window->bounds.x, 0.1);
    EXPECT_EQ(window->bounds.x, double(0.1f));
    EXPECT_EQ(window->bounds.width, 300.5);
    EXPECT_EQ(window->name->stdString(), "Terminal");
    EXPECT_FALSE(NCast<NSampleWindowInfo>(back->windows()->objectAtIndexNoRetain(1))->name);

    // No field 0; a window without its fields: the list stays as it was.
    std::vector<uint8_t> noWindows = mediaRecord([](MDataEncoder* e) { (void)e->encodeInt32(1, 1); });
    EXPECT_EQ(mediaDecode(noWindows, back).m_code, kNResultFail);
    std::vector<uint8_t> brokenWindow = mediaRecord([](MDataEncoder* e) {
        NSmartPtr<MDataEncoder> sub;
        e->createSubEncoder(sub);
        (void)sub->encodeUInt32(1, 0);
        (void)e->encodeSubEncoder(sub, 0);
    });
    EXPECT_EQ(mediaDecode(brokenWindow, back).m_code, kNResultNotFound);
    EXPECT_EQ(back->windows()->count(), 2u);
}
