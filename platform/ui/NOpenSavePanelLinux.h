#pragma once

#include "ZuShared/object/NSmartPtr.h"
#include "platform/ui/NOpenSavePanel.h"

class NUiFilePanel;

// The open panel over the user interface's file panel: files and folders
// may both be chosen and other file types are allowed until the caller says
// otherwise. Registered under "NOpenPanel". Main thread only.
class NOpenPanelLinux : public NOpenPanel {
    N_CLASS(NOpenPanelLinux, NOpenPanel)
public:
    NOpenPanelLinux();
    ~NOpenPanelLinux() override;

    void setTitle(NString* title) override;
    void setMessage(NString* message) override;
    void setDirectory(NString* path) override;
    void setFileName(NString* name) override;
    void setAllowedFileTypes(NArray* types) override;
    void setOptions(NDictionary* options) override;
    void cancel() override;
    void setChooseDirectories(bool directories) override;
    void setAllowsMultipleSelection(bool multiple) override;
    bool isAsynchronous() override { return !m_showModal; }
    void begin() override;
    void runModal(NSmartPtr<NArray>& out) override;

    NUiFilePanel* panel() const { return m_panel.get(); }
    bool showsModal() const { return m_showModal; }
    bool showsAsSheet() const { return m_showAsSheet; }

private:
    void completed(int64_t code);

    NSmartPtr<NUiFilePanel> m_panel;
    bool m_showModal = false;
    bool m_showAsSheet = true;
    // Keeps the panel object alive from begin to its completion.
    NSmartPtr<NOpenPanelLinux> m_running;
};

// The save panel over the user interface's file panel: other file types
// are allowed and the extension is shown. Registered under "NSavePanel".
// Main thread only.
class NSavePanelLinux : public NSavePanel {
    N_CLASS(NSavePanelLinux, NSavePanel)
public:
    NSavePanelLinux();
    ~NSavePanelLinux() override;

    void setTitle(NString* title) override;
    void setMessage(NString* message) override;
    void setDirectory(NString* path) override;
    void setFileName(NString* name) override;
    void setAllowedFileTypes(NArray* types) override;
    void setOptions(NDictionary* options) override;
    void cancel() override;
    bool isAsynchronous() override { return !m_showModal; }
    void begin() override;
    void runModal(NSmartPtr<NString>& out) override;

    NUiFilePanel* panel() const { return m_panel.get(); }
    bool showsModal() const { return m_showModal; }
    bool showsAsSheet() const { return m_showAsSheet; }

private:
    void completed(int64_t code);

    NSmartPtr<NUiFilePanel> m_panel;
    bool m_showModal = false;
    bool m_showAsSheet = true;
    NSmartPtr<NSavePanelLinux> m_running;
};
