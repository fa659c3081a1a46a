// The screen codec's OpenCL path on PoCL: the kernel's result slots against
// a model written from the kernel's description, and the encoder on the
// device against the decoder. The tests skip only when the machine has no
// OpenCL platform at all.

#include "ZuShared/media/QVPNVSOpenCL.h"

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ZuShared/media/QVPNVSKernels.h"
#include "ZuShared/media/QVPNVSOpenCLProbe.h"
#include "ZuShared/media/QVPNVSQuantizer.h"
#include "platform/machine/Machine.h"
#include "tests/ZuShared/media/QVPNVSCodecSupport.h"
#include "tests/ZuShared/media/QVPNVSKernelModel.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NTestRealServers.h"
#include "tests/support/QVPNVSDesktopFrame.h"

namespace {

constexpr char kProcessorScenario[] = R"({"codecs": {"openCLOnProcessor": true}})";
// The device probe's child loads the drivers, which on a machine busy with
// other work took more than the product's 20 s now and then: the tests need
// the device, and wait for the answer as long as their time limit allows.
constexpr double kNVSDeviceProbeWait = 300;
constexpr uint8_t kUntouched = 0xA5;

bool nvsHasOpenCLPlatform()
{
    cl_uint count = 0;
    return clGetPlatformIDs(0, nullptr, &count) == CL_SUCCESS && count > 0;
}

// The divisors of quantiser factor F, as the kernel's table.
void nvsQuantTable(int32_t factor, uint32_t out[64])
{
    uint16_t luma[64], chroma[64];
    QVPNVSBuildDivisors(factor, QVPNVSComponent::Luma, luma);
    QVPNVSBuildDivisors(factor, QVPNVSComponent::Chroma, chroma);
    for (int32_t i = 0; i < 64; ++i)
        out[i] = uint32_t(luma[i]) << 16 | chroma[i];
}

// A frame in B, G, R, X with rows padded.
struct KernelFrame {
    int32_t width;
    int32_t height;
    size_t pitch;
    std::vector<uint8_t> pixels;

    KernelFrame(int32_t w, int32_t h)
        : width(w)
        , height(h)
        , pitch(size_t(w) * 4 + 32)
        , pixels(pitch * size_t(h), 0)
    {
    }
    void put(int32_t x, int32_t y, uint32_t rgb, uint8_t alpha = 255)
    {
        uint8_t* p = &pixels[size_t(y) * pitch + size_t(x) * 4];
        p[0] = uint8_t(rgb);
        p[1] = uint8_t(rgb >> 8);
        p[2] = uint8_t(rgb >> 16);
        p[3] = alpha;
    }
    nvsmodel::Image image() const { return { pixels.data(), pitch, width, height }; }

