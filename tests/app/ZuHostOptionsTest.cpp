// zu-host's command line: what each argument list gives (the window, the
// desktop, the defaults from the environment), the delegate's own options
// let through as the delegate reads them, and every refusal naming what is
// wrong; the usage, the help and the refusals all list the choices from the
// one list each option has.
#include "app/ZuHostOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
    ZuHostOptions::Outcome outcome;
    ZuHostOptions options;
    std::string error;
};

Parsed optionsParse(std::vector<std::string> words, const char* display = nullptr, const char* scenario = nullptr,
    bool terminal = false, const char* sessionType = nullptr)
{
    words.insert(words.begin(), "zu-host");
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    Parsed out;
    out.outcome = ZuHostOptions::parse(int(words.size()), argv.data(), display, scenario, sessionType, terminal,
        out.options, out.error);
    return out;
}

} // namespace

TEST(ZuHostOptions, ReadsTheWindowAndTheDesktop)
{
    using Mode = NUiRenderer::Mode;
    using Desktop = ZuHostOptions::Desktop;
    struct Case {
        const char* name;
        std::vector<std::string> words;
        const char* display;
        const char* scenario;
        bool terminal;
        Mode ui;
        Desktop desktop;
        const char* sessionType = nullptr;
    };
    const Case cases[] = {
        // A Wayland session is GNOME's by default, XWayland's DISPLAY
        // notwithstanding; whether its compositor is mutter is found when
        // the desktop opens.
        { "a Wayland session", {}, ":0", nullptr, false, Mode::Plain, Desktop::Gnome, "wayland" },
        { "a Wayland session without DISPLAY", {}, nullptr, nullptr, false, Mode::Plain, Desktop::Gnome, "wayland" },
        { "XWayland chosen", { "--desktop=x11" }, ":0", nullptr, false, Mode::Plain, Desktop::X11, "wayland" },
        { "a scenario beats Wayland", {}, ":0", "/s.json", false, Mode::Plain, Desktop::Virtual, "wayland" },
        { "an X session", {}, ":0", nullptr, false, Mode::Plain, Desktop::X11, "x11" },
        { "a text console", {}, nullptr, nullptr, false, Mode::Plain, Desktop::Virtual, "tty" },
        { "defaults on a terminal with a display", {}, ":0", nullptr, true, Mode::Terminal, Desktop::X11 },
        { "a scenario asks for the virtual Mac", {}, ":0", "/s.json", false, Mode::Plain, Desktop::Virtual },
        { "an empty DISPLAY is none", {}, "", nullptr, false, Mode::Plain, Desktop::Virtual },
        { "chosen", { "--ui=none", "--desktop=x11" }, nullptr, "/s.json", true, Mode::None, Desktop::X11 },
        { "the last one wins", { "--ui=tty", "--ui=plain", "--desktop=x11", "--desktop=virtual" }, ":0", nullptr,
            true, Mode::Plain, Desktop::Virtual },
        // The delegate's: the data centre takes the next word whatever it
        // is, and is ignored as the last one; "--appcast" with any
        // separator, or alone.
        { "the delegate's options", { "--dc", "--ui=none", "--appcast=http://feed/", "--appcast", "--dc" }, nullptr,
            nullptr, true, Mode::Terminal, Desktop::Virtual },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed parsed = optionsParse(c.words, c.display, c.scenario, c.terminal, c.sessionType);
        EXPECT_EQ(parsed.outcome, ZuHostOptions::Outcome::Run);
        EXPECT_EQ(parsed.error, "");
        EXPECT_EQ(parsed.options.ui, c.ui);
        EXPECT_EQ(parsed.options.desktop, c.desktop);
    }
}

