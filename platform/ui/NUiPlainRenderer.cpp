#include "platform/ui/NUiPlainRenderer.h"

#include "ZuShared/text/NString.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiCommandReader.h"
#include "platform/ui/NUiControl.h"
#include "platform/ui/NUiTextField.h"
#include "platform/ui/NUiWindow.h"

#define kModule "NUiPlainRenderer"

namespace {

// One entry as a piece of a line: a push or picture button framed as
// "[title]" (an untitled one in a row by its name, elsewhere left out), a
// control that takes no input now followed by "(off)".
std::string plainPiece(const NUiRenderer::Entry& entry, bool inRow)
{
    std::string piece = entry.text;
    if (entry.framed) {
        if (!piece.empty())
            piece = "[" + piece + "]";
        else if (inRow)
            piece = "[" + entry.name.substr(entry.name.find('.') + 1) + "]";
    }
    if (!piece.empty() && entry.interactive && !entry.control->isEnabled())
        piece += " (off)";
    return piece;
}

// What a line shows: whole, or without the texts that follow the time on
// their own (what decides whether the line changed).
enum class PlainTicking : uint8_t { Shown, Left };

// The pieces of one line, a label ending in ":" joined with the piece of
// the control after it (alone when that one shows nothing).
std::string plainJoin(const std::vector<NUiRenderer::Entry>& entries, bool inRow,
    PlainTicking ticking = PlainTicking::Shown)
{
    std::vector<std::string> pieces;
    std::string caption;
    for (const NUiRenderer::Entry& entry : entries) {
        if (entry.collapsed)
            continue;
        std::string piece = plainPiece(entry, inRow);
        if (ticking == PlainTicking::Left && entry.control->isTicking())
            piece = "~";
        if (!caption.empty()) {
            pieces.push_back(piece.empty() || entry.caption ? caption : caption + " " + piece);
            caption.clear();
            if (!entry.caption)
                continue;
        }
        if (entry.caption)
            caption = piece;
        else if (!piece.empty())
            pieces.push_back(piece);
    }
    if (!caption.empty())
        pieces.push_back(caption);
    std::string line;
    for (const std::string& piece : pieces)
        line += " | " + piece;
    return line;
}

// What a person may do with the control, for the list of a window's
// controls: only what it takes (a field that nothing answers Return in
// does not list return).
std::string plainActions(const NUiRenderer::Entry& entry)
{
    std::vector<std::string> items;
    NUiRenderer::choices(entry.control, items);
    if (!items.empty())
        return "choose: " + NUiRenderer::joined(items, ", ");
    if (auto* field = NCast<NUiTextField>(entry.control)) {
        std::vector<std::string> keys;
        if (field->isEditable())
            keys.insert(keys.end(), { "type", "clear", "erase" });
        if (field->takesReturn())
            keys.push_back("return");
        keys.push_back("escape");
        return NUiRenderer::joined(keys, ", ");
    }
    return entry.interactive ? "click" : "";
}

constexpr char kPlainStatusKey[] = "status";

} // namespace

NUiPlainRenderer::NUiPlainRenderer(int inputFd, int outputFd)
    : NUiRenderer(inputFd, outputFd, NUiOutputQueue::Kind::Lines)
{
}

NUiPlainRenderer::~NUiPlainRenderer() = default;

void NUiPlainRenderer::currentLines(std::vector<std::pair<std::string, std::string>>& out)
{
    std::vector<Shown> lines;
    shownLines(lines);
    out.clear();
    for (Shown& line : lines)
        out.emplace_back(std::move(line.key), std::move(line.line));
}

