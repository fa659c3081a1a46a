#include "platform/ui/NOpenSavePanelLinux.h"

#include <string>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiFilePanel.h"
#include "platform/ui/NUiWindow.h"

#define kModule "NOpenPanel"

N_REGISTER_CLASS(NOpenPanelLinux, NOpenPanel, 1);
N_REGISTER_CLASS(NSavePanelLinux, NSavePanel, 1);

namespace {

constexpr char kSavePanelModule[] = "NSavePanel";

// What both panels do with the first six operations; `module` names the
// panel in the log.
void panelSetDirectory(const char* module, const void* panel, NUiFilePanel* filePanel, NString* path)
{
    if (!path)
        return;
    NLog(module, panel, kNLogLevelDebug, "setting initial directory to %N.", path);
    filePanel->setDirectory(path);
}

void panelSetFileName(const char* module, const void* panel, NUiFilePanel* filePanel, NString* name)
{
    if (!name)
        return;
    NLog(module, panel, kNLogLevelDebug, "setting initial filename to %N.", name);
    filePanel->setNameFieldStringValue(name);
}

void panelSetAllowedFileTypes(const char* module, const void* panel, NUiFilePanel* filePanel, NArray* types)
{
    if (!types)
        return;
    NLog(module, panel, kNLogLevelDebug, "setting allowed filetypes to %N.", types);
    // ["*"] lifts every restriction; any other list, "*" among others
    // included, is given as it is.
    if (types->count() == 1) {
        NSmartPtr<NObject> only;
        types->objectAtIndex(0, only);
        NString* text = NCast<NString>(only.get());
        if (text && text->isEqual(NSTR("*"))) {
            filePanel->setAllowedFileTypes(nullptr);
            return;
        }
    }
    filePanel->setAllowedFileTypes(types);
}

bool panelFlag(NObject* value, bool& out)
{
    NNumber* number = NCast<NNumber>(value);
    if (!number)
        return false;
    out = number->doubleValue() != 0;
    return true;
}

// Applies one option both panels know; false for a key they do not share.
// A value of another class than the key's is ignored.
bool panelApplyOption(NUiFilePanel* filePanel, const std::string& key, NObject* value, bool& showModal,
    bool& showAsSheet)
{
    bool flag = false;
    if (key == "showModal") {
        if (panelFlag(value, flag))
            showModal = flag;
    } else if (key == "showAsSheet") {
        if (panelFlag(value, flag))
            showAsSheet = flag;
    } else if (key == "prompt") {
        if (NString* prompt = NCast<NString>(value))
            filePanel->setPrompt(prompt);
    } else if (key == "showHiddenFiles") {
        if (panelFlag(value, flag))
            filePanel->setShowsHiddenFiles(flag);
    } else if (key == "canCreateDirectories") {
        if (panelFlag(value, flag))
            filePanel->setCanCreateDirectories(flag);
    } else if (key == "treatPackagesAsDirectories") {
        if (panelFlag(value, flag))
            filePanel->setTreatsFilePackagesAsDirectories(flag);
    } else {
        return false;
    }
    return true;
}

// Every key of the options in the dictionary's order, as (key, value).
template<typename Apply>
void panelWalkOptions(NDictionary* options, Apply apply)
{
    if (!options)
        return;
    NSmartPtr<NMutableArray> keys;
    options->allKeys(keys);
    for (uint64_t i = 0; keys && i < keys->count(); ++i) {
        NSmartPtr<NObject> key;
        keys->objectAtIndex(i, key);
        NString* name = NCast<NString>(key.get());
        if (!name)
            continue;
        NSmartPtr<NObject> value;
        options->objectForKey(name, value);
        apply(name->stdString(), value.get());
    }
}

void panelMainWindow(NSmartPtr<NUiWindow>& out)
{
    NUiApplication::shared()->mainWindow(out);
}

} // namespace

NOpenPanelLinux::NOpenPanelLinux()
{
    NUiFilePanel::create(NUiFilePanel::Kind::Open, m_panel);
    m_panel->setAllowsOtherFileTypes(true);
    m_panel->setCanChooseFiles(true);
    m_panel->setCanChooseDirectories(true);
}

NOpenPanelLinux::~NOpenPanelLinux() = default;

void NOpenPanelLinux::setTitle(NString* title)
{
    if (title)
        m_panel->setTitle(title);
}

void NOpenPanelLinux::setMessage(NString* message)
{
    if (message)
        m_panel->setMessage(message);
}

void NOpenPanelLinux::setDirectory(NString* path)
{
    panelSetDirectory(kModule, this, m_panel, path);
}

void NOpenPanelLinux::setFileName(NString* name)
{
    panelSetFileName(kModule, this, m_panel, name);
}

void NOpenPanelLinux::setAllowedFileTypes(NArray* types)
{
    panelSetAllowedFileTypes(kModule, this, m_panel, types);
}

void NOpenPanelLinux::setOptions(NDictionary* options)
{
    // "orderFront" is the save panel's alone.
    panelWalkOptions(options, [this](const std::string& key, NObject* value) {
        panelApplyOption(m_panel, key, value, m_showModal, m_showAsSheet);
    });
}