    // Tiles of every kind: flat, black and white, two colours, detail,
    // three colours in a row, rows with different second colours; alpha
    // random everywhere (it must not matter).
    static KernelFrame mixed(int32_t w, int32_t h, uint32_t seed)
    {
        KernelFrame frame(w, h);
        uint32_t state = seed * 2654435761u + 7;
        auto next = [&state]() {
            state = state * 1664525u + 1013904223u;
            return state >> 8;
        };
        const uint32_t palette[] = { 0x000000, 0xFFFFFF, 0x2A6F8C, 0xC0C0C0, 0x102030, 0xFF0000 };
        for (int32_t ty = 0; ty < (h + 7) / 8; ++ty) {
            for (int32_t tx = 0; tx < (w + 7) / 8; ++tx) {
                uint32_t kind = next() % 8;
                uint32_t a = palette[next() % 6];
                uint32_t b = palette[next() % 6];
                for (int32_t y = 8 * ty; y < 8 * ty + 8 && y < h; ++y) {
                    for (int32_t x = 8 * tx; x < 8 * tx + 8 && x < w; ++x) {
                        uint32_t rgb = a;
                        if (kind == 1 || kind == 2)
                            rgb = (next() & 1) ? a : b;
                        else if (kind == 3)
                            rgb = next() & 0xFFFFFF;
                        else if (kind == 4)
                            rgb = (next() % 3 == 0) ? a : ((next() & 1) ? b : 0x808080);
                        else if (kind == 5)
                            rgb = ((x + y) & 1) ? 0xFFFFFF : 0x000000;
                        else if (kind == 6)
                            rgb = uint32_t(((x * 7 + y * 3) & 0xFF) * 0x010101);
                        else if (kind == 7)
                            rgb = (x & 1) ? a : (y < 8 * ty + 4 ? b : 0x00FF00);
                        frame.put(x, y, rgb, uint8_t(next()));
                    }
                }
            }
        }
        return frame;
    }
};

class NVSOpenCLFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!nvsHasOpenCLPlatform())
            ZU_REAL_SERVER_MISSING("no OpenCL platform on this machine (install pocl-opencl-icd)");
        ASSERT_EQ(vmac::Machine::resetForTesting(kProcessorScenario).m_code, 0);
        m_scenarioSet = true;
        QVPNVSOpenCLProbe::setAnswerWaitForTesting(kNVSDeviceProbeWait);
    }
    void TearDown() override
    {
        QVPNVSOpenCLProbe::setAnswerWaitForTesting(0);
        if (m_scenarioSet)
            EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    // Runs the kernel and the model over the same frames and rectangle and
    // compares every slot of the rectangle, and that the slots after it
    // stayed untouched.
    void compare(const KernelFrame& frame, const KernelFrame* last, bool check, int32_t x, int32_t y, int32_t w,
        int32_t h, int32_t factor, const std::string& what)
    {
        SCOPED_TRACE(what);
        int32_t columns = (frame.width + 7) / 8;
        int32_t rows = (frame.height + 7) / 8;
        QVPNVSOpenCL device;
        ASSERT_EQ(device.setUp(columns + 200, rows, this).m_code, 0);
        uint32_t table[64];
        nvsQuantTable(factor, table);
        uint16_t luma[64], chroma[64];
        for (int32_t i = 0; i < 64; ++i) {
            luma[i] = uint16_t(table[i] >> 16);
            chroma[i] = uint16_t(table[i]);
        }
        ASSERT_EQ(device.setDivisors(luma, chroma).m_code, 0);
        ASSERT_EQ(device.fillResultsForTesting(kUntouched).m_code, 0);
        const uint8_t* slots = nullptr;
        ASSERT_EQ(device.runFrame(frame.pixels.data(), frame.pitch, last ? last->pixels.data() : nullptr,
                      last ? last->pitch : 0, check, frame.width, frame.height, x, y, w, h, slots)
                      .m_code,
            0);
        size_t tiles = size_t((w + 7) / 8) * size_t((h + 7) / 8);
        size_t total = size_t(columns + 200) * size_t(rows) * nvsmodel::kSlotBytes;
        m_kernel.assign(slots, slots + total);
        ASSERT_EQ(device.finishFrame().m_code, 0);

        std::vector<uint8_t> model(total, kUntouched);
        nvsmodel::Image lastImage = last ? last->image() : nvsmodel::Image {};
        nvsmodel::run(frame.image(), last ? &lastImage : nullptr, check && last, uint32_t(x), uint32_t(y), uint32_t(w),
            uint32_t(h), table, model);
        size_t mismatches = 0;
        for (size_t i = 0; i < tiles && mismatches < 5; ++i) {
            const uint8_t* a = &m_kernel[i * nvsmodel::kSlotBytes];
            const uint8_t* b = &model[i * nvsmodel::kSlotBytes];
            if (std::memcmp(a, b, nvsmodel::kSlotBytes) != 0) {
                size_t at = 0;
                while (a[at] == b[at])
                    ++at;
                ADD_FAILURE() << "tile " << i << " type " << int(a[0]) << " (model " << int(b[0]) << "), byte " << at
                              << ": " << int(a[at]) << " vs " << int(b[at]);
                ++mismatches;
            }
        }
        for (size_t i = tiles * nvsmodel::kSlotBytes; i < total; ++i) {
            if (m_kernel[i] != kUntouched) {
                ADD_FAILURE() << "byte " << i << " after the rectangle's slots was written";
                break;
            }
        }
        for (size_t i = 0; i < tiles; ++i)
            m_types.push_back(m_kernel[i * nvsmodel::kSlotBytes]);
    }

    bool m_scenarioSet = false;
    std::vector<uint8_t> m_kernel;
    std::vector<uint8_t> m_types;
};

