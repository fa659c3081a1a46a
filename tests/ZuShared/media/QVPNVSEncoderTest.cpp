#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/media/NBitStreamReader.h"
#include "ZuShared/media/QVPNVSKernels.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/media/QVPNVSCodecSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string nvsDebugInfo(NMediaSample* sample)
{
    NSmartPtr<NDictionary> attachments;
    sample->copyAttachments(attachments);
    if (!attachments)
        return {};
    NSmartPtr<NString> key, text;
    NString::withUTF8String("debugInfo", key);
    attachments->getString(key, text);
    return text ? text->cString() : "";
}

struct NVSRoundTrip {
    NSmartPtr<QVPNVSEncoder> encoder = nvsEncoder();
    QVPNVSDecoder decoder { QVPNVSScalarKernels() };
    bool started = false;

    // Encodes, decodes and checks that both ends agree.
    Bytes step(NMediaSample* sample)
    {
        Bytes frame = nvsEncode(encoder, sample);
        if (!started && encoder->initialized()) {
            EXPECT_EQ(decoder.init(sample->typeNoRetain()->int64ForKey(kNMediaTypeWidth),
                          sample->typeNoRetain()->int64ForKey(kNMediaTypeHeight))
                          .m_code,
                0);
            started = true;
        }
        if (started && !frame.empty()) {
            EXPECT_EQ(decoder.decodeFrame(frame.data(), frame.size()).m_code, 0);
            EXPECT_TRUE(nvsStatesAgree(*encoder, decoder));
        }
        return frame;
    }
    // Idle frames until nothing is left to refine; answers the frames used.
    int untilSharp(const NVSFrame& frame, int limit = 80)
    {
        int frames = 0;
        while (encoder->frameHasChanges() && frames < limit) {
            step(frame.sample(nullptr));
            ++frames;
        }
        return frames;
    }
};

} // namespace

TEST(QVPNVSEncoder, ByteVectorsOfSmallFrames)
{
    {
        NSmartPtr<QVPNVSEncoder> encoder = nvsEncoder();
        NVSFrame black(16, 8, 0);
        EXPECT_EQ(nvsEncode(encoder, black.fullSample()),
            (Bytes { 0x44, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x41, 0x20, 0x10, 0x00, 0x00, 0x00 }));
        // Nothing left: an idle frame is the 4-byte empty frame.
        EXPECT_FALSE(encoder->frameHasChanges());
        EXPECT_EQ(nvsEncode(encoder, black.sample(nullptr)), (Bytes { 0x10, 0x00, 0x00, 0x00 }));
    }
    {
        NSmartPtr<QVPNVSEncoder> encoder = nvsEncoder();
        NVSFrame solid(8, 8, 30u << 16 | 20u << 8 | 10u);
        EXPECT_EQ(nvsEncode(encoder, solid.fullSample()),
            (Bytes { 0x44, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x41, 0x24, 0x3c, 0x28, 0x15, 0x00, 0x00, 0x00, 0x00 }));
    }
}

TEST(QVPNVSEncoder, FirstSampleWithoutRectsProducesNothing)
{
    NSmartPtr<QVPNVSEncoder> encoder = nvsEncoder();
    NVSFrame frame(16, 16);
    EXPECT_EQ(encoder->putSample(frame.sample(nullptr), 0).m_code, 0);
    NSmartPtr<NMediaSample> out;
    encoder->pullSample(out);
    EXPECT_FALSE(out);
    EXPECT_FALSE(encoder->initialized());
    EXPECT_FALSE(encoder->frameHasChanges());
}

TEST(QVPNVSEncoder, OpenCLSetUpFailureIsReportedOnceThenTheProcessorPathRuns)
{
    NSmartPtr<QVPNVSEncoder> encoder = NMakeObject<QVPNVSEncoder>();
    NVSFrame frame(16, 8, 0xFFFFFF);
    EXPECT_EQ(encoder->putSample(frame.fullSample(), 0).m_code, kNResultNVSOpenCLFailed);
    NSmartPtr<NMediaSample> out;
    encoder->pullSample(out);
    EXPECT_FALSE(out);
    EXPECT_TRUE(encoder->initialized());
    Bytes second = nvsEncode(encoder, frame.fullSample());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second[0] & 0x40, 0x40);  // the quantiser still travels in the first frame made
}

