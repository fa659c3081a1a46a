#include "app/ZuHostOptions.h"

#include <cstring>
#include <vector>

namespace {

constexpr char kHostUiOption[] = "--ui";
constexpr char kHostDesktopOption[] = "--desktop";
constexpr char kHostCheckOption[] = "--check-options";

template <typename Choice, size_t N>
std::vector<std::string> hostChoiceNames(const Choice (&choices)[N])
{
    std::vector<std::string> names;
    for (const Choice& choice : choices)
        names.emplace_back(choice.name);
    return names;
}

// "a, b or c".
std::string hostSentence(const std::vector<std::string>& names)
{
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i)
            out += i + 1 == names.size() ? " or " : ", ";
        out += names[i];
    }
    return out;
}

// "a|b|c".
std::string hostAlternatives(const std::vector<std::string>& names)
{
    std::string out;
    for (size_t i = 0; i < names.size(); ++i)
        out += (i ? "|" : "") + names[i];
    return out;
}

// An argument as a refusal quotes it: control characters shown as "?", and
// cut to a length a line can hold.
std::string hostQuoted(const char* argument)
{
    std::string out(argument, strnlen(argument, 200));
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return out;
}

// The value of "--name=value" in `argument`, or null when it is another
// option. "--name" alone gives an empty value.
const char* hostValueOf(const char* argument, const char* name)
{
    size_t length = std::strlen(name);
    if (std::strncmp(argument, name, length) != 0)
        return nullptr;
    if (argument[length] == '=')
        return argument + length + 1;
    return argument[length] == '\0' ? argument + length : nullptr;
}

// The choice `value` names among `choices`, else null with the refusal in
// `error`: "unknown desktop foo: choose gnome, x11 or virtual".
template <typename Choice, size_t N>
const Choice* hostChoiceNamed(const Choice (&choices)[N], const char* option, const char* what, const char* value,
    std::string& error)
{
    for (const Choice& choice : choices) {
        if (std::strcmp(choice.name, value) == 0)
            return &choice;
    }
    std::string names = hostSentence(hostChoiceNames(choices));
    error = value[0] ? "unknown " + std::string(what) + " " + hostQuoted(value) + ": choose " + names
                     : std::string(option) + " needs a value: choose " + names;
    return nullptr;
}

} // namespace

std::string ZuHostOptions::usage()
{
    return "usage: zu-host [--ui=" + hostAlternatives(hostChoiceNames(kUis)) + "] [--desktop="
        + hostAlternatives(hostChoiceNames(kDesktops)) + "] [--dc NAME] [--appcast=URL]";
}

std::string ZuHostOptions::help()
{
    std::string out = usage() + "\n\nThe quick-connect host: it shows its computer id and access code, and a viewer given "
                                "both\nsees and controls this desktop.\n\n";
    out += "  --ui=NAME        how its window shows (default: tty on a terminal, else plain):\n";
    for (const UiChoice& choice : kUis)
        out += "                     " + std::string(choice.name) + ": " + choice.description + "\n";
    out += "  --desktop=NAME   the desktop viewers see and control (default when ZU_VMAC_SCENARIO is not set:\n"
           "                   gnome when XDG_SESSION_TYPE is wayland, x11 when DISPLAY is set; else virtual):\n";
    for (const DesktopChoice& choice : kDesktops)
        out += "                     " + std::string(choice.name) + ": " + choice.description + "\n";
    out += "  --dc NAME        register with the gateway's data centre NAME instead of the one it chooses\n"
           "  --appcast=URL    check URL for updates instead of the stored update feed\n"
           "  --check-options  check the options as a run would, then end (status 0, or 2 with the reason)\n"
           "  -h, --help       this text\n\n"
           "Exit status: 0 after a quit, 1 when it refused to start (another instance, the full agent, a\n"
           "desktop it cannot open), 2 for a bad option.\n";
    return out;
}

ZuHostOptions::Outcome ZuHostOptions::parse(int argc, char** argv, const char* display, const char* scenario,
    const char* sessionType, bool outputIsTerminal, ZuHostOptions& out, std::string& error)
{
    out = ZuHostOptions();
    error.clear();
    out.ui = outputIsTerminal ? NUiRenderer::Mode::Terminal : NUiRenderer::Mode::Plain;
    out.desktop = Desktop::Virtual;
    bool hasDisplay = display && display[0];
    if (scenario && scenario[0]) {
        out.desktopReason = "the virtual desktop: ZU_VMAC_SCENARIO names a scenario";
    } else if (sessionType && std::strcmp(sessionType, "wayland") == 0) {
        out.desktop = Desktop::Gnome;
        // A DISPLAY beside a Wayland session is an X display that may be the
        // compositor's XWayland (which shows only the programs that run under
        // it, not the screen) or any other X server the person reaches: the
        // line says what is known.
        out.desktopReason = std::string("the GNOME session: XDG_SESSION_TYPE is wayland")
            + (hasDisplay ? std::string(" (DISPLAY ") + display
                        + " is set too: an X display, perhaps its XWayland, which would hold only the programs that "
                          "run under it)"
                          : std::string());
    } else if (hasDisplay) {
        out.desktop = Desktop::X11;
        out.desktopReason = std::string("X display ") + display + ": DISPLAY is set and XDG_SESSION_TYPE is "
            + (sessionType && sessionType[0] ? std::string(sessionType) : std::string("not set"));
    } else {
        out.desktopReason = "the virtual desktop: neither XDG_SESSION_TYPE=wayland nor DISPLAY is set";
    }
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], kHostCheckOption) == 0)
            out.checkOnly = true;
    }
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
            help = true;
            continue;
        }
        if (std::strcmp(argument, kHostCheckOption) == 0)
            continue;
        if (const char* value = hostValueOf(argument, kHostUiOption)) {
            const UiChoice* choice = hostChoiceNamed(kUis, kHostUiOption, "ui", value, error);
            if (!choice)
                return Outcome::Refused;
            out.ui = choice->mode;
            continue;
        }
        if (const char* value = hostValueOf(argument, kHostDesktopOption)) {
            const DesktopChoice* choice = hostChoiceNamed(kDesktops, kHostDesktopOption, "desktop", value, error);
            if (!choice)
                return Outcome::Refused;
            out.desktop = choice->desktop;
            out.desktopReason = std::string("--desktop=") + value + " was given";
            continue;
        }
        // The delegate's: the data centre takes the next argument whatever
        // it is (as the last argument it is ignored), and the feed is what
        // follows "--appcast" and one separator character.
        if (std::strcmp(argument, "--dc") == 0) {
            ++i;
            continue;
        }
        if (std::strncmp(argument, "--appcast", 9) == 0)
            continue;
        if (argument[0] == '-') {
            error = "unknown option " + hostQuoted(argument);
            return Outcome::Refused;
        }
        error = "unexpected argument " + hostQuoted(argument);
        return Outcome::Refused;
    }
    if (help)
        return Outcome::Help;
    return out.checkOnly ? Outcome::Checked : Outcome::Run;
}