TEST(QVPNVSOpenCL, LaunchGeometryAndErrorNames)
{
    struct Case {
        uint32_t tiles;
        size_t groups;
    };
    const Case cases[] = { { 5000, 27 }, { 192, 2 }, { 191, 1 }, { 1, 1 }, { 0, 1 }, { 384, 3 } };
    for (const Case& c : cases) {
        size_t global[2], local[2];
        QVPNVSOpenCL::launchSize(c.tiles, global, local);
        EXPECT_EQ(global[0], c.groups) << c.tiles;
        EXPECT_EQ(global[1], 64u);
        EXPECT_EQ(local[0], 1u);
        EXPECT_EQ(local[1], 64u);
    }
    const std::pair<int32_t, const char*> names[] = {
        { 0, "CL_SUCCESS" }, { -11, "CL_BUILD_PROGRAM_FAILURE" }, { -19, "CL_KERNEL_ARG_INFO_NOT_AVAILABLE" },
        { -20, "" }, { -29, "" }, { -30, "CL_INVALID_VALUE" }, { -46, "CL_INVALID_KERNEL_NAME" },
        { -68, "CL_INVALID_DEVICE_PARTITION_COUNT" }, { -69, "CL_UNKNOWN_ERROR_CODE" },
        { -1006, "CL_INVALID_D3D11_DEVICE" }, { -1009, "CL_INVALID_D3D11_RESOURCE_NOT_ACQUIRED" },
        { -1010, "CL_UNKNOWN_ERROR_CODE" }, { 1, "CL_UNKNOWN_ERROR_CODE" },
    };
    for (const auto& [code, name] : names)
        EXPECT_STREQ(QVPNVSOpenCL::errorName(code), name) << code;
}

