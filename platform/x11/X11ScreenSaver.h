#pragma once

typedef struct _XDisplay Display;

namespace vmac {

struct LibXss;

// The X screen saver and display power saving (DPMS), as the machine's
// power asks: suspended while the display is kept awake, through
// MIT-SCREEN-SAVER 1.1 (XScreenSaverSuspend, which holds DPMS off as well),
// and woken when a user is declared active. The server ends a suspension of
// a client that goes; stop() ends it at once. The extension's library is
// opened at the first suspension (LibXss).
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
    // Loads the extension's library and asks the server for the extension
    // at the first call; whether the screen saver can be suspended.
    bool openSuspension();

    Display* m_display;
    const LibXss* m_calls = nullptr;
    bool m_askedSuspension = false;
    bool m_canSuspend = false;
    bool m_hasDPMS = false;
    bool m_saidUnsupported = false;
    bool m_suspended = false;
};

} // namespace vmac
