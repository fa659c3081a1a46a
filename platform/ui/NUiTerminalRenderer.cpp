#include "platform/ui/NUiTerminalRenderer.h"

#include <algorithm>

#include "ZuShared/text/NString.h"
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
constexpr char kTerminalFooter[] =
    "n: click   n=text: type   choose n ITEM   Tab: next window   help: every command   q: quit\n";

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

} // namespace

NUiTerminalRenderer::NUiTerminalRenderer(int inputFd, int outputFd)
    : NUiRenderer(inputFd, outputFd, NUiOutputQueue::Kind::Screens)
{
}

NUiTerminalRenderer::~NUiTerminalRenderer() = default;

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
        NSmartPtr<NUiWindow> key;
        m_application->keyWindow(key);
        m_focused = key && isIn(visible, key) ? key.get() : visible.empty() ? nullptr : visible.front().get();
    }
    m_seen = std::move(visible);
    return m_focused.get();
}

void NUiTerminalRenderer::numberedItems(std::vector<Numbered>& out, std::string& screen)
{
    out.clear();
    screen.clear();
    NUiWindow* window = focusedWindow();
    if (!window) {
        screen += "(no window)\n";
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
    }
    for (uint64_t a = 0; a < m_application->alertCount(); ++a) {
        NUiAlert* alert = m_application->alertAt(a);
        NSmartPtr<NString> message, informative;
        alert->messageText(message);
        alert->informativeText(informative);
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
    screen += std::string("\n") + kTerminalFooter;
}

std::string NUiTerminalRenderer::screenText()
{
    std::vector<Numbered> items;
    std::string screen;
    numberedItems(items, screen);
    if (m_showHelp) {
        std::vector<std::string> lines;
        NUiCommandReader::helpLines(NUiCommandReader::Targets::Number, lines,
            { { "N", "click control N, or answer with alert button N" },
                { "N=TEXT", "type TEXT at the end of field N" }, { "Tab", "go to the next window" },
                { "q", "quit, as the menu's Quit does" } });
        screen += "\ncommands (N: a control's number on the screen):\n";
        for (const std::string& line : lines)
            screen += "  " + line + "\n";
    }
    if (!m_error.empty())
        screen += "error: " + m_error + "\n";
    return screen;
}

void NUiTerminalRenderer::render()
{
    std::string screen = screenText();
    if (screen == m_shown)
        return;
    m_shown = screen;
    std::string output = kTerminalClear;
    for (char c : screen)
        output += c == '\n' ? std::string("\r\n") : std::string(1, c);
    write(output);
}

void NUiTerminalRenderer::showError(const std::string& message)
{
    m_error = oneLine(message);
}

void NUiTerminalRenderer::handleLine(const std::string& rawLine)
{
    std::string line = rawLine;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    m_error.clear();
    m_showHelp = false;
    if (line.empty())
        return;
    if (line.find_first_not_of('\t') == std::string::npos) {
        NUiWindow* focused = focusedWindow();
        for (uint64_t i = 0; focused && i < m_seen.size(); ++i) {
            if (m_seen[i].get() == focused) {
                m_focused = m_seen[(i + line.size()) % m_seen.size()];
                break;
            }
        }
        return;
    }
    if (line == "q") {
        quit();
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
        quit();
        return;
    case NUiCommand::Kind::Alert:
        if (!answerAlert(command.code))
            showError(m_application->alertCount() ? "the alert has no such button" : "no alert is showing");
        return;
    case NUiCommand::Kind::Dump:
        return;
    default:
        break;
    }
    uint64_t number = 0;
    terminalNumber(command.control, number);
    std::vector<Numbered> items;
    std::string screen;
    numberedItems(items, screen);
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
