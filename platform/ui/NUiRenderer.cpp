#include "platform/ui/NUiRenderer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelector.h"
#include "platform/machine/Threads.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiCommandReader.h"
#include "platform/ui/NUiHTMLView.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiListView.h"
#include "platform/ui/NUiPlainRenderer.h"
#include "platform/ui/NUiPopUpButton.h"
#include "platform/ui/NUiTerminalRenderer.h"
#include "platform/ui/NUiTextField.h"
#include "platform/ui/NUiToolbar.h"
#include "platform/ui/NUiWindow.h"

#define kModule "NUiRenderer"

namespace {

constexpr double kRendererRedrawSeconds = 0.05;

std::string rendererString(NString* string)
{
    return NUiRenderer::oneLine(NUiRenderer::text(string));
}

// A button's title, else its accessibility description (a picture button
// has only that).
std::string rendererButtonTitle(NUiButton* button)
{
    NSmartPtr<NString> title;
    button->title(title);
    if (!title || title->length() == 0)
        button->accessibilityDescription(title);
    return rendererString(title);
}

void rendererAddEntry(NUiControl* control, const std::string& name, uint64_t row, std::vector<NUiRenderer::Entry>& out)
{
    if (control->isHidden())
        return;
    NUiRenderer::Entry entry;
    entry.name = name;
    entry.control = control;
    entry.row = row;
    NUiRect frame = control->frame();
    entry.collapsed = frame.width > 0 && frame.height <= 0;
    NSmartPtr<NString> value;
    if (auto* label = NCast<NUiLabel>(control)) {
        label->stringValue(value);
        entry.text = rendererString(value);
        entry.caption = !entry.text.empty() && entry.text.back() == ':';
    } else if (auto* link = NCast<NUiHTMLView>(control)) {
        link->text(value);
        entry.text = rendererString(value);
        entry.label = entry.text;
        entry.interactive = link->linkCount() > 0;
    } else if (auto* field = NCast<NUiTextField>(control)) {
        field->stringValue(value);
        if (field->isSecure()) {
            for (uint64_t i = 0; value && i < value->length(); ++i)
                entry.text += "\u2022";
        } else {
            entry.text = rendererString(value);
        }
        entry.interactive = true;
    } else if (auto* button = NCast<NUiButton>(control)) {
        std::string title = rendererButtonTitle(button);
        entry.label = title;
        entry.interactive = true;
        if (button->type() == NUiButton::Type::Radio) {
            entry.text = (button->state() == kNUiStateOn ? "(o) " : "( ) ") + title;
        } else if (button->type() == NUiButton::Type::Switch) {
            const char* mark = button->state() == kNUiStateOn ? "[x] " : button->state() == kNUiStateOff ? "[ ] " : "[-] ";
            entry.text = mark + title;
        } else {
            entry.text = title;
            entry.framed = true;
        }
    } else if (auto* popUp = NCast<NUiPopUpButton>(control)) {
        popUp->titleOfSelectedItem(value);
        entry.text = "{" + rendererString(value) + "}";
        entry.interactive = true;
    } else if (auto* toolbar = NCast<NUiToolbar>(control)) {
        NSmartPtr<NString> selected;
        toolbar->selectedItemIdentifier(selected);
        for (uint64_t i = 0; i < toolbar->itemCount(); ++i) {
            NSmartPtr<NString> item, label;
            toolbar->itemIdentifier(i, item);
            toolbar->itemLabel(item, label);
            std::string shown = rendererString(label && label->length() ? label.get() : item.get());
            entry.text += (i ? " / " : "") + (NIsEqual(item, selected) ? "{" + shown + "}" : shown);
        }
        entry.interactive = true;
    }
    out.push_back(std::move(entry));
}

} // namespace

NUiRenderer::NUiRenderer(int inputFd, int outputFd, NUiOutputQueue::Kind outputKind)
    : m_application(NUiApplication::shared())
    , m_inputFd(inputFd)
    , m_outputFd(outputFd)
    , m_outputKind(outputKind)
    , m_output(std::make_shared<NUiOutputQueue>(outputFd, outputKind))
{
}

NUiRenderer::~NUiRenderer()
{
    stop();
    // An output stream handed out may keep the queue: its writer thread
    // ends here all the same, and later writes take only what fits at once.
    m_output->stop(2.0);
}

bool NUiRenderer::modeFromName(const char* name, Mode& out)
{
    std::string mode = name ? name : "";
    if (mode == "tty")
        out = Mode::Terminal;
    else if (mode == "plain")
        out = Mode::Plain;
    else if (mode == "none")
        out = Mode::None;
    else
        return false;
    return true;
}