void NUiPlainRenderer::shownLines(std::vector<Shown>& out)
{
    out.clear();
    NSmartPtr<NString> status;
    m_application->statusLine(status);
    if (status) {
        std::string line = "[ui] " + std::string(kPlainStatusKey) + " | " + oneLine(text(status));
        out.push_back({ kPlainStatusKey, line, line });
    }
    for (uint64_t w = 0; w < m_application->windowCount(); ++w) {
        NUiWindow* window = m_application->windowAt(w);
        if (!window->isVisible())
            continue;
        // Windows that share an identifier (one approval dialog per viewer)
        // are told apart by their own number from the second on
        // ("AskAuthDialog#2"), which no other window takes when one closes.
        std::string name = windowName(window);
        std::vector<Entry> entries;
        windowEntries(window, entries);
        std::vector<Entry> own;
        std::map<uint64_t, std::vector<Entry>> rows;
        for (Entry& entry : entries) {
            if (entry.row)
                rows[entry.row].push_back(entry);
            else
                own.push_back(entry);
        }
        std::string minimized = window->isMiniaturized() ? " | (minimized)" : "";
        out.push_back({ name, "[ui] " + name + plainJoin(own, false) + minimized,
            "[ui] " + name + plainJoin(own, false, PlainTicking::Left) + minimized });
        for (const auto& [number, rowEntries] : rows) {
            std::string key = name + " row" + std::to_string(number);
            out.push_back({ key, "[ui] " + key + plainJoin(rowEntries, true),
                "[ui] " + key + plainJoin(rowEntries, true, PlainTicking::Left) });
        }
    }
    for (uint64_t a = 0; a < m_application->alertCount(); ++a) {
        NUiAlert* alert = m_application->alertAt(a);
        NSmartPtr<NString> message, informative;
        alert->messageText(message);
        alert->informativeText(informative);
        std::string line = "[ui] alert | " + oneLine(text(message));
        if (informative && informative->length() > 0)
            line += " | " + oneLine(text(informative));
        std::vector<std::pair<int64_t, std::string>> buttons;
        alertButtons(alert, buttons);
        for (const auto& [code, title] : buttons)
            line += " | " + std::to_string(code) + "=" + title;
        out.push_back({ a ? "alert" + std::to_string(a + 1) : std::string("alert"), line, line });
    }
}

void NUiPlainRenderer::render()
{
    std::vector<Shown> lines;
    shownLines(lines);
    std::string output;
    std::map<std::string, std::string> now;
    for (const Shown& shown : lines) {
        now[shown.key] = shown.compared;
        auto it = m_shown.find(shown.key);
        if (it == m_shown.end() || it->second != shown.compared)
            output += shown.line + "\n";
    }
    for (const auto& [key, line] : m_shown) {
        if (!now.count(key))
            output += "[ui] " + key + " closed\n";
    }
    m_shown = std::move(now);
    if (!output.empty())
        write(output);
}

void NUiPlainRenderer::windowForName(const std::string& name, NSmartPtr<NUiWindow>& out)
{
    out = nullptr;
    std::string base = name;
    uint64_t ordinal = 1;
    size_t mark = name.rfind('#');
    size_t digits = mark == std::string::npos ? 0 : name.size() - mark - 1;
    if (digits >= 1 && digits <= 9 && name.find_first_not_of("0123456789", mark + 1) == std::string::npos) {
        base = name.substr(0, mark);
        ordinal = std::stoull(name.substr(mark + 1));
        // "#1" is no name a line gives: the first window goes by its plain one.
        if (ordinal < 2)
            return;
    }
    // By the window's own number, shown or hidden: never the window that
    // now stands where the named one stood.
    NSmartPtr<NString> windowId;
    NString::withUTF8String(base.c_str(), windowId);
    if (windowId)
        m_application->windowWithOrdinal(windowId, ordinal, out);
}

std::string NUiPlainRenderer::othersOfName(const std::string& name)
{
    std::string base = name.substr(0, name.rfind('#'));
    std::vector<std::string> shown;
    for (uint64_t w = 0; w < m_application->windowCount(); ++w) {
        NUiWindow* window = m_application->windowAt(w);
        if (window->isVisible() && oneLine(text(window->identifier())) == base)
            shown.push_back(windowName(window));
    }
    return shown.empty() ? "" : " (shown: " + joined(shown, ", ") + ")";
}