TEST_F(NVSOpenCLFixture, RandomFramesMatchTheModel)
{
    struct Case {
        int32_t width, height, x, y, w, h, factor;
        bool withLast, check;
    };
    const Case cases[] = {
        { 64, 48, 0, 0, 64, 48, 8, false, false },
        { 200, 120, 16, 8, 160, 96, 8, true, true },
        { 200, 120, 0, 0, 200, 120, 1, true, true },
        { 1366, 64, 1280, 0, 86, 64, 8, true, true },  // the last column: 6 pixels inside
        { 101, 37, 96, 32, 5, 5, 8, false, false },   // one partial tile at the corner
        { 1600, 80, 0, 0, 1600, 80, 8, true, false }, // 2000 tiles: 11 work-groups
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        KernelFrame frame = KernelFrame::mixed(c.width, c.height, seed++);
        // The previous frame: the same, with every third tile row changed.
        KernelFrame last = frame;
        for (int32_t y = 0; y < c.height; y += 24)
            for (int32_t x = 0; x < c.width; ++x)
                last.put(x, y, 0x123456);
        compare(frame, c.withLast ? &last : nullptr, c.check, c.x, c.y, c.w, c.h, c.factor,
            std::to_string(c.width) + "x" + std::to_string(c.height) + " rect " + std::to_string(c.x) + ","
                + std::to_string(c.y) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    }
    // Every kind turned up.
    for (uint8_t type : { 0, 1, 2, 3, 4, 7, 10 })
        EXPECT_NE(std::find(m_types.begin(), m_types.end(), type), m_types.end()) << int(type);
}

TEST_F(NVSOpenCLFixture, DesktopFramesMatchTheModel)
{
    QVPNVSDesktopFrame desktop = QVPNVSDesktopFrame::make(1920, 1080);
    KernelFrame frame(desktop.width, desktop.height);
    frame.pitch = desktop.pitch;
    frame.pixels = desktop.pixels;
    compare(frame, nullptr, false, 0, 0, 1920, 1080, 8, "whole desktop, first frame");
    KernelFrame moved = frame;
    for (int32_t y = 300; y < 500; ++y)
        for (int32_t x = 400; x < 900; ++x)
            moved.put(x, y, (uint32_t(x * y) & 0xFF) * 0x010203u);
    compare(moved, &frame, true, 392, 296, 520, 208, 8, "a changed window against the last frame");
    compare(moved, &frame, true, 0, 0, 1920, 1080, 1, "whole desktop at the finest divisors");
}

TEST_F(NVSOpenCLFixture, EdgeCases)
{
    // Pixels differing only in alpha are equal: one colour, unchanged.
    KernelFrame alpha(16, 8);
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 16; ++x)
            alpha.put(x, y, x < 8 ? 0x336699 : ((x + y) & 1 ? 0x336699 : 0xFFFFFF), uint8_t(x * 16 + y));
    KernelFrame alphaLast = alpha;
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 16; ++x)
            alphaLast.pixels[size_t(y) * alphaLast.pitch + size_t(x) * 4 + 3] = 7;
    compare(alpha, &alphaLast, true, 0, 0, 16, 8, 8, "alpha");
    EXPECT_EQ(m_types, (std::vector<uint8_t> { 2, 10 }));

    // With checkLastImage 0 no tile is unchanged, even against itself.
    m_types.clear();
    KernelFrame detail = KernelFrame::mixed(64, 64, 42);
    compare(detail, &detail, false, 0, 0, 64, 64, 8, "no check");
    EXPECT_EQ(std::find(m_types.begin(), m_types.end(), 10), m_types.end());
    m_types.clear();
    compare(detail, &detail, true, 0, 0, 64, 64, 8, "check against itself");
    for (uint8_t type : m_types)
        EXPECT_TRUE(type == 0 || type == 1 || type == 2 || type == 10) << int(type);

    // A 1366-wide frame: the last tile column repeats column 1365.
    m_types.clear();
    KernelFrame wide(1366, 8);
    for (int32_t x = 0; x < 1366; ++x)
        for (int32_t y = 0; y < 8; ++y)
            wide.put(x, y, x >= 1360 ? 0x00AA00 : 0x0000AA);
    compare(wide, nullptr, false, 1360, 0, 6, 8, 8, "right edge");
    ASSERT_EQ(m_types.size(), 1u);
    EXPECT_EQ(m_types[0], 2);
    EXPECT_EQ(m_kernel[1], 0x00);
    EXPECT_EQ(m_kernel[2], 0xAA);

    // 192 tiles: two work-groups, the second has no tile and writes nothing
    // (compare checks the slots after the rectangle).
    m_types.clear();
    KernelFrame strip = KernelFrame::mixed(1536, 8, 9);
    compare(strip, nullptr, false, 0, 0, 1536, 8, 8, "192 tiles");
    EXPECT_EQ(m_types.size(), 192u);

    // Black and white with either on top, and two other colours.
    m_types.clear();
    KernelFrame masks(24, 8);
    for (int32_t y = 0; y < 8; ++y) {
        for (int32_t x = 0; x < 24; ++x) {
            bool on = ((x * 3 + y) % 5) < 2;
            uint32_t rgb = x < 8 ? (on ? 0xFFFFFF : 0x000000) : (x < 16 ? (on ? 0x000000 : 0xFFFFFF) : (on ? 0x112233 : 0x445566));
            masks.put(x, y, rgb);
        }
    }
    masks.put(0, 0, 0xFFFFFF);
    masks.put(8, 0, 0x000000);
    compare(masks, nullptr, false, 0, 0, 24, 8, 8, "masks");
    EXPECT_EQ(m_types, (std::vector<uint8_t> { 3, 3, 4 }));
}