void NUiRenderer::create(Mode mode, int inputFd, int outputFd, NSmartPtr<NUiRenderer>& out)
{
    out = nullptr;
    if (mode == Mode::Plain)
        out = NSmartPtr<NUiRenderer>(new NUiPlainRenderer(inputFd, outputFd));
    else if (mode == Mode::Terminal)
        out = NSmartPtr<NUiRenderer>(new NUiTerminalRenderer(inputFd, outputFd));
}

std::string NUiRenderer::text(NString* string)
{
    return string ? string->stdString() : std::string();
}

std::string NUiRenderer::windowName(NUiWindow* window)
{
    std::string name = oneLine(text(window->identifier()));
    if (window->ordinal() > 1)
        name += "#" + std::to_string(window->ordinal());
    return name;
}

std::string NUiRenderer::oneLine(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    }
    return out;
}

std::string NUiRenderer::joined(const std::vector<std::string>& items, const char* separator)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? separator : "") + items[i];
    return out;
}

void NUiRenderer::windowEntries(NUiWindow* window, std::vector<Entry>& out)
{
    out.clear();
    for (uint64_t i = 0; i < window->controlCount(); ++i) {
        NUiControl* control = window->controlAt(i);
        auto* list = NCast<NUiListView>(control);
        if (!list) {
            rendererAddEntry(control, text(control->identifier()), 0, out);
            continue;
        }
        if (list->isHidden())
            continue;
        for (uint64_t r = 0; r < list->rowCount(); ++r) {
            NUiListRow* row = list->rowAt(r);
            for (uint64_t c = 0; c < row->controlCount(); ++c) {
                NUiControl* inRow = row->controlAt(c);
                rendererAddEntry(inRow, "row" + std::to_string(r + 1) + "." + text(inRow->identifier()), r + 1, out);
            }
        }
    }
}

