#include "platform/ui/NUiTerminalRenderer.h"

#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelector.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiCommandReader.h"
#include "platform/ui/NUiControl.h"
#include "platform/ui/NUiPopUpButton.h"
#include "platform/ui/NUiTextField.h"
#include "platform/ui/NUiWindow.h"

#define kModule "NUiTerminalRenderer"

namespace {

// Home, clear the screen.
constexpr char kTerminalClear[] = "\x1b[H\x1b[2J";
// One line even on an 80-column terminal.
constexpr char kTerminalFooter[] = "n: click  n=text: type  Tab: next window  Esc: cancel  w: close  help  q: quit";
// How long each pinned line stays on a terminal too small for all of them
// (see NUiTerminalRenderer::PinnedLine): the prompt always, then the status
// line, an alert's buttons and its question, an error, the footer, an
// alert's explanation, a notice (news once seen) and the blank rows.
constexpr int kKeepBlank = 10;
constexpr int kKeepNotice = 20;
constexpr int kKeepAlertInformative = 25;
constexpr int kKeepFooter = 30;
constexpr int kKeepError = 60;
constexpr int kKeepWaiting = 65;
constexpr int kKeepAlertMessage = 70;
constexpr int kKeepAlertButton = 80;
constexpr int kKeepStatus = 90;
constexpr int kKeepPrompt = 100;
// How long a window that asks the person's consent has been in front
// before it takes an answer: about the time it takes to see that the
// question changed.
constexpr double kTerminalConsentSeconds = 1.0;
// How long an Escape byte waits for the rest of a cursor key's sequence.
constexpr double kTerminalEscapeSeconds = 0.05;
constexpr char kTerminalEscape = 0x1b;
constexpr char kTerminalEndOfInput = 0x04; // Ctrl-D
constexpr char kTerminalKillLine = 0x15;   // Ctrl-U

bool terminalNumber(const std::string& text, uint64_t& out)
{
    if (text.empty() || text.size() > 6)
        return false;
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + uint64_t(c - '0');
    }
    return true;
}

// An entry as the screen shows it: a push or picture button framed as
// "<title>" (its name when it has no text), a field as "[text]" with its
// placeholder while empty, "(off)" after a control that takes no input now.
std::string terminalShown(const NUiRenderer::Entry& entry)
{
    std::string shown = entry.text;
    if (entry.framed) {
        std::string name = entry.row ? entry.name.substr(entry.name.find('.') + 1) : entry.name;
        shown = "<" + (shown.empty() ? name : shown) + ">";
    } else if (auto* field = NCast<NUiTextField>(entry.control)) {
        shown = "[" + shown + "]";
        NSmartPtr<NString> placeholder;
        field->placeholder(placeholder);
        if (entry.text.empty() && placeholder && placeholder->length())
            shown += " (" + NUiRenderer::oneLine(NUiRenderer::text(placeholder)) + ")";
    }
    if (entry.interactive && !entry.control->isEnabled())
        shown += " (off)";
    return shown;
}

// The C library's table of UTF-8 characters, whatever the process's own
// locale: null where it has none.
locale_t terminalCharacterTable()
{
    static locale_t table = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return table;
}

// The columns a terminal gives code point `c`: two for a wide one (CJK,
// most emoji), none for a combining mark. Without the table, a character
// outside ASCII counts two, so that a line never takes more rows than
// counted.
int terminalCharacterColumns(char32_t c)
{
    if (c < 0x80)
        return 1;
    locale_t table = terminalCharacterTable();
    if (!table)
        return 2;
    locale_t previous = uselocale(table);
    int columns = wcwidth(wchar_t(c));
    uselocale(previous);
    // Unprintable: terminals show a mark in its place.
    return columns < 0 ? 1 : columns;
}

// One character of a UTF-8 line as the terminal shows it: where it starts
// and the columns it takes (a byte that starts no valid sequence shows as
// one replacement mark).
struct TerminalCharacter {
    size_t start = 0;
    int columns = 0;
};

