#pragma once

#include <string>

namespace vmac {

// The person at the machine is told, in a notice of the application
// (NUiApplication::postNotice), when keeping the display awake for a viewer
// cannot hold the desktop's own idle timers (GNOME's session, Xfce's power
// manager): "The screen may blank or lock while a viewer watches: " and
// `why`, a plain reason ("this X session names no session bus, ..."). Once
// per process, however many viewers come and go or desktops are opened:
// the first call tells, later ones do nothing. The desktops' log lines say
// the same for the log; this is the person's copy.
//
// Any thread: the notice is posted to the main run loop and never waited
// for.
void tellDesktopIdleTimersNotHeld(const std::string& why);

// Tests: the next call tells again, as in a new process.
void resetDesktopIdleNoticeForTesting();

} // namespace vmac
