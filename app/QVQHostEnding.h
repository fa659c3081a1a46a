#pragma once

#include <cstdint>
#include <string>

// Why the host ends, and what that means for the people involved. Every
// reason to end the host (the person's quit, a termination signal, a lost
// desktop) goes through QVQAppDelegate::endHost with one of these: every
// viewer's session ends with `code` and `text` as the error the viewer is
// sent before its connection closes, an approval request still waiting is
// refused as Deny refuses it, the person is told `message` (when there is
// one), and the process ends with `exitStatus` (or the worse status it
// already had: a refused start stays 1).
struct QVQHostEnding {
    // "Your session was disconnected by the user." on the viewer's side:
    // what the person's own disconnect of a session sends.
    static constexpr int32_t kUserDisconnect = -10135;
    // "No user is logged on the computer to which you are trying to
    // connect." on the viewer's side: the desktop the session showed has
    // gone with the person's login session.
    static constexpr int32_t kNoUserLoggedOn = -10119;

    int32_t code = kUserDisconnect;
    // The error's text on the wire, for the viewer's log and its people.
    std::string text;
    // A line for the person at the host; empty: nothing beyond the usual.
    std::string message;
    int exitStatus = 0;

    // The person quit: the menu's Quit, a renderer's q or quit, Ctrl-C
    // answered. The viewers get what the person's disconnect sends.
    static QVQHostEnding personQuit();
    // A termination signal (SIGTERM, SIGHUP): ended from outside, without
    // the quit question; the viewers are told which signal, and so is the
    // person ("ended by SIGTERM: every viewer was told why").
    static QVQHostEnding signalled(int signalNumber);
    // The desktop the host shares went away (`what`: "the X display :5"):
    // the person logged out, or its server ended. Nothing is left to share;
    // the viewers are told so, and the host ends with status 1.
    static QVQHostEnding desktopLost(const std::string& what);
};
