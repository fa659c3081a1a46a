#include "platform/x11/X11Pointer.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <limits>

#include "ZuShared/system/NLog.h"
#include "platform/display/CursorServer.h"
#include "platform/events/EventSystem.h"
#include "platform/x11/X11Input.h"

#define kModule "vmac.X11Pointer"

namespace vmac {

namespace {

// One XFixes pixel (premultiplied ARGB in a long) as straight B, G, R, A.
void straightBGRA(unsigned long pixel, uint8_t* out)
{
    uint32_t alpha = (pixel >> 24) & 0xFF;
    uint32_t red = (pixel >> 16) & 0xFF;
    uint32_t green = (pixel >> 8) & 0xFF;
    uint32_t blue = pixel & 0xFF;
    if (alpha != 0 && alpha != 255) {
        red = std::min<uint32_t>(255, (red * 255 + alpha / 2) / alpha);
        green = std::min<uint32_t>(255, (green * 255 + alpha / 2) / alpha);
        blue = std::min<uint32_t>(255, (blue * 255 + alpha / 2) / alpha);
    }
    if (alpha == 0)
        red = green = blue = 0;
    out[0] = uint8_t(blue);
    out[1] = uint8_t(green);
    out[2] = uint8_t(red);
    out[3] = uint8_t(alpha);
}

} // namespace

X11Pointer::X11Pointer(Display* display, X11Input* input)
    : m_display(display)
    , m_input(input)
    , m_root(DefaultRootWindow(display))
{
}

void X11Pointer::start()
{
    int errorBase = 0;
    if (XFixesQueryExtension(m_display, &m_fixesEventBase, &errorBase)) {
        m_fixes = true;
        XFixesSelectCursorInput(m_display, m_root, XFixesDisplayCursorNotifyMask);
        readCursor();
    } else {
        NLog(kModule, nullptr, kNLogLevelWarn, "the server has no XFixes: the pointer's image is not shown");
    }

    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 0;
    if (XQueryExtension(m_display, "XInputExtension", &m_xiOpcode, &event, &error)
        && XIQueryVersion(m_display, &major, &minor) == Success) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawMotion);
        XIEventMask mask { XIAllMasterDevices, int(sizeof bits), bits };
        XISelectEvents(m_display, m_root, &mask, 1);
    } else {
        m_xiOpcode = 0;
        NLog(kModule, nullptr, kNLogLevelWarn, "the server has no XInput 2: the person's pointer moves are not shown");
    }
}

bool X11Pointer::takeEvent(XEvent& event)
{
    if (m_fixes && event.type == m_fixesEventBase + XFixesCursorNotify) {
        readCursor();
        return true;
    }
    if (m_xiOpcode && event.type == GenericEvent && event.xcookie.extension == m_xiOpcode) {
        // The place is read at most once a query interval.
        m_moved = true;
        return true;
    }
    return false;
}

void X11Pointer::readCursor()
{
    XFixesCursorImage* image = XFixesGetCursorImage(m_display);
    if (!image)
        return;
    m_width = image->width;
    m_height = image->height;
    m_hotSpot = NPoint { double(image->xhot), double(image->yhot) };
    m_pixels.assign(size_t(m_width * m_height * 4), 0);
    for (int64_t i = 0; i < m_width * m_height; ++i)
        straightBGRA(image->pixels[i], &m_pixels[size_t(i * 4)]);
    XFree(image);
    m_haveImage = true;
    publish();
}

void X11Pointer::publish()
{
    if (!m_haveImage)
        return;
    NSmartPtr<CursorServer> cursor;
    CursorServer::current(cursor);
    if (cursor && !cursor->setCursorImage(m_width, m_height, m_width * 4, m_pixels, m_hotSpot))
        NLog(kModule, nullptr, kNLogLevelInfo, "a cursor of %lldx%lld was refused", (long long)m_width,
            (long long)m_height);
}

void X11Pointer::republish()
{
    publish();
}

void X11Pointer::watch(uint32_t display, bool watching)
{
    if (watching)
        m_watched.insert(display);
    else
        m_watched.erase(display);
}

double X11Pointer::deadline() const
{
    if (m_moved)
        return m_lastQuery + kQueryInterval;
    if (!m_watched.empty())
        return m_lastQuery + kPollInterval;
    return std::numeric_limits<double>::infinity();
}

void X11Pointer::runDue(double now)
{
    if (now >= deadline())
        queryPosition(now);
}

void X11Pointer::queryPosition(double now)
{
    m_moved = false;
    m_lastQuery = now;
    Window root = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    int windowX = 0;
    int windowY = 0;
    unsigned mask = 0;
    if (!XQueryPointer(m_display, m_root, &root, &child, &x, &y, &windowX, &windowY, &mask))
        return;
    // Where the remote side put it: its own move, which it does not hear of.
    NIntPoint injected {};
    if (m_input->lastPosition(injected) && injected.x == x && injected.y == y)
        return;
    if (m_reported && m_lastReported.x == x && m_lastReported.y == y)
        return;
    m_reported = true;
    m_lastReported = NIntPoint { x, y };
    NSmartPtr<EventSystem> events;
    EventSystem::current(events);
    if (events)
        events->postLocalMouseMove(NPoint { double(x), double(y) });
}

} // namespace vmac