TEST(QVPNVSEncoder, QualityLevelsAndFactors)
{
    struct Case {
        double quality;
        int level;
    } cases[] = { { 0.0, 0 }, { 0.5, 0 }, { 0.6, 1 }, { 0.65, 3 }, { 0.7, 3 }, { 0.75, 5 }, { 0.8, 6 }, { 0.95, 9 }, { 2.0, 9 } };
    for (const Case& c : cases)
        EXPECT_EQ(QVPNVSLevelForQuality(c.quality), c.level) << c.quality;

    NSmartPtr<QVPNVSEncoder> encoder = nvsEncoder();
    EXPECT_EQ(encoder->getQuality(), 0.0);
    NVSFrame frame(32, 32);
    nvsEncode(encoder, frame.fullSample());
    EXPECT_EQ(encoder->level(), 5);
    EXPECT_EQ(encoder->quantFactor(), 8);
    EXPECT_EQ(encoder->setQuality(0.7).m_code, 0);
    EXPECT_DOUBLE_EQ(encoder->getQuality(), 0.3);
    encoder->setQualityMode(1);
    EXPECT_EQ(encoder->level(), 9);
    EXPECT_EQ(encoder->quantFactor(), 1);
    NSmartPtr<NMediaSample> out;
    ASSERT_EQ(encoder->putSample(frame.sample(nullptr), 0).m_code, 0);
    encoder->pullSample(out);
    EXPECT_EQ(nvsDebugInfo(out), "QMode: 1\nQLevel: 9\nQFactor: 1\n[Cache]\nOptimizations: SSE2"
                                 "\n+CACHE\n+CACHE_DISABLING\n+OPENCL\n+CHECK_DIRTY");
}

TEST(QVPNVSEncoder, PassLengthFollowsThePendingArea)
{
    // 80 x 80 pixels: 100 tiles, all detailed: a = L = 10 at level 5.
    NVSFrame frame(80, 80);
    frame.noise(0, 0, 80, 80, 1);
    NVSRoundTrip rt;
    rt.step(frame.fullSample());
    EXPECT_EQ(rt.encoder->lastPassLength(), 10);
    EXPECT_EQ(rt.decoder.lastPassLength(), 10);
    rt.untilSharp(frame);
    // A tenth of the area changes: 10 x 100 / 10 = 100, clamped to 64.
    frame.noise(0, 0, 80, 8, 2);
    std::vector<NIntRect> rects { { 0, 0, 80, 8 } };
    rt.step(frame.sample(&rects));
    EXPECT_EQ(rt.encoder->lastPassLength(), 64);
    EXPECT_FALSE(rt.encoder->frameHasChanges());
}

TEST(QVPNVSEncoder, RefinesToSharpOnAnIdleScreen)
{
    NVSFrame frame(61, 43);     // partial tiles on both edges
    frame.pattern(0, 0, 61, 43);
    frame.fill(0, 0, 16, 16, 0xFFFFFF);
    frame.fill(16, 0, 8, 8, 0x102030);
    NVSRoundTrip rt;
    rt.step(frame.fullSample());
    int frames = rt.untilSharp(frame);
    EXPECT_EQ(frames, 6);       // 10 positions per frame: 64 after 7 frames in all
    EXPECT_FALSE(rt.encoder->frameHasChanges());
    EXPECT_GT(nvsPSNR(frame, rt.decoder), 30.0);
    // Flat tiles are exact.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < (y < 8 ? 24 : 16); ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(rt.decoder.pixels()[size_t(y) * rt.decoder.pitch() + size_t(x) * 4 + size_t(c)],
                    frame.pixels[(size_t(y) * 61 + size_t(x)) * 4 + size_t(c)]);
    EXPECT_EQ(nvsEncode(rt.encoder, frame.sample(nullptr)), (Bytes { 0x10, 0x00, 0x00, 0x00 }));
}