TEST_F(NVSOpenCLFixture, QuantisationAndHash)
{
    // A detailed tile whose quantised coefficients are all zero hashes to 0:
    // three colours of Y 128, 127 and 129 with Cb and Cr 128 (after the
    // device's rounding), at the coarsest divisors.
    KernelFrame flat(8, 8);
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x)
            flat.put(x, y, 0x7E807E);
    flat.put(3, 4, 0x7D7F7D);
    flat.put(6, 1, 0x7F817F);
    compare(flat, nullptr, false, 0, 0, 8, 8, 8, "zero coefficients");
    ASSERT_EQ(m_kernel[0], 7);
    for (int32_t i = 2; i < 390; ++i)
        ASSERT_EQ(m_kernel[size_t(i)], 0) << "byte " << i;

    // With divisor 16 a coefficient of 24 gives 1 and one of -24 gives -1:
    // find such tiles in a seeded search, then check the kernel's value.
    uint32_t table[64];
    for (uint32_t& word : table)
        word = 16u << 16 | 16u;
    EXPECT_EQ(nvsmodel::quantize(24, 16), 1);
    EXPECT_EQ(nvsmodel::quantize(-24, 16), -1);
    int found = 0;
    uint32_t state = 99;
    for (int attempt = 0; attempt < 20000 && found < 2; ++attempt) {
        KernelFrame tile(8, 8);
        for (int32_t y = 0; y < 8; ++y) {
            for (int32_t x = 0; x < 8; ++x) {
                state = state * 1664525u + 1013904223u;
                tile.put(x, y, 0x606060 + ((state >> 20) & 0x0F0F0F));
            }
        }
        uint32_t pixels[8][8];
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 8; ++x)
                pixels[y][x] = tile.image().rgb(x, y);
        int32_t raw[3][64];
        nvsmodel::transform(pixels, raw);
        int32_t want = found == 0 ? 24 : -24;
        int32_t at = -1;
        for (int32_t n = 0; n < 64 && at < 0; ++n)
            at = raw[0][n] == want ? n : -1;
        if (at < 0)
            continue;
        QVPNVSOpenCL device;
        ASSERT_EQ(device.setUp(1, 1, this).m_code, 0);
        uint16_t divisors[64];
        std::fill(std::begin(divisors), std::end(divisors), uint16_t(16));
        ASSERT_EQ(device.setDivisors(divisors, divisors).m_code, 0);
        const uint8_t* slots = nullptr;
        ASSERT_EQ(device.runFrame(tile.pixels.data(), tile.pitch, nullptr, 0, false, 8, 8, 0, 0, 8, 8, slots).m_code, 0);
        ASSERT_EQ(slots[0], 7);
        int16_t value = int16_t(uint16_t(slots[2 + 2 * at] | slots[3 + 2 * at] << 8));
        EXPECT_EQ(value, want / 24) << "coefficient " << at;
        ASSERT_EQ(device.finishFrame().m_code, 0);
        ++found;
    }
    EXPECT_EQ(found, 2);
}

