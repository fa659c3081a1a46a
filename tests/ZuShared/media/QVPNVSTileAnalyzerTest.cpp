#include "ZuShared/media/QVPNVSTileAnalyzer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tests/ZuShared/media/QVPNVSTestKernels.h"
#include "tests/support/QVPNVSDesktopFrame.h"

namespace {

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kRed = 0xFF0000;     // R << 16 | G << 8 | B
constexpr uint32_t kBlue = 0x0000FF;
constexpr uint32_t kGreen = 0x00FF00;

// A frame of B, G, R, X pixels with a padded pitch, painted by tests.
struct Frame {
    int32_t width, height;
    size_t pitch;
    std::vector<uint8_t> pixels;

    Frame(int32_t w, int32_t h)
        : width(w)
        , height(h)
        , pitch(size_t(w) * 4 + 16)
        , pixels(pitch * size_t(h), 0)
    {
    }
    void set(int32_t x, int32_t y, uint32_t rgb, uint8_t extra = 0xFF)
    {
        uint8_t* p = pixels.data() + size_t(y) * pitch + size_t(4 * x);
        p[0] = uint8_t(rgb);
        p[1] = uint8_t(rgb >> 8);
        p[2] = uint8_t(rgb >> 16);
        p[3] = extra;
    }
    void fillTile(int32_t column, int32_t row, uint32_t rgb)
    {
        for (int32_t y = 8 * row; y < std::min(height, 8 * row + 8); ++y)
            for (int32_t x = 8 * column; x < std::min(width, 8 * column + 8); ++x)
                set(x, y, rgb);
    }
};

QVPNVSTileState freshTile()
{
    QVPNVSTileState tile;
    std::memset(&tile, 0, sizeof tile);
    tile.reset();
    return tile;
}

const QVPNVSAnalysisOptions kFirstFrame { true, false };
const QVPNVSAnalysisOptions kLaterFrame { true, true };

TEST(QVPNVSTileAnalyzer, ClassifiesTiles)
{
    struct Case {
        const char* name;
        // Pixels of the tile, row-major; a tile is filled with `base` and then
        // the listed pixels are set.
        uint32_t base;
        std::vector<std::pair<int, uint32_t>> pixels;  // index y * 8 + x, colour
        uint8_t type;
        std::vector<uint8_t> payload;
    };
    const Case cases[] = {
        { "white", kWhite, {}, kNVSTileWhite, {} },
        { "black", kBlack, {}, kNVSTileBlack, {} },
        { "one colour", 0x1E140A, {}, kNVSTileSolid, { 30, 20, 10 } },
        { "white first, rest black", kBlack, { { 0, kWhite } }, kNVSTileMono, { 1, 0, 0, 0, 0, 0, 0, 0 } },
        { "black first, one white", kBlack, { { 19, kWhite } }, kNVSTileMono, { 0, 0, 8, 0, 0, 0, 0, 0 } },
        { "white first, one black", kWhite, { { 1, kBlack } }, kNVSTileMono, { 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF } },
        { "white with a black pixel later", kWhite, { { 9, kBlack } }, kNVSTileMono, { 0xFF, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF } },
        { "red first, blue", kRed, { { 7, kBlue }, { 63, kBlue } }, kNVSTileTwoColor,
            { 255, 0, 0, 0, 0, 255, 0x80, 0, 0, 0, 0, 0, 0, 0x80 } },
        { "blue first, red", kBlue, { { 0, kBlue }, { 1, kRed } }, kNVSTileTwoColor,
            { 0, 0, 255, 255, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0 } },
        { "black and grey is not mono", kBlack, { { 5, 0x808080 } }, kNVSTileTwoColor,
            { 0, 0, 0, 128, 128, 128, 0x20, 0, 0, 0, 0, 0, 0, 0 } },
        { "three colours", kRed, { { 10, kBlue }, { 50, kGreen } }, kNVSTileDCT, {} },
        { "three colours, last pixel", kWhite, { { 1, kBlack }, { 63, kRed } }, kNVSTileDCT, {} },
    };
    for (const QVPNVSKernelSet* set : QVPNVSTestKernelSets()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << set->name << " " << c.name);
            Frame frame(16, 16);
            frame.fillTile(1, 1, c.base);
            for (const auto& [index, colour] : c.pixels)
                frame.set(8 + index % 8, 8 + index / 8, colour);
            QVPNVSTileAnalyzer analyzer(*set, 16, 16);
            QVPNVSTileState tile = freshTile();
            tile.sent = 33;
            ASSERT_EQ(analyzer.analyzeTile(tile, 1, 1, frame.pixels.data(), frame.pitch, nullptr, 0, kFirstFrame).m_code, 0);
            EXPECT_EQ(tile.type, c.type);
            EXPECT_FALSE(tile.complete);
            EXPECT_EQ(std::vector<uint8_t>(tile.payload(), tile.payload() + c.payload.size()), c.payload);
            if (c.type == kNVSTileDCT) {
                EXPECT_EQ(tile.sent, 0);
                alignas(16) int16_t expected[192];
                QVPNVSTransform transform(*set);
                transform.transformTile(frame.pixels.data() + 8 * frame.pitch + 32, frame.pitch, 8, 8, expected);
                EXPECT_EQ(std::memcmp(tile.coefficients, expected, sizeof expected), 0);
            } else {
                EXPECT_EQ(tile.sent, 33);  // only detailed tiles restart their count
            }
        }
    }
}

