#include "platform/display/DesktopScene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/display/Framebuffer.h"

namespace {

// Collects what each framebuffer update changed.
class UpdateRecorder : public vmac::FramebufferObserver {
public:
    void framebufferChanged(vmac::Framebuffer*, const std::vector<NIntRect>& rects) override { updates.push_back(rects); }
    void framebufferResized(vmac::Framebuffer*) override { ++resizes; }
    std::vector<std::vector<NIntRect>> updates;
    int resizes = 0;
};

uint64_t digest(vmac::Framebuffer* framebuffer)
{
    NMutexLocker locker(framebuffer->lockForReading());
    uint64_t hash = 1469598103934665603ull;
    for (int64_t y = 0; y < framebuffer->height(); ++y) {
        const uint8_t* row = framebuffer->pixels() + y * framebuffer->bytesPerRow();
        for (int64_t i = 0; i < framebuffer->width() * 4; ++i)
            hash = (hash ^ row[i]) * 1099511628211ull;
    }
    return hash;
}

int64_t area(const std::vector<NIntRect>& rects)
{
    int64_t total = 0;
    for (const NIntRect& rect : rects)
        total += rect.width * rect.height;
    return total;
}

struct Scene {
    NSmartPtr<vmac::Framebuffer> framebuffer;
    NSmartPtr<vmac::DesktopScene> scene;
    UpdateRecorder recorder;

    explicit Scene(const char* name, int64_t width = 1920, int64_t height = 1080)
    {
        vmac::Framebuffer::create(width, height, 0xFF000000, framebuffer);
        vmac::DesktopScene::create(name, framebuffer, NIntPoint { 0, 0 }, 1, 60, scene);
        framebuffer->addObserver(&recorder);
    }
    ~Scene() { framebuffer->removeObserver(&recorder); }
};

TEST(Framebuffer, OverlappingCopiesMoveAsThroughATemporaryCopy)
{
    // Every direction, overlapping and clipped at each edge, against a copy
    // made through a separate picture.
    constexpr int64_t kWidth = 23;
    constexpr int64_t kHeight = 17;
    struct Case {
        NIntRect source;
        NIntPoint destination;
    };
    const Case cases[] = {
        { { 2, 2, 15, 10 }, { 2, 5 } },   // down
        { { 2, 5, 15, 10 }, { 2, 2 } },   // up, as the scene scrolls
        { { 2, 2, 15, 10 }, { 6, 2 } },   // right
        { { 6, 2, 15, 10 }, { 2, 2 } },   // left
        { { 3, 3, 12, 9 }, { 5, 6 } },    // down and right
        { { 5, 6, 12, 9 }, { 3, 3 } },    // up and left
        { { 3, 6, 12, 9 }, { 6, 2 } },    // up and right
        { { 6, 2, 12, 9 }, { 3, 6 } },    // down and left
        { { -4, -3, 20, 12 }, { 0, 4 } }, // clipped source
        { { 0, 0, 20, 15 }, { 10, 9 } },  // clipped destination
        { { 0, 0, kWidth, kHeight }, { 0, 1 } },
    };
    std::vector<uint8_t> start(size_t(kWidth * kHeight * 4));
    for (size_t i = 0; i < start.size(); ++i)
        start[i] = uint8_t(i * 7 + i / 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.destination.x << "," << c.destination.y);
        NSmartPtr<vmac::Framebuffer> framebuffer;
        vmac::Framebuffer::create(kWidth, kHeight, 0xFF000000, framebuffer);
        framebuffer->putPixels(NIntRect { 0, 0, kWidth, kHeight }, start.data(), kWidth * 4);
        std::vector<uint32_t> expected(size_t(kWidth * kHeight));
        for (int64_t y = 0; y < kHeight; ++y) {
            for (int64_t x = 0; x < kWidth; ++x)
                expected[size_t(y * kWidth + x)] = framebuffer->pixelAt(x, y);
        }
        const std::vector<uint32_t> before = expected;
        for (int64_t y = 0; y < c.source.height; ++y) {
            for (int64_t x = 0; x < c.source.width; ++x) {
                int64_t fromX = c.source.x + x;
                int64_t fromY = c.source.y + y;
                int64_t toX = c.destination.x + x;
                int64_t toY = c.destination.y + y;
                bool inside = fromX >= 0 && fromY >= 0 && fromX < kWidth && fromY < kHeight && toX >= 0 && toY >= 0
                    && toX < kWidth && toY < kHeight;
                if (inside)
                    expected[size_t(toY * kWidth + toX)] = before[size_t(fromY * kWidth + fromX)];
            }
        }
        framebuffer->copyRect(c.source, c.destination);
        for (int64_t y = 0; y < kHeight; ++y) {
            for (int64_t x = 0; x < kWidth; ++x)
                ASSERT_EQ(framebuffer->pixelAt(x, y), expected[size_t(y * kWidth + x)]) << x << "," << y;
        }
    }
}