std::string NUiPlainRenderer::alertAnswers()
{
    NUiAlert* alert = m_application->alertAt(m_application->alertCount() - 1);
    std::vector<std::pair<int64_t, std::string>> buttons;
    alertButtons(alert, buttons);
    std::vector<std::string> answers;
    for (const auto& [code, title] : buttons)
        answers.push_back("alert " + std::to_string(code) + ": " + title);
    return joined(answers, ", ");
}

void NUiPlainRenderer::showError(const std::string& message)
{
    write("[ui] error: " + oneLine(message) + "\n");
}

void NUiPlainRenderer::showHelp(const std::string& windowName)
{
    std::string output;
    if (windowName.empty()) {
        std::vector<std::string> lines;
        NUiCommandReader::helpLines(NUiCommandReader::Targets::WindowAndControl, lines);
        output = "[ui] commands (WINDOW as its line names it, CONTROL by name: help WINDOW lists them):\n";
        for (const std::string& line : lines)
            output += "[ui]   " + line + "\n";
        std::vector<std::pair<std::string, std::string>> shown;
        currentLines(shown);
        std::string windows;
        for (const auto& [key, line] : shown) {
            if (key.find(' ') == std::string::npos && key.compare(0, 5, "alert") != 0 && key != kPlainStatusKey)
                windows += (windows.empty() ? " " : ", ") + key;
        }
        output += "[ui] windows:" + (windows.empty() ? std::string(" none") : windows) + "\n";
        write(output);
        return;
    }
    NSmartPtr<NUiWindow> window;
    windowForName(windowName, window);
    if (!window) {
        showError("no window " + windowName);
        return;
    }
    output = "[ui] " + oneLine(windowName) + " controls:\n";
    std::vector<Entry> entries;
    windowEntries(window, entries);
    for (const Entry& entry : entries) {
        std::string piece = plainPiece(entry, true);
        if (piece.empty() && NCast<NUiTextField>(entry.control))
            piece = std::string("(empty)") + (entry.control->isEnabled() ? "" : " (off)");
        std::string actions = plainActions(entry);
        output += "[ui]   " + entry.name + ":" + (piece.empty() ? "" : " " + piece)
            + (actions.empty() ? "" : " | " + actions) + "\n";
    }
    write(output);
}

void NUiPlainRenderer::handleLine(const std::string& line)
{
    NUiCommand command;
    std::string error;
    if (!NUiCommandReader::parse(line, command, error)) {
        showError(error);
        return;
    }
    switch (command.kind) {
    case NUiCommand::Kind::None:
        return;
    case NUiCommand::Kind::Dump:
        write(dumpLine() + "\n");
        return;
    case NUiCommand::Kind::Help:
        showHelp(command.window);
        return;
    case NUiCommand::Kind::Quit:
        // An alert showing is answered first: quitting now would put a
        // second question on top of it.
        if (m_application->alertCount() > 0) {
            showError("an alert is showing: answer it first (" + alertAnswers() + ")");
            return;
        }
        quit();
        return;
    case NUiCommand::Kind::Alert:
        if (!answerAlert(command.code))
            showError(m_application->alertCount() ? "the alert has no such button" : "no alert is showing");
        return;
    case NUiCommand::Kind::Reopen:
        reopen();
        return;
    default: {
        NSmartPtr<NUiWindow> window;
        windowForName(command.window, window);
        if (!window) {
            showError("no window " + command.window + othersOfName(command.window));
            return;
        }
        if (command.kind == NUiCommand::Kind::Close) {
            if (!closeWindow(window, error))
                showError(error);
            return;
        }
        if (command.kind == NUiCommand::Kind::Escape && command.control.empty()) {
            if (!escapeInWindow(window, error))
                showError(error);
            return;
        }
        NUiControl* control = controlForName(window, command.control, error);
        if (!control) {
            showError(error.empty() ? "no control " + command.control + " in " + command.window : error);
            return;
        }
        if (!actOnControl(command, control, command.control, error))
            showError(error);
        return;
    }
    }
}
