#include "platform/ui/NUiPlainRenderer.h"

#include "ZuShared/text/NString.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiCommandReader.h"
#include "platform/ui/NUiControl.h"
#include "platform/ui/NUiWindow.h"

#define kModule "NUiPlainRenderer"

namespace {

// The pieces of one line: texts, "Label:" joined with the text after it.
std::string plainJoin(const std::vector<NUiRenderer::Entry>& entries, bool inRow)
{
    std::vector<std::string> pieces;
    bool joinNext = false;
    for (const NUiRenderer::Entry& entry : entries) {
        std::string piece = entry.text;
        if (NCast<NUiButton>(entry.control)) {
            if (!piece.empty())
                piece = "[" + piece + "]";
            else if (inRow)
                piece = "[" + entry.name.substr(entry.name.find('.') + 1) + "]";
        }
        if (piece.empty() || entry.collapsed)
            continue;
        if (joinNext && !pieces.empty()) {
            pieces.back() += " " + piece;
            joinNext = false;
            continue;
        }
        pieces.push_back(piece);
        joinNext = !NCast<NUiButton>(entry.control) && piece.back() == ':';
    }
    std::string line;
    for (const std::string& piece : pieces)
        line += " | " + piece;
    return line;
}

} // namespace

NUiPlainRenderer::NUiPlainRenderer(int inputFd, int outputFd)
    : NUiRenderer(inputFd, outputFd, NUiOutputQueue::Kind::Lines)
{
}

NUiPlainRenderer::~NUiPlainRenderer() = default;

void NUiPlainRenderer::currentLines(std::vector<std::pair<std::string, std::string>>& out)
{
    out.clear();
    std::map<std::string, int> seen;
    for (uint64_t w = 0; w < m_application->windowCount(); ++w) {
        NUiWindow* window = m_application->windowAt(w);
        if (!window->isVisible())
            continue;
        // Windows that share a name (one approval dialog per viewer) are
        // told apart by a number from the second on: "AskAuthDialog#2".
        std::string name = oneLine(text(window->identifier()));
        int ordinal = ++seen[name];
        if (ordinal > 1)
            name += "#" + std::to_string(ordinal);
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
        std::string line = "[ui] " + name + plainJoin(own, false);
        if (window->isMiniaturized())
            line += " | (minimized)";
        out.emplace_back(name, line);
        for (const auto& [number, rowEntries] : rows) {
            std::string key = name + " row" + std::to_string(number);
            out.emplace_back(key, "[ui] " + key + plainJoin(rowEntries, true));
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
        out.emplace_back(a ? "alert" + std::to_string(a + 1) : std::string("alert"), line);
    }
}

void NUiPlainRenderer::render()
{
    std::vector<std::pair<std::string, std::string>> lines;
    currentLines(lines);
    std::string output;
    std::map<std::string, std::string> now;
    for (const auto& [key, line] : lines) {
        now[key] = line;
        auto it = m_shown.find(key);
        if (it == m_shown.end() || it->second != line)
            output += line + "\n";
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
    int ordinal = 1;
    size_t mark = name.rfind('#');
    size_t digits = mark == std::string::npos ? 0 : name.size() - mark - 1;
    if (digits >= 1 && digits <= 3 && name.find_first_not_of("0123456789", mark + 1) == std::string::npos) {
        base = name.substr(0, mark);
        ordinal = std::stoi(name.substr(mark + 1));
    }
    // Counted among the shown windows, as the lines number them.
    int count = 0;
    for (uint64_t w = 0; w < m_application->windowCount(); ++w) {
        NUiWindow* window = m_application->windowAt(w);
        if (!window->isVisible() || oneLine(text(window->identifier())) != base)
            continue;
        if (++count == ordinal) {
            out = window;
            return;
        }
    }
    if (ordinal == 1) {
        // A hidden window is still reached by its plain name.
        NSmartPtr<NString> windowId;
        NString::withUTF8String(base.c_str(), windowId);
        if (windowId)
            m_application->windowWithIdentifier(windowId, out);
    }
}

void NUiPlainRenderer::showError(const std::string& message)
{
    write("[ui] error: " + oneLine(message) + "\n");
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
    case NUiCommand::Kind::Quit:
        quit();
        return;
    case NUiCommand::Kind::Alert:
        if (!answerAlert(command.code))
            showError(m_application->alertCount() ? "the alert has no such button" : "no alert is showing");
        return;
    case NUiCommand::Kind::Click:
    case NUiCommand::Kind::Type: {
        NSmartPtr<NUiWindow> window;
        windowForName(command.window, window);
        if (!window) {
            showError("no window " + command.window);
            return;
        }
        NUiControl* control = controlForName(window, command.control);
        if (!control) {
            showError("no control " + command.control + " in " + command.window);
            return;
        }
        bool done = command.kind == NUiCommand::Kind::Click ? clickControl(control)
                                                             : typeIntoControl(control, command.text);
        if (!done)
            showError(command.control + " does not take that now");
        return;
    }
    }
}