TEST(QVPNVSEncoder, EqualTilesUseTheCache)
{
    NVSFrame frame(32, 8);
    frame.noise(0, 0, 8, 8, 5);
    for (int y = 0; y < 8; ++y)
        std::memcpy(frame.at(16, y), frame.at(0, y), 32);
    NVSRoundTrip rt;
    rt.step(frame.fullSample());
    EXPECT_EQ(rt.encoder->tile(2, 0).type, kNVSTileCacheHit);
    EXPECT_EQ(rt.encoder->cache().hits(), 1);
    rt.step(frame.sample(nullptr));
    // The copy refined the slot with the second frame's pass length (two
    // incomplete tiles of four: a = 20): 10 + 20.
    EXPECT_EQ(rt.encoder->cache().slot(0).count, 30);
    EXPECT_EQ(rt.encoder->tile(2, 0).type, kNVSTileDCT);
    rt.untilSharp(frame);
    // The same content elsewhere later is one cache hit that starts where
    // the slot stands and refines it further.
    NVSFrame moved = frame;
    for (int y = 0; y < 8; ++y)
        std::memcpy(moved.at(8, y), frame.at(0, y), 32);
    std::vector<NIntRect> rects { { 8, 0, 8, 8 } };
    Bytes hit = rt.step(moved.sample(&rects));
    EXPECT_EQ(rt.encoder->tile(1, 0).type, kNVSTileCacheHit);
    EXPECT_EQ(rt.encoder->tile(1, 0).sent, 30);
    // Header 3 bits, region 66, skip 20, hit 20, skip 20, end 2 and 32
    // zero bits: 163 bits, 20 complete bytes.
    EXPECT_EQ(hit.size(), 20u);
    rt.untilSharp(moved);
    for (int y = 0; y < 8; ++y)
        EXPECT_EQ(0, std::memcmp(rt.decoder.pixels() + size_t(y) * rt.decoder.pitch(),
                         rt.decoder.pixels() + size_t(y) * rt.decoder.pitch() + 32, 32));
}

TEST(QVPNVSEncoder, CacheSwitchesOffAndBackByTimeStamps)
{
    // Every frame: one tile repeated (a hit) and three new ones (misses).
    NVSFrame frame(32, 8);
    NVSRoundTrip rt;
    auto busyFrame = [&](uint32_t seed, double t) {
        frame.noise(0, 0, 24, 8, seed);
        for (int y = 0; y < 8; ++y)
            std::memcpy(frame.at(24, y), frame.at(0, y), 32);
        rt.step(frame.fullSample(t));
    };
    busyFrame(10, 10.0);
    EXPECT_TRUE(rt.encoder->cacheEnabled());
    busyFrame(11, 10.6);
    EXPECT_TRUE(rt.encoder->cacheEnabled());
    busyFrame(12, 11.2);
    EXPECT_FALSE(rt.encoder->cacheEnabled());
    // While it is off nothing is looked up; five seconds later it comes
    // back empty and the next header announces the reset.
    busyFrame(13, 14.0);
    EXPECT_EQ(rt.encoder->cache().hits(), 0);
    busyFrame(14, 16.3);
    EXPECT_TRUE(rt.encoder->cacheEnabled());
    NVSFrame same = frame;
    Bytes next = rt.step(same.sample(nullptr, 16.4));
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next[0] & 0x20, 0x20);
    EXPECT_EQ(rt.encoder->cache().position(), 0);
}

TEST(QVPNVSEncoder, AnyChangeOfTheFactorRefreshesEverythingInTheSameFrame)
{
    NVSFrame frame(40, 24);
    frame.pattern(0, 0, 40, 24);
    NVSRoundTrip rt;
    rt.step(frame.fullSample());
    rt.untilSharp(frame);
    for (int mode : { 1, 0 }) {
        rt.encoder->setQualityMode(mode);
        if (mode == 0)
            ASSERT_EQ(rt.encoder->setQuality(0.6).m_code, 0);   // a new level brings F back to 8
        Bytes refresh = rt.step(frame.sample(nullptr));
        ASSERT_GE(refresh.size(), 2u);
        EXPECT_EQ(refresh[0] & 0x60, 0x60) << "Q and Z in the refreshing frame, mode " << mode;
        // Level 9 sends all 64 positions at once; level 1 refines again.
        EXPECT_EQ(rt.encoder->frameHasChanges(), mode == 0);
        rt.untilSharp(frame);
        EXPECT_GT(nvsPSNR(frame, rt.decoder), 30.0) << "mode " << mode;
    }
}