TEST(Framebuffer, ARealDesktopsFramebufferHoldsPixelsOnlyWhileWatched)
{
    // The desktop behind the watch handler draws the whole display when a
    // watch begins; between watches the pixels are given back, drawing
    // (a read still on its way) draws nothing, and a mode switch keeps the
    // size for the next watch.
    NSmartPtr<vmac::Framebuffer> framebuffer;
    vmac::Framebuffer::create(64, 32, 0xFF000000, framebuffer);
    std::vector<bool> heard;
    framebuffer->setWatchHandler([&heard](vmac::Framebuffer* watched, bool watching) {
        heard.push_back(watching);
        if (watching)
            watched->fillRect(NIntRect { 0, 0, watched->width(), watched->height() }, 0xFF336699);
    });
    UpdateRecorder recorder;
    framebuffer->addObserver(&recorder);
    EXPECT_EQ(framebuffer->pixelAt(63, 31), 0xFF336699u);
    framebuffer->removeObserver(&recorder);
    {
        NMutexLocker locker(framebuffer->lockForReading());
        EXPECT_EQ(framebuffer->pixels(), nullptr);
    }
    framebuffer->fillRect(NIntRect { 0, 0, 8, 8 }, 0xFFFFFFFF);
    framebuffer->putOpaquePixels(NIntRect { 0, 0, 1, 1 }, reinterpret_cast<const uint8_t*>("\1\2\3\4"), 4);
    framebuffer->copyRect(NIntRect { 0, 0, 8, 8 }, NIntPoint { 1, 1 });
    EXPECT_EQ(framebuffer->pixelAt(0, 0), 0u);
    EXPECT_TRUE(framebuffer->resize(96, 40, 0xFF000000));
    EXPECT_EQ(framebuffer->width(), 96);
    {
        NMutexLocker locker(framebuffer->lockForReading());
        EXPECT_EQ(framebuffer->pixels(), nullptr);
    }

    framebuffer->addObserver(&recorder);
    EXPECT_EQ(framebuffer->pixelAt(95, 39), 0xFF336699u);
    EXPECT_EQ(framebuffer->bytesPerRow(), 384);
    framebuffer->removeObserver(&recorder);
    EXPECT_EQ(heard, (std::vector<bool> { true, false, true, false }));

    // Without a handler (the virtual desktop's own) the pixels stay.
    NSmartPtr<vmac::Framebuffer> virtualOne;
    vmac::Framebuffer::create(16, 16, 0xFF010203, virtualOne);
    virtualOne->addObserver(&recorder);
    virtualOne->removeObserver(&recorder);
    EXPECT_EQ(virtualOne->pixelAt(15, 15), 0xFF010203u);
}

