#include "platform/x11/X11Capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "ZuShared/system/NLog.h"
#include "platform/display/Framebuffer.h"
#include "platform/x11/X11Displays.h"
#include "platform/x11/X11Errors.h"

#define kModule "vmac.X11Capture"

namespace vmac {

namespace {

// More changed places than this, or places that cover most of their
// bounding box, are read as that box at once.
constexpr size_t kMostSeparateReads = 8;

int64_t area(const NIntRect& rect)
{
    return rect.width * rect.height;
}

// The lowest set bit's place and the width of a colour mask.
void maskShape(unsigned long mask, int& shift, int& bits)
{
    shift = 0;
    bits = 0;
    if (!mask)
        return;
    while (!(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    while (mask & 1) {
        mask >>= 1;
        ++bits;
    }
}

uint8_t channel(unsigned long pixel, int shift, int bits)
{
    if (bits == 0)
        return 0;
    unsigned long value = (pixel >> shift) & ((1ul << bits) - 1);
    return bits >= 8 ? uint8_t(value >> (bits - 8)) : uint8_t(value * 255 / ((1ul << bits) - 1));
}

} // namespace

// The largest colour map read entry by entry.
constexpr int kLargestPalette = 4096;

X11Capture::X11Capture(Display* display, X11Displays* heads)
    : m_display(display)
    , m_heads(heads)
    , m_root(DefaultRootWindow(display))
    , m_visual(DefaultVisual(display, DefaultScreen(display)))
    , m_depth(DefaultDepth(display, DefaultScreen(display)))
{
    int kind = m_visual->c_class;
    if (kind == PseudoColor || kind == StaticColor || kind == GrayScale || kind == StaticGray)
        m_paletteEntries = m_visual->map_entries;
}

bool X11Capture::canRead(Display* display, std::string& why)
{
    Visual* visual = DefaultVisual(display, DefaultScreen(display));
    int kind = visual->c_class;
    if (kind == DirectColor) {
        why = "the X screen's default visual is DirectColor, whose colours cannot be read";
        return false;
    }
    bool indexed = kind == PseudoColor || kind == StaticColor || kind == GrayScale || kind == StaticGray;
    if (indexed && (visual->map_entries <= 0 || visual->map_entries > kLargestPalette)) {
        why = "the X screen's colour map has " + std::to_string(visual->map_entries)
            + " entries, more than can be read";
        return false;
    }
    return true;
}

X11Capture::~X11Capture()
{
    stop();
}

void X11Capture::start()
{
    int errorBase = 0;
    int fixesEvent = 0;
    int fixesError = 0;
    if (XDamageQueryExtension(m_display, &m_damageEventBase, &errorBase)
        && XFixesQueryExtension(m_display, &fixesEvent, &fixesError)) {
        // Changes of every window show on the root window's record.
        m_damage = XDamageCreate(m_display, m_root, XDamageReportNonEmpty);
        m_region = XFixesCreateRegion(m_display, nullptr, 0);
    } else {
        NLog(kModule, nullptr, kNLogLevelWarn, "no DAMAGE: watched displays are read whole every frame interval");
    }
    NIntSize root = m_heads->rootSize();
    attachSharedMemory(root.width, root.height);
}

void X11Capture::stop()
{
    m_watched.clear();
    if (m_damage) {
        XDamageDestroy(m_display, m_damage);
        m_damage = 0;
    }
    if (m_region) {
        XFixesDestroyRegion(m_display, m_region);
        m_region = 0;
    }
    detachSharedMemory();
}

void X11Capture::forget()
{
    m_watched.clear();
    m_damage = 0;
    m_region = 0;
    if (m_segmentBytes)
        shmdt(m_segment.shmaddr);
    m_segment = XShmSegmentInfo {};
    m_segmentBytes = 0;
    m_shared = false;
}

bool X11Capture::attachSharedMemory(int64_t width, int64_t height)
{
    detachSharedMemory();
    auto unshared = [&](const char* why) {
        m_shared = false;
        m_unsharedReason = why;
        if (!m_saidUnshared) {
            m_saidUnshared = true;
            NLog(kModule, nullptr, kNLogLevelInfo, "MIT-SHM cannot be used (%s): frames are read with XGetImage", why);
        }
        return false;
    };
    int major = 0;
    int minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryExtension(m_display) || !XShmQueryVersion(m_display, &major, &minor, &pixmaps))
        return unshared("the server has no MIT-SHM");
    uint64_t bytes = uint64_t(std::max<int64_t>(width, 1)) * uint64_t(std::max<int64_t>(height, 1)) * 4;
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0)
        return unshared(strerror(errno));
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return unshared(strerror(errno));
    }
    m_segment.shmid = id;
    m_segment.shmaddr = static_cast<char*>(address);
    m_segment.readOnly = False;
    int failed;
    {
        X11ErrorTrap trap(m_display);
        XShmAttach(m_display, &m_segment);
        failed = trap.check();
    }
    // Gone once both sides let go.
    shmctl(id, IPC_RMID, nullptr);
    if (failed) {
        shmdt(address);
        m_segment = XShmSegmentInfo {};
        return unshared("the server cannot attach the host's memory");
    }
    m_segmentBytes = bytes;
    m_shared = true;
    m_unsharedReason.clear();
    return true;
}