TEST(QVPNVSEncoder, SkipRunsLongerThan65535AreSplit)
{
    // 350 x 201 tiles; the tile at index 70,000 changes: 70,000 skipped
    // before it, then its record, then 349.
    NVSFrame frame(350 * 8, 201 * 8);
    frame.fill(0, 200 * 8, 8, 8, 0xFFFFFF);
    std::vector<NIntRect> rects { { 0, 200 * 8, 8, 8 } };
    NVSRoundTrip rt;
    Bytes bytes = rt.step(frame.sample(&rects));
    NBitStreamReader r;
    r.init(bytes.data(), int32_t(bytes.size()));
    uint32_t v = 0;
    ASSERT_EQ(r.skipBits(3 + 6 + 2 + 13 + 13 + 16 + 16 + 6).m_code, 0);
    uint32_t expected[] = { 10, 65535, 10, 4465, 1, 10, 349 };
    int widths[] = { 4, 16, 4, 16, 4, 4, 16 };
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(r.readBits32(widths[i], &v).m_code, 0);
        EXPECT_EQ(v, expected[i]) << i;
    }
}

TEST(QVPNVSEncoder, RectanglesAreClippedAndSizesChecked)
{
    NVSFrame frame(20, 12, 0x00FF00);
    NVSRoundTrip rt;
    std::vector<NIntRect> rects { { -30, -30, 1000, 1000 }, { 5, 5, 2, 2 }, { 100, 100, 5, 5 }, { 3, 3, 0, 5 } };
    rt.step(frame.sample(&rects));
    EXPECT_EQ(rt.encoder->tile(2, 1).type, kNVSTileSolid);
    NVSFrame other(24, 12);
    EXPECT_EQ(rt.encoder->putSample(other.fullSample(), 0).m_code, -1);
    // A rectangle (5, 5, 2, 2) marks tile (0, 0) only.
    frame.fill(0, 0, 8, 8, 0xFFFFFF);
    frame.fill(8, 0, 8, 8, 0xFFFFFF);
    std::vector<NIntRect> small { { 5, 5, 2, 2 } };
    rt.step(frame.sample(&small));
    EXPECT_EQ(rt.encoder->tile(0, 0).type, kNVSTileWhite);
    EXPECT_EQ(rt.encoder->tile(1, 0).type, kNVSTileSolid);
}

TEST(QVPNVSEncoder, ScalarAndSSE2KernelsWriteTheSameStream)
{
    const QVPNVSKernelSet* sse2 = QVPNVSSSE2Kernels();
    if (!sse2)
        GTEST_SKIP() << "no SSE2 set in this build";
    NVSFrame frame(48, 40);
    frame.noise(0, 0, 48, 40, 77);
    NSmartPtr<QVPNVSEncoder> a = nvsEncoder();
    NSmartPtr<QVPNVSEncoder> b = nvsEncoder();
    a->setKernelsForTesting(&QVPNVSScalarKernels());
    b->setKernelsForTesting(sse2);
    EXPECT_EQ(nvsEncode(a, frame.fullSample()), nvsEncode(b, frame.fullSample()));
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(nvsEncode(a, frame.sample(nullptr)), nvsEncode(b, frame.sample(nullptr)));
}

