#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"

class NString;
class NUiButton;
class NUiControl;
class NUiLabel;
class NUiProgressIndicator;
class NUiWindow;
class QVFileContractMac;

// The Cancel button's target in the download window: remembers a click
// until the download reads it, and disables the button it came from. The
// click is set on the main thread and read on the download's.
class ButtonHandler : public NObject {
    N_CLASS(ButtonHandler, NObject)
public:
    ButtonHandler();
    ~ButtonHandler() override;

    void reset() { m_isClick.store(false); }
    bool isClick() const { return m_isClick.load(); }
    // The button's action.
    void buttonClicked(NUiControl* sender);

private:
    std::atomic<bool> m_isClick { false };
};

// The window that shows a download of pasted files: a title, the current
// file, a progress bar, a line with the amounts, the rate and the time left,
// and Cancel. A receiving file contract makes one at its first start and
// drives it with calls posted to the main thread; it reads and resets the
// Cancel click from its own thread.
//
// Every operation takes m_mutex; the window and its controls are touched on
// the main thread only.
class UIProgress : public NObject {
    N_CLASS(UIProgress, NObject)
public:
    static constexpr char kWindowIdentifier[] = "UIProgress";
    // The level of status windows: above normal and floating windows.
    static constexpr int32_t kStatusWindowLevel = 25;

    UIProgress(int32_t fileCount, double totalBytes);
    ~UIProgress() override;

    // Main thread.
    void buildWindow();
    void setVisible(bool visible);
    void setCurrentFile(NString* path, int32_t index);
    void setRate(int64_t bitsPerSecond);
    void setDone(double bytes);
    void destroy();

    // Any thread.
    bool isCancelClicked();
    void resetCancel();
    NUiWindow* window();

    // The lines the window shows.
    static std::string fileLine(int32_t index, int32_t fileCount, NString* name);
    static std::string statusLine(double totalBytes, double doneBytes, int64_t bitsPerSecond);

    // The dialogs of a download, run on the main thread. The save dialog
    // asks where the contract's files go; when the person chooses, it gives
    // the contract its destination and starts the download. The error alert
    // says that a file could not be created or written.
    // One panel shows at a time, never one inside another's run: a dialog
    // asked for while a panel shows waits for it, in turn with the other
    // viewers' offers (a viewer's newer offer ends its older one that
    // waited, and the viewer is told), and the panel of a contract that
    // ended is withdrawn.
    static void runSaveDestinationDialog(QVFileContractMac* contract, NString* suggestedName);
    // The contract ended: its panel goes, or no longer waits.
    static void withdrawSaveDestinationDialog(QVFileContractMac* contract);
    // Posts withdrawSaveDestinationDialog to the main thread without waiting.
    static void postWithdrawSaveDestinationDialog(QVFileContractMac* contract);
    static void runDownloadErrorAlert();
    // Posts the error alert to the main thread without waiting.
    static void postDownloadErrorAlert();

private:
    static void showSaveDestinationPanel(QVFileContractMac* contract, NString* suggestedName);
    void updateFileLineLocked();
    void updateStatusLineLocked();

    NMutexInlineRec m_mutex;
    NSmartPtr<NUiWindow> m_window;
    NSmartPtr<NUiButton> m_cancelButton;
    NSmartPtr<NUiLabel> m_fileLabel;
    NSmartPtr<NUiLabel> m_statusLabel;
    NSmartPtr<ButtonHandler> m_buttonHandler;
    NSmartPtr<NUiProgressIndicator> m_progressBar;
    const int32_t m_fileCount;
    const double m_totalBytes;
    NSmartPtr<NString> m_currentName;
    double m_doneBytes = 0;
    int32_t m_currentIndex = 0;
    int64_t m_rate = 0;
};
