#include "ZuShared/media/graphics/NBitmapCanvas.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ZuShared/media/graphics/MBitmapReadOnly.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "tests/ZuShared/media/graphics/NBitmapCanvasTestSupport.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

using CanvasTest::ExactBitmap;
using CanvasTest::exactBitmap;

namespace {

NSmartPtr<NBitmapCanvas> scaleCanvas(NBitmap* bitmap)
{
    NSmartPtr<NBitmapCanvas> canvas;
    NBitmapCanvas::create(bitmap, canvas);
    return canvas;
}

std::string canvasOracleScript()
{
    const char* kRelative = "tests/ZuShared/media/graphics/canvas_oracle.py";
    if (const char* source = std::getenv("ZU_SOURCE_DIR"))
        return std::string(source) + "/" + kRelative;
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/canvas_oracle.py";
}

bool numpyPresent()
{
    std::string output;
    return NOracle::available(NOracle::kPython)
        && NOracle::run(std::string(NOracle::kPython) + " -c 'import numpy'", {}, output);
}

std::string jsonList(const std::vector<uint32_t>& values)
{
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i)
        text += (i ? "," : "") + std::to_string(values[i]);
    return text + "]";
}

std::vector<std::vector<uint32_t>> runOracle(const std::string& cases)
{
    std::string output;
    std::vector<uint8_t> input(cases.begin(), cases.end());
    EXPECT_TRUE(NOracle::run(std::string(NOracle::kPython) + " " + canvasOracleScript(), input, output)) << output;
    std::vector<std::vector<uint32_t>> results;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream values(line);
        std::vector<uint32_t> row;
        uint64_t v;
        while (values >> v)
            row.push_back(uint32_t(v));
        results.push_back(row);
    }
    return results;
}

struct ScaleCase {
    NBitmapFormat format;
    int64_t sourceWidth, sourceHeight;
    NIntRect sourceRect;
    int64_t width, height;
};

// Scaling in every format, up and down, from whole pictures and from parts
// (whose rows below the part take part in the vertical mix), against the
// numpy transcription of the fixed-point rules.
TEST(NBitmapCanvasScale, AgreesWithNumpyTranscription)
{
    if (!numpyPresent())
        ZU_REAL_SERVER_MISSING("Debian's python3 with numpy is not installed");
    const ScaleCase shapes[] = {
        { 0, 4, 4, { 0, 0, 4, 4 }, 8, 8 },
        { 0, 4, 4, { 0, 0, 4, 4 }, 1, 1 },
        { 0, 7, 6, { 0, 0, 7, 6 }, 3, 4 },
        { 2, 9, 5, { 2, 1, 5, 3 }, 11, 7 },
        { 1, 6, 6, { 0, 0, 6, 6 }, 13, 9 },
        { 3, 6, 6, { 1, 1, 4, 4 }, 10, 3 },
        { 3, 5, 1, { 0, 0, 5, 1 }, 9, 2 },
        { 1, 8, 8, { 0, 0, 8, 8 }, 1, 5 },
        { 2, 16, 12, { 3, 2, 10, 8 }, 37, 29 },
        // Areas one pixel wide, up to the end of the buffer: a single
        // pixel, the last column of a picture, a picture one pixel wide,
        // and a column inside whose rows below take part only with weight 0.
        { 0, 1, 1, { 0, 0, 1, 1 }, 20, 13 },
        { 1, 1, 1, { 0, 0, 1, 1 }, 9, 4 },
        { 2, 7, 5, { 6, 0, 1, 5 }, 20, 20 },
        { 3, 7, 5, { 6, 4, 1, 1 }, 6, 3 },
        { 0, 1, 9, { 0, 0, 1, 9 }, 3, 17 },
        { 1, 7, 5, { 2, 1, 1, 3 }, 4, 8 },
        { 3, 7, 5, { 3, 3, 4, 2 }, 9, 6 },
    };
    std::mt19937 random(65);
    std::string cases = "[";
    std::vector<std::vector<uint32_t>> actual;
    for (const ScaleCase& shape : shapes) {
        ExactBitmap source = exactBitmap(shape.format, shape.sourceWidth, shape.sourceHeight);
        std::vector<uint32_t> values;
        uint32_t mask = NBitmapBytesPerPixel(shape.format) == 4 ? 0xFFFFFFFFu : 0xFFFFu;
        for (int64_t y = 0; y < shape.sourceHeight; ++y) {
            for (int64_t x = 0; x < shape.sourceWidth; ++x) {
                uint32_t v = uint32_t(random()) & mask;
                source.setPixel(x, y, v);
                values.push_back(v);
            }
        }
        // Drawn inside a larger canvas, away from its origin.
        ExactBitmap canvas = exactBitmap(shape.format, shape.width + 3, shape.height + 2);
        scaleCanvas(canvas.bitmap.get())->drawBitmapInRect(source.bitmap.get(), shape.sourceRect,
            NIntRect { 2, 1, shape.width, shape.height });
        std::vector<uint32_t> drawn;
        for (int64_t y = 0; y < shape.height; ++y) {
            for (int64_t x = 0; x < shape.width; ++x)
                drawn.push_back(canvas.pixel(2 + x, 1 + y));
        }
        actual.push_back(drawn);
        std::ostringstream c;
        c << (cases.size() > 1 ? "," : "") << "{\"kind\":\"scale\",\"format\":" << shape.format
          << ",\"sourceWidth\":" << shape.sourceWidth << ",\"sourceHeight\":" << shape.sourceHeight
          << ",\"sourceRect\":[" << shape.sourceRect.x << "," << shape.sourceRect.y << "," << shape.sourceRect.width
          << "," << shape.sourceRect.height << "],\"width\":" << shape.width << ",\"height\":" << shape.height
          << ",\"source\":" << jsonList(values) << "}";
        cases += c.str();
    }
    cases += "]";
    std::vector<std::vector<uint32_t>> expected = runOracle(cases);
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i], expected[i]);
    }
}

