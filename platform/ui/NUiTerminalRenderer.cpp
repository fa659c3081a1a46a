#include "platform/ui/NUiTerminalRenderer.h"

#include <cstdlib>

#include "ZuShared/text/NString.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiControl.h"
#include "platform/ui/NUiTextField.h"
#include "platform/ui/NUiWindow.h"

#define kModule "NUiTerminalRenderer"

namespace {

// Home, clear the screen.
constexpr char kTerminalClear[] = "\x1b[H\x1b[2J";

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

} // namespace

NUiTerminalRenderer::NUiTerminalRenderer(int inputFd, int outputFd)
    : NUiRenderer(inputFd, outputFd, NUiOutputQueue::Kind::Screens)
{
}

NUiTerminalRenderer::~NUiTerminalRenderer() = default;

NUiWindow* NUiTerminalRenderer::focusedWindow()
{
    std::vector<NUiWindow*> visible;
    for (uint64_t w = 0; w < m_application->windowCount(); ++w) {
        if (m_application->windowAt(w)->isVisible())
            visible.push_back(m_application->windowAt(w));
    }
    if (visible.empty())
        return nullptr;
    if (!m_focusChosen) {
        // Until the person moves on with Tab, the key window.
        NSmartPtr<NUiWindow> key;
        m_application->keyWindow(key);
        for (uint64_t i = 0; key && i < visible.size(); ++i) {
            if (visible[i] == key.get())
                m_focus = i;
        }
    }
    return visible[m_focus % visible.size()];
}

void NUiTerminalRenderer::numberedItems(std::vector<Numbered>& out, std::string& screen)
{
    out.clear();
    screen.clear();
    uint64_t visibleCount = 0;
    for (uint64_t w = 0; w < m_application->windowCount(); ++w)
        visibleCount += m_application->windowAt(w)->isVisible() ? 1 : 0;
    NUiWindow* window = focusedWindow();
    if (!window) {
        screen += "(no window)\n";
    } else {
        NSmartPtr<NString> title;
        window->title(title);
        screen += "== " + oneLine(text(title)) + " [" + oneLine(text(window->identifier())) + "] ("
            + std::to_string(m_focus % (visibleCount ? visibleCount : 1) + 1) + "/" + std::to_string(visibleCount)
            + ") ==\n";
        std::vector<Entry> entries;
        windowEntries(window, entries);
        uint64_t row = 0;
        for (const Entry& entry : entries) {
            if (entry.collapsed)
                continue;
            if (entry.row != row) {
                row = entry.row;
                screen += "  -- row " + std::to_string(row) + " --\n";
            }
            Numbered item;
            item.control = entry.control;
            out.push_back(item);
            std::string shown = entry.text;
            if (NCast<NUiButton>(entry.control))
                shown = "<" + (shown.empty() ? entry.name : shown) + ">" + (entry.control->isEnabled() ? "" : " (off)");
            screen += "  " + std::to_string(out.size()) + ") " + entry.name + ": " + shown + "\n";
        }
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
    screen += "\nn: click   n=text: type   Tab: next window   q: quit\n";
}

std::string NUiTerminalRenderer::screenText()
{
    std::vector<Numbered> items;
    std::string screen;
    numberedItems(items, screen);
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
    if (line.empty())
        return;
    if (line.find_first_not_of('\t') == std::string::npos) {
        focusedWindow();
        m_focusChosen = true;
        m_focus += line.size();
        return;
    }
    if (line == "q") {
        quit();
        return;
    }
    size_t equals = line.find('=');
    uint64_t number = 0;
    if (!terminalNumber(line.substr(0, equals), number)) {
        showError("unknown input: " + line.substr(0, 32));
        return;
    }
    std::vector<Numbered> items;
    std::string screen;
    numberedItems(items, screen);
    if (number == 0 || number > items.size()) {
        showError("no control " + std::to_string(number));
        return;
    }
    const Numbered& item = items[number - 1];
    if (item.isAlertButton) {
        NSmartPtr<NUiAlert> alert = item.alert;
        if (equals != std::string::npos || !alert->answerWithCode(item.alertCode))
            showError("alert buttons are clicked, not typed into");
        return;
    }
    NSmartPtr<NUiControl> control = item.control;
    bool done = equals == std::string::npos ? clickControl(control) : typeIntoControl(control, line.substr(equals + 1));
    if (!done)
        showError(std::to_string(number) + " does not take that now");
}