void X11Capture::detachSharedMemory()
{
    if (!m_segmentBytes)
        return;
    XShmDetach(m_display, &m_segment);
    XSync(m_display, False);
    shmdt(m_segment.shmaddr);
    m_segment = XShmSegmentInfo {};
    m_segmentBytes = 0;
    m_shared = false;
}

bool X11Capture::takeEvent(XEvent& event)
{
    if (!m_damage || event.type != m_damageEventBase + XDamageNotify)
        return false;
    // Nobody watches: the damage waits in the server, which reports no more
    // until it is taken.
    if (!m_watched.empty())
        m_due = true;
    return true;
}

void X11Capture::watch(uint32_t display, Framebuffer* framebuffer, bool watching)
{
    if (!watching) {
        auto found = m_watched.find(display);
        if (found != m_watched.end() && found->second.framebuffer.get() == framebuffer)
            m_watched.erase(found);
        return;
    }
    Watched& watched = m_watched[display];
    watched.framebuffer = framebuffer;
    watched.whole = true;
    readNow(-1);
}

void X11Capture::displaysChanged()
{
    NIntSize root = m_heads->rootSize();
    if (m_shared && uint64_t(root.width) * uint64_t(root.height) * 4 > m_segmentBytes)
        attachSharedMemory(root.width, root.height);
    for (auto& [id, watched] : m_watched)
        watched.whole = true;
    if (!m_watched.empty())
        m_due = true;
}

double X11Capture::deadline() const
{
    if (m_watched.empty())
        return std::numeric_limits<double>::infinity();
    if (!m_damage)
        return m_lastRead + 0.1;
    // A colour map changes the screen without DAMAGE: it is looked at
    // now and then.
    if (!m_due)
        return m_paletteEntries > 0 ? m_lastRead + kPaletteInterval : std::numeric_limits<double>::infinity();
    return m_lastRead + kFrameInterval;
}

void X11Capture::runDue(double now)
{
    if (now >= deadline())
        readNow(now);
}

void X11Capture::readNow(double now)
{
    m_due = false;
    if (now >= 0)
        m_lastRead = now;
    // Taken before the pixels are read: whatever is drawn meanwhile is
    // reported again.
    std::vector<NIntRect> damaged;
    if (m_damage) {
        XDamageSubtract(m_display, m_damage, None, m_region);
        int count = 0;
        XRectangle* rects = XFixesFetchRegion(m_display, m_region, &count);
        for (int i = 0; rects && i < count; ++i)
            damaged.push_back(NIntRect { rects[i].x, rects[i].y, rects[i].width, rects[i].height });
        if (rects)
            XFree(rects);
    } else {
        for (auto& [id, watched] : m_watched)
            watched.whole = true;
    }
    // New colours in the map change pixels that nobody drew.
    if (m_paletteEntries > 0 && readPalette()) {
        for (auto& [id, watched] : m_watched)
            watched.whole = true;
    }
    for (auto& [id, watched] : m_watched)
        readDisplay(id, watched, damaged);
}

