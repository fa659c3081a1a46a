#pragma once

#include <string>

#include "platform/ui/NUiRenderer.h"

// zu-host's command line, read in one place: every option the program takes
// with what it does (its --help), the choices of each option from one list
// (so that a new choice shows in the usage, the help and the refusal
// alike), and a refusal that names what is wrong. "--dc NAME" and
// "--appcast..." are the application delegate's own: recognised here so
// that they are not refused, and read by the delegate as it always has
// ("--dc" as the last argument and "--appcast" alone are ignored there).
//
// Any thread; no state beyond the parsed result.
struct ZuHostOptions {
    // The desktops a viewer can be given.
    enum class Desktop { Gnome, X11, Virtual };
    struct DesktopChoice {
        const char* name;
        Desktop desktop;
        // What the choice shares, for --help.
        const char* description;
    };
    static constexpr DesktopChoice kDesktops[] = {
        { "gnome", Desktop::Gnome, "the GNOME session on Wayland this runs in, through mutter's remote desktop" },
        { "x11", Desktop::X11, "the X display this runs on (DISPLAY), with its clipboard and sound" },
        { "virtual", Desktop::Virtual, "the virtual Mac's drawn desktop (ZU_VMAC_SCENARIO describes it)" },
    };
    struct UiChoice {
        const char* name;
        NUiRenderer::Mode mode;
        const char* description;
    };
    static constexpr UiChoice kUis[] = {
        { "tty", NUiRenderer::Mode::Terminal, "the window full screen, keys acting as they are pressed" },
        { "plain", NUiRenderer::Mode::Plain, "one line per change, commands typed as lines (help lists them)" },
        { "none", NUiRenderer::Mode::None, "no window" },
    };

    enum class Outcome {
        // Run the host with these options.
        Run,
        // --help: print help() and end with status 0.
        Help,
        // --check-options and the options are good: end with status 0.
        Checked,
        // A bad option: `error` says which and why; end with status 2.
        Refused,
    };

    // argv[0] is the program. The environment's DISPLAY, ZU_VMAC_SCENARIO
    // and XDG_SESSION_TYPE choose the default desktop (no scenario named:
    // GNOME in a Wayland session, else the X display when DISPLAY is set;
    // whether a Wayland session's compositor is mutter is found when the
    // desktop opens); `outputIsTerminal` the default window (full screen on
    // a terminal, plain lines otherwise).
    static Outcome parse(int argc, char** argv, const char* display, const char* scenario, const char* sessionType,
        bool outputIsTerminal, ZuHostOptions& out, std::string& error);

    // "usage: zu-host [--ui=tty|plain|none] [--desktop=gnome|x11|virtual] ...".
    static std::string usage();
    // The usage, then one line per option with what it does.
    static std::string help();

    NUiRenderer::Mode ui = NUiRenderer::Mode::Plain;
    Desktop desktop = Desktop::Virtual;
    // Why `desktop` was chosen, for the log ("GNOME: XDG_SESSION_TYPE is
    // wayland ...").
    std::string desktopReason;
    // --check-options was given: a refusal is then said as its reason
    // alone (for a script that says it in its own words).
    bool checkOnly = false;
};