// Why the desktop was chosen is said in the host's log: with a Wayland
// session and a DISPLAY both set, that GNOME was taken for the session type
// and what DISPLAY may be; without Wayland, DISPLAY is an X display.
TEST(ZuHostOptions, SaysWhyTheDesktopWasChosen)
{
    struct Case {
        const char* name;
        std::vector<std::string> words;
        const char* display;
        const char* scenario;
        const char* sessionType;
        const char* reason;
    };
    const Case cases[] = {
        // Beside Wayland, DISPLAY is an X display that may or may not be the
        // compositor's XWayland: the line does not claim it is.
        { "Wayland and DISPLAY", {}, ":0", nullptr, "wayland",
            "the GNOME session: XDG_SESSION_TYPE is wayland (DISPLAY :0 is set too: an X display, perhaps its "
            "XWayland, which would hold only the programs that run under it)" },
        { "Wayland and a forwarded DISPLAY", {}, "localhost:10.0", nullptr, "wayland",
            "the GNOME session: XDG_SESSION_TYPE is wayland (DISPLAY localhost:10.0 is set too: an X display, "
            "perhaps its XWayland, which would hold only the programs that run under it)" },
        { "Wayland alone", {}, nullptr, nullptr, "wayland", "the GNOME session: XDG_SESSION_TYPE is wayland" },
        { "an X session", {}, ":1", nullptr, "x11", "X display :1: DISPLAY is set and XDG_SESSION_TYPE is x11" },
        { "DISPLAY alone", {}, ":1", nullptr, nullptr, "X display :1: DISPLAY is set and XDG_SESSION_TYPE is not set" },
        { "a forwarded DISPLAY in an X session", {}, "localhost:10.0", nullptr, "x11",
            "X display localhost:10.0: DISPLAY is set and XDG_SESSION_TYPE is x11" },
        { "a scenario", {}, ":0", "/s.json", "wayland", "the virtual desktop: ZU_VMAC_SCENARIO names a scenario" },
        { "nothing", {}, nullptr, nullptr, "tty",
            "the virtual desktop: neither XDG_SESSION_TYPE=wayland nor DISPLAY is set" },
        { "the option", { "--desktop=x11" }, ":0", nullptr, "wayland", "--desktop=x11 was given" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed parsed = optionsParse(c.words, c.display, c.scenario, false, c.sessionType);
        EXPECT_EQ(parsed.outcome, ZuHostOptions::Outcome::Run);
        EXPECT_EQ(parsed.options.desktopReason, c.reason);
    }
}

TEST(ZuHostOptions, RefusesWhatItDoesNotKnowByName)
{
    struct Case {
        std::vector<std::string> words;
        const char* error;
    };
    const Case cases[] = {
        { { "--frobnicate" }, "unknown option --frobnicate" },
        { { "--ui=tty", "-x" }, "unknown option -x" },
        { { "--desktop=foo" }, "unknown desktop foo: choose gnome, x11 or virtual" },
        { { "--desktop" }, "--desktop needs a value: choose gnome, x11 or virtual" },
        { { "--desktop=" }, "--desktop needs a value: choose gnome, x11 or virtual" },
        { { "--ui=bogus" }, "unknown ui bogus: choose tty, plain or none" },
        { { "--ui=TTY" }, "unknown ui TTY: choose tty, plain or none" },
        { { "--uix=tty" }, "unknown option --uix=tty" },
        { { "tty" }, "unexpected argument tty" },
        // A refusal quotes what was given on one line.
        { { "--desktop=a\nb" }, "unknown desktop a?b: choose gnome, x11 or virtual" },
        // A refusal comes before help: the person learns what was wrong.
        { { "--help", "--desktop=foo" }, "unknown desktop foo: choose gnome, x11 or virtual" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Parsed parsed = optionsParse(c.words);
        EXPECT_EQ(parsed.outcome, ZuHostOptions::Outcome::Refused);
        EXPECT_EQ(parsed.error, c.error);
    }
}

TEST(ZuHostOptions, HelpAndCheckEndWithoutRunning)
{
    EXPECT_EQ(optionsParse({ "--help" }).outcome, ZuHostOptions::Outcome::Help);
    EXPECT_EQ(optionsParse({ "--ui=none", "-h" }).outcome, ZuHostOptions::Outcome::Help);
    Parsed checked = optionsParse({ "--desktop=virtual", "--check-options" });
    EXPECT_EQ(checked.outcome, ZuHostOptions::Outcome::Checked);
    EXPECT_TRUE(checked.options.checkOnly);
    Parsed refused = optionsParse({ "--check-options", "--ui=x" });
    EXPECT_EQ(refused.outcome, ZuHostOptions::Outcome::Refused);
    EXPECT_TRUE(refused.options.checkOnly);
}

// Every choice of each list shows in the usage, in the help with what it
// does, and in the refusal of a bad value: a choice added to a list is
// offered everywhere.
TEST(ZuHostOptions, EveryChoiceIsOfferedEverywhere)
{
    std::string usage = ZuHostOptions::usage();
    std::string help = ZuHostOptions::help();
    EXPECT_EQ(help.rfind(usage + "\n", 0), 0u);
    std::string desktopRefusal = optionsParse({ "--desktop=?" }).error;
    std::string uiRefusal = optionsParse({ "--ui=?" }).error;
    for (const ZuHostOptions::DesktopChoice& choice : ZuHostOptions::kDesktops) {
        SCOPED_TRACE(choice.name);
        EXPECT_NE(usage.find(choice.name), std::string::npos);
        EXPECT_NE(help.find(std::string(choice.name) + ": " + choice.description + "\n"), std::string::npos);
        EXPECT_NE(desktopRefusal.find(choice.name), std::string::npos);
        EXPECT_EQ(optionsParse({ std::string("--desktop=") + choice.name }).options.desktop, choice.desktop);
    }
    for (const ZuHostOptions::UiChoice& choice : ZuHostOptions::kUis) {
        SCOPED_TRACE(choice.name);
        EXPECT_NE(usage.find(choice.name), std::string::npos);
        EXPECT_NE(help.find(std::string(choice.name) + ": " + choice.description + "\n"), std::string::npos);
        EXPECT_NE(uiRefusal.find(choice.name), std::string::npos);
        EXPECT_EQ(optionsParse({ std::string("--ui=") + choice.name }).options.ui, choice.mode);
    }
    for (const char* option : { "--dc NAME", "--appcast=URL", "--check-options", "--help" })
        EXPECT_NE(help.find(option), std::string::npos) << option;
}
