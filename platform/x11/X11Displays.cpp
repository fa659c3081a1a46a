#include "platform/x11/X11Displays.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ZuShared/system/NLog.h"
#include "platform/display/WindowServer.h"
#include "platform/x11/X11Desktop.h"
#include "platform/x11/X11Errors.h"

#define kModule "vmac.X11Displays"

namespace vmac {

namespace {

double modeRefresh(const XRRModeInfo& mode)
{
    double lines = mode.vTotal;
    if (mode.modeFlags & RR_DoubleScan)
        lines *= 2;
    if (mode.modeFlags & RR_Interlace)
        lines /= 2;
    if (mode.hTotal == 0 || lines == 0)
        return 0;
    return double(mode.dotClock) / (double(mode.hTotal) * lines);
}

bool sameFacts(const DisplayModeFacts& a, const DisplayModeFacts& b)
{
    return a.ioModeID == b.ioModeID && a.width == b.width && a.height == b.height && a.pixelWidth == b.pixelWidth
        && a.pixelHeight == b.pixelHeight && a.refreshRate == b.refreshRate && a.ioFlags == b.ioFlags
        && a.usableForDesktop == b.usableForDesktop;
}

bool sameDisplays(const DesktopDisplays& a, const DesktopDisplays& b)
{
    if (a.mainDisplay != b.mainDisplay || a.displays.size() != b.displays.size())
        return false;
    for (size_t i = 0; i < a.displays.size(); ++i) {
        const DesktopDisplay& x = a.displays[i];
        const DesktopDisplay& y = b.displays[i];
        if (x.id != y.id || x.origin.x != y.origin.x || x.origin.y != y.origin.y
            || x.currentModeID != y.currentModeID || x.modes.size() != y.modes.size())
            return false;
        for (size_t m = 0; m < x.modes.size(); ++m) {
            if (!sameFacts(x.modes[m], y.modes[m]))
                return false;
        }
    }
    return true;
}

bool sideways(Rotation rotation)
{
    return (rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
}

} // namespace

X11Displays::X11Displays(Display* display, X11Desktop* desktop)
    : m_display(display)
    , m_desktop(desktop)
    , m_root(DefaultRootWindow(display))
{
}

void X11Displays::start()
{
    int major = 0;
    int minor = 0;
    if (XRRQueryExtension(m_display, &m_eventBase, &m_errorBase) && XRRQueryVersion(m_display, &major, &minor)
        && (major > 1 || (major == 1 && minor >= 2))) {
        m_randr = true;
        m_current = major > 1 || minor >= 3;
        XRRSelectInput(m_display, m_root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    } else {
        NLog(kModule, nullptr, kNLogLevelInfo, "no RandR 1.2: the screen is one display in one mode");
    }
    refresh();
}

bool X11Displays::takeEvent(XEvent& event)
{
    if (!m_randr)
        return false;
    if (event.type != m_eventBase + RRScreenChangeNotify && event.type != m_eventBase + RRNotify)
        return false;
    // Keeps Xlib's idea of the screen's size current.
    XRRUpdateConfiguration(&event);
    return true;
}

const X11Head* X11Displays::head(uint32_t id) const
{
    for (const X11Head& head : m_heads) {
        if (head.id == id)
            return &head;
    }
    return nullptr;
}

bool X11Displays::refresh()
{
    DesktopDisplays displays;
    std::vector<X11Head> heads;
    XWindowAttributes attributes {};
    if (XGetWindowAttributes(m_display, m_root, &attributes))
        m_rootSize = NIntSize { attributes.width, attributes.height };
    if (m_randr)
        read(displays, heads);
    else
        readWithoutRandR(displays, heads);
    m_heads = std::move(heads);
    if (m_snapshot.generation != 0 && sameDisplays(displays, m_snapshot))
        return false;
    displays.generation = m_snapshot.generation + 1;
    m_snapshot = displays;
    m_desktop->publishDisplays(m_snapshot);
    NLog(kModule, nullptr, kNLogLevelInfo, "%zu displays on the X screen (%lldx%lld)", m_snapshot.displays.size(),
        (long long)m_rootSize.width, (long long)m_rootSize.height);
    return true;
}

void X11Displays::readWithoutRandR(DesktopDisplays& out, std::vector<X11Head>& heads)
{
    X11Head head;
    head.id = 1;
    head.rect = NIntRect { 0, 0, m_rootSize.width, m_rootSize.height };
    heads.push_back(head);
    DesktopDisplay display;
    display.id = 1;
    display.modes.push_back(DisplayModeFacts { 1, m_rootSize.width, m_rootSize.height, m_rootSize.width,
        m_rootSize.height, 0, 0, true });
    display.currentModeID = 1;
    out.displays.push_back(display);
    out.mainDisplay = 1;
}

void X11Displays::read(DesktopDisplays& out, std::vector<X11Head>& heads)
{
    X11ErrorTrap trap(m_display);
    XRRScreenResources* resources
        = m_current ? XRRGetScreenResourcesCurrent(m_display, m_root) : XRRGetScreenResources(m_display, m_root);
    if (!resources) {
        NLog(kModule, nullptr, kNLogLevelWarn, "the screen's resources cannot be read");
        readWithoutRandR(out, heads);
        return;
    }
    RROutput primary = XRRGetOutputPrimary(m_display, m_root);
    std::vector<RRCrtc> seen;
    for (int i = 0; i < resources->noutput && heads.size() < WindowServer::kMostDisplays; ++i) {
        XRROutputInfo* output = XRRGetOutputInfo(m_display, resources, resources->outputs[i]);
        if (!output)
            continue;
        XRRCrtcInfo* crtc = output->connection != RR_Disconnected && output->crtc
                && std::find(seen.begin(), seen.end(), output->crtc) == seen.end()
            ? XRRGetCrtcInfo(m_display, resources, output->crtc)
            : nullptr;
        if (crtc && crtc->mode != None && crtc->width > 0 && crtc->height > 0) {
            seen.push_back(output->crtc);
            X11Head head;
            head.id = uint32_t(resources->outputs[i]);
            head.output = resources->outputs[i];
            head.crtc = output->crtc;
            head.mode = crtc->mode;
            head.rect = NIntRect { crtc->x, crtc->y, int64_t(crtc->width), int64_t(crtc->height) };
            head.rotation = crtc->rotation;
            head.crtcOutputs.assign(crtc->outputs, crtc->outputs + crtc->noutput);
            DesktopDisplay display;
            display.id = head.id;
            display.origin = NIntPoint { crtc->x, crtc->y };
            display.currentModeID = int32_t(crtc->mode);
            bool currentListed = false;
            for (int m = 0; m < output->nmode; ++m) {
                for (int k = 0; k < resources->nmode; ++k) {
                    const XRRModeInfo& info = resources->modes[k];
                    if (info.id != output->modes[m])
                        continue;
                    // A display turned on its side shows its modes turned too.
                    int64_t width = sideways(crtc->rotation) ? info.height : info.width;
                    int64_t height = sideways(crtc->rotation) ? info.width : info.height;
                    uint32_t flags = (info.modeFlags & RR_Interlace) ? kDisplayModeInterlacedFlag : 0;
                    display.modes.push_back(DisplayModeFacts { int32_t(info.id), width, height, width, height,
                        modeRefresh(info), flags, true });
                    currentListed = currentListed || info.id == crtc->mode;
                }
            }
            if (!currentListed) {
                // A mode the output does not list (set by a program for the
                // CRTC): the display still has it.
                display.modes.push_back(DisplayModeFacts { int32_t(crtc->mode), int64_t(crtc->width),
                    int64_t(crtc->height), int64_t(crtc->width), int64_t(crtc->height), 0, 0, true });
            }
            if (head.output == primary || out.mainDisplay == 0)
                out.mainDisplay = head.id;
            heads.push_back(head);
            out.displays.push_back(std::move(display));
        }
        if (crtc)
            XRRFreeCrtcInfo(crtc);
        XRRFreeOutputInfo(output);
    }
    XRRFreeScreenResources(resources);
    if (trap.check() != 0)
        NLog(kModule, nullptr, kNLogLevelInfo, "reading the outputs met %s", trap.describe().c_str());
}

NIntPoint X11Displays::clamp(double x, double y) const
{
    if (std::isnan(x))
        x = 0;
    if (std::isnan(y))
        y = 0;
    auto inside = [&](const NIntRect& rect) {
        double px = std::clamp(x, double(rect.x), double(rect.x + std::max<int64_t>(rect.width, 1) - 1));
        double py = std::clamp(y, double(rect.y), double(rect.y + std::max<int64_t>(rect.height, 1) - 1));
        return NIntPoint { int64_t(std::floor(px)), int64_t(std::floor(py)) };
    };
    if (m_heads.empty())
        return inside(NIntRect { 0, 0, m_rootSize.width, m_rootSize.height });
    NIntPoint best {};
    double bestDistance = std::numeric_limits<double>::infinity();
    for (const X11Head& head : m_heads) {
        NIntPoint point = inside(head.rect);
        double dx = double(point.x) - x;
        double dy = double(point.y) - y;
        // Within the display a point stays where it is.
        double distance = dx * dx + dy * dy;
        if (x >= double(head.rect.x) && x < double(head.rect.x + head.rect.width) && y >= double(head.rect.y)
            && y < double(head.rect.y + head.rect.height))
            distance = -1;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = point;
        }
    }
    return best;
}

int32_t X11Displays::setScreenSize(int64_t width, int64_t height)
{
    if (width == m_rootSize.width && height == m_rootSize.height)
        return kDisplayErrorNone;
    int screen = DefaultScreen(m_display);
    // The screen keeps its pixels' physical size.
    int64_t millimetresWide = m_rootSize.width > 0 ? DisplayWidthMM(m_display, screen) * width / m_rootSize.width : 0;
    int64_t millimetresHigh
        = m_rootSize.height > 0 ? DisplayHeightMM(m_display, screen) * height / m_rootSize.height : 0;
    XRRSetScreenSize(m_display, m_root, int(width), int(height), int(std::max<int64_t>(millimetresWide, 1)),
        int(std::max<int64_t>(millimetresHigh, 1)));
    m_rootSize = NIntSize { width, height };
    return kDisplayErrorNone;
}

int32_t X11Displays::apply(const std::vector<DesktopModeChange>& changes)
{
    if (!m_randr)
        return kDisplayErrorCannotComplete;
    XRRScreenResources* resources
        = m_current ? XRRGetScreenResourcesCurrent(m_display, m_root) : XRRGetScreenResources(m_display, m_root);
    if (!resources)
        return kDisplayErrorFailure;
    struct Plan {
        const X11Head* head;
        RRMode mode;
        NIntRect rect;
    };
    std::vector<Plan> plans;
    int64_t right = 0;
    int64_t bottom = 0;
    for (const X11Head& head : m_heads) {
        NIntRect rect = head.rect;
        RRMode mode = None;
        for (const DesktopModeChange& change : changes) {
            if (change.display != head.id)
                continue;
            for (int k = 0; k < resources->nmode; ++k) {
                const XRRModeInfo& info = resources->modes[k];
                if (int32_t(info.id) != change.modeID)
                    continue;
                mode = info.id;
                rect.width = sideways(head.rotation) ? info.height : info.width;
                rect.height = sideways(head.rotation) ? info.width : info.height;
            }
            if (mode == None) {
                XRRFreeScreenResources(resources);
                NLog(kModule, nullptr, kNLogLevelInfo, "display %u: mode %d is gone", head.id, change.modeID);
                return kDisplayErrorIllegalArgument;
            }
        }
        if (mode != None)
            plans.push_back(Plan { &head, mode, rect });
        right = std::max(right, rect.x + rect.width);
        bottom = std::max(bottom, rect.y + rect.height);
    }
    int minWidth = 0;
    int minHeight = 0;
    int maxWidth = 0;
    int maxHeight = 0;
    XRRGetScreenSizeRange(m_display, m_root, &minWidth, &minHeight, &maxWidth, &maxHeight);
    right = std::max<int64_t>(right, minWidth);
    bottom = std::max<int64_t>(bottom, minHeight);
    if (right > maxWidth || bottom > maxHeight) {
        XRRFreeScreenResources(resources);
        NLog(kModule, nullptr, kNLogLevelInfo, "the screen cannot be %lldx%lld (at most %dx%d)", (long long)right,
            (long long)bottom, maxWidth, maxHeight);
        return kDisplayErrorCannotComplete;
    }

    int32_t result = kDisplayErrorNone;
    NIntSize before = m_rootSize;
    {
        X11ErrorTrap trap(m_display);
        XGrabServer(m_display);
        // The screen holds every CRTC at every step: it grows first and
        // shrinks last.
        setScreenSize(std::max(right, m_rootSize.width), std::max(bottom, m_rootSize.height));
        auto set = [&](const X11Head& head, RRMode mode, NIntRect rect) {
            std::vector<RROutput> outputs = head.crtcOutputs;
            return XRRSetCrtcConfig(m_display, resources, head.crtc, CurrentTime, int(rect.x), int(rect.y), mode,
                head.rotation, outputs.data(), int(outputs.size()));
        };
        for (size_t i = 0; i < plans.size(); ++i) {
            const Plan& plan = plans[i];
            Status status = set(*plan.head, plan.mode, plan.rect);
            if (status == RRSetConfigSuccess)
                continue;
            NLog(kModule, nullptr, kNLogLevelInfo, "display %u: RandR refused mode 0x%lx (%d)", plan.head->id,
                (unsigned long)plan.mode, int(status));
            result = kDisplayErrorFailure;
            // All or none: the displays switched already go back.
            for (size_t j = 0; j < i; ++j)
                (void)set(*plans[j].head, plans[j].head->mode, plans[j].head->rect);
            break;
        }
        setScreenSize(result == kDisplayErrorNone ? right : before.width,
            result == kDisplayErrorNone ? bottom : before.height);
        XUngrabServer(m_display);
        if (trap.check() != 0) {
            NLog(kModule, nullptr, kNLogLevelInfo, "switching modes met %s", trap.describe().c_str());
            result = kDisplayErrorFailure;
        }
    }
    XRRFreeScreenResources(resources);
    return result;
}

} // namespace vmac