bool X11Capture::readPalette()
{
    // The map the screen shows: the one installed (a screen of this kind
    // shows one map at a time), else the default one.
    Colormap map = DefaultColormap(m_display, DefaultScreen(m_display));
    int installed = 0;
    if (Colormap* maps = XListInstalledColormaps(m_display, m_root, &installed)) {
        if (installed > 0)
            map = maps[0];
        XFree(maps);
    }
    m_paletteQuery.resize(size_t(m_paletteEntries));
    for (int i = 0; i < m_paletteEntries; ++i) {
        m_paletteQuery[size_t(i)].pixel = static_cast<unsigned long>(i);
        m_paletteQuery[size_t(i)].flags = DoRed | DoGreen | DoBlue;
    }
    int failed;
    {
        X11ErrorTrap trap(m_display);
        XQueryColors(m_display, map, m_paletteQuery.data(), m_paletteEntries);
        failed = trap.check();
    }
    if (failed) {
        NLog(kModule, nullptr, kNLogLevelDebug, "the colour map 0x%lx cannot be read (%d)", (unsigned long)map, failed);
        return false;
    }
    bool changed = m_palette.size() != m_paletteQuery.size();
    m_palette.resize(m_paletteQuery.size());
    for (size_t i = 0; i < m_paletteQuery.size(); ++i) {
        const XColor& color = m_paletteQuery[i];
        uint8_t bgra[4] = { uint8_t(color.blue >> 8), uint8_t(color.green >> 8), uint8_t(color.red >> 8), 0xFF };
        uint32_t word;
        std::memcpy(&word, bgra, sizeof word);
        changed = changed || m_palette[i] != word;
        m_palette[i] = word;
    }
    return changed;
}

void X11Capture::putIndexed(XImage* image, int64_t column, int64_t row, NIntRect part)
{
    // An index past the map (a map that could not be read) shows black.
    const uint8_t opaqueBlack[4] = { 0, 0, 0, 0xFF };
    uint32_t black;
    std::memcpy(&black, opaqueBlack, sizeof black);
    for (int64_t y = 0; y < part.height; ++y) {
        uint32_t* out = reinterpret_cast<uint32_t*>(m_converted.data()) + y * part.width;
        if (image->bits_per_pixel == 8) {
            const uint8_t* in
                = reinterpret_cast<const uint8_t*>(image->data) + (row + y) * image->bytes_per_line + column;
            for (int64_t x = 0; x < part.width; ++x)
                out[x] = in[x] < m_palette.size() ? m_palette[in[x]] : black;
            continue;
        }
        for (int64_t x = 0; x < part.width; ++x) {
            unsigned long index = XGetPixel(image, int(column + x), int(row + y));
            out[x] = index < m_palette.size() ? m_palette[index] : black;
        }
    }
}

void X11Capture::readDisplay(uint32_t id, Watched& watched, const std::vector<NIntRect>& damaged)
{
    const X11Head* head = m_heads->head(id);
    if (!head)
        return;
    std::vector<NIntRect> parts;
    if (watched.whole) {
        parts.push_back(head->rect);
        watched.whole = false;
    } else {
        for (const NIntRect& rect : damaged) {
            NIntRect part = NIntRectIntersection(rect, head->rect);
            if (part.width > 0 && part.height > 0)
                parts.push_back(part);
        }
    }
    if (parts.empty())
        return;
    NIntRect bounds = parts.front();
    int64_t covered = 0;
    for (const NIntRect& part : parts) {
        bounds = NIntRectUnion(bounds, part);
        covered += area(part);
    }
    std::vector<NIntRect> reads = parts;
    if (parts.size() > kMostSeparateReads || covered * 2 > area(bounds))
        reads.assign(1, bounds);
    NIntPoint origin { head->rect.x, head->rect.y };
    Framebuffer* framebuffer = watched.framebuffer.get();
    framebuffer->beginUpdate();
    for (const NIntRect& read : reads) {
        XImage* image = grab(read);
        if (!image)
            continue;
        for (const NIntRect& part : parts) {
            NIntRect inside = NIntRectIntersection(part, read);
            if (inside.width > 0 && inside.height > 0)
                put(framebuffer, image, read, inside, origin);
        }
        release(image);
    }
    framebuffer->endUpdate();
    ++m_reads;
}

