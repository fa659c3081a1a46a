#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vmac {

struct GnomeModule;

// An idle inhibitor of the X session's bus (the GNOME module's, see
// GnomeModule.h), reached on a thread of its own: a bus that is slow or
// stopped (a stopped dbus-daemon never finishes a new connection's
// authentication) holds up that thread alone, never the X thread, which
// only posts what it wants and reads what was last done. The connection is
// opened at a keepAwake(true) and given kSessionBusTimeoutMs to be made (a
// bus that did not answer in time is tried again every
// kReconnectIntervalMs while the display is to be kept awake, one that
// refused at the next keepAwake(true)); each call on it waits as long at
// most. A call the bus answers late (it was stopped, and then went on) is
// not lost: the inhibitor it brings is kept while the display is still to
// be kept awake and given back at once otherwise, the thread looking for
// late answers meanwhile. So a viewer that came while the bus did not
// answer is kept awake once it does. When the session's idle
// timers cannot be held (no module, no bus within that time, nobody to
// ask, a refusal) the thread tells the person (DesktopIdleNotice.h), unless
// the owner has gone meanwhile.
//
// The owner lives on the X thread. Destroying it posts the close and does
// not wait: the thread gives the inhibitor back, closes the connection and
// ends by itself once the bus answers or the calls' time is up.
class X11SessionInhibitor {
public:
    static constexpr int kSessionBusTimeoutMs = 3000;
    static constexpr int kReconnectIntervalMs = 2000;

    // `module` null: the module beside the program, loaded on the thread.
    X11SessionInhibitor(const GnomeModule* module, std::string address);
    ~X11SessionInhibitor();
    X11SessionInhibitor(const X11SessionInhibitor&) = delete;
    X11SessionInhibitor& operator=(const X11SessionInhibitor&) = delete;

    void keepAwake(bool awake);
    // Whether an inhibitor is held, as the thread last found.
    bool isInhibiting() const;

    // Tests: waits until the thread has done what was posted (false after
    // `seconds`).
    bool waitForTesting(double seconds) const;
    // Tests: the threads of inhibitors, destroyed or not, that have not
    // ended yet.
    static size_t runningForTesting();
    // Tests: waits until every such thread has ended (false after
    // `seconds`).
    static bool waitForAllToEndForTesting(double seconds);

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace vmac