TEST(QVPNVSTileAnalyzer, EdgeTilesExamineOnlyTheirValidPixels)
{
    // A 19 x 10 frame: tile (2, 1) is 3 x 2 pixels.
    for (const QVPNVSKernelSet* set : QVPNVSTestKernelSets()) {
        SCOPED_TRACE(set->name);
        Frame frame(19, 10);
        QVPNVSTileAnalyzer analyzer(*set, 19, 10);
        EXPECT_EQ(analyzer.columns(), 3);
        EXPECT_EQ(analyzer.rows(), 2);

        frame.fillTile(2, 1, kWhite);
        frame.set(17, 9, kBlack);
        QVPNVSTileState tile = freshTile();
        ASSERT_EQ(analyzer.analyzeTile(tile, 2, 1, frame.pixels.data(), frame.pitch, nullptr, 0, kFirstFrame).m_code, 0);
        EXPECT_EQ(tile.type, kNVSTileMono);
        // Bits 3..7 lie outside the frame: 0 before the inversion, so 1 after it.
        const uint8_t mono[8] = { 0xFF, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
        EXPECT_EQ(std::memcmp(tile.payload(), mono, 8), 0);

        frame.fillTile(2, 1, kRed);
        frame.set(18, 8, kBlue);
        ASSERT_EQ(analyzer.analyzeTile(tile, 2, 1, frame.pixels.data(), frame.pitch, nullptr, 0, kFirstFrame).m_code, 0);
        EXPECT_EQ(tile.type, kNVSTileTwoColor);
        const uint8_t twoColour[14] = { 255, 0, 0, 0, 0, 255, 0x04, 0, 0, 0, 0, 0, 0, 0 };
        EXPECT_EQ(std::memcmp(tile.payload(), twoColour, 14), 0);

        // The hash covers the 6 valid pixels' red bytes only.
        uint8_t reds[6] = { 255, 255, 0, 255, 255, 255 };
        EXPECT_EQ(tile.hash, uint32_t(adler32(1, reds, 6)));

        EXPECT_EQ(analyzer.analyzeTile(tile, 3, 0, frame.pixels.data(), frame.pitch, nullptr, 0, kFirstFrame).m_code,
            kNResultInvalidArguments);
        EXPECT_EQ(analyzer.analyzeTile(tile, 0, 2, frame.pixels.data(), frame.pitch, nullptr, 0, kFirstFrame).m_code,
            kNResultInvalidArguments);
        EXPECT_EQ(analyzer.analyzeTile(tile, -1, 0, frame.pixels.data(), frame.pitch, nullptr, 0, kFirstFrame).m_code,
            kNResultInvalidArguments);
    }
}

TEST(QVPNVSTileAnalyzer, HashIsTheAdlerChecksumOfTheRedBytes)
{
    std::mt19937 random(12);
    for (const QVPNVSKernelSet* set : QVPNVSTestKernelSets()) {
        SCOPED_TRACE(set->name);
        Frame frame(29, 21);
        for (uint8_t& byte : frame.pixels)
            byte = uint8_t(random());
        QVPNVSTileAnalyzer analyzer(*set, 29, 21);
        for (int32_t row = 0; row < analyzer.rows(); ++row)
            for (int32_t column = 0; column < analyzer.columns(); ++column) {
                std::vector<uint8_t> reds;
                for (int32_t y = 8 * row; y < std::min(21, 8 * row + 8); ++y)
                    for (int32_t x = 8 * column; x < std::min(29, 8 * column + 8); ++x)
                        reds.push_back(frame.pixels[size_t(y) * frame.pitch + size_t(4 * x + 2)]);
                QVPNVSTileState tile = freshTile();
                ASSERT_EQ(analyzer.analyzeTile(tile, column, row, frame.pixels.data(), frame.pitch, nullptr, 0, kFirstFrame).m_code, 0);
                EXPECT_EQ(tile.hash, uint32_t(adler32(1, reds.data(), uInt(reds.size())))) << column << "," << row;
                // With the cache disabled there is no hash.
                ASSERT_EQ(analyzer.analyzeTile(tile, column, row, frame.pixels.data(), frame.pitch, nullptr, 0,
                              QVPNVSAnalysisOptions { false, false }).m_code, 0);
                EXPECT_EQ(tile.hash, 1u);
            }
        // Saturated red everywhere: the largest sums the hash reaches.
        Frame red(8, 8);
        red.fillTile(0, 0, 0xFF00FF);
        red.set(0, 0, 0xFE00FF);
        QVPNVSTileAnalyzer small(*set, 8, 8);
        QVPNVSTileState tile = freshTile();
        ASSERT_EQ(small.analyzeTile(tile, 0, 0, red.pixels.data(), red.pitch, nullptr, 0, kFirstFrame).m_code, 0);
        std::vector<uint8_t> reds(64, 255);
        reds[0] = 254;
        EXPECT_EQ(tile.hash, uint32_t(adler32(1, reds.data(), 64)));
    }
}

TEST(QVPNVSTileAnalyzer, UnchangedTilesKeepTheirState)
{
    struct Case {
        const char* name;
        bool covered;            // the tile lay in the previous frame's rectangles
        bool previousGiven;
        QVPNVSAnalysisOptions options;
        bool fourthByteOnly;     // the frames differ only in the X byte (else in red)
        bool kept;
    };
    const Case cases[] = {
        { "equal but for the X byte", true, true, kLaterFrame, true, true },
        { "red differs", true, true, kLaterFrame, false, false },
        { "not covered by the last rectangles", false, true, kLaterFrame, true, false },
        { "no previous frame", true, false, kLaterFrame, true, false },
        { "first frame", true, true, kFirstFrame, true, false },
        { "full refresh pending", true, true, QVPNVSAnalysisOptions { true, false }, true, false },
    };
    for (const QVPNVSKernelSet* set : QVPNVSTestKernelSets()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << set->name << " " << c.name);
            Frame previous(24, 8);
            previous.fillTile(1, 0, kRed);
            previous.set(9, 3, kBlue);
            Frame current = previous;
            if (c.fourthByteOnly)
                current.set(12, 5, kRed, 0x00);
            else
                current.set(12, 5, 0xFE0000);

            QVPNVSTileAnalyzer analyzer(*set, 24, 8);
            QVPNVSTileState tile = freshTile();
            tile.type = kNVSTileDCT;
            tile.sent = 20;
            tile.complete = true;
            tile.coveredByLastRects = c.covered;
            ASSERT_EQ(analyzer.analyzeTile(tile, 1, 0, current.pixels.data(), current.pitch,
                          c.previousGiven ? previous.pixels.data() : nullptr, previous.pitch, c.options).m_code, 0);
            if (c.kept) {
                EXPECT_EQ(tile.type, kNVSTileDCT);
                EXPECT_EQ(tile.sent, 20);
                EXPECT_TRUE(tile.complete);
            } else {
                EXPECT_FALSE(tile.complete);
                EXPECT_EQ(tile.type, c.fourthByteOnly ? kNVSTileTwoColor : kNVSTileDCT);
            }
            // The hash is refreshed either way.
            std::vector<uint8_t> reds(64, 255);
            reds[3 * 8 + 1] = 0;
            if (!c.fourthByteOnly)
                reds[5 * 8 + 4] = 254;
            EXPECT_EQ(tile.hash, uint32_t(adler32(1, reds.data(), 64)));
        }
    }
}

