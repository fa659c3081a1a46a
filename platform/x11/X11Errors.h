#pragma once

#include <string>

typedef struct _XDisplay Display;

namespace vmac {

// The process's X error handler (installX11ErrorHandlers); `event` is the
// XErrorEvent.
int x11ErrorHandler(Display* display, void* event);

// Catches the X errors that one connection's requests cause from the trap's
// making until check(). Xlib reports every error of the process to one
// handler; installed by installX11ErrorHandlers(), it hands an error to the
// newest trap of its connection, or logs it (Xlib's own handler would end
// the process). A trap lives on the thread that uses its connection.
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(Display* display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    // Waits until the server handled every request made so far and answers
    // the code of the first error among them (0: none).
    int check();
    // The failed request's major and minor codes.
    int requestCode() const { return m_requestCode; }
    int minorCode() const { return m_minorCode; }
    // "BadMatch (request 130.4)", for log lines.
    std::string describe() const;

private:
    friend int x11ErrorHandler(Display* display, void* event);
    Display* m_display;
    int m_code = 0;
    int m_requestCode = 0;
    int m_minorCode = 0;
};

// The process's X I/O error handler (a connection broke): logs it and
// returns, so that the connection's exit handler runs and the process goes
// on.
int x11IOErrorHandler(Display* display);

// Puts the error handlers in place (once for the process; further calls do
// nothing).
void installX11ErrorHandlers();

} // namespace vmac