// Source-over blending of straight and premultiplied sources onto 32-bit
// and 16-bit canvases, against numpy's single-precision transcription.
TEST(NBitmapCanvasScale, BlendAgreesWithNumpyTranscription)
{
    if (!numpyPresent())
        ZU_REAL_SERVER_MISSING("Debian's python3 with numpy is not installed");
    std::mt19937 random(66);
    std::string cases = "[";
    std::vector<std::vector<uint32_t>> actual;
    for (NBitmapFormat canvasFormat : { kNBitmapFormatRGBA32, kNBitmapFormatBGRA32, kNBitmapFormatRGB565 }) {
        for (bool premultiplied : { false, true }) {
            ExactBitmap source = exactBitmap(kNBitmapFormatRGBA32, 6, 5);
            ExactBitmap canvas = exactBitmap(canvasFormat, 6, 5);
            for (uint8_t& byte : *source.pixels)
                byte = uint8_t(random());
            for (uint8_t& byte : *canvas.pixels)
                byte = uint8_t(random());
            std::vector<uint32_t> sourceBytes(source.pixels->begin(), source.pixels->end());
            std::vector<uint32_t> canvasBytes(canvas.pixels->begin(), canvas.pixels->end());
            scaleCanvas(canvas.bitmap.get())->drawBitmapBlended(source.bitmap.get(), 0, 0, premultiplied);
            actual.emplace_back(canvas.pixels->begin(), canvas.pixels->end());
            std::ostringstream c;
            int64_t pixel = NBitmapBytesPerPixel(canvasFormat);
            c << (cases.size() > 1 ? "," : "") << "{\"kind\":\"blend\",\"bytes\":" << std::min<int64_t>(4, pixel)
              << ",\"destinationPixel\":" << pixel << ",\"premultiplied\":" << (premultiplied ? "true" : "false")
              << ",\"source\":" << jsonList(sourceBytes) << ",\"destination\":" << jsonList(canvasBytes) << "}";
            cases += c.str();
        }
    }
    cases += "]";
    std::vector<std::vector<uint32_t>> expected = runOracle(cases);
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i], expected[i]);
    }
}

TEST(NBitmapCanvasScale, BlendIsCutAtEveryEdgeAndSaturates)
{
    ExactBitmap source = exactBitmap(kNBitmapFormatRGBA32, 3, 3);
    for (int64_t y = 0; y < 3; ++y) {
        for (int64_t x = 0; x < 3; ++x)
            source.setPixel(x, y, 0x00C0C0C0); // transparent but bright: not premultiplied
    }
    for (int64_t at : { -2, -1, 0, 1, 2, 3 }) {
        SCOPED_TRACE(at);
        ExactBitmap canvas = exactBitmap(kNBitmapFormatRGBA32, 3, 3, 0x80);
        scaleCanvas(canvas.bitmap.get())->drawBitmapBlended(source.bitmap.get(), at, at, true);
        for (int64_t y = 0; y < 3; ++y) {
            for (int64_t x = 0; x < 3; ++x) {
                bool covered = x >= at && y >= at && x < at + 3 && y < at + 3;
                // 0xC0 + 0x80 passes 255 and stays at 255; alpha 0 + 0x80.
                EXPECT_EQ(canvas.pixel(x, y), covered ? 0x80FFFFFFu : 0x80808080u) << x << "," << y;
            }
        }
    }
}

