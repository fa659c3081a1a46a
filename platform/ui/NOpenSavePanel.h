#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/thread/NSelector.h"

class NArray;
class NDictionary;
class NString;

// Told the result of a panel shown with begin: the chosen paths (an NArray
// of NString, open panel) or path (an NString, save panel); null when the
// person cancelled.
using NOpenSavePanelCompleted = NSelectorList<void(NObject*)>;

// Asking the person for files, for code that has no window of its own: an
// open panel chooses existing files or folders, a save panel a destination.
// Callers make a panel by interface name (NOpenPanel::create,
// NSavePanel::create), configure it, show it once with begin or runModal and
// release it; the platform's implementation is registered with the class
// factory. Every setter ignores a null argument. Main thread only.
class NOpenSavePanel : public NObject {
    N_CLASS(NOpenSavePanel, NObject)
public:
    ~NOpenSavePanel() override;

    virtual void setTitle(NString* title) = 0;
    // The panel's message line.
    virtual void setMessage(NString* message) = 0;
    // The folder the panel starts in.
    virtual void setDirectory(NString* path) = 0;
    // The name the panel proposes.
    virtual void setFileName(NString* name) = 0;
    // File-name extensions or type identifiers the panel may choose; the
    // one-element list ["*"] allows every type.
    virtual void setAllowedFileTypes(NArray* types) = 0;
    // "showModal", "showAsSheet", "prompt", "showHiddenFiles",
    // "canCreateDirectories", "treatPackagesAsDirectories" and (save panel)
    // "orderFront"; a key whose value has another class is ignored, as is
    // any unknown key.
    virtual void setOptions(NDictionary* options) = 0;
    // Ends the panel that shows as if the person had clicked Cancel;
    // nothing when it does not show.
    virtual void cancel() = 0;

    // Told when a panel shown with begin completes; callbacks run in the
    // order added, on the main thread.
    NOpenSavePanelCompleted panelCompleted;

protected:
    NOpenSavePanel();
};

// Chooses existing files and folders.
class NOpenPanel : public NOpenSavePanel {
    N_CLASS(NOpenPanel, NOpenSavePanel)
public:
    ~NOpenPanel() override;

    // A new panel of the first implementation registered for "NOpenPanel",
    // or null when none is.
    static void create(NSmartPtr<NOpenPanel>& out);

    // True: only folders may be chosen; false: only files.
    virtual void setChooseDirectories(bool directories) = 0;
    virtual void setAllowsMultipleSelection(bool multiple) = 0;
    // True unless the "showModal" option is on.
    virtual bool isAsynchronous() = 0;
    // Shows the panel and returns at once; the result goes to panelCompleted.
    virtual void begin() = 0;
    // Shows the panel and waits for the answer: the chosen paths, or null
    // when the person cancelled.
    virtual void runModal(NSmartPtr<NArray>& out) = 0;

protected:
    NOpenPanel();
};

// Chooses where to store a file.
class NSavePanel : public NOpenSavePanel {
    N_CLASS(NSavePanel, NOpenSavePanel)
public:
    ~NSavePanel() override;

    // A new panel of the first implementation registered for "NSavePanel",
    // or null when none is.
    static void create(NSmartPtr<NSavePanel>& out);

    virtual bool isAsynchronous() = 0;
    virtual void begin() = 0;
    // The chosen path, or null when the person cancelled.
    virtual void runModal(NSmartPtr<NString>& out) = 0;

protected:
    NSavePanel();
};
