#pragma once

typedef struct _XDisplay Display;

namespace vmac {

// The X screen saver and display power saving (DPMS), as the machine's
// power asks: suspended while the display is kept awake, through
// MIT-SCREEN-SAVER 1.1 (XScreenSaverSuspend, which holds DPMS off as well),
// and woken when a user is declared active. The server ends a suspension of
// a client that goes; stop() ends it at once.
//
// Lives on the X thread.
class X11ScreenSaver {
public:
    explicit X11ScreenSaver(Display* display);
    ~X11ScreenSaver();

    void start();
    // Lets the screen saver work again.
    void stop();
    void keepAwake(bool awake);
    void wake();

    bool isSuspended() const { return m_suspended; }

private:
    Display* m_display;
    bool m_canSuspend = false;
    bool m_hasDPMS = false;
    bool m_saidUnsupported = false;
    bool m_suspended = false;
};

} // namespace vmac
