#include "platform/display/DesktopScene.h"

#include <cstdio>
#include <cstring>

#include "platform/display/Framebuffer.h"

#define kModule "vmac.DesktopScene"

namespace vmac {

namespace {

constexpr int64_t kMenuBarHeight = 24;
constexpr int64_t kTitleBarHeight = 22;
constexpr int64_t kGlyphW = 8;
constexpr int64_t kGlyphH = 16;
constexpr int64_t kScrollStep = 16;

constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kInk = 0xFF202020;
constexpr uint32_t kMenuColor = 0xFFE8E8E8;
constexpr uint32_t kTitleColor = 0xFFD0D4DA;
constexpr uint32_t kFrameColor = 0xFF8A8F99;
constexpr uint32_t kFullScreenColor = 0xFF2B2B2B;
constexpr uint32_t kFullScreenInk = 0xFFE0E0E0;

constexpr char kTypedText[] = "Typing one glyph per frame keeps a codec honest about small changes. ";

constexpr int32_t kMenuBarNumber = 100;
constexpr int32_t kEditorNumber = 101;
constexpr int32_t kNotesNumber = 102;
constexpr int32_t kDragNumber = 103;
constexpr int32_t kPlayerNumber = 104;
constexpr int32_t kFullScreenNumber = 105;

void lineText(uint64_t line, char* out, size_t size)
{
    static const char* const kWords[] = { "alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel" };
    snprintf(out, size, "%04llu %s %s %s: the quick brown fox jumps over the lazy dog", (unsigned long long)line,
        kWords[line % 8], kWords[(line * 3 + 1) % 8], kWords[(line * 5 + 2) % 8]);
}

NIntRect insetFrame(int64_t x, int64_t y, int64_t width, int64_t height)
{
    return NIntRect { x, y, width > 32 ? width : 32, height > 48 ? height : 48 };
}

} // namespace

const char* const DesktopScene::kNames[] = { "static", "typing", "scroll", "drag", "video", "switch", nullptr };

bool DesktopScene::isKnownName(const char* name)
{
    for (int i = 0; name && kNames[i]; ++i) {
        if (strcmp(name, kNames[i]) == 0)
            return true;
    }
    return false;
}

void DesktopScene::create(const char* name, Framebuffer* framebuffer, NIntPoint origin, double scale, double fps,
    NSmartPtr<DesktopScene>& out)
{
    out = nullptr;
    static const Kind kinds[] = { Kind::Static, Kind::Typing, Kind::Scroll, Kind::Drag, Kind::Video, Kind::Switch };
    if (!framebuffer || !(fps > 0) || !(scale > 0))
        return;
    for (int i = 0; name && kNames[i]; ++i) {
        if (strcmp(name, kNames[i]) != 0)
            continue;
        out = NSmartPtr<DesktopScene>(new DesktopScene(kinds[i], kNames[i], framebuffer, origin, scale, fps));
        out->redraw();
        return;
    }
}

DesktopScene::DesktopScene(Kind kind, const char* name, Framebuffer* framebuffer, NIntPoint origin, double scale,
    double fps)
    : m_kind(kind)
    , m_name(name)
    , m_framebuffer(framebuffer)
    , m_origin(origin)
    , m_scale(scale)
    , m_fps(fps)
{
}

DesktopScene::~DesktopScene() = default;

uint64_t DesktopScene::frame()
{
    NMutexLocker locker(m_mutex);
    return m_frame;
}

void DesktopScene::layOut()
{
    int64_t w = m_width;
    int64_t h = m_height;
    m_windows.clear();
    Window editor { kEditorNumber, 0, insetFrame(w / 24, kMenuBarHeight + h / 16, w * 5 / 12, h * 4 / 9),
        "Untitled.txt", 501, "TextEdit" };
    Window notes { kNotesNumber, 0, insetFrame(w / 2, kMenuBarHeight + h / 10, w * 3 / 8, h * 5 / 9), "", 502,
        "Notes" };
    switch (m_kind) {
    case Kind::Static:
    case Kind::Typing:
    case Kind::Scroll:
        m_windows.push_back(editor);
        m_windows.push_back(notes);
        break;
    case Kind::Switch:
        if (m_fullScreen) {
            m_windows.push_back({ kFullScreenNumber, 0, NIntRect { 0, 0, w, h }, "Presentation", 505, "Keynote" });
            return;
        }
        m_windows.push_back(editor);
        m_windows.push_back(notes);
        break;
    case Kind::Drag: {
        int64_t dw = w - 16 < 800 ? w - 16 : 800;
        int64_t dh = h - kMenuBarHeight - 8 < 600 ? h - kMenuBarHeight - 8 : 600;
        m_windows.push_back({ kDragNumber, 0, insetFrame(8, kMenuBarHeight + 4, dw, dh), "Drag me", 503, "Preview" });
        break;
    }
    case Kind::Video: {
        int64_t vw = w - 16 < 640 ? w - 16 : 640;
        int64_t vh = h - kMenuBarHeight - 40 < 360 ? h - kMenuBarHeight - 40 : 360;
        int64_t x = (w - vw - 8) / 2;
        int64_t y = kMenuBarHeight + (h - kMenuBarHeight - vh - kTitleBarHeight - 8) / 2;
        m_windows.push_back({ kPlayerNumber, 0, NIntRect { x, y, vw + 8, vh + kTitleBarHeight + 8 }, "Movie", 504,
            "Player" });
        m_windows.push_back(editor);
        break;
    }
    }
    m_windows.push_back({ kMenuBarNumber, 24, NIntRect { 0, 0, w, kMenuBarHeight }, "", 88, "Window Server" });
}

NIntRect DesktopScene::contentOf(const Window& window) const
{
    return NIntRect { window.frame.x + 4, window.frame.y + kTitleBarHeight + 4, window.frame.width - 8,
        window.frame.height - kTitleBarHeight - 8 };
}

void DesktopScene::drawWindow(const Window& window, uint32_t seed)
{
    Framebuffer* fb = m_framebuffer.get();
    fb->fillRect(window.frame, kFrameColor);
    fb->fillRect(NIntRect { window.frame.x + 1, window.frame.y + 1, window.frame.width - 2, kTitleBarHeight - 1 },
        kTitleColor);
    fb->drawText(window.frame.x + 8, window.frame.y + 3, window.name, kInk, kTitleColor);
    NIntRect content = contentOf(window);
    fb->fillRect(content, kWhite);
    if (window.number == kPlayerNumber) {
        fb->fillRect(content, 0xFF000000);
        return;
    }
    if (window.number == kEditorNumber && m_kind == Kind::Typing)
        return; // typing starts on an empty page
    char text[128];
    int64_t rows = content.height / kGlyphH;
    int64_t columns = content.width / kGlyphW;
    for (int64_t row = 0; row < rows; ++row) {
        lineText(seed + uint64_t(row), text, sizeof text);
        if (int64_t(strlen(text)) > columns)
            text[columns > 0 ? columns : 0] = 0;
        fb->drawText(content.x, content.y + row * kGlyphH, text, kInk, kWhite);
    }
}

void DesktopScene::drawMenuBar()
{
    Framebuffer* fb = m_framebuffer.get();
    fb->fillRect(NIntRect { 0, 0, m_width, kMenuBarHeight }, kMenuColor);
    fb->drawText(16, 4, "Finder  File  Edit  View  Go  Window  Help", kInk, kMenuColor);
}

void DesktopScene::drawClock(bool force)
{
    if (m_fullScreen)
        return;
    auto second = int64_t(double(m_frame) / m_fps);
    if (second == m_clockSecond && !force)
        return;
    m_clockSecond = second;
    int64_t shown = 9 * 3600 + 41 * 60 + second;
    char text[16];
    snprintf(text, sizeof text, "%02lld:%02lld:%02lld", (long long)(shown / 3600 % 24), (long long)(shown / 60 % 60),
        (long long)(shown % 60));
    m_framebuffer->drawText(m_width - 9 * kGlyphW, 4, text, kInk, kMenuColor);
}

void DesktopScene::drawDesktop()
{
    Framebuffer* fb = m_framebuffer.get();
    layOut();
    if (m_fullScreen) {
        fb->fillRect(NIntRect { 0, 0, m_width, m_height }, kFullScreenColor);
        char text[128];
        for (int64_t row = 0; row * 24 + 40 < m_height; ++row) {
            lineText(uint64_t(1000 + row), text, sizeof text);
            fb->drawText(40, 40 + row * 24, text, kFullScreenInk, kFullScreenColor);
        }
        return;
    }
    fb->fillRect(NIntRect { 0, 0, m_width, m_height }, WindowServer::kDesktopColor);
    // Back to front, the menu bar last.
    for (size_t i = m_windows.size(); i-- > 0;) {
        if (m_windows[i].number != kMenuBarNumber)
            drawWindow(m_windows[i], uint64_t(m_windows[i].number) * 100);
    }
    drawMenuBar();
    drawClock(true);
}

void DesktopScene::redraw()
{
    NMutexLocker locker(m_mutex);
    m_width = m_framebuffer->width();
    m_height = m_framebuffer->height();
    m_cursorColumn = 0;
    m_cursorRow = 0;
    m_framebuffer->beginUpdate();
    drawDesktop();
    m_framebuffer->endUpdate();
}

void DesktopScene::setScale(double scale)
{
    NMutexLocker locker(m_mutex);
    if (scale > 0)
        m_scale = scale;
}

void DesktopScene::step()
{
    NMutexLocker locker(m_mutex);
    if (m_width != m_framebuffer->width() || m_height != m_framebuffer->height()) {
        locker.unlock();
        redraw();
        return;
    }
    ++m_frame;
    m_framebuffer->beginUpdate();
    switch (m_kind) {
    case Kind::Static:
        break;
    case Kind::Typing:
        stepTyping();
        break;
    case Kind::Scroll:
        stepScroll();
        break;
    case Kind::Drag:
        stepDrag();
        break;
    case Kind::Video:
        stepVideo();
        break;
    case Kind::Switch:
        stepSwitch();
        break;
    }
    drawClock(false);
    m_framebuffer->endUpdate();
}

void DesktopScene::stepTyping()
{
    NIntRect content = contentOf(m_windows[0]);
    int64_t columns = content.width / kGlyphW;
    int64_t rows = content.height / kGlyphH;
    if (columns <= 0 || rows <= 0)
        return;
    typeUnit(char16_t(kTypedText[(m_frame - 1) % (sizeof kTypedText - 1)]), content, columns, rows);
}

void DesktopScene::stepScroll()
{
    NIntRect content = contentOf(m_windows[1]);
    if (content.height <= kScrollStep)
        return;
    int64_t rows = content.height / kGlyphH;
    m_framebuffer->copyRect(NIntRect { content.x, content.y + kScrollStep, content.width, content.height - kScrollStep },
        NIntPoint { content.x, content.y });
    NIntRect last { content.x, content.y + content.height - kScrollStep, content.width, kScrollStep };
    m_framebuffer->fillRect(last, kWhite);
    char text[128];
    ++m_scrollLine;
    lineText(uint64_t(kNotesNumber) * 100 + uint64_t(rows) + m_scrollLine, text, sizeof text);
    int64_t columns = content.width / kGlyphW;
    if (int64_t(strlen(text)) > columns)
        text[columns] = 0;
    m_framebuffer->drawText(content.x, last.y, text, kInk, kWhite);
}

void DesktopScene::stepDrag()
{
    Window& window = m_windows[0];
    NIntRect old = window.frame;
    NIntRect moved = old;
    if (moved.x + m_dragDX < 0 || moved.x + moved.width + m_dragDX > m_width)
        m_dragDX = -m_dragDX;
    if (moved.y + m_dragDY < kMenuBarHeight || moved.y + moved.height + m_dragDY > m_height)
        m_dragDY = -m_dragDY;
    moved.x += m_dragDX;
    moved.y += m_dragDY;
    // A window as large as the desktop cannot move: nothing changes.
    if (moved.x < 0 || moved.y < kMenuBarHeight || moved.x + moved.width > m_width
        || moved.y + moved.height > m_height)
        return;
    m_framebuffer->fillRect(old, WindowServer::kDesktopColor);
    window.frame = moved;
    drawWindow(window, uint64_t(window.number) * 100);
}

void DesktopScene::stepVideo()
{
    NIntRect region = contentOf(m_windows[0]);
    if (region.width <= 0 || region.height <= 0)
        return;
    size_t needed = size_t(region.width * region.height * 4);
    if (m_videoFrame.size() != needed)
        m_videoFrame.resize(needed);
    auto f = uint32_t(m_frame);
    uint8_t* pixel = m_videoFrame.data();
    for (int64_t y = 0; y < region.height; ++y) {
        for (int64_t x = 0; x < region.width; ++x) {
            pixel[0] = uint8_t(uint32_t(x) + 3 * f);
            pixel[1] = uint8_t(uint32_t(y) + 2 * f);
            pixel[2] = uint8_t((uint32_t(x) ^ uint32_t(y)) + f);
            pixel[3] = 0xFF;
            pixel += 4;
        }
    }
    m_framebuffer->putPixels(region, m_videoFrame.data(), region.width * 4);
}

void DesktopScene::stepSwitch()
{
    m_fullScreen = !m_fullScreen;
    drawDesktop();
}

const DesktopScene::Window* DesktopScene::focusedWindow() const
{
    for (const Window& window : m_windows) {
        if (window.number == kEditorNumber)
            return &window;
    }
    return nullptr;
}

int32_t DesktopScene::focusedWindowNumber()
{
    NMutexLocker locker(m_mutex);
    const Window* window = focusedWindow();
    return window ? window->number : 0;
}

void DesktopScene::typeText(const std::u16string& units)
{
    NMutexLocker locker(m_mutex);
    const Window* window = focusedWindow();
    if (!window || units.empty())
        return;
    NIntRect content = contentOf(*window);
    int64_t columns = content.width / kGlyphW;
    int64_t rows = content.height / kGlyphH;
    if (columns <= 0 || rows <= 0)
        return;
    m_framebuffer->beginUpdate();
    for (char16_t unit : units)
        typeUnit(unit, content, columns, rows);
    m_framebuffer->endUpdate();
}

void DesktopScene::typeUnit(char16_t unit, NIntRect content, int64_t columns, int64_t rows)
{
    if (unit == u'\n' || unit == u'\r') {
        m_cursorColumn = 0;
        ++m_cursorRow;
        return;
    }
    if (unit == u'\b') {
        if (m_cursorColumn > 0) {
            --m_cursorColumn;
        } else if (m_cursorRow > 0) {
            --m_cursorRow;
            m_cursorColumn = columns - 1;
        } else {
            return;
        }
        m_framebuffer->fillRect(NIntRect { content.x + m_cursorColumn * kGlyphW, content.y + m_cursorRow * kGlyphH,
                                    kGlyphW, kGlyphH },
            kWhite);
        return;
    }
    if (unit == u'\t') {
        m_cursorColumn = (m_cursorColumn / 4 + 1) * 4;
        return;
    }
    if (m_cursorColumn >= columns) {
        m_cursorColumn = 0;
        ++m_cursorRow;
    }
    if (m_cursorRow >= rows) {
        m_cursorRow = 0;
        m_framebuffer->fillRect(content, kWhite);
    }
    uint32_t glyph = unit >= 0x20 && unit < 0x7F ? uint32_t(unit) : uint32_t('?');
    m_framebuffer->drawGlyph(content.x + m_cursorColumn * kGlyphW, content.y + m_cursorRow * kGlyphH, glyph, kInk,
        kWhite);
    ++m_cursorColumn;
}

void DesktopScene::windowList(std::vector<WindowInfo>& out)
{
    NMutexLocker locker(m_mutex);
    out.clear();
    for (const Window& window : m_windows) {
        WindowInfo info;
        info.number = window.number;
        info.layer = window.layer;
        info.bounds = NRect { double(m_origin.x) + double(window.frame.x) / m_scale,
            double(m_origin.y) + double(window.frame.y) / m_scale, double(window.frame.width) / m_scale,
            double(window.frame.height) / m_scale };
        info.ownerPID = window.pid;
        info.ownerName = window.owner;
        info.name = window.name;
        info.memoryUsage = uint64_t(window.frame.width * window.frame.height * 4);
        out.push_back(info);
    }
}

} // namespace vmac