// The encoder on the device: every frame is followed by the decoder, whose
// state agrees with the encoder's.
TEST_F(NVSOpenCLFixture, EncoderStreamsAreFollowedByTheDecoder)
{
    NSmartPtr<QVPNVSEncoder> encoder = NMakeObject<QVPNVSEncoder>();
    QVPNVSDecoder decoder { QVPNVSScalarKernels() };
    QVPNVSDesktopFrame desktop = QVPNVSDesktopFrame::make(1366, 768, 3);
    NVSFrame frame(1366, 768);
    for (int32_t y = 0; y < 768; ++y)
        std::memcpy(frame.at(0, y), desktop.at(0, y), 1366 * 4);

    auto step = [&](NMediaSample* sample) {
        std::vector<uint8_t> bytes = nvsEncode(encoder, sample);
        if (!bytes.empty()) {
            EXPECT_EQ(decoder.decodeFrame(bytes.data(), bytes.size()).m_code, 0);
            EXPECT_TRUE(nvsStatesAgree(*encoder, decoder));
        }
        return bytes;
    };
    ASSERT_EQ(decoder.init(1366, 768).m_code, 0);
    step(frame.fullSample(0.0));
    EXPECT_TRUE(encoder->openCLReady());
    for (int i = 0; i < 40 && encoder->frameHasChanges(); ++i)
        step(frame.sample(nullptr, 0.04 * (i + 1)));
    EXPECT_GT(nvsPSNR(frame, decoder), 30.0);

    // A window moves; then a change of the quantiser factor refreshes the
    // whole screen with no tile taken as unchanged.
    std::vector<NIntRect> rects { { 600, 200, 300, 200 }, { 1300, 700, 66, 68 } };
    frame.pattern(600, 200, 300, 200);
    frame.noise(1300, 700, 66, 68, 5);
    step(frame.sample(&rects, 2.0));
    for (int i = 0; i < 40 && encoder->frameHasChanges(); ++i)
        step(frame.sample(nullptr, 2.0 + 0.04 * (i + 1)));
    encoder->setQualityMode(1);
    std::vector<uint8_t> refresh = step(frame.sample(nullptr, 4.0));
    EXPECT_GT(refresh.size(), 10000u);
    for (int32_t row = 0; row < encoder->rows(); ++row)
        for (int32_t column = 0; column < encoder->columns(); ++column)
            ASSERT_NE(encoder->tile(column, row).type, kNVSTileNone);
    for (int i = 0; i < 60 && encoder->frameHasChanges(); ++i)
        step(frame.sample(nullptr, 4.0 + 0.04 * (i + 1)));
    EXPECT_GT(nvsPSNR(frame, decoder), 40.0);
    EXPECT_TRUE(encoder->openCLReady());
}

// Run with an empty ICD vendor directory (OCL_ICD_VENDORS): the set-up
// fails with -10115 once, the encoder goes on on the processor, and a new
// encoder without OpenCL makes the same frames.
TEST(QVPNVSOpenCLMissing, SetUpFailsOnceAndTheProcessorPathTakesOver)
{
    if (!std::getenv("ZU_NVS_NO_OPENCL"))
        GTEST_SKIP() << "runs as its own test with an empty ICD vendor directory";
    ASSERT_FALSE(nvsHasOpenCLPlatform());
    ASSERT_EQ(vmac::Machine::resetForTesting(kProcessorScenario).m_code, 0);
    NSmartPtr<QVPNVSEncoder> wanting = NMakeObject<QVPNVSEncoder>();
    NSmartPtr<QVPNVSEncoder> plain = nvsEncoder();
    NVSFrame frame(64, 40);
    frame.pattern(0, 0, 64, 40);
    NLogCapture log;
    EXPECT_EQ(wanting->putSample(frame.fullSample(), 0).m_code, kNResultNVSOpenCLFailed);
    EXPECT_TRUE(log.contains("no suitable device."));
    for (int i = 0; i < 5; ++i) {
        NSmartPtr<NMediaSample> sample = i == 0 ? frame.fullSample() : frame.sample(nullptr);
        EXPECT_EQ(nvsEncode(wanting, sample), nvsEncode(plain, sample)) << "frame " << i;
    }
    EXPECT_FALSE(wanting->openCLReady());
    EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
}

} // namespace
