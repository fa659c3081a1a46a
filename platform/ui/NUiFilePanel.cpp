#include "platform/ui/NUiFilePanel.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "platform/pasteboard/UniformTypes.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiSupport.h"
#include "platform/ui/NUiTextField.h"
#include "platform/ui/NUiWindow.h"

#define kModule "NUiFilePanel"

namespace {

// How often a running panel looks whether anyone can still answer it.
constexpr double kAttendanceCheckSeconds = 0.25;

NSmartPtr<NString> panelString(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text.c_str(), string);
    return string;
}

std::string panelText(NString* string)
{
    return string ? string->stdString() : std::string();
}

std::string panelLower(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string panelJoin(const std::string& folder, const std::string& name)
{
    if (folder.empty() || folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// The extension of the path's last component (after its last dot, not a
// leading one); empty when it has none.
std::string panelExtension(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size())
        return std::string();
    return last.substr(dot + 1);
}

std::string panelParent(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string(".");
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The proposed name as one path component: it may come from another
// machine, so a name holding folders keeps only its last part, and "." or
// ".." is no name.
std::string panelProposedName(NString* name)
{
    std::string text = panelText(name);
    size_t slash = text.rfind('/');
    if (slash != std::string::npos)
        text = text.substr(slash + 1);
    if (text == "." || text == ".." || text.find('\0') != std::string::npos)
        return std::string();
    return text;
}

enum class PanelEntry { Missing, File, Folder };

PanelEntry panelEntry(const std::string& path)
{
    struct stat info {};
    if (path.empty() || path.find('\0') != std::string::npos || stat(path.c_str(), &info) != 0)
        return PanelEntry::Missing;
    return S_ISDIR(info.st_mode) ? PanelEntry::Folder : PanelEntry::File;
}

// An allowed type names a file-name extension or a type identifier (which
// holds a dot).
bool panelIsTypeIdentifier(const std::string& type)
{
    return type.find('.') != std::string::npos;
}

} // namespace

NUiFilePanel::NUiFilePanel(Kind kind)
    : m_kind(kind)
{
    NMutableArray::create(m_chosen);
    loadWindow();
}

NUiFilePanel::~NUiFilePanel()
{
    // The window may outlive the panel; its controls must not reach it.
    m_okButton->setAction(nullptr);
    m_cancelButton->setAction(nullptr);
    m_pathField->setTextDidChange(nullptr);
}

void NUiFilePanel::create(Kind kind, NSmartPtr<NUiFilePanel>& out)
{
    out = NSmartPtr<NUiFilePanel>(new NUiFilePanel(kind));
}

void NUiFilePanel::loadWindow()
{
    bool save = m_kind == Kind::Save;
    NUiWindow::create(panelString(save ? kSavePanelIdentifier : kOpenPanelIdentifier), m_window);
    m_window->setFrame({ 0, 0, 480, 160 });
    m_window->setStyleMask(kNUiWindowTitled | kNUiWindowClosable);
    m_window->setLevel(kNUiWindowLevelModalPanel);
    m_window->setController(this);
    m_window->willCloseList().addWeak(this, &NUiFilePanel::windowWillClose);

    NUiLabel::create(NSTR("messageLabel"), m_messageLabel);
    m_messageLabel->setFrame({ 20, 112, 440, 34 });
    m_window->addControl(m_messageLabel);
    NUiTextField::create(NSTR("pathField"), NUiTextField::Style::Plain, m_pathField);
    m_pathField->setFrame({ 20, 70, 440, 22 });
    m_pathField->setTextDidChange(NUiTextDidChange::createWeak(this, &NUiFilePanel::textDidChange));
    m_window->addControl(m_pathField);
    NUiButton::create(NSTR("cancelButton"), NUiButton::Type::Push, m_cancelButton);
    m_cancelButton->setFrame({ 274, 14, 90, 28 });
    m_cancelButton->setTitle(NSTR("Cancel"));
    m_cancelButton->setAction(NUiAction::createWeak(this, &NUiFilePanel::cancelAction));
    m_window->addControl(m_cancelButton);
    NUiButton::create(NSTR("okButton"), NUiButton::Type::Push, m_okButton);
    m_okButton->setFrame({ 370, 14, 90, 28 });
    m_okButton->setTitle(save ? NSTR("Save") : NSTR("Open"));
    m_okButton->setAction(NUiAction::createWeak(this, &NUiFilePanel::okAction));
    m_window->addControl(m_okButton);
    update();
}

void NUiFilePanel::setTitle(NString* title)
{
    m_window->setTitle(title);
}

void NUiFilePanel::setMessage(NString* message)
{
    m_messageLabel->setStringValue(message);
}

void NUiFilePanel::message(NSmartPtr<NString>& out)
{
    m_messageLabel->stringValue(out);
}

void NUiFilePanel::setPrompt(NString* prompt)
{
    m_okButton->setTitle(prompt);
}

void NUiFilePanel::prompt(NSmartPtr<NString>& out)
{
    m_okButton->title(out);
}

void NUiFilePanel::setDirectory(NString* path)
{
    m_directory = path;
    update();
}

void NUiFilePanel::setNameFieldStringValue(NString* name)
{
    m_name = name;
    update();
}

void NUiFilePanel::setAllowedFileTypes(NArray* types)
{
    m_allowedTypes = types;
    update();
}

void NUiFilePanel::setCanChooseFiles(bool can)
{
    m_canChooseFiles = can;
    update();
}

void NUiFilePanel::setCanChooseDirectories(bool can)
{
    m_canChooseDirectories = can;
    update();
}

void NUiFilePanel::center()
{
    m_window->center();
}

void NUiFilePanel::setLevel(int32_t level)
{
    m_window->setLevel(level);
}

void NUiFilePanel::makeKeyAndOrderFront()
{
    m_window->makeKeyAndOrderFront();
}

void NUiFilePanel::beginSheetModalForWindow(NUiWindow* parent, Completion completion)
{
    if (isRunning()) {
        NLog(kModule, this, kNLogLevelWarn, "the panel is already showing");
        return;
    }
    start(Mode::Sheet, std::move(completion));
    if (parent && parent->beginSheet(m_window, NUiSheetCompletion::create(this, &NUiFilePanel::sheetDidEnd))) {
        m_sheetParent = parent;
        return;
    }
    NLog(kModule, this, kNLogLevelDebug, "no window takes the sheet: shown as a panel");
    m_mode = Mode::Free;
    m_window->makeKeyAndOrderFront();
}

void NUiFilePanel::beginWithCompletionHandler(Completion completion)
{
    if (isRunning()) {
        NLog(kModule, this, kNLogLevelWarn, "the panel is already showing");
        return;
    }
    start(Mode::Free, std::move(completion));
    m_window->makeKeyAndOrderFront();
}

int64_t NUiFilePanel::runModal()
{
    if (isRunning()) {
        NLog(kModule, this, kNLogLevelWarn, "the panel is already showing");
        return kCancel;
    }
    if (!NUiCheckMainThread("a modal panel"))
        return kCancel;
    NSmartPtr<NUiFilePanel> protectedThis(this);
    start(Mode::Modal, nullptr);
    m_modalCode = kCancel;
    NUiApplication::shared()->runModalForWindow(m_window);
    // Only the panel's own answer counts: a run ended otherwise (the window
    // closed, the application quit) is Cancel.
    int64_t code = m_modalCode;
    m_mode = Mode::Idle;
    m_window->close();
    if (code != kOK)
        m_chosen->removeAllObjects();
    return code;
}

void NUiFilePanel::start(Mode mode, Completion completion)
{
    m_mode = mode;
    m_answered = false;
    ++m_run;
    m_completion = std::move(completion);
    m_chosen->removeAllObjects();
    update();
    NMainRunLoop::shared()->performAfterDelay(NSelectorWeak(this, &NUiFilePanel::checkAttendance, m_run), 0);
}

void NUiFilePanel::checkAttendance(uint64_t run)
{
    if (!isRunning() || run != m_run)
        return;
    if (!NUiApplication::shared()->isInteractive()) {
        NLog(kModule, this, kNLogLevelInfo, "nobody to ask: panel cancelled");
        finish(kCancel);
        return;
    }
    NMainRunLoop::shared()->performAfterDelay(NSelectorWeak(this, &NUiFilePanel::checkAttendance, run),
        kAttendanceCheckSeconds);
}

void NUiFilePanel::finish(int64_t code)
{
    // The first answer of a run counts: a modal run ends only when its loop
    // looks again, and a cancel (nobody left to answer) may come meanwhile.
    if (m_mode == Mode::Idle || m_answered)
        return;
    m_answered = true;
    switch (m_mode) {
    case Mode::Idle:
        return;
    case Mode::Modal:
        m_modalCode = code;
        NUiApplication::shared()->stopModalWithCode(code);
        return;
    case Mode::Sheet: {
        NSmartPtr<NUiWindow> parent = m_sheetParent;
        if (parent && parent->endSheet(m_window, code))
            return; // sheetDidEnd has run
        ended(code);
        return;
    }
    case Mode::Free:
        ended(code);
        return;
    }
}

void NUiFilePanel::ended(int64_t code)
{
    NSmartPtr<NUiFilePanel> protectedThis(this);
    m_mode = Mode::Idle;
    m_sheetParent = nullptr;
    Completion completion = std::move(m_completion);
    m_completion = nullptr;
    if (code != kOK)
        m_chosen->removeAllObjects();
    m_window->close();
    if (completion)
        completion(code);
}

void NUiFilePanel::sheetDidEnd(NUiWindow*, int64_t code)
{
    if (m_mode == Mode::Sheet)
        ended(code);
}

void NUiFilePanel::windowWillClose(NUiWindow*)
{
    // Closing a running panel is Cancel.
    if (isRunning())
        finish(kCancel);
}

void NUiFilePanel::okAction(NUiControl*)
{
    if (!isRunning() || m_answered)
        return;
    NSmartPtr<NString> path;
    chosenPath(path);
    if (!path) {
        NLog(kModule, this, kNLogLevelDebug, "nothing to choose");
        return;
    }
    m_chosen->removeAllObjects();
    m_chosen->addObject(path);
    finish(kOK);
}

void NUiFilePanel::cancelAction(NUiControl*)
{
    finish(kCancel);
}

void NUiFilePanel::textDidChange(NUiTextField*)
{
    update();
}

void NUiFilePanel::update()
{
    NSmartPtr<NString> typed;
    m_pathField->stringValue(typed);
    NSmartPtr<NString> path;
    chosenPath(path);
    m_okButton->setEnabled(path.get() != nullptr);
    // The placeholder shows what OK takes from an empty field.
    if (typed && typed->length() > 0)
        return;
    m_pathField->setPlaceholder(path ? path.get() : NSTR(""));
}

void NUiFilePanel::basePath(NSmartPtr<NString>& out)
{
    if (m_directory && m_directory->length() > 0) {
        out = m_directory;
        return;
    }
    const char* home = std::getenv("HOME");
    out = panelString(home && home[0] == '/' ? home : "/");
}

void NUiFilePanel::typedPath(NSmartPtr<NString>& out)
{
    out = nullptr;
    NSmartPtr<NString> base;
    basePath(base);
    NSmartPtr<NString> typed;
    m_pathField->stringValue(typed);
    std::string text = panelText(typed);
    if (text.empty()) {
        if (m_kind == Kind::Open) {
            out = base;
            return;
        }
        std::string name = panelProposedName(m_name);
        if (!name.empty())
            out = panelString(panelJoin(panelText(base), name));
        return;
    }
    out = panelString(text[0] == '/' ? text : panelJoin(panelText(base), text));
}

bool NUiFilePanel::typeAllowed(NString* path)
{
    if (!m_allowedTypes)
        return true;
    std::string extension = panelLower(panelExtension(panelText(path)));
    NSmartPtr<NString> fileType;
    if (!extension.empty())
        vmac::UniformTypes::preferredIdentifierForTag(kVMacTagClassFilenameExtension, panelString(extension), nullptr,
            fileType);
    for (uint64_t i = 0; i < m_allowedTypes->count(); ++i) {
        NSmartPtr<NObject> entry;
        m_allowedTypes->objectAtIndex(i, entry);
        std::string type = panelText(NCast<NString>(entry.get()));
        if (type.empty())
            continue;
        if (panelIsTypeIdentifier(type) ? fileType && panelText(fileType) == type
                                        : !extension.empty() && panelLower(type) == extension)
            return true;
    }
    return false;
}

void NUiFilePanel::savePathWithType(NString* path, NSmartPtr<NString>& out)
{
    out = path;
    if (!m_allowedTypes || m_allowedTypes->count() == 0 || typeAllowed(path))
        return;
    if (m_allowsOtherFileTypes && !panelExtension(panelText(path)).empty())
        return;
    NSmartPtr<NObject> first;
    m_allowedTypes->objectAtIndex(0, first);
    NString* type = NCast<NString>(first.get());
    std::string extension = panelText(type);
    if (panelIsTypeIdentifier(extension)) {
        NSmartPtr<NString> tag;
        vmac::UniformTypes::preferredTag(type, kVMacTagClassFilenameExtension, tag);
        extension = panelText(tag);
    }
    if (!extension.empty())
        out = panelString(panelText(path) + "." + extension);
}

void NUiFilePanel::chosenPath(NSmartPtr<NString>& out)
{
    out = nullptr;
    NSmartPtr<NString> typed;
    typedPath(typed);
    std::string path = panelText(typed);
    if (path.empty() || path.find('\0') != std::string::npos)
        return;
    PanelEntry entry = panelEntry(path);
    if (m_kind == Kind::Open) {
        bool choosable = entry == PanelEntry::Folder ? m_canChooseDirectories
            : entry == PanelEntry::File               ? m_canChooseFiles && typeAllowed(typed)
                                                      : false;
        if (choosable)
            out = typed;
        return;
    }
    // A folder typed into a save panel that proposes a name takes the name.
    std::string name = panelProposedName(m_name);
    if (entry == PanelEntry::Folder && !name.empty()) {
        path = panelJoin(path, name);
        typed = panelString(path);
        entry = panelEntry(path);
    }
    // A destination: a name in an existing folder, not a folder itself.
    if (path.back() == '/' || entry == PanelEntry::Folder || panelEntry(panelParent(path)) != PanelEntry::Folder)
        return;
    savePathWithType(typed, out);
}

void NUiFilePanel::URLs(NSmartPtr<NArray>& out)
{
    NSmartPtr<NMutableArray> copy;
    NMutableArray::create(copy);
    for (uint64_t i = 0; i < m_chosen->count(); ++i) {
        NSmartPtr<NObject> path;
        m_chosen->objectAtIndex(i, path);
        copy->addObject(path);
    }
    out = copy.get();
}

void NUiFilePanel::URL(NSmartPtr<NString>& out)
{
    out = nullptr;
    if (m_chosen->count() == 0)
        return;
    NSmartPtr<NObject> path;
    m_chosen->objectAtIndex(0, path);
    out = NCast<NString>(path.get());
}