// The characters of a UTF-8 line, and its size last (no columns).
std::vector<TerminalCharacter> terminalCharacters(const std::string& line)
{
    std::vector<TerminalCharacter> out;
    for (size_t i = 0; i < line.size();) {
        auto byte = static_cast<unsigned char>(line[i]);
        size_t length = byte < 0x80 ? 1 : (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : (byte & 0xF8) == 0xF0 ? 4 : 0;
        char32_t c = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
        bool valid = length > 0 && i + length <= line.size();
        for (size_t k = 1; valid && k < length; ++k) {
            auto next = static_cast<unsigned char>(line[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        if (!valid) {
            out.push_back({ i, 1 });
            ++i;
            continue;
        }
        out.push_back({ i, terminalCharacterColumns(c) });
        i += length;
    }
    out.push_back({ line.size(), 0 });
    return out;
}

// A line no wider than `columns`: broken at its last blank that fits, the
// rest on rows of its own indented under it (a word wider than a row is
// cut at the row's end). Columns as the terminal counts them: a wide
// character takes two.
std::string fitLine(const std::string& line, size_t columns)
{
    std::string out;
    std::string rest = line;
    size_t lead = line.find_first_not_of(' ');
    std::string indent(lead == std::string::npos || lead + 2 > columns / 2 ? 0 : lead + 2, ' ');
    while (true) {
        std::vector<TerminalCharacter> characters = terminalCharacters(rest);
        size_t count = characters.size() - 1;
        // How many characters fit on the row, and the column each ends at.
        size_t fits = 0;
        size_t used = 0;
        std::vector<size_t> endsAt;
        while (fits < count && used + size_t(characters[fits].columns) <= columns) {
            used += size_t(characters[fits].columns);
            endsAt.push_back(used);
            ++fits;
        }
        if (fits == count) {
            out += rest;
            return out;
        }
        // A character wider than the whole row still goes on one.
        fits = std::max<size_t>(fits, 1);
        auto blank = [&](size_t c) { return rest[characters[c].start] == ' '; };
        // The last blank among the characters that fit and the one after
        // them, past the indent; two blanks (between a footer's or a list's
        // entries) first, in the row's second half.
        size_t cut = std::string::npos;
        for (size_t c = fits; c > indent.size() && cut == std::string::npos; --c) {
            if (endsAt.size() >= c && endsAt[c - 1] <= columns / 2)
                break;
            if (blank(c) && blank(c - 1))
                cut = c;
        }
        for (size_t c = fits; c > indent.size() && cut == std::string::npos; --c) {
            if (blank(c))
                cut = c;
        }
        size_t end = characters[cut == std::string::npos ? fits : cut].start;
        std::string row = rest.substr(0, end);
        while (!row.empty() && row.back() == ' ')
            row.pop_back();
        out += row + "\n";
        size_t next = rest.find_first_not_of(' ', end);
        rest = next == std::string::npos ? std::string() : indent + rest.substr(next);
        if (rest.empty())
            return out;
    }
}

// Every line of `text` no wider than `columns`; its line ends kept.
std::string fitWidth(const std::string& text, int columns)
{
    if (columns <= 0)
        return text;
    std::string out;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        bool ended = end != std::string::npos;
        end = ended ? end : text.size();
        out += fitLine(text.substr(start, end - start), size_t(columns));
        if (ended)
            out += '\n';
        start = end + 1;
    }
    return out;
}

// The status line within `columns`: "Status: ..." on a row of its own
// when the whole does not fit, then broken at blanks as any line.
std::string fitStatus(const std::string& status, int columns)
{
    if (columns <= 0 || NUiTerminalRenderer::terminalRows(status, columns) <= 1)
        return status;
    std::string split = status;
    size_t at = split.find(" | Status: ");
    if (at != std::string::npos)
        split.replace(at, 3, " |\n");
    return fitWidth(split, columns);
}

} // namespace

NUiTerminalRenderer::NUiTerminalRenderer(int inputFd, int outputFd)
    : NUiRenderer(inputFd, outputFd, NUiOutputQueue::Kind::Screens)
{
    setReadsKeys(true);
}

NUiTerminalRenderer::~NUiTerminalRenderer()
{
    NUiRenderer::stop();
    giveTerminalBack();
}

void NUiTerminalRenderer::start()
{
    takeTerminal();
    NUiRenderer::start();
}

void NUiTerminalRenderer::stop()
{
    NUiRenderer::stop();
    giveTerminalBack();
}

// Keys come as they are pressed, without the terminal's echo: the screen
// shows the line being typed.
void NUiTerminalRenderer::takeTerminal()
{
    if (m_terminalTaken || m_inputFd < 0 || !isatty(m_inputFd) || tcgetattr(m_inputFd, &m_savedTerminal) != 0)
        return;
    struct termios keys = m_savedTerminal;
    keys.c_lflag &= ~tcflag_t(ICANON | ECHO | IEXTEN);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    if (tcsetattr(m_inputFd, TCSANOW, &keys) != 0) {
        NLog(kModule, this, kNLogLevelWarn, "the terminal stays in line mode");
        return;
    }
    m_terminalTaken = true;
}

void NUiTerminalRenderer::giveTerminalBack()
{
    if (!m_terminalTaken)
        return;
    m_terminalTaken = false;
    tcsetattr(m_inputFd, TCSANOW, &m_savedTerminal);
}

double NUiTerminalRenderer::now()
{
    if (m_clockForTesting)
        return m_clockForTesting();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void NUiTerminalRenderer::setClockForTesting(std::function<double()> clock)
{
    m_clockForTesting = std::move(clock);
}

void NUiTerminalRenderer::setFocus(NUiWindow* window)
{
    if (window == m_focused.get())
        return;
    m_focused = window;
    m_focusedSince = now();
    if (!window)
        return;
    std::erase_if(m_focusHistory, [&](const NSmartPtr<NUiWindow>& w) { return w.get() == window; });
    m_focusHistory.emplace_back(window);
}

bool NUiTerminalRenderer::takesFocusAsItShows(NUiWindow* window, bool focusShown)
{
    // A question someone else may raise never takes the place of what the
    // person reads or types in: the keys meant there would answer it. It
    // comes to the front only where nothing else is.
    return !focusShown || !window->asksConsent();
}

NUiWindow* NUiTerminalRenderer::focusedWindow()
{
    std::vector<NSmartPtr<NUiWindow>> visible;
    for (uint64_t w = 0; w < m_application->windowCount(); ++w) {
        if (m_application->windowAt(w)->isVisible())
            visible.emplace_back(m_application->windowAt(w));
    }
    auto isIn = [](const std::vector<NSmartPtr<NUiWindow>>& list, NUiWindow* window) {
        return std::any_of(list.begin(), list.end(), [&](const NSmartPtr<NUiWindow>& w) { return w.get() == window; });
    };
    std::erase_if(m_focusHistory, [&](const NSmartPtr<NUiWindow>& w) { return !isIn(visible, w.get()); });
    bool focusShown = m_focused && isIn(visible, m_focused);
    // A window shown since the last look takes the focus (but see
    // takesFocusAsItShows): the key window among them, else the last (a
    // sheet is shown without becoming key). The others wait, said under
    // the screen, until the person goes to them.
    NUiWindow* fresh = nullptr;
    for (const NSmartPtr<NUiWindow>& window : visible) {
        if (!isIn(m_seen, window) && takesFocusAsItShows(window, focusShown) && (!fresh || !fresh->isKey()))
            fresh = window;
    }
    if (fresh) {
        setFocus(fresh);
    } else if (!focusShown) {
        // The focused window went away: the one the person had in front
        // before it, else the first that asks no consent (the main
        // window), else the key window, else the first.
        NSmartPtr<NUiWindow> next = m_focusHistory.empty() ? nullptr : m_focusHistory.back();
        for (uint64_t i = 0; !next && i < visible.size(); ++i) {
            if (!visible[i]->asksConsent())
                next = visible[i];
        }
        if (!next) {
            m_application->keyWindow(next);
            if (next && !isIn(visible, next))
                next = nullptr;
        }
        setFocus(next ? next.get() : visible.empty() ? nullptr : visible.front().get());
    }
    m_seen = std::move(visible);
    return m_focused.get();
}

bool NUiTerminalRenderer::consentTooSoon(NUiWindow* window)
{
    return window && window->asksConsent() && window == m_focused.get() && now() - m_focusedSince < kTerminalConsentSeconds;
}

bool NUiTerminalRenderer::refusedAsTooSoon(NUiWindow* window)
{
    if (!consentTooSoon(window))
        return false;
    showError(describedWindow(window) + " has just come up: read it; it takes an answer once it has been on the screen for a second");
    return true;
}

std::string NUiTerminalRenderer::describedWindow(NUiWindow* window)
{
    if (!window)
        return "no window";
    NSmartPtr<NString> title;
    window->title(title);
    std::string described = "\"" + oneLine(text(title)) + "\" [" + windowName(window) + "]";
    if (!window->asksConsent())
        return described;
    // A question tells whose it is by its first text (two of them differ
    // only there).
    std::vector<Entry> entries;
    windowEntries(window, entries);
    for (const Entry& entry : entries) {
        if (entry.interactive || entry.collapsed || entry.text.empty())
            continue;
        std::string question = oneLine(entry.text);
        if (question.size() > 80)
            question = question.substr(0, 77) + "...";
        return described + " (" + question + ")";
    }
    return described;
}

std::string NUiTerminalRenderer::waitingLine()
{
    std::vector<NUiWindow*> waiting;
    for (const NSmartPtr<NUiWindow>& window : m_seen) {
        bool visited = std::any_of(m_focusHistory.begin(), m_focusHistory.end(),
            [&](const NSmartPtr<NUiWindow>& w) { return w.get() == window.get(); });
        if (!visited && window.get() != m_focused.get())
            waiting.push_back(window.get());
    }
    if (waiting.empty())
        return "";
    if (waiting.size() == 1)
        return "waiting: " + describedWindow(waiting.front()) + " (Tab goes to it)";
    // Names only, and a few: however many ask, the line stays short enough
    // to leave the window in front its rows.
    constexpr size_t kNamed = 3;
    std::vector<std::string> names;
    for (size_t i = 0; i < waiting.size() && i < kNamed; ++i)
        names.push_back("[" + windowName(waiting[i]) + "]");
    std::string line = "waiting: " + std::to_string(waiting.size()) + " windows, " + joined(names, ", ");
    if (waiting.size() > kNamed)
        line += " and " + std::to_string(waiting.size() - kNamed) + " more";
    return line + " (Tab goes to the next window)";
}

void NUiTerminalRenderer::numberedItems(std::vector<Numbered>& out, ScreenParts& parts)
{
    out.clear();
    parts = ScreenParts();
    NSmartPtr<NString> status;
    m_application->statusLine(status);
    if (status)
        parts.status = oneLine(text(status)) + "\n";
    std::string& screen = parts.window;
    NUiWindow* window = focusedWindow();
    parts.focused = window;
    if (window)
        m_windowShown = true;
    if (!window) {
        // Before the first window nothing has been closed: nothing to
        // bring back yet.
        screen += m_windowShown ? "(no window; reopen brings the main window back)\n" : "(no window yet)\n";
    } else {
        uint64_t position = 0;
        for (uint64_t i = 0; i < m_seen.size(); ++i) {
            if (m_seen[i].get() == window)
                position = i + 1;
        }
        NSmartPtr<NString> title;
        window->title(title);
        screen += "== " + oneLine(text(title)) + " [" + windowName(window) + "] (" + std::to_string(position) + "/"
            + std::to_string(m_seen.size()) + ") ==\n";
        if (consentTooSoon(window))
            screen += "     (just shown: it takes no answer until it has been on the screen for a second)\n";
        std::vector<Entry> entries;
        windowEntries(window, entries);
        uint64_t row = 0;
        std::string caption;
        auto flushCaption = [&] {
            if (!caption.empty())
                screen += "     " + caption + "\n";
            caption.clear();
        };
        for (const Entry& entry : entries) {
            if (entry.collapsed)
                continue;
            if (entry.row != row) {
                flushCaption();
                row = entry.row;
                screen += "  -- row " + std::to_string(row) + " --\n";
            }
            if (entry.caption) {
                flushCaption();
                caption = entry.text;
                continue;
            }
            std::string shown = terminalShown(entry);
            if (!caption.empty())
                shown = caption + (shown.empty() ? "" : " " + shown);
            caption.clear();
            if (!entry.interactive) {
                if (!shown.empty())
                    screen += "     " + shown + "\n";
                continue;
            }
            Numbered item;
            item.control = entry.control;
            out.push_back(item);
            screen += "  " + std::to_string(out.size()) + ") " + shown;
            if (NCast<NUiPopUpButton>(entry.control)) {
                std::vector<std::string> items;
                choices(entry.control, items);
                screen += "   choices: " + joined(items, ", ");
            }
            screen += "\n";
        }
        flushCaption();
        std::string sheet;
        if (m_application->sheetNameOn(window, sheet))
            screen += "     (its sheet " + oneLine(sheet) + " is up: only the sheet takes input)\n";
    }
    for (uint64_t a = 0; a < m_application->alertCount(); ++a) {
        NUiAlert* alert = m_application->alertAt(a);
        NSmartPtr<NString> message, informative;
        alert->messageText(message);
        alert->informativeText(informative);
        std::vector<PinnedLine>& lines = parts.alerts;
        lines.push_back({ "", kKeepBlank });
        lines.push_back({ "!! " + oneLine(text(message)), kKeepAlertMessage });
        if (informative && informative->length() > 0)
            lines.push_back({ "   " + oneLine(text(informative)), kKeepAlertInformative });
        std::vector<std::pair<int64_t, std::string>> buttons;
        alertButtons(alert, buttons);
        for (const auto& [code, title] : buttons) {
            Numbered item;
            item.isAlertButton = true;
            item.alert = alert;
            item.alertCode = code;
            out.push_back(item);
            lines.push_back({ "  " + std::to_string(out.size()) + ") <" + title + ">", kKeepAlertButton });
        }
    }
}

std::string NUiTerminalRenderer::shownInput(const std::vector<Numbered>& items)
{
    // "N=TEXT" or "type N TEXT" into a secure field: the text as bullets.
    size_t at = m_typed.find_first_not_of(' ');
    size_t secret = std::string::npos;
    if (at != std::string::npos && m_typed.compare(at, 5, "type ") == 0)
        at = m_typed.find_first_not_of(' ', at + 5);
    if (at != std::string::npos) {
        size_t end = m_typed.find_first_not_of("0123456789", at);
        uint64_t number = 0;
        if (end != std::string::npos && end > at && end - at <= 6
            && (m_typed[end] == '=' || m_typed[end] == ' ')) {
            number = std::stoull(m_typed.substr(at, end - at));
            auto* field = number >= 1 && number <= items.size() ? NCast<NUiTextField>(items[number - 1].control)
                                                                : nullptr;
            if (field && field->isSecure())
                secret = end + 1;
        }
    }
    if (secret == std::string::npos)
        return oneLine(m_typed);
    std::string shown = m_typed.substr(0, secret);
    for (size_t i = secret; i < m_typed.size(); ++i) {
        // One bullet per character: UTF-8 continuation bytes add none.
        if ((static_cast<unsigned char>(m_typed[i]) & 0xC0) != 0x80)
            shown += "\u2022";
    }
    return oneLine(shown);
}

std::string NUiTerminalRenderer::screenText()
{
    // A window that took the focus shows without the line typed for another.
    dropTypedForAnotherTarget();
    std::vector<Numbered> items;
    ScreenParts parts;
    numberedItems(items, parts);
    std::string paged = parts.window;
    if (m_showHelp) {
        std::vector<std::string> lines;
        NUiCommandReader::helpLines(NUiCommandReader::Targets::Number, lines,
            { { "N", "click control N, or answer with alert button N" },
                { "N=TEXT", "type TEXT at the end of field N" }, { "Tab", "go to the next window" },
                { "Esc", "cancel: the alert, sheet or dialog's Cancel button (with text typed: empty the line)" },
                { "w", "close the window, as its close button does (on an empty line, as it is pressed)" },
                { "q", "quit, as the menu's Quit does; with an alert showing, answer it as Esc would (on an empty "
                       "line, as it is pressed)" },
                { "PgDn PgUp", "page through a window taller than the terminal" } });
        paged += "\ncommands (N: a control's number on the screen):\n";
        for (const std::string& line : lines)
            paged += "  " + line + "\n";
    }
    std::vector<PinnedLine> bottom = { { "", kKeepBlank } };
    std::string waiting = waitingLine();
    if (!waiting.empty())
        bottom.push_back({ waiting, kKeepWaiting });
    bottom.push_back({ kTerminalFooter, kKeepFooter });
    if (!m_error.empty())
        bottom.push_back({ "error: " + m_error, kKeepError });
    if (!m_notice.empty())
        bottom.push_back({ "note: " + m_notice, kKeepNotice });
    bottom.push_back({ "> " + shownInput(items), kKeepPrompt });
    // A new window, or help shown or gone, starts at its top.
    std::string pageKey = std::to_string(reinterpret_cast<uintptr_t>(parts.focused)) + (m_showHelp ? "+help" : "");
    if (pageKey != m_pageKey) {
        m_pageKey = pageKey;
        m_pageOffset = 0;
    }
    // Each line within the terminal's width, broken at blanks: the rows
    // counted are then the rows the terminal shows.
    std::vector<PinnedLine> top;
    int rows = 0, columns = 0;
    bool sized = terminalSize(rows, columns);
    std::string status = sized ? fitStatus(parts.status, columns) : parts.status;
    for (size_t start = 0; start < status.size();) {
        size_t end = status.find('\n', start);
        end = end == std::string::npos ? status.size() : end;
        top.push_back({ status.substr(start, end - start), top.empty() ? kKeepStatus : kKeepStatus - 1 });
        start = end + 1;
    }
    return fitScreen(top, sized ? fitWidth(paged, columns) : paged, parts.alerts, bottom);
}

void NUiTerminalRenderer::setSizeForTesting(int rows, int columns)
{
    m_rowsForTesting = rows;
    m_columnsForTesting = columns;
}

bool NUiTerminalRenderer::terminalSize(int& rows, int& columns)
{
    if (m_rowsForTesting > 0 && m_columnsForTesting > 0) {
        rows = m_rowsForTesting;
        columns = m_columnsForTesting;
        return true;
    }
    struct winsize size {};
    if (m_outputFd < 0 || ioctl(m_outputFd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
        return false;
    rows = size.ws_row;
    columns = size.ws_col;
    return true;
}

// The lines of `lines`, each ended, the last (the prompt) without its end.
std::string NUiTerminalRenderer::joinedPinned(const std::vector<PinnedLine>& lines, bool last)
{
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i)
        out += lines[i].text + (last && i + 1 == lines.size() ? "" : "\n");
    return out;
}

// The status line on top and the footer, messages and input at the bottom
// always show; the alerts too, right above the footer. What does not fit
// between them (a tall window, help) is shown a page at a time.
std::string NUiTerminalRenderer::fitScreen(const std::vector<PinnedLine>& topLines, const std::string& paged,
    const std::vector<PinnedLine>& pinnedLines, const std::vector<PinnedLine>& bottomLines)
{
    int rows = 0, columns = 0;
    bool sized = terminalSize(rows, columns);
    // Within the width: one row a line from here on.
    auto fitted = [&](const std::vector<PinnedLine>& lines) {
        std::vector<PinnedLine> out;
        for (const PinnedLine& line : lines) {
            std::string text = sized ? fitLine(line.text, size_t(columns)) : line.text;
            for (size_t start = 0; start <= text.size();) {
                size_t end = text.find('\n', start);
                end = end == std::string::npos ? text.size() : end;
                out.push_back({ text.substr(start, end - start), line.keep });
                start = end + 1;
            }
        }
        return out;
    };
    std::string top = joinedPinned(topLines, false);
    std::string pinned = joinedPinned(fitted(pinnedLines), false);
    std::string bottom = joinedPinned(fitted(bottomLines), true);
    std::string whole = top + paged + pinned + bottom;
    if (!sized || terminalRows(whole, columns) <= rows) {
        m_pageOffset = 0;
        m_pageShown = 0;
        return whole;
    }
    std::vector<std::string> lines;
    for (size_t start = 0; start < paged.size();) {
        size_t end = paged.find('\n', start);
        end = end == std::string::npos ? paged.size() : end + 1;
        lines.push_back(paged.substr(start, end - start));
        start = end;
    }
    int room = rows - terminalRows(top, columns) - terminalRows(pinned, columns) - terminalRows(bottom, columns) - 1;
    if (room < 1) {
        // Not a line of the window beside the alert: the alert and the
        // prompt stay in view, as much of the rest as fits.
        m_pageOffset = 0;
        m_pageShown = 0;
        std::vector<PinnedLine> all = topLines;
        for (const std::vector<PinnedLine>* part : { &pinnedLines, &bottomLines })
            all.insert(all.end(), part->begin(), part->end());
        return fitPinned(all, rows, columns);
    }
    // The last offset whose lines fill the room to the end.
    size_t last = lines.size();
    for (int used = 0; last > 0;) {
        int needed = terminalRows(lines[last - 1], columns);
        if (used + needed > room)
            break;
        used += needed;
        --last;
    }
    m_pageOffset = std::min(m_pageOffset, last);
    size_t end = m_pageOffset;
    for (int used = 0; end < lines.size();) {
        int needed = terminalRows(lines[end], columns);
        if (end > m_pageOffset && used + needed > room)
            break;
        used += needed;
        ++end;
    }
    m_pageShown = end - m_pageOffset;
    std::string shown;
    for (size_t i = m_pageOffset; i < end; ++i)
        shown += lines[i];
    std::string marker = "-- lines " + std::to_string(m_pageOffset + 1) + "-" + std::to_string(end) + " of "
        + std::to_string(lines.size()) + (end < lines.size() ? ": PgDn for more" : "")
        + (m_pageOffset > 0 ? (end < lines.size() ? ", PgUp back" : ": PgUp back") : "") + " --\n";
    return top + shown + marker + pinned + bottom;
}

std::string NUiTerminalRenderer::fitPinned(const std::vector<PinnedLine>& lines, int rows, int columns)
{
    // Every line as the rows it takes; a row's line and whether it is the
    // line's last row.
    struct Row {
        std::string text;
        int keep = 0;
        size_t line = 0;
        bool kept = true;
    };
    std::vector<Row> all;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string text = fitLine(lines[i].text, size_t(columns));
        for (size_t start = 0; start <= text.size();) {
            size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end;
            all.push_back({ text.substr(start, end - start), lines[i].keep, i });
            start = end + 1;
        }
    }
    // The row that goes next: of the lines that stay least, the last row
    // (a line loses its end first); of the prompt, the first (the text
    // cursor stays at its end).
    int left = int(all.size());
    while (left > std::max(rows, 1)) {
        size_t drop = all.size();
        for (size_t r = 0; r < all.size(); ++r) {
            if (!all[r].kept)
                continue;
            if (drop == all.size() || all[r].keep < all[drop].keep
                || (all[r].keep == all[drop].keep && all[r].keep != kKeepPrompt))
                drop = r;
        }
        all[drop].kept = false;
        --left;
    }
    std::string out;
    for (size_t r = 0; r < all.size(); ++r) {
        if (!all[r].kept)
            continue;
        std::string text = all[r].text;
        // A line cut short ends with an ellipsis in its last column.
        bool cut = all[r].keep != kKeepPrompt && r + 1 < all.size() && all[r + 1].line == all[r].line && !all[r + 1].kept;
        if (cut) {
            const int mark = terminalCharacterColumns(0x2026);
            std::vector<TerminalCharacter> characters = terminalCharacters(text);
            size_t keep = 0;
            for (int used = 0; keep + 1 < characters.size() && used + characters[keep].columns + mark <= columns; ++keep)
                used += characters[keep].columns;
            text = text.substr(0, characters[keep].start) + "\u2026";
        }
        out += text + "\n";
    }
    // The prompt ends the screen: the text cursor stays on its row.
    if (!out.empty())
        out.pop_back();
    return out;
}

int NUiTerminalRenderer::terminalRows(const std::string& text, int columns)
{
    // As the terminal wraps: a character that does not fit on the row (a
    // wide one in its last column) starts the next.
    int rows = 0;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        bool ended = end != std::string::npos;
        end = ended ? end : text.size();
        if (!ended && start == end)
            break;
        std::vector<TerminalCharacter> characters = terminalCharacters(text.substr(start, end - start));
        int used = 0;
        ++rows;
        for (size_t c = 0; c + 1 < characters.size(); ++c) {
            if (used + characters[c].columns > columns && used > 0) {
                ++rows;
                used = 0;
            }
            used += characters[c].columns;
        }
        start = end + 1;
    }
    return rows;
}

void NUiTerminalRenderer::pageDown()
{
    m_pageOffset += std::max<size_t>(m_pageShown, 1);
}

void NUiTerminalRenderer::pageUp()
{
    m_pageOffset -= std::min(m_pageOffset, std::max<size_t>(m_pageShown, 1));
}

void NUiTerminalRenderer::render()
{
    std::string screen = screenText();
    m_drawnFocus = m_focused;
    currentAlerts(m_drawnAlerts);
    // A terminal that changed its size is drawn again, even with the same
    // text: the terminal may have wrapped or cut what it showed.
    int rows = 0, columns = 0;
    std::string size = terminalSize(rows, columns) ? std::to_string(rows) + "x" + std::to_string(columns) : "";
    if (screen == m_shown && size == m_shownSize)
        return;
    m_shown = screen;
    m_shownSize = size;
    std::string output = kTerminalClear;
    for (char c : screen)
        output += c == '\n' ? std::string("\r\n") : std::string(1, c);
    write(output);
}

void NUiTerminalRenderer::showError(const std::string& message)
{
    m_error = oneLine(message);
}

void NUiTerminalRenderer::showNotice(const std::string& notice)
{
    m_notice = oneLine(notice);
}

void NUiTerminalRenderer::handleKeys(const std::string& bytes)
{
    // A notice has been seen once a key is pressed: it leaves the screen
    // (a notice the key itself brings stays, and so does one the screen
    // drawn for the key brought).
    if (!bytes.empty() && !m_noticeUnseen)
        m_notice.clear();
    m_noticeUnseen = false;
    for (char c : bytes) {
        if (m_escape == EscapeState::Sequence) {
            if (c >= 0x40 && c <= 0x7E) {
                m_escape = EscapeState::None;
                if (c == '~' && m_escapeParameters == "5")
                    pageUp();
                else if (c == '~' && m_escapeParameters == "6")
                    pageDown();
            } else if (m_escapeParameters.size() < 16) {
                m_escapeParameters.push_back(c);
            }
            continue;
        }
        if (m_escape == EscapeState::SingleShift) {
            m_escape = EscapeState::None;
            continue;
        }
        if (m_escape == EscapeState::Pending) {
            m_escape = EscapeState::None;
            // A cursor or function key: its sequence is not a command.
            if (c == '[') {
                m_escape = EscapeState::Sequence;
                m_escapeParameters.clear();
                continue;
            }
            if (c == 'O') {
                m_escape = EscapeState::SingleShift;
                continue;
            }
            escapeKey();
        }
        switch (c) {
        case kTerminalEscape:
            m_escape = EscapeState::Pending;
            break;
        case '\n':
        case '\r':
            runTypedLine();
            break;
        case '\t':
            // Between words a tab is a blank; alone it is the Tab key.
            if (m_typed.empty())
                nextWindow();
            else if (!m_typedTooLong)
                m_typed.push_back(' ');
            break;
        case 0x7F:
        case 0x08:
            while (!m_typed.empty() && (static_cast<unsigned char>(m_typed.back()) & 0xC0) == 0x80)
                m_typed.pop_back();
            if (!m_typed.empty())
                m_typed.pop_back();
            m_typedTooLong = false;
            break;
        case kTerminalKillLine:
            m_typed.clear();
            m_typedTooLong = false;
            break;
        case kTerminalEndOfInput:
            if (m_typed.empty())
                inputDidEnd();
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                break;
            // On an empty line q and w act as they are pressed; after
            // other characters they are text like any other.
            if ((c == 'q' || c == 'w') && m_typed.empty() && !m_typedTooLong) {
                handleLine(std::string(1, c));
                break;
            }
            if (m_typed.empty() && !m_typedTooLong)
                noteTypingTarget();
            if (m_typed.size() >= NUiCommandReader::kMostLineBytes)
                m_typedTooLong = true;
            else
                m_typed.push_back(c);
            break;
        }
    }
    m_keysSeenValid = false;
    m_noticeUnseen = false;
    // An Escape alone is the Escape key, unless the rest of a sequence
    // follows at once.
    if (m_escape == EscapeState::Pending) {
        NMainRunLoop::shared()->performAfterDelay(
            NSelectorWeak(this, &NUiTerminalRenderer::escapeTimedOut, ++m_escapeGeneration), kTerminalEscapeSeconds);
    }
}

void NUiTerminalRenderer::escapeTimedOut(uint64_t generation)
{
    if (generation != m_escapeGeneration || m_escape != EscapeState::Pending)
        return;
    m_escape = EscapeState::None;
    render();
    escapeKey();
    render();
}

void NUiTerminalRenderer::currentAlerts(std::vector<NSmartPtr<NUiAlert>>& out)
{
    out.clear();
    for (uint64_t a = 0; a < m_application->alertCount(); ++a)
        out.emplace_back(m_application->alertAt(a));
}

void NUiTerminalRenderer::keysArrived()
{
    m_keysSeenValid = true;
    m_keysSeenFocus = m_drawnFocus;
    m_keysSeenAlerts = m_drawnAlerts;
}

void NUiTerminalRenderer::noteTypingTarget()
{
    // What the screen showed when the key was pressed, not a window that
    // took the focus since (the screen is drawn again just before the keys
    // are handled).
    if (m_keysSeenValid) {
        m_typedFor = m_keysSeenFocus;
        m_typedAlerts = m_keysSeenAlerts;
        return;
    }
    m_typedFor = focusedWindow();
    currentAlerts(m_typedAlerts);
}

bool NUiTerminalRenderer::dropTypedForAnotherTarget()
{
    if (m_typed.empty() && !m_typedTooLong)
        return false;
    NSmartPtr<NUiWindow> focused = focusedWindow();
    std::vector<NSmartPtr<NUiAlert>> alerts;
    currentAlerts(alerts);
    bool sameAlerts = alerts.size() == m_typedAlerts.size()
        && std::equal(alerts.begin(), alerts.end(), m_typedAlerts.begin(),
            [](const NSmartPtr<NUiAlert>& a, const NSmartPtr<NUiAlert>& b) { return a.get() == b.get(); });
    if (focused.get() == m_typedFor.get() && sameAlerts)
        return false;
    std::string notice = "what was typed for " + describedWindow(m_typedFor.get()) + " was dropped: ";
    notice += focused.get() != m_typedFor.get() ? describedWindow(focused.get()) + " has the focus now"
                                                : std::string(alerts.size() > m_typedAlerts.size() ? "an alert showed" : "the alerts changed");
    m_typed.clear();
    m_typedTooLong = false;
    m_typedFor = nullptr;
    m_typedAlerts.clear();
    m_error.clear();
    m_showHelp = false;
    showNotice(notice);
    // Dropped as the screen is drawn for keys just read: the person has
    // not seen the notice yet, and those keys must not take it away.
    m_noticeUnseen = m_keysSeenValid;
    return true;
}

void NUiTerminalRenderer::runTypedLine()
{
    // Typed for a window that no longer has the focus: never run here.
    if (dropTypedForAnotherTarget())
        return;
    std::string line;
    line.swap(m_typed);
    bool tooLong = m_typedTooLong;
    m_typedTooLong = false;
    NSmartPtr<NString> checked;
    if (!tooLong)
        NString::withBytes(line.data(), line.size(), kNStringEncodingUTF8, checked);
    if (!checked) {
        m_showHelp = false;
        m_notice.clear();
        showError(tooLong ? "line too long" : "line is not UTF-8");
        return;
    }
    handleLine(line);
}

void NUiTerminalRenderer::nextWindow()
{
    m_error.clear();
    m_notice.clear();
    m_showHelp = false;
    NUiWindow* focused = focusedWindow();
    for (uint64_t i = 0; focused && i < m_seen.size(); ++i) {
        if (m_seen[i].get() == focused) {
            setFocus(m_seen[(i + 1) % m_seen.size()].get());
            break;
        }
    }
}

void NUiTerminalRenderer::escapeKey()
{
    m_error.clear();
    m_notice.clear();
    m_showHelp = false;
    // With text typed, Escape takes the text back.
    if (!m_typed.empty() || m_typedTooLong) {
        m_typed.clear();
        m_typedTooLong = false;
        return;
    }
    if (m_application->alertCount() > 0) {
        NSmartPtr<NUiAlert> alert = m_application->alertAt(m_application->alertCount() - 1);
        int64_t code = 0;
        if (!alert->cancelCode(code))
            showError("the alert has no Cancel button: answer it with one of its numbers");
        else
            alert->answerWithCode(code);
        return;
    }
    NSmartPtr<NUiWindow> window = focusedWindow();
    std::string error;
    if (!window)
        showError("no window");
    else if (!refusedAsTooSoon(window) && !escapeInWindow(window, error))
        showError(error);
}

void NUiTerminalRenderer::closeFocusedWindow()
{
    NSmartPtr<NUiWindow> window = focusedWindow();
    std::string error;
    if (!window)
        showError("no window to close");
    else if (!refusedAsTooSoon(window) && !closeWindow(window, error))
        showError(error);
}

void NUiTerminalRenderer::handleLine(const std::string& rawLine)
{
    std::string line = rawLine;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    m_error.clear();
    m_notice.clear();
    m_showHelp = false;
    if (line.empty())
        return;
    if (line.find_first_not_of('\t') == std::string::npos) {
        for (size_t i = 0; i < line.size(); ++i)
            nextWindow();
        return;
    }
    if (line == "q") {
        NUiCommand quitCommand;
        quitCommand.kind = NUiCommand::Kind::Quit;
        runCommand(quitCommand);
        return;
    }
    if (line == "w") {
        closeFocusedWindow();
        return;
    }
    // The short forms: "n" clicks, "n=text" types.
    size_t equals = line.find('=');
    uint64_t number = 0;
    NUiCommand command;
    if (terminalNumber(line.substr(0, equals), number)) {
        command.kind = equals == std::string::npos ? NUiCommand::Kind::Click : NUiCommand::Kind::Type;
        command.control = line.substr(0, equals);
        if (equals != std::string::npos)
            command.text = line.substr(equals + 1);
        runCommand(command);
        return;
    }
    std::string error;
    if (!NUiCommandReader::parse(line, command, error, NUiCommandReader::Targets::Number)) {
        showError(error.compare(0, 15, "unknown command") == 0
                ? "unknown input: " + line.substr(0, 32) + " (help lists the commands)"
                : error);
        return;
    }
    runCommand(command);
}

void NUiTerminalRenderer::runCommand(const NUiCommand& command)
{
    switch (command.kind) {
    case NUiCommand::Kind::None:
        return;
    case NUiCommand::Kind::Help:
        m_showHelp = true;
        return;
    case NUiCommand::Kind::Quit:
        // An alert showing is answered, not covered by the quit question.
        if (m_application->alertCount() > 0) {
            NSmartPtr<NUiAlert> alert = m_application->alertAt(m_application->alertCount() - 1);
            int64_t code = alert->unattendedAnswer();
            alert->cancelCode(code);
            alert->answerWithCode(code);
            return;
        }
        quit();
        return;
    case NUiCommand::Kind::Alert:
        if (!answerAlert(command.code))
            showError(m_application->alertCount() ? "the alert has no such button" : "no alert is showing");
        return;
    case NUiCommand::Kind::Close:
        closeFocusedWindow();
        return;
    case NUiCommand::Kind::Reopen:
        reopen();
        return;
    case NUiCommand::Kind::Escape:
        if (command.control.empty()) {
            escapeKey();
            return;
        }
        break;
    case NUiCommand::Kind::Dump:
        return;
    default:
        break;
    }
    uint64_t number = 0;
    terminalNumber(command.control, number);
    std::vector<Numbered> items;
    ScreenParts parts;
    numberedItems(items, parts);
    if (number == 0 || number > items.size()) {
        showError("no control " + command.control);
        return;
    }
    const Numbered& item = items[number - 1];
    if (item.isAlertButton) {
        NSmartPtr<NUiAlert> alert = item.alert;
        if (command.kind != NUiCommand::Kind::Click || !alert->answerWithCode(item.alertCode))
            showError("alert buttons are clicked, not typed into");
        return;
    }
    if (refusedAsTooSoon(parts.focused))
        return;
    std::string error;
    if (!actOnControl(command, item.control, command.control, error))
        showError(error);
}
