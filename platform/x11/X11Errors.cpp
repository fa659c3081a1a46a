#include "platform/x11/X11Errors.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "ZuShared/system/NLog.h"

#define kModule "vmac.X11"

namespace vmac {

namespace {

std::mutex gTrapsMutex;
// The traps in force, newest last; a connection's errors go to its newest.
std::vector<X11ErrorTrap*>& traps()
{
    static auto* list = new std::vector<X11ErrorTrap*>();
    return *list;
}

std::string errorName(Display* display, int code)
{
    char text[128] = {};
    XGetErrorText(display, code, text, sizeof text);
    return text[0] ? text : "error " + std::to_string(code);
}

} // namespace

int x11ErrorHandler(Display* display, void* raw)
{
    auto* event = static_cast<XErrorEvent*>(raw);
    {
        std::lock_guard<std::mutex> lock(gTrapsMutex);
        std::vector<X11ErrorTrap*>& list = traps();
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            X11ErrorTrap* trap = *it;
            if (trap->m_display != display)
                continue;
            if (trap->m_code == 0) {
                trap->m_code = event->error_code;
                trap->m_requestCode = event->request_code;
                trap->m_minorCode = event->minor_code;
            }
            return 0;
        }
    }
    NLog(kModule, nullptr, kNLogLevelDebug, "X error %s (request %d.%d, resource 0x%lx)",
        errorName(display, event->error_code).c_str(), event->request_code, event->minor_code, event->resourceid);
    return 0;
}

X11ErrorTrap::X11ErrorTrap(Display* display)
    : m_display(display)
{
    // Errors of requests made before the trap belong to someone else.
    XSync(display, False);
    std::lock_guard<std::mutex> lock(gTrapsMutex);
    traps().push_back(this);
}

X11ErrorTrap::~X11ErrorTrap()
{
    XSync(m_display, False);
    std::lock_guard<std::mutex> lock(gTrapsMutex);
    std::vector<X11ErrorTrap*>& list = traps();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == this) {
            list.erase(it);
            break;
        }
    }
}

int X11ErrorTrap::check()
{
    XSync(m_display, False);
    std::lock_guard<std::mutex> lock(gTrapsMutex);
    return m_code;
}

std::string X11ErrorTrap::describe() const
{
    return errorName(m_display, m_code) + " (request " + std::to_string(m_requestCode) + "."
        + std::to_string(m_minorCode) + ")";
}

int x11IOErrorHandler(Display* display)
{
    // Xlib's own handler ends the process here, before the connection's
    // exit handler (XSetIOErrorExitHandler) could tell its owner. Returning
    // lets Xlib go on to that handler; every later call on the connection
    // fails at once.
    NLog(kModule, nullptr, kNLogLevelWarn, "the connection to the X display %s broke",
        display ? DisplayString(display) : "?");
    return 0;
}

void installX11ErrorHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler([](Display* display, XErrorEvent* event) { return x11ErrorHandler(display, event); });
        XSetIOErrorHandler(x11IOErrorHandler);
    });
}

} // namespace vmac
