#include "platform/x11/X11ScreenSaver.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

#include "ZuShared/system/LazyLibrary.h"
#include "ZuShared/system/NLog.h"
#include "platform/machine/DesktopIdleNotice.h"
#include "platform/machine/SessionBus.h"
#include "platform/x11/LibXss.h"
#include "platform/x11/X11SessionInhibitor.h"

#define kModule "vmac.X11ScreenSaver"

namespace vmac {

X11ScreenSaver::X11ScreenSaver(Display* display)
    : m_display(display)
{
}

X11ScreenSaver::~X11ScreenSaver() = default;

void X11ScreenSaver::start()
{
    // Asked by name first: the DPMS calls complain on standard error about a
    // server without it.
    int opcode = 0;
    int event = 0;
    int error = 0;
    m_hasDPMS = XQueryExtension(m_display, "DPMS", &opcode, &event, &error) && DPMSCapable(m_display);
}

bool X11ScreenSaver::openSuspension()
{
    if (m_askedSuspension)
        return m_canSuspend;
    m_askedSuspension = true;
    std::string why;
    m_calls = LibXss::shared(why);
    if (!m_calls) {
        m_saidUnsupported = true;
        NLog(kModule, nullptr, kNLogLevelWarn, "the X screen saver cannot be suspended: %s",
            LazyLibraryMissingText(LibXss::kFile, LibXss::kPackage, why).c_str());
        return false;
    }
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    // Suspending came with version 1.1.
    m_canSuspend = m_calls->XScreenSaverQueryExtension(m_display, &event, &error)
        && m_calls->XScreenSaverQueryVersion(m_display, &major, &minor) && (major > 1 || (major == 1 && minor >= 1));
    return m_canSuspend;
}

void X11ScreenSaver::stop()
{
    keepAwake(false);
    // Its thread gives the inhibitor back and closes the connection; a
    // later keep-awake makes a new one.
    if (m_sessionInhibitor) {
        m_sessionInhibitor.reset();
        m_askedSessionBus = false;
    }
}

void X11ScreenSaver::setSessionBusForTesting(const GnomeModule* module, const std::string& address)
{
    m_module = module;
    m_busGiven = true;
    m_busAddress = address;
}

void X11ScreenSaver::keepSessionAwake(bool awake)
{
    if (awake && !m_askedSessionBus) {
        m_askedSessionBus = true;
        std::string address = m_busAddress;
        if (!m_busGiven) {
            SessionBus bus = SessionBus::find();
            address = bus.address;
            if (bus.found == SessionBus::Found::StartsOne) {
                // Asked through GIO, such an address starts dbus-launch and
                // a bus of its own that outlive the host.
                NLog(kModule, nullptr, kNLogLevelInfo,
                    "the X session's bus is not asked: %s; a desktop that times idleness itself may still blank or "
                    "lock the screen while a viewer watches",
                    bus.reason.c_str());
                tellDesktopIdleTimersNotHeld("this X session names no bus of its own (DBUS_SESSION_BUS_ADDRESS asks "
                                             "for one to be started), so a desktop that times idleness itself "
                                             "cannot be asked to keep it awake");
                return;
            }
        }
        if (address.empty()) {
            NLog(kModule, nullptr, kNLogLevelInfo,
                "the X session names no session bus (DBUS_SESSION_BUS_ADDRESS): a desktop that times idleness "
                "itself may still blank or lock the screen while a viewer watches");
            tellDesktopIdleTimersNotHeld("this X session names no session bus (DBUS_SESSION_BUS_ADDRESS), so a "
                                         "desktop that times idleness itself cannot be asked to keep it awake");
            return;
        }
        m_sessionInhibitor = std::make_unique<X11SessionInhibitor>(m_module, address);
    }
    if (m_sessionInhibitor)
        m_sessionInhibitor->keepAwake(awake);
}

bool X11ScreenSaver::isSessionInhibited() const
{
    return m_sessionInhibitor && m_sessionInhibitor->isInhibiting();
}

bool X11ScreenSaver::waitForSessionBusForTesting(double seconds)
{
    return !m_sessionInhibitor || m_sessionInhibitor->waitForTesting(seconds);
}

void X11ScreenSaver::keepAwake(bool awake)
{
    if (awake == m_awake)
        return;
    m_awake = awake;
    keepSessionAwake(awake);
    if (awake == m_suspended)
        return;
    if (!openSuspension()) {
        if (awake && !m_saidUnsupported) {
            m_saidUnsupported = true;
            NLog(kModule, nullptr, kNLogLevelWarn,
                "the X server has no MIT-SCREEN-SAVER 1.1: its screen saver may come on while a viewer watches");
        }
        return;
    }
    m_calls->XScreenSaverSuspend(m_display, awake ? True : False);
    m_suspended = awake;
    NLog(kModule, nullptr, kNLogLevelInfo, awake ? "the X screen saver and DPMS are suspended"
                                                 : "the X screen saver and DPMS work again");
}

void X11ScreenSaver::wake()
{
    // A screen saver that is on goes off, and its timer starts again.
    XResetScreenSaver(m_display);
    if (!m_hasDPMS)
        return;
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    if (DPMSInfo(m_display, &level, &enabled) && enabled && level != DPMSModeOn)
        DPMSForceLevel(m_display, DPMSModeOn);
}

} // namespace vmac