TEST(Framebuffer, DrawingCallsClipAndRecordWhatTheyChanged)
{
    NSmartPtr<vmac::Framebuffer> framebuffer;
    vmac::Framebuffer::create(64, 32, 0xFF000000, framebuffer);
    ASSERT_TRUE(framebuffer);
    UpdateRecorder recorder;
    framebuffer->addObserver(&recorder);
    framebuffer->fillRect(NIntRect { -10, -10, 20, 20 }, 0xFF112233);
    framebuffer->fillRect(NIntRect { 100, 0, 5, 5 }, 0xFF112233); // outside: no change
    framebuffer->drawGlyph(60, 20, 'A', 0xFFFFFFFF, 0xFF000000);
    framebuffer->copyRect(NIntRect { 0, 0, 10, 10 }, NIntPoint { 58, 28 });
    ASSERT_EQ(recorder.updates.size(), 3u);
    EXPECT_EQ(recorder.updates[0][0].width, 10);
    EXPECT_EQ(recorder.updates[0][0].x, 0);
    EXPECT_EQ(recorder.updates[1][0].width, 4);
    EXPECT_EQ(recorder.updates[1][0].height, 12);
    EXPECT_EQ(recorder.updates[2][0].x, 58);
    EXPECT_EQ(recorder.updates[2][0].width, 6);
    EXPECT_EQ(recorder.updates[2][0].height, 4);
    EXPECT_EQ(framebuffer->pixelAt(9, 9), 0xFF112233u);
    EXPECT_EQ(framebuffer->pixelAt(59, 29), 0xFF112233u);

    // One bracket, one update; a rectangle inside another is not repeated.
    framebuffer->beginUpdate();
    framebuffer->fillRect(NIntRect { 0, 0, 32, 32 }, 0xFF445566);
    framebuffer->fillRect(NIntRect { 4, 4, 4, 4 }, 0xFF778899);
    framebuffer->fillRect(NIntRect { 40, 0, 4, 4 }, 0xFF778899);
    framebuffer->endUpdate();
    ASSERT_EQ(recorder.updates.size(), 4u);
    EXPECT_EQ(recorder.updates[3].size(), 2u);

    EXPECT_FALSE(framebuffer->resize(0, 10, 0));
    EXPECT_TRUE(framebuffer->resize(16, 8, 0xFF000000));
    EXPECT_EQ(recorder.resizes, 1);
    EXPECT_EQ(framebuffer->width(), 16);
    framebuffer->removeObserver(&recorder);

    NSmartPtr<vmac::Framebuffer> none;
    vmac::Framebuffer::create(0, 10, 0, none);
    EXPECT_FALSE(none);
    vmac::Framebuffer::create(20000, 10, 0, none);
    EXPECT_FALSE(none);
}

// The glyphs are a font's letters, not patterns: a hyphen is a short
// horizontal bar, an "l" a tall stem, a full stop a dot on the baseline,
// "g" descends below it, curves are antialiased, a space is blank.
TEST(Framebuffer, GlyphsAreTheFontsAntialiasedLetters)
{
    struct Ink {
        int64_t left = 99, right = -1, top = 99, bottom = -1;
        int greys = 0;
    };
    auto inkOf = [](char character) {
        NSmartPtr<vmac::Framebuffer> framebuffer;
        vmac::Framebuffer::create(8, 16, 0xFFFFFFFF, framebuffer);
        framebuffer->drawGlyph(0, 0, uint8_t(character), 0xFF000000, 0xFFFFFFFF);
        Ink ink;
        for (int64_t y = 0; y < 16; ++y) {
            for (int64_t x = 0; x < 8; ++x) {
                uint32_t pixel = framebuffer->pixelAt(x, y);
                if (pixel == 0xFFFFFFFF)
                    continue;
                ink.left = std::min(ink.left, x);
                ink.right = std::max(ink.right, x);
                ink.top = std::min(ink.top, y);
                ink.bottom = std::max(ink.bottom, y);
                ink.greys += pixel != 0xFF000000;
            }
        }
        return ink;
    };
    Ink hyphen = inkOf('-'), ell = inkOf('l'), stop = inkOf('.'), gee = inkOf('g'), ex = inkOf('x'), oh = inkOf('O');
    EXPECT_LE(hyphen.bottom - hyphen.top, 1);
    EXPECT_GE(hyphen.right - hyphen.left, 3);
    EXPECT_GE(ell.bottom - ell.top, 8);
    EXPECT_LE(stop.bottom - stop.top, 2);
    EXPECT_EQ(stop.bottom, ex.bottom);
    EXPECT_GT(gee.bottom, ex.bottom + 1);
    EXPECT_LT(ex.top, ex.bottom);
    EXPECT_LT(ell.top + 2, ex.top); // "l" rises above "x"
    EXPECT_EQ(ell.bottom, ex.bottom);
    EXPECT_GE(oh.greys, 4);
    EXPECT_EQ(inkOf(' ').right, -1);
    EXPECT_EQ(inkOf('\n').right, -1);
}

