#include "platform/ui/NUiTerminalRenderer.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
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
constexpr char kTerminalFooter[] = "n: click  n=text: type  Tab: next window  Esc: cancel  w: close  help  q: quit\n";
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

// The byte offset of each character of a UTF-8 line, and its size last.
std::vector<size_t> characterStarts(const std::string& line)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80)
            starts.push_back(i);
    }
    starts.push_back(line.size());
    return starts;
}

// A line no wider than `columns`: broken at its last blank that fits, the
// rest on rows of its own indented under it (a word wider than a row is
// cut at the row's end).
std::string fitLine(const std::string& line, size_t columns)
{
    std::string out;
    std::string rest = line;
    size_t lead = line.find_first_not_of(' ');
    std::string indent(lead == std::string::npos || lead + 2 > columns / 2 ? 0 : lead + 2, ' ');
    while (true) {
        std::vector<size_t> starts = characterStarts(rest);
        size_t characters = starts.size() - 1;
        if (characters <= columns) {
            out += rest;
            return out;
        }
        // The last blank among the first `columns` characters and the one
        // after them, past the indent; two blanks (between a footer's or a
        // list's entries) first, in the row's second half.
        size_t cut = std::string::npos;
        for (size_t c = columns; c > std::max(indent.size(), columns / 2) && cut == std::string::npos; --c) {
            if (rest[starts[c]] == ' ' && rest[starts[c - 1]] == ' ')
                cut = c;
        }
        for (size_t c = columns; c > indent.size() && cut == std::string::npos; --c) {
            if (rest[starts[c]] == ' ')
                cut = c;
        }
        size_t end = cut == std::string::npos ? starts[columns] : starts[cut];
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
    // A window shown since the last look takes the focus: the key window
    // among them, else the last (a sheet is shown without becoming key).
    NUiWindow* fresh = nullptr;
    for (const NSmartPtr<NUiWindow>& window : visible) {
        if (!isIn(m_seen, window) && (!fresh || !fresh->isKey()))
            fresh = window;
    }
    if (fresh) {
        m_focused = fresh;
    } else if (!m_focused || !isIn(visible, m_focused)) {
        // The focused window went away: the key window, else the main one.
        NSmartPtr<NUiWindow> next;
        m_application->keyWindow(next);
        if (!next || !isIn(visible, next))
            m_application->mainWindow(next);
        m_focused = next && isIn(visible, next) ? next.get() : visible.empty() ? nullptr : visible.front().get();
    }
    m_seen = std::move(visible);
    return m_focused.get();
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
        screen += "== " + oneLine(text(title)) + " [" + oneLine(text(window->identifier())) + "] ("
            + std::to_string(position) + "/" + std::to_string(m_seen.size()) + ") ==\n";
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
        std::string& screen = parts.alerts;
        screen += "\n!! " + oneLine(text(message)) + "\n";
        if (informative && informative->length() > 0)
            screen += "   " + oneLine(text(informative)) + "\n";
        std::vector<std::pair<int64_t, std::string>> buttons;
        alertButtons(alert, buttons);
        for (const auto& [code, title] : buttons) {
            Numbered item;
            item.isAlertButton = true;
            item.alert = alert;
            item.alertCode = code;
            out.push_back(item);
            screen += "  " + std::to_string(out.size()) + ") <" + title + ">\n";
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
    std::string bottom = std::string("\n") + kTerminalFooter;
    if (!m_error.empty())
        bottom += "error: " + m_error + "\n";
    if (!m_notice.empty())
        bottom += "note: " + m_notice + "\n";
    bottom += "> " + shownInput(items);
    // A new window, or help shown or gone, starts at its top.
    std::string pageKey = std::to_string(reinterpret_cast<uintptr_t>(parts.focused)) + (m_showHelp ? "+help" : "");
    if (pageKey != m_pageKey) {
        m_pageKey = pageKey;
        m_pageOffset = 0;
    }
    // Each line within the terminal's width, broken at blanks: the rows
    // counted are then the rows the terminal shows.
    int rows = 0, columns = 0;
    if (terminalSize(rows, columns))
        return fitScreen(fitStatus(parts.status, columns), fitWidth(paged, columns), fitWidth(parts.alerts, columns),
            fitWidth(bottom, columns));
    return fitScreen(parts.status, paged, parts.alerts, bottom);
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

// The status line on top and the footer, messages and input at the bottom
// always show; the alerts too, right above the footer. What does not fit
// between them (a tall window, help) is shown a page at a time.
std::string NUiTerminalRenderer::fitScreen(const std::string& top, const std::string& paged,
    const std::string& pinned, const std::string& bottom)
{
    std::string whole = top + paged + pinned + bottom;
    int rows = 0, columns = 0;
    if (!terminalSize(rows, columns) || terminalRows(whole, columns) <= rows) {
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
        // prompt stay in view.
        m_pageOffset = 0;
        m_pageShown = 0;
        return top + pinned + bottom;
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

int NUiTerminalRenderer::terminalRows(const std::string& text, int columns)
{
    int rows = 0;
    size_t width = 0;
    bool open = false;
    for (char c : text) {
        if (c == '\n') {
            rows += width == 0 ? 1 : int((width + size_t(columns) - 1) / size_t(columns));
            width = 0;
            open = false;
            continue;
        }
        open = true;
        // Characters, not bytes: UTF-8 continuation bytes take no column.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++width;
    }
    if (open)
        rows += int((width + size_t(columns) - 1) / size_t(columns));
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
            if (m_typed.size() >= NUiCommandReader::kMostLineBytes)
                m_typedTooLong = true;
            else
                m_typed.push_back(c);
            break;
        }
    }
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

void NUiTerminalRenderer::runTypedLine()
{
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
            m_focused = m_seen[(i + 1) % m_seen.size()];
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
    else if (!escapeInWindow(window, error))
        showError(error);
}

void NUiTerminalRenderer::closeFocusedWindow()
{
    NSmartPtr<NUiWindow> window = focusedWindow();
    std::string error;
    if (!window)
        showError("no window to close");
    else if (!closeWindow(window, error))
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
    std::string error;
    if (!actOnControl(command, item.control, command.control, error))
        showError(error);
}