namespace {

// Counts locks; shows no bytes until locked, like a captured surface.
class CountingLockBuffer : public NMediaSampleBuffer, public MMediaSampleBufferLocking {
    N_CLASS(CountingLockBuffer, NMediaSampleBuffer, MMediaSampleBufferLocking)
public:
    CountingLockBuffer(const std::vector<uint8_t>& pixels, int* live)
        : NMediaSampleBuffer(pixels.data(), pixels.size())
        , m_live(live)
    {
    }
    const uint8_t* bytes() override { return m_locks ? NMediaSampleBuffer::bytes() : nullptr; }
    uint64_t length() override { return m_locks ? NMediaSampleBuffer::length() : 0; }
    NResult lock() override
    {
        ++m_locks;
        ++*m_live;
        return NResult {};
    }
    void unlock() override
    {
        --m_locks;
        --*m_live;
    }
    int m_locks = 0;
    int* m_live;
};

NSmartPtr<NMediaSample> lockedSample(const NVSFrame& frame, int* live, bool withRects)
{
    NSmartPtr<NMutableMediaType> type;
    NMutableMediaType::createVideo(kNMediaTypeRGBA, type);
    type->setIntForKey(kNMediaTypeWidth, frame.width);
    type->setIntForKey(kNMediaTypeHeight, frame.height);
    NSmartPtr<CountingLockBuffer> buffer = NMakeObject<CountingLockBuffer>(frame.pixels, live);
    NSmartPtr<NMutableMediaSample> sample;
    NMutableMediaSample::create(type, buffer, 0, -1.0, sample);
    if (withRects) {
        NSmartPtr<NSampleInfoRects> info = NMakeObject<NSampleInfoRects>();
        info->rects().append(NIntRect { 0, 0, frame.width, frame.height });
        sample->setAttachment(kNMediaSampleAttachmentRects, info);
    }
    return NSmartPtr<NMediaSample>(sample.get());
}

} // namespace

TEST(QVPNVSEncoder, KeepsOnlyThePreviousFrameLocked)
{
    int live = 0;
    NVSFrame frame(24, 16);
    frame.pattern(0, 0, 24, 16);
    {
        NSmartPtr<QVPNVSEncoder> encoder = nvsEncoder();
        NSmartPtr<NMediaSample> first = lockedSample(frame, &live, true);
        nvsEncode(encoder, first);
        EXPECT_EQ(live, 1);
        // The same sample again (an idle repeat) is not locked twice.
        nvsEncode(encoder, first);
        EXPECT_EQ(live, 1);
        nvsEncode(encoder, lockedSample(frame, &live, false));
        nvsEncode(encoder, lockedSample(frame, &live, true));
        EXPECT_EQ(live, 1);
        // A refused frame (another size) leaves nothing locked behind.
        NVSFrame other(16, 16);
        EXPECT_EQ(encoder->putSample(lockedSample(other, &live, true), 0).m_code, -1);
        EXPECT_EQ(live, 1);
    }
    EXPECT_EQ(live, 0);
}

TEST(QVPNVSEncoder, TwoDistantChangesCostAboutTwiceOne)
{
    // A frame that changed one small place and one far away (a glyph at the
    // bottom left, the clock at the top right) looks at the tiles of both,
    // not at everything between them: it costs about twice a frame of the
    // glyph alone, not the whole screen's worth (seven times as much when
    // the box between them was looked at). Timed against that frame in the
    // same test, the best of several runs each.
    NVSFrame frame(1920, 1080, 0xFFFFFF);
    NSmartPtr<QVPNVSEncoder> encoder = nvsEncoder();
    ASSERT_FALSE(nvsEncode(encoder, frame.fullSample()).empty());
    const NIntRect glyph { 96, 1040, 8, 16 };
    const NIntRect clock { 1840, 4, 8, 16 };
    uint32_t ink = 0;
    auto changeAndEncode = [&](const std::vector<NIntRect>& rects) {
        ink ^= 0xFFFFFF;
        for (const NIntRect& rect : rects)
            frame.fill(int32_t(rect.x), int32_t(rect.y), int32_t(rect.width), int32_t(rect.height), ink);
        NSmartPtr<NMediaSample> sample = frame.sample(&rects);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(encoder->putSample(sample, 0).m_code, 0);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        NSmartPtr<NMediaSample> out;
        encoder->pullSample(out);
        EXPECT_TRUE(out);
        return seconds;
    };
    // Runs of each kind, as a session types on with or without the clock
    // ticking; a run's first frame also clears what the other kind covered.
    double one = 1e9;
    double two = 1e9;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 10; ++i)
            one = std::min(one, i ? changeAndEncode({ glyph }) : (changeAndEncode({ glyph }), 1e9));
        for (int i = 0; i < 10; ++i)
            two = std::min(two, i ? changeAndEncode({ glyph, clock }) : (changeAndEncode({ glyph, clock }), 1e9));
    }
    EXPECT_LT(two, 3 * one) << "one change " << one * 1e6 << " us, two " << two * 1e6 << " us";
}