void NOpenPanelLinux::cancel()
{
    if (m_panel->isRunning())
        m_panel->cancelAction(nullptr);
}

void NOpenPanelLinux::setChooseDirectories(bool directories)
{
    m_panel->setCanChooseDirectories(directories);
    m_panel->setCanChooseFiles(!directories);
}

void NOpenPanelLinux::setAllowsMultipleSelection(bool multiple)
{
    m_panel->setAllowsMultipleSelection(multiple);
}

void NOpenPanelLinux::begin()
{
    if (m_running || m_panel->isRunning()) {
        NLog(kModule, this, kNLogLevelWarn, "the panel is already showing");
        return;
    }
    // The caller may release the panel meanwhile; it lives until completed.
    m_running = this;
    auto completion = [this](int64_t code) { completed(code); };
    if (m_showAsSheet) {
        NLog(kModule, this, kNLogLevelDebug, "starting sheet.");
        NSmartPtr<NUiWindow> mainWindow;
        panelMainWindow(mainWindow);
        m_panel->beginSheetModalForWindow(mainWindow, completion);
        return;
    }
    NLog(kModule, this, kNLogLevelDebug, "starting panel.");
    m_panel->beginWithCompletionHandler(completion);
}

void NOpenPanelLinux::completed(int64_t code)
{
    NLog(kModule, this, kNLogLevelDebug, "completed with code %d.", int(code));
    NSmartPtr<NArray> paths;
    if (code == NUiFilePanel::kOK)
        m_panel->URLs(paths);
    panelCompleted.invoke(paths.get());
    // Let go last: this may be the panel object's last reference.
    NSmartPtr<NOpenPanelLinux> running = std::move(m_running);
}

void NOpenPanelLinux::runModal(NSmartPtr<NArray>& out)
{
    out = nullptr;
    int64_t code = m_panel->runModal();
    if (code != NUiFilePanel::kCancel)
        m_panel->URLs(out);
}

NSavePanelLinux::NSavePanelLinux()
{
    NUiFilePanel::create(NUiFilePanel::Kind::Save, m_panel);
    m_panel->setAllowsOtherFileTypes(true);
    m_panel->setExtensionHidden(false);
}

NSavePanelLinux::~NSavePanelLinux() = default;

void NSavePanelLinux::setTitle(NString* title)
{
    if (title)
        m_panel->setTitle(title);
}

void NSavePanelLinux::setMessage(NString* message)
{
    if (message)
        m_panel->setMessage(message);
}

void NSavePanelLinux::setDirectory(NString* path)
{
    panelSetDirectory(kSavePanelModule, this, m_panel, path);
}

void NSavePanelLinux::setFileName(NString* name)
{
    panelSetFileName(kSavePanelModule, this, m_panel, name);
}

void NSavePanelLinux::setAllowedFileTypes(NArray* types)
{
    panelSetAllowedFileTypes(kSavePanelModule, this, m_panel, types);
}

void NSavePanelLinux::setOptions(NDictionary* options)
{
    panelWalkOptions(options, [this](const std::string& key, NObject* value) {
        if (panelApplyOption(m_panel, key, value, m_showModal, m_showAsSheet) || key != "orderFront")
            return;
        bool front = false;
        if (!panelFlag(value, front) || !front)
            return;
        m_panel->center();
        m_panel->setLevel(NUiFilePanel::kShieldingWindowLevel);
        m_panel->makeKeyAndOrderFront();
    });
}

void NSavePanelLinux::cancel()
{
    if (m_panel->isRunning())
        m_panel->cancelAction(nullptr);
}

void NSavePanelLinux::begin()
{
    if (m_running || m_panel->isRunning()) {
        NLog(kSavePanelModule, this, kNLogLevelWarn, "the panel is already showing");
        return;
    }
    m_running = this;
    auto completion = [this](int64_t code) { completed(code); };
    if (m_showAsSheet) {
        NLog(kSavePanelModule, this, kNLogLevelDebug, "starting sheet.");
        NSmartPtr<NUiWindow> mainWindow;
        panelMainWindow(mainWindow);
        m_panel->beginSheetModalForWindow(mainWindow, completion);
        return;
    }
    NLog(kSavePanelModule, this, kNLogLevelDebug, "starting panel.");
    m_panel->beginWithCompletionHandler(completion);
}

void NSavePanelLinux::completed(int64_t code)
{
    NLog(kSavePanelModule, this, kNLogLevelDebug, "completed with code %d.", int(code));
    NSmartPtr<NString> path;
    if (code == NUiFilePanel::kOK)
        m_panel->URL(path);
    panelCompleted.invoke(path.get());
    NSmartPtr<NSavePanelLinux> running = std::move(m_running);
}

void NSavePanelLinux::runModal(NSmartPtr<NString>& out)
{
    out = nullptr;
    if (m_panel->runModal() == NUiFilePanel::kOK)
        m_panel->URL(out);
}