XImage* X11Capture::grab(NIntRect rect)
{
    if (rect.width <= 0 || rect.height <= 0)
        return nullptr;
    if (m_shared && uint64_t(rect.width) * uint64_t(rect.height) * 4 <= m_segmentBytes) {
        XImage* image = XShmCreateImage(m_display, m_visual, unsigned(m_depth), ZPixmap, m_segment.shmaddr,
            &m_segment, unsigned(rect.width), unsigned(rect.height));
        if (image && XShmGetImage(m_display, m_root, image, int(rect.x), int(rect.y), AllPlanes))
            return image;
        if (image)
            XDestroyImage(image);
        NLog(kModule, nullptr, kNLogLevelDebug, "XShmGetImage of %lldx%lld at %lld,%lld failed",
            (long long)rect.width, (long long)rect.height, (long long)rect.x, (long long)rect.y);
        return nullptr;
    }
    XImage* image = XGetImage(m_display, m_root, int(rect.x), int(rect.y), unsigned(rect.width),
        unsigned(rect.height), AllPlanes, ZPixmap);
    if (!image)
        NLog(kModule, nullptr, kNLogLevelDebug, "XGetImage of %lldx%lld at %lld,%lld failed", (long long)rect.width,
            (long long)rect.height, (long long)rect.x, (long long)rect.y);
    return image;
}

void X11Capture::release(XImage* image)
{
    // A shared image's pixels are the segment's: only the record goes.
    XDestroyImage(image);
}

void X11Capture::put(Framebuffer* framebuffer, XImage* image, NIntRect grabbed, NIntRect part, NIntPoint origin)
{
    NIntRect target { part.x - origin.x, part.y - origin.y, part.width, part.height };
    int64_t column = part.x - grabbed.x;
    int64_t row = part.y - grabbed.y;
    bool bgrx = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000
        && image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
    if (bgrx) {
        const uint8_t* first
            = reinterpret_cast<const uint8_t*>(image->data) + row * image->bytes_per_line + column * 4;
        framebuffer->putOpaquePixels(target, first, image->bytes_per_line);
        return;
    }
    m_converted.resize(size_t(part.width * part.height * 4));
    if (m_paletteEntries > 0) {
        putIndexed(image, column, row, part);
        framebuffer->putPixels(target, m_converted.data(), part.width * 4);
        return;
    }
    // Any other true-colour layout, pixel by pixel.
    int redShift, redBits, greenShift, greenBits, blueShift, blueBits;
    maskShape(image->red_mask, redShift, redBits);
    maskShape(image->green_mask, greenShift, greenBits);
    maskShape(image->blue_mask, blueShift, blueBits);
    for (int64_t y = 0; y < part.height; ++y) {
        uint8_t* out = m_converted.data() + y * part.width * 4;
        for (int64_t x = 0; x < part.width; ++x) {
            unsigned long pixel = XGetPixel(image, int(column + x), int(row + y));
            out[x * 4 + 0] = channel(pixel, blueShift, blueBits);
            out[x * 4 + 1] = channel(pixel, greenShift, greenBits);
            out[x * 4 + 2] = channel(pixel, redShift, redBits);
            out[x * 4 + 3] = 0xFF;
        }
    }
    framebuffer->putPixels(target, m_converted.data(), part.width * 4);
}

} // namespace vmac