NUiControl* NUiRenderer::controlForName(NUiWindow* window, const std::string& name, std::string& error)
{
    std::vector<Entry> entries;
    windowEntries(window, entries);
    for (const Entry& entry : entries) {
        if (entry.name == name)
            return entry.control;
    }
    auto folded = [](const std::string& text) {
        std::string out = text;
        for (char& c : out)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    // The label as shown, else in another case ("copy" for "Copy").
    for (bool exact : { true, false }) {
        std::vector<const Entry*> found;
        for (const Entry& entry : entries) {
            if (!entry.label.empty() && (exact ? entry.label == name : folded(entry.label) == folded(name)))
                found.push_back(&entry);
        }
        if (found.size() == 1)
            return found.front()->control;
        if (found.size() > 1) {
            std::vector<std::string> names;
            for (const Entry* entry : found)
                names.push_back(entry->name);
            error = "several controls show " + oneLine(name).substr(0, 64) + ": name one of " + joined(names, ", ");
            return nullptr;
        }
    }
    error.clear();
    return nullptr;
}

void NUiRenderer::choices(NUiControl* control, std::vector<std::string>& out)
{
    out.clear();
    if (auto* popUp = NCast<NUiPopUpButton>(control)) {
        for (uint64_t i = 0; i < popUp->itemCount(); ++i) {
            NSmartPtr<NString> title;
            popUp->itemTitle(i, title);
            out.push_back(rendererString(title));
        }
    } else if (auto* toolbar = NCast<NUiToolbar>(control)) {
        for (uint64_t i = 0; i < toolbar->itemCount(); ++i) {
            NSmartPtr<NString> item, label;
            toolbar->itemIdentifier(i, item);
            toolbar->itemLabel(item, label);
            out.push_back(rendererString(label && label->length() ? label.get() : item.get()));
        }
    }
}

bool NUiRenderer::clickControl(NUiControl* control)
{
    if (auto* link = NCast<NUiHTMLView>(control))
        return link->followLink(0);
    auto* button = NCast<NUiButton>(control);
    return button && button->performClick();
}

bool NUiRenderer::typeIntoControl(NUiControl* control, const std::string& typed)
{
    auto* field = NCast<NUiTextField>(control);
    if (!field)
        return false;
    NSmartPtr<NString> string;
    NString::withUTF8String(typed.c_str(), string);
    return string && field->typeText(string);
}

bool NUiRenderer::chooseInControl(NUiControl* control, const std::string& item)
{
    std::vector<std::string> items;
    choices(control, items);
    size_t index = items.size();
    for (size_t i = 0; i < items.size() && index == items.size(); ++i) {
        if (items[i] == item)
            index = i;
    }
    if (index == items.size() && !item.empty() && item.size() <= 6
        && item.find_first_not_of("0123456789") == std::string::npos) {
        size_t position = std::stoul(item);
        if (position >= 1 && position <= items.size())
            index = position - 1;
    }
    if (index == items.size())
        return false;
    if (auto* popUp = NCast<NUiPopUpButton>(control))
        return popUp->chooseItemWithTag(popUp->itemTag(index));
    auto* toolbar = NCast<NUiToolbar>(control);
    NSmartPtr<NString> identifier;
    toolbar->itemIdentifier(index, identifier);
    return toolbar->clickItem(identifier);
}

bool NUiRenderer::clearControl(NUiControl* control)
{
    auto* field = NCast<NUiTextField>(control);
    return field && field->clear();
}

bool NUiRenderer::eraseInControl(NUiControl* control, int64_t count)
{
    auto* field = NCast<NUiTextField>(control);
    if (!field || count < 1)
        return false;
    for (int64_t i = 0; i < count; ++i) {
        if (!field->deleteBackward())
            return i > 0;
    }
    return true;
}

bool NUiRenderer::pressKeyInControl(NUiControl* control, bool returnKey)
{
    auto* field = NCast<NUiTextField>(control);
    return field
        && field->performCommand(returnKey ? NSTR(kNUiCommandInsertNewline) : NSTR(kNUiCommandCancelOperation));
}

bool NUiRenderer::refusedBySheet(NUiWindow* window, std::string& error)
{
    std::string sheet;
    if (!window || !NUiApplication::shared()->sheetNameOn(window, sheet))
        return false;
    error = oneLine(text(window->identifier())) + " takes no input while its sheet " + oneLine(sheet) + " is up";
    return true;
}

bool NUiRenderer::escapeInWindow(NUiWindow* window, std::string& error)
{
    NSmartPtr<NUiWindow> sheet;
    window->attachedSheet(sheet);
    if (sheet)
        return escapeInWindow(sheet, error);
    if (refusedBySheet(window, error))
        return false;
    NSmartPtr<NUiButton> cancel;
    window->cancelButton(cancel);
    if (cancel && cancel->performClick())
        return true;
    error = oneLine(text(window->identifier())) + (cancel ? "'s Cancel button is off" : " has nothing to cancel");
    return false;
}

bool NUiRenderer::closeWindow(NUiWindow* window, std::string& error)
{
    NSmartPtr<NUiWindow> protectedWindow(window);
    if (refusedBySheet(window, error))
        return false;
    if (!(window->styleMask() & kNUiWindowClosable)) {
        error = oneLine(text(window->identifier())) + " has no close button";
        return false;
    }
    // The sender is the close button's window: its controller may ask, or
    // keep it open (and miniaturise it) instead.
    window->performClose(window);
    return true;
}

bool NUiRenderer::actOnControl(const NUiCommand& command, NUiControl* control, const std::string& shownName,
    std::string& error)
{
    NSmartPtr<NUiControl> protectedControl(control); // the act may remove it from its window
    if (refusedBySheet(control->window(), error))
        return false;
    bool done = false;
    switch (command.kind) {
    case NUiCommand::Kind::Click:
        done = clickControl(control);
        break;
    case NUiCommand::Kind::Type:
        done = typeIntoControl(control, command.text);
        break;
    case NUiCommand::Kind::Choose: {
        std::vector<std::string> items;
        choices(control, items);
        if (items.empty()) {
            error = shownName + " has no items to choose from";
            return false;
        }
        done = chooseInControl(control, command.text);
        if (!done) {
            bool known = false;
            for (const std::string& item : items)
                known = known || item == command.text;
            if (!known) {
                error = "no item " + oneLine(command.text).substr(0, 64) + " in " + shownName + " ("
                    + joined(items, ", ") + ")";
                return false;
            }
        }
        break;
    }
    case NUiCommand::Kind::Clear:
        done = clearControl(control);
        break;
    case NUiCommand::Kind::Erase:
        done = eraseInControl(control, command.code);
        break;
    case NUiCommand::Kind::Return:
    case NUiCommand::Kind::Escape:
        done = pressKeyInControl(control, command.kind == NUiCommand::Kind::Return);
        break;
    default:
        break;
    }
    if (!done) {
        // A formatter refuses keystrokes one by one; those it took stay.
        auto* field = NCast<NUiTextField>(control);
        bool refusedSome = command.kind == NUiCommand::Kind::Type && field && field->acceptsUserInput()
            && field->isEditable();
        error = shownName + (refusedSome ? " refused some of the text" : " does not take that now");
    }
    return done;
}

void NUiRenderer::alertButtons(NUiAlert* alert, std::vector<std::pair<int64_t, std::string>>& out)
{
    out.clear();
    for (uint64_t i = 0; i < alert->buttonCount(); ++i) {
        NSmartPtr<NString> title;
        alert->buttonTitle(i, title);
        out.emplace_back(alert->buttonCode(i), oneLine(text(title)));
    }
}

void NUiRenderer::write(const std::string& bytes)
{
    m_output->write(bytes);
}

namespace {

// Bytes written join a line queue; the queue lives as long as the stream.
class NUiQueueOutputStream : public NOutputStream {
    N_CLASS(NUiQueueOutputStream, NOutputStream)
public:
    explicit NUiQueueOutputStream(std::shared_ptr<NUiOutputQueue> queue)
        : m_queue(std::move(queue))
    {
    }

    NResult write(const void* buffer, uint64_t length) override
    {
        if (!buffer && length)
            return NResult { kNResultInvalidArguments };
        if (length)
            m_queue->write(std::string(static_cast<const char*>(buffer), size_t(length)));
        addBytesWritten(length);
        return NResult { kNResultOK };
    }

private:
    std::shared_ptr<NUiOutputQueue> m_queue;
};

} // namespace

void NUiRenderer::outputStream(NSmartPtr<NOutputStream>& out)
{
    out = nullptr;
    if (m_outputKind == NUiOutputQueue::Kind::Lines)
        out = NMakeObject<NUiQueueOutputStream>(m_output).get();
}

bool NUiRenderer::answerAlert(int64_t code)
{
    uint64_t count = m_application->alertCount();
    if (count == 0)
        return false;
    NSmartPtr<NUiAlert> alert = m_application->alertAt(count - 1);
    return alert->answerWithCode(code);
}

void NUiRenderer::quit()
{
    m_application->terminate(nullptr);
}

void NUiRenderer::reopen()
{
    m_application->reopen();
}

void NUiRenderer::handleKeys(const std::string&)
{
}

void NUiRenderer::showNotice(const std::string&)
{
}

std::string NUiRenderer::dumpLine()
{
    NSmartPtr<NMutableDictionary> snapshot;
    NMutableDictionary::create(snapshot);
    NUiApplication::shared()->snapshot(snapshot);
    // Rows are named by position: their keys may be secrets.
    NSmartPtr<NArray> windows;
    snapshot->getArray(NSTR("windows"), windows);
    for (uint64_t w = 0; windows && w < windows->count(); ++w) {
        NSmartPtr<NObject> window;
        windows->objectAtIndex(w, window);
        NSmartPtr<NArray> controls;
        if (auto* dictionary = NCast<NDictionary>(window.get()))
            dictionary->getArray(NSTR("controls"), controls);
        for (uint64_t c = 0; controls && c < controls->count(); ++c) {
            NSmartPtr<NObject> control;
            controls->objectAtIndex(c, control);
            auto* list = NCast<NMutableDictionary>(control.get());
            NSmartPtr<NArray> rows;
            if (list)
                list->getArray(NSTR("rows"), rows);
            if (!rows)
                continue;
            list->setOrRemoveObjectForKey(nullptr, NSTR("selected"));
            for (uint64_t r = 0; r < rows->count(); ++r) {
                NSmartPtr<NObject> row;
                rows->objectAtIndex(r, row);
                if (auto* rowDictionary = NCast<NMutableDictionary>(row.get())) {
                    NSmartPtr<NString> name;
                    NString::withUTF8String(("row" + std::to_string(r + 1)).c_str(), name);
                    rowDictionary->setObjectForKey(name, NSTR("id"));
                }
            }
        }
    }
    NSmartPtr<NString> json;
    NJSON::stringWithObject(snapshot, json);
    return json ? oneLine(text(json)) : std::string("{}");
}

void NUiRenderer::start()
{
    if (m_running)
        return;
    m_running = true;
    m_application->setInteractive(true);
    m_application->alertShownList().addWeak(this, &NUiRenderer::alertDidShow);
    m_application->noticeList().addWeak(this, &NUiRenderer::noticeDidPost);
    if (pipe2(m_stopPipe, O_CLOEXEC) != 0) {
        NLog(kModule, this, 1, "no stop pipe for the input reader: %d", errno);
        m_stopPipe[0] = m_stopPipe[1] = -1;
    } else {
        retain(); // the reader thread's reference, given back by stop()
        NResult reading = vmac::startThread("ui.inputThread", "the input reader", [this] { readLoop(); }, m_reader);
        if (reading.failed()) {
            // Shown without taking input, as without a stop pipe.
            release();
            for (int& fd : m_stopPipe) {
                close(fd);
                fd = -1;
            }
        }
    }
    render();
    NMainRunLoop::shared()->performAfterDelay(NSelectorWithTarget::create(this, &NUiRenderer::tick),
        kRendererRedrawSeconds);
}

void NUiRenderer::stop()
{
    if (!m_running)
        return;
    m_running = false;
    // The last screen or lines go out if the reader takes them soon.
    m_output->flush(2.0);
    m_application->alertShownList().removeTarget(this);
    m_application->noticeList().removeTarget(this);
    if (m_reader.joinable()) {
        char byte = 0;
        (void)::write(m_stopPipe[1], &byte, 1);
        m_reader.join();
        release();
    }
    for (int& fd : m_stopPipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

void NUiRenderer::tick()
{
    if (!m_running)
        return;
    render();
    NMainRunLoop::shared()->performAfterDelay(NSelectorWithTarget::create(this, &NUiRenderer::tick),
        kRendererRedrawSeconds);
}

void NUiRenderer::alertDidShow(NUiAlert*)
{
    if (m_running)
        render();
}

void NUiRenderer::noticeDidPost(NString* notice)
{
    if (!m_running)
        return;
    showNotice(oneLine(text(notice)));
    render();
}

void NUiRenderer::readLoop()
{
    std::string pending;
    bool discarding = false;
    char buffer[1024];
    for (;;) {
        pollfd fds[2] = { { m_inputFd, POLLIN, 0 }, { m_stopPipe[0], POLLIN, 0 } };
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (fds[1].revents & POLLIN))
            return;
        ssize_t n = read(m_inputFd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        if (m_readsKeys) {
            NMainRunLoop::shared()->perform(
                NSelectorWithTarget::create(this, &NUiRenderer::deliverKeys, std::string(buffer, size_t(n))), false);
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            char c = buffer[i];
            if (c == '\n') {
                deliverPending(pending, discarding);
                pending.clear();
                discarding = false;
                continue;
            }
            if (pending.size() >= NUiCommandReader::kMostLineBytes) {
                discarding = true;
                continue;
            }
            pending.push_back(c);
        }
    }
    if (!pending.empty() || discarding)
        deliverPending(pending, discarding);
    NMainRunLoop::shared()->perform(NSelectorWithTarget::create(this, &NUiRenderer::deliverEnd), false);
}

void NUiRenderer::deliverPending(const std::string& pending, bool tooLong)
{
    // A line too long, or not UTF-8, still reaches the main loop as a
    // refused line: one error, nothing done.
    NSmartPtr<NString> line;
    if (!tooLong)
        NString::withBytes(pending.data(), pending.size(), kNStringEncodingUTF8, line);
    if (!line) {
        NSmartPtr<NString> reason;
        NString::withUTF8String(tooLong ? "line too long" : "line is not UTF-8", reason);
        NMainRunLoop::shared()->perform(NSelectorWithTarget::create(this, &NUiRenderer::deliverRefused, reason), false);
        return;
    }
    NMainRunLoop::shared()->perform(NSelectorWithTarget::create(this, &NUiRenderer::deliverLine, line), false);
}

void NUiRenderer::deliverRefused(NString* reason)
{
    if (!m_running)
        return;
    showError(text(reason));
    render();
}

void NUiRenderer::deliverLine(NString* line)
{
    if (!m_running)
        return;
    // What the command acts on is shown first (an alert that opened since
    // the last draw, for one).
    render();
    handleLine(text(line));
    render();
}

void NUiRenderer::deliverKeys(std::string bytes)
{
    if (!m_running || !m_inputOpen)
        return;
    keysArrived();
    render();
    handleKeys(bytes);
    render();
}

void NUiRenderer::deliverEnd()
{
    inputDidEnd();
}

void NUiRenderer::inputDidEnd()
{
    if (!m_running || !m_inputOpen)
        return;
    m_inputOpen = false;
    // Nobody is left to answer: every alert takes its unattended answer.
    m_application->setInteractive(false);
    while (m_application->alertCount() > 0) {
        NSmartPtr<NUiAlert> alert = m_application->alertAt(m_application->alertCount() - 1);
        if (!alert->answerWithCode(alert->unattendedAnswer()))
            break;
    }
    render();
    if (m_inputEnded)
        m_inputEnded();
}