TEST(DesktopScene, SameNameSizeAndFrameGiveTheSamePixels)
{
    for (const char* const* name = vmac::DesktopScene::kNames; *name; ++name) {
        SCOPED_TRACE(*name);
        Scene a(*name, 1280, 720);
        Scene b(*name, 1280, 720);
        ASSERT_TRUE(a.scene);
        for (int i = 0; i < 5; ++i) {
            a.scene->step();
            b.scene->step();
        }
        EXPECT_EQ(digest(a.framebuffer), digest(b.framebuffer));
        EXPECT_EQ(a.scene->frame(), 5u);
    }
    NSmartPtr<vmac::Framebuffer> framebuffer;
    vmac::Framebuffer::create(64, 64, 0, framebuffer);
    NSmartPtr<vmac::DesktopScene> none;
    vmac::DesktopScene::create("nosuch", framebuffer, NIntPoint {}, 1, 60, none);
    EXPECT_FALSE(none);
}

TEST(DesktopScene, EachStepChangesWhatTheSceneMoves)
{
    struct Case {
        const char* name;
        size_t rects;        // rectangles of one step
        int64_t area;        // their area
    };
    // At 1920x1080 the windows have fixed places (see DesktopScene).
    const Case cases[] = {
        { "static", 0, 0 },
        { "typing", 1, 8 * 16 },
        { "scroll", 2, 0 },          // the notes window's content, checked below
        { "drag", 2, 2 * 800 * 600 },
        { "video", 1, 640 * 360 },
        { "switch", 1, 1920 * 1080 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s(c.name);
        ASSERT_TRUE(s.scene);
        uint64_t changes = s.framebuffer->changeCount();
        s.scene->step();
        if (c.rects == 0) {
            EXPECT_TRUE(s.recorder.updates.empty());
            EXPECT_EQ(s.framebuffer->changeCount(), changes);
            continue;
        }
        ASSERT_EQ(s.recorder.updates.size(), 1u);
        EXPECT_EQ(s.recorder.updates[0].size(), c.rects);
        if (c.area)
            EXPECT_EQ(area(s.recorder.updates[0]), c.area);
    }

    // Scrolling moves the notes window's content up by 16 rows.
    Scene scroll("scroll");
    std::vector<vmac::WindowInfo> windows;
    scroll.scene->windowList(windows);
    ASSERT_GE(windows.size(), 2u);
    NRect notes = windows[1].bounds;
    int64_t contentX = int64_t(notes.x) + 4;
    int64_t contentY = int64_t(notes.y) + 26;
    uint32_t below = scroll.framebuffer->pixelAt(contentX + 20, contentY + 16 + 7);
    scroll.scene->step();
    EXPECT_EQ(scroll.framebuffer->pixelAt(contentX + 20, contentY + 7), below);
    EXPECT_EQ(area(scroll.recorder.updates[0]), (int64_t(notes.width) - 8) * (int64_t(notes.height) - 30));
}

TEST(DesktopScene, ClockTicksOncePerSecondOfSceneTime)
{
    Scene s("static");
    for (int i = 0; i < 59; ++i)
        s.scene->step();
    EXPECT_TRUE(s.recorder.updates.empty());
    s.scene->step();
    ASSERT_EQ(s.recorder.updates.size(), 1u);
    // Eight glyphs of "HH:MM:SS".
    EXPECT_EQ(area(s.recorder.updates[0]), 8 * 8 * 16);
}

TEST(DesktopScene, WindowListFollowsTheScene)
{
    Scene drag("drag");
    std::vector<vmac::WindowInfo> before;
    drag.scene->windowList(before);
    drag.scene->step();
    std::vector<vmac::WindowInfo> after;
    drag.scene->windowList(after);
    ASSERT_EQ(before.size(), after.size());
    EXPECT_EQ(before[0].number, after[0].number);
    EXPECT_EQ(after[0].bounds.x - before[0].bounds.x, 8);
    EXPECT_EQ(after[0].bounds.y - before[0].bounds.y, 4);
    EXPECT_EQ(after[0].bounds.width, 800);
    EXPECT_EQ(after[0].bounds.height, 600);
    // The menu bar is listed on its own layer.
    EXPECT_EQ(after.back().layer, 24);

    Scene flip("switch");
    flip.scene->step();
    std::vector<vmac::WindowInfo> full;
    flip.scene->windowList(full);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].bounds.width, 1920);
    EXPECT_EQ(full[0].name, "Presentation");
    flip.scene->step();
    flip.scene->windowList(full);
    EXPECT_GT(full.size(), 1u);
}

} // namespace