// The nine-part draw of a 4 x 4 source over a 10 x 10 canvas with caps of a
// quarter and a middle of a half: left = top = 1, middle 2 x 2, the middle
// span trunc((10 - 1) - 4 x 0.75) = 6 wide and high. Columns: 0, then the
// middle repeated (1 2 1 2 1 2), then the source from column 3 on (3, then
// 4 and 5 lie outside the source). Rows: 0; the row at the cap and the row
// 1 + 6 take the middle's last row 2; the rows between repeat the middle
// from row 1; then source row 3, then row 4 (outside).
TEST(NBitmapCanvasScale, NinePartDrawTakesThePartSizes)
{
    ExactBitmap source = exactBitmap(kNBitmapFormatRGBA32, 4, 4);
    for (int64_t y = 0; y < 4; ++y) {
        for (int64_t x = 0; x < 4; ++x)
            source.setPixel(x, y, uint32_t(0xFF000000 | (y << 8) | x));
    }
    ExactBitmap canvas = exactBitmap(kNBitmapFormatRGBA32, 10, 10, 0xEE);
    scaleCanvas(canvas.bitmap.get())->drawNineSlice(source.bitmap.get(), 0.25, 0.25, 0.5, 0.5);
    const int columns[10] = { 0, 1, 2, 1, 2, 1, 2, 3, -1, -1 };
    const int rows[10] = { 0, 2, 1, 2, 1, 2, 1, 2, 3, -1 };
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 10; ++x) {
            uint32_t expected = rows[y] < 0 || columns[x] < 0 ? 0xEEEEEEEEu
                                                              : uint32_t(0xFF000000 | (rows[y] << 8) | columns[x]);
            EXPECT_EQ(canvas.pixel(x, y), expected) << x << "," << y;
        }
    }
    // Into a wider pixel: the last byte of each copied pixel becomes 255.
    ExactBitmap narrow = exactBitmap(kNBitmapFormatRGB565, 2, 2, 0x12);
    ExactBitmap wide = exactBitmap(kNBitmapFormatBGRA32, 2, 2, 0);
    scaleCanvas(wide.bitmap.get())->drawNineSlice(narrow.bitmap.get(), 0, 0, 0.5, 0.5);
    EXPECT_EQ(wide.pixel(0, 0), 0xFF001212u);
}

// A bitmap whose pixels may only be replaced whole.
class ReadOnlyBitmap : public NBitmapGeneric, public MBitmapReadOnly {
    N_CLASS(ReadOnlyBitmap, NBitmapGeneric, MBitmapReadOnly)
public:
    void replacePixels(const uint8_t* buffer, int64_t width, int64_t height, int64_t bytesPerRow) override
    {
        ++replacements;
        EXPECT_EQ(width, size().width);
        EXPECT_EQ(height, size().height);
        EXPECT_EQ(bytesPerRow, this->bytesPerRow());
        std::memcpy(pixelData(), buffer, size_t(bytesPerRow * height));
    }
    int replacements = 0;
};

TEST(NBitmapCanvasScale, ReadOnlyBitmapsAreWrittenThroughACopy)
{
    NSmartPtr<ReadOnlyBitmap> bitmap = NMakeObject<ReadOnlyBitmap>();
    bitmap->setFormat(kNBitmapFormatRGBA32);
    ASSERT_TRUE(bitmap->setSize(4, 4).ok());
    std::memset(bitmap->pixelData(), 0, size_t(bitmap->bufferLength()));
    NSmartPtr<NBitmapCanvas> canvas = scaleCanvas(bitmap.get());
    const uint32_t pixel = 0x11223344;
    canvas->putPixelsRGBA32(&pixel, 1, 1, 4, false, 1, 1);
    EXPECT_EQ(bitmap->replacements, 1);
    canvas->fillPixelsRGBA32(0x55, NIntRect { 3, 3, 1, 1 });
    EXPECT_EQ(bitmap->replacements, 2);
    uint32_t read[2] = {};
    std::memcpy(read, bitmap->rowAddress(1) + 4, 4);
    std::memcpy(read + 1, bitmap->rowAddress(3) + 12, 4);
    EXPECT_EQ(read[0], pixel);
    EXPECT_EQ(read[1], 0x55u);
    // Other writes go to the pixels directly.
    canvas->putPixelsBGRA32(&pixel, 1, 1, 4, false, 0, 0);
    EXPECT_EQ(bitmap->replacements, 2);
}

} // namespace
