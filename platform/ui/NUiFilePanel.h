#pragma once

#include <cstdint>
#include <functional>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/text/NString.h"

class NMutableArray;
class NUiButton;
class NUiControl;
class NUiLabel;
class NUiTextField;
class NUiWindow;

// The desktop's open and save panels in the headless user interface: a
// window ("NOpenPanel" or "NSavePanel") with the message line
// ("messageLabel"), one path field ("pathField") and the buttons
// "cancelButton" and "okButton" (titled with the prompt). A person types a
// path, absolute or relative to the panel's folder, and clicks OK; with the
// field left empty OK takes what the placeholder shows (a save panel's
// folder and proposed name; an open panel that may choose folders, its
// folder). OK is enabled only while the field names something the panel may
// choose:
// - open panel: an existing file (when files may be chosen, of an allowed
//   type) or folder (when folders may be chosen);
// - save panel: a name in an existing folder that is not itself a folder
//   (a folder typed takes the proposed name); a name whose type is not
//   allowed gets the first allowed type's extension added, unless other
//   types are allowed and it has an extension of its own.
// There is no file browser, so hidden files, packages and new folders are
// options the panel keeps and shows, not behaviour.
//
// Shown once with beginSheetModalForWindow, beginWithCompletionHandler or
// runModal; the answer is kOK or kCancel, closing the window is Cancel.
// Nobody can answer while the application is not interactive (no renderer
// reads a person's input): a running panel is then cancelled on the next
// turn of the main loop. Main thread only.
class NUiFilePanel : public NObject {
    N_CLASS(NUiFilePanel, NObject)
public:
    enum class Kind : uint8_t { Open, Save };

    static constexpr char kOpenPanelIdentifier[] = "NOpenPanel";
    static constexpr char kSavePanelIdentifier[] = "NSavePanel";
    static constexpr int64_t kCancel = 0;
    static constexpr int64_t kOK = 1;
    // Above every window and the screen saver: the level of the screen's
    // shield.
    static constexpr int32_t kShieldingWindowLevel = 2147483628;

    using Completion = std::function<void(int64_t)>;

    static void create(Kind kind, NSmartPtr<NUiFilePanel>& out);
    ~NUiFilePanel() override;

    Kind kind() const { return m_kind; }
    NUiWindow* window() const { return m_window.get(); }
    NUiTextField* pathField() const { return m_pathField.get(); }
    NUiButton* okButton() const { return m_okButton.get(); }

    void setTitle(NString* title);
    void setMessage(NString* message);
    void message(NSmartPtr<NString>& out);
    // The OK button's title.
    void setPrompt(NString* prompt);
    void prompt(NSmartPtr<NString>& out);
    // The folder the panel starts in (null: the home folder).
    void setDirectory(NString* path);
    void directory(NSmartPtr<NString>& out) { out = m_directory; }
    // The save panel's proposed name.
    void setNameFieldStringValue(NString* name);
    void nameFieldStringValue(NSmartPtr<NString>& out) { out = m_name; }
    // Extensions or type identifiers (NString); null allows every type.
    void setAllowedFileTypes(NArray* types);
    void allowedFileTypes(NSmartPtr<NArray>& out) { out = m_allowedTypes; }

    void setAllowsOtherFileTypes(bool allows) { m_allowsOtherFileTypes = allows; }
    bool allowsOtherFileTypes() const { return m_allowsOtherFileTypes; }
    void setCanChooseFiles(bool can);
    bool canChooseFiles() const { return m_canChooseFiles; }
    void setCanChooseDirectories(bool can);
    bool canChooseDirectories() const { return m_canChooseDirectories; }
    void setAllowsMultipleSelection(bool allows) { m_allowsMultipleSelection = allows; }
    bool allowsMultipleSelection() const { return m_allowsMultipleSelection; }
    void setExtensionHidden(bool hidden) { m_extensionHidden = hidden; }
    bool isExtensionHidden() const { return m_extensionHidden; }
    void setShowsHiddenFiles(bool shows) { m_showsHiddenFiles = shows; }
    bool showsHiddenFiles() const { return m_showsHiddenFiles; }
    void setCanCreateDirectories(bool can) { m_canCreateDirectories = can; }
    bool canCreateDirectories() const { return m_canCreateDirectories; }
    void setTreatsFilePackagesAsDirectories(bool treats) { m_treatsPackagesAsDirectories = treats; }
    bool treatsFilePackagesAsDirectories() const { return m_treatsPackagesAsDirectories; }

    // The window's place and level; makeKeyAndOrderFront shows it at once.
    void center();
    void setLevel(int32_t level);
    void makeKeyAndOrderFront();

    // A sheet on `parent` (a free panel when there is none or it takes no
    // sheet now); the completion runs once, after the panel closed.
    void beginSheetModalForWindow(NUiWindow* parent, Completion completion);
    void beginWithCompletionHandler(Completion completion);
    // Shows the panel and turns the main loop until it is answered.
    int64_t runModal();
    bool isRunning() const { return m_mode != Mode::Idle; }

    // What OK chooses for the field's text now; null when nothing may be
    // chosen.
    void chosenPath(NSmartPtr<NString>& out);
    // The paths chosen with the last OK (empty or null otherwise).
    void URLs(NSmartPtr<NArray>& out);
    void URL(NSmartPtr<NString>& out);

    // The buttons' actions.
    void okAction(NUiControl* sender);
    void cancelAction(NUiControl* sender);

private:
    enum class Mode : uint8_t { Idle, Sheet, Free, Modal };

    explicit NUiFilePanel(Kind kind);
    void loadWindow();
    void start(Mode mode, Completion completion);
    void finish(int64_t code);
    void ended(int64_t code);
    void sheetDidEnd(NUiWindow* sheet, int64_t code);
    void windowWillClose(NUiWindow* window);
    void checkAttendance(uint64_t run);
    void textDidChange(NUiTextField* field);
    void update();
    void basePath(NSmartPtr<NString>& out);
    void typedPath(NSmartPtr<NString>& out);
    bool typeAllowed(NString* path);
    void savePathWithType(NString* path, NSmartPtr<NString>& out);

    const Kind m_kind;
    NSmartPtr<NUiWindow> m_window;
    NSmartPtr<NUiLabel> m_messageLabel;
    NSmartPtr<NUiTextField> m_pathField;
    NSmartPtr<NUiButton> m_cancelButton;
    NSmartPtr<NUiButton> m_okButton;
    NSmartPtr<NString> m_directory;
    NSmartPtr<NString> m_name;
    NSmartPtr<NArray> m_allowedTypes;
    NSmartPtr<NMutableArray> m_chosen;
    bool m_allowsOtherFileTypes = false;
    bool m_canChooseFiles = true;
    bool m_canChooseDirectories = false;
    bool m_allowsMultipleSelection = false;
    bool m_extensionHidden = true;
    bool m_showsHiddenFiles = false;
    bool m_canCreateDirectories = false;
    bool m_treatsPackagesAsDirectories = false;

    Mode m_mode = Mode::Idle;
    uint64_t m_run = 0;
    bool m_answered = false;
    int64_t m_modalCode = kCancel;
    NUiWindow* m_sheetParent = nullptr; // while shown as its sheet
    Completion m_completion;
};