TEST(QVPNVSTileAnalyzer, KernelSetsAgreeOnEveryTileOfADesktop)
{
    if (!QVPNVSSSE2Kernels())
        GTEST_SKIP() << "no SSE2 kernels in this build";
    QVPNVSDesktopFrame frame = QVPNVSDesktopFrame::make(643, 363, 2);
    QVPNVSDesktopFrame changed = frame;
    for (size_t i = 0; i < changed.pixels.size(); i += 4 * 97)
        changed.pixels[i] = uint8_t(changed.pixels[i] + 1);
    QVPNVSTileAnalyzer scalar(QVPNVSScalarKernels(), 643, 363), sse2(*QVPNVSSSE2Kernels(), 643, 363);
    int kinds[16] = {};
    for (int32_t row = 0; row < scalar.rows(); ++row)
        for (int32_t column = 0; column < scalar.columns(); ++column) {
            QVPNVSTileState a = freshTile(), b = freshTile();
            a.coveredByLastRects = b.coveredByLastRects = (row + column) % 2 == 0;
            ASSERT_EQ(scalar.analyzeTile(a, column, row, changed.pixels.data(), changed.pitch, frame.pixels.data(),
                          frame.pitch, kLaterFrame).m_code, 0);
            ASSERT_EQ(sse2.analyzeTile(b, column, row, changed.pixels.data(), changed.pitch, frame.pixels.data(),
                          frame.pitch, kLaterFrame).m_code, 0);
            ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << column << "," << row;
            ++kinds[a.type == kNVSTileNone ? 15 : a.type];
        }
    // The desktop has every kind of tile, and unchanged ones.
    for (uint8_t type : { kNVSTileBlack, kNVSTileWhite, kNVSTileSolid, kNVSTileMono, kNVSTileTwoColor, kNVSTileDCT })
        EXPECT_GT(kinds[type], 0) << int(type);
    EXPECT_GT(kinds[15], 0);
}

} // namespace
