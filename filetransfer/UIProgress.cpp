#include "filetransfer/UIProgress.h"

#include <climits>
#include <cstdio>
#include <deque>
#include <vector>

#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/system/NPlatformBridge.h"
#include "ZuShared/text/NLocalizedString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelector.h"
#include "filetransfer/MQVClipboardFileContractDataSource.h"
#include "filetransfer/QVFileContractMac.h"
#include "platform/ui/NOpenSavePanel.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiProgressIndicator.h"
#include "platform/ui/NUiWindow.h"

#define kModule "QVFileContractMac"

namespace {

// The window's layout, in points from the bottom left of its content.
constexpr NUiRect kProgressWindowFrame { 0, 0, 500, 137 };
constexpr NUiRect kProgressBarFrame { 24, 59, 453, 20 };
constexpr NUiRect kProgressTitleFrame { 18, 108, 457, 19 };
constexpr NUiRect kProgressFileFrame { 18, 84, 457, 16 };
constexpr NUiRect kProgressStatusFrame { 18, 48, 457, 16 };
constexpr NUiRect kProgressCancelFrame { 187, 13, 119, 32 };

constexpr char kProgressDialogComment[] = "MSND file download error on clipboard paste dialog";
constexpr char kProgressDialogButtonComment[] = "MSND file download error on clipboard paste dialog button";

NSmartPtr<NString> progressLocalized(const char* text, const char* comment)
{
    NSmartPtr<NString> localized;
    NLocalizedString(text, comment, localized);
    return localized;
}

std::string progressWord(const char* word)
{
    NSmartPtr<NString> localized = progressLocalized(word, "[Mac] Download clipboard - status line word");
    return localized ? localized->stdString() : std::string(word);
}

NSmartPtr<NString> progressString(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text.c_str(), string);
    return string;
}

// The error alert has no object of its own to post to the main thread.
class UIProgressAlertCall : public NObject {
    N_CLASS(UIProgressAlertCall, NObject)
public:
    void run() { UIProgress::runDownloadErrorAlert(); }
};

// The save panels of downloads, on the main thread: one shows at a time. A
// panel runs the main loop nested until it is answered, and a second one
// shown from that loop would nest again: a viewer that offers files without
// end would stack panels until the main thread's stack ran out. Offers wait
// for the open panel instead, in the order they came, one of each viewer:
// a viewer's newer offer ends its older one that waited (as its clipboard
// replaces its older copy), and that viewer hears of it. Every offer is
// thus shown in its turn or ended toward its viewer; the viewers' channels
// bound the queue.
struct UIProgressSaveDialogs {
    struct Waiting {
        NSmartPtr<QVFileContractMac> contract;
        NSmartPtr<NString> name;
    };
    NSmartPtr<QVFileContractMac> showing;
    NSmartPtr<NSavePanel> panel;
    std::deque<Waiting> waiting;
};

// The viewer an offer came from: its contract's data source.
const void* uiProgressViewerOf(QVFileContractMac* contract)
{
    NSmartPtr<MQVClipboardFileContractDataSource> source;
    contract->dataSource(source);
    return source ? static_cast<const void*>(source->primaryObject()) : nullptr;
}

UIProgressSaveDialogs& uiProgressSaveDialogs()
{
    static UIProgressSaveDialogs* dialogs = new UIProgressSaveDialogs;
    return *dialogs;
}

// A contract that ended, for the panels on the main thread.
class UIProgressWithdrawCall : public NObject {
    N_CLASS(UIProgressWithdrawCall, NObject)
public:
    explicit UIProgressWithdrawCall(QVFileContractMac* contract)
        : m_contract(contract)
    {
    }
    void run() { UIProgress::withdrawSaveDestinationDialog(m_contract.get()); }

private:
    NSmartPtr<QVFileContractMac> m_contract;
};

} // namespace

ButtonHandler::ButtonHandler() = default;

ButtonHandler::~ButtonHandler() = default;

void ButtonHandler::buttonClicked(NUiControl* sender)
{
    m_isClick.store(true);
    if (sender)
        sender->setEnabled(false);
}

UIProgress::UIProgress(int32_t fileCount, double totalBytes)
    : m_fileCount(fileCount)
    , m_totalBytes(totalBytes)
{
    NLog(kModule, this, kNLogLevelDebug, "UIProgress::UIProgress %p", static_cast<const void*>(this));
}

UIProgress::~UIProgress()
{
    NLog(kModule, this, kNLogLevelDebug, "UIProgress::~UIProgress %p", static_cast<const void*>(this));
    // A window that outlives this model must not reach its handler.
    if (m_cancelButton)
        m_cancelButton->setAction(nullptr);
}

void UIProgress::buildWindow()
{
    NMutexLocker locker(m_mutex);
    if (m_window)
        return;
    NSmartPtr<NString> title = progressLocalized("Download clipboard", "[Mac] Download clipboard - window title");
    NUiWindow::create(NSTR("UIProgress"), m_window);
    m_window->setFrame(kProgressWindowFrame);
    m_window->setStyleMask(kNUiWindowTitled);
    m_window->setTitle(title);
    m_window->center();

    NUiProgressIndicator::create(NSTR("m_progressBar"), m_progressBar);
    m_progressBar->setFrame(kProgressBarFrame);
    m_progressBar->setIndeterminate(false);
    m_window->addControl(m_progressBar);

    NSmartPtr<NUiLabel> titleLabel;
    NUiLabel::create(NSTR("titleLabel"), titleLabel);
    titleLabel->setFrame(kProgressTitleFrame);
    titleLabel->setStringValue(title);
    m_window->addControl(titleLabel);

    NUiLabel::create(NSTR("m_fileLabel"), m_fileLabel);
    m_fileLabel->setFrame(kProgressFileFrame);
    m_fileLabel->setStringValue(NSTR("..."));
    m_fileLabel->setTextColor(NSTR("secondaryLabelColor"));
    m_window->addControl(m_fileLabel);

    NUiLabel::create(NSTR("m_statusLabel"), m_statusLabel);
    m_statusLabel->setFrame(kProgressStatusFrame);
    m_statusLabel->setStringValue(NSTR("..."));
    m_statusLabel->setTextColor(NSTR("secondaryLabelColor"));
    m_window->addControl(m_statusLabel);

    m_buttonHandler = NMakeObject<ButtonHandler>();
    NUiButton::create(NSTR("m_cancelButton"), NUiButton::Type::Push, m_cancelButton);
    m_cancelButton->setFrame(kProgressCancelFrame);
    m_cancelButton->setTitle(progressLocalized("Cancel", "[Mac] Download clipboard - cancel button"));
    m_cancelButton->setAction(NUiAction::createWeak(m_buttonHandler.get(), &ButtonHandler::buttonClicked));
    m_window->addControl(m_cancelButton);

    // The bar and the lines start from what is known already.
    setDone(m_doneBytes);
    updateFileLineLocked();
    m_window->makeKeyAndOrderFront();
    m_window->setLevel(kStatusWindowLevel);
}

void UIProgress::setVisible(bool visible)
{
    NMutexLocker locker(m_mutex);
    if (!m_window)
        return;
    if (!visible) {
        m_window->orderOut();
        return;
    }
    if (m_cancelButton)
        m_cancelButton->setEnabled(true);
    m_window->orderFront();
    m_window->setLevel(kStatusWindowLevel);
}

void UIProgress::setCurrentFile(NString* path, int32_t index)
{
    NMutexLocker locker(m_mutex);
    m_currentName = path;
    if (path && path->length() > 0 && path->characterAtIndex(0) == '/')
        path->substringFromIndex(1, m_currentName);
    m_currentIndex = index;
    updateFileLineLocked();
}

void UIProgress::setRate(int64_t bitsPerSecond)
{
    NMutexLocker locker(m_mutex);
    m_rate = bitsPerSecond;
    updateStatusLineLocked();
}

void UIProgress::setDone(double bytes)
{
    NMutexLocker locker(m_mutex);
    m_doneBytes = bytes;
    // The bar runs from 0 to 100: the share of the total written.
    if (m_progressBar)
        m_progressBar->setDoubleValue(m_totalBytes > 0 ? m_doneBytes * 100 / m_totalBytes : 0);
    updateStatusLineLocked();
}

void UIProgress::destroy()
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, kNLogLevelDebug, "UIProgress::destroy %p", static_cast<const void*>(this));
    if (m_cancelButton)
        m_cancelButton->setAction(nullptr);
    NSmartPtr<NUiWindow> window = m_window;
    m_fileLabel = nullptr;
    m_statusLabel = nullptr;
    m_cancelButton = nullptr;
    m_progressBar = nullptr;
    m_buttonHandler = nullptr;
    m_window = nullptr;
    if (window)
        window->close();
}

bool UIProgress::isCancelClicked()
{
    NMutexLocker locker(m_mutex);
    return m_buttonHandler && m_buttonHandler->isClick();
}

void UIProgress::resetCancel()
{
    NMutexLocker locker(m_mutex);
    if (m_buttonHandler)
        m_buttonHandler->reset();
}

NUiWindow* UIProgress::window()
{
    NMutexLocker locker(m_mutex);
    return m_window.get();
}

void UIProgress::updateFileLineLocked()
{
    if (m_fileLabel)
        m_fileLabel->setStringValue(progressString(fileLine(m_currentIndex, m_fileCount, m_currentName)));
}

void UIProgress::updateStatusLineLocked()
{
    if (m_statusLabel)
        m_statusLabel->setStringValue(progressString(statusLine(m_totalBytes, m_doneBytes, m_rate)));
}

std::string UIProgress::fileLine(int32_t index, int32_t fileCount, NString* name)
{
    std::string shown = name ? name->stdString() : std::string("...");
    char counts[32];
    std::snprintf(counts, sizeof counts, "(%d/%d) - ", index, fileCount);
    return counts + shown;
}

std::string UIProgress::statusLine(double totalBytes, double doneBytes, int64_t bitsPerSecond)
{
    const char* unit = "B";
    double divisor = 1;
    if (totalBytes > 1073741824.0) {
        unit = "GB";
        divisor = 1073741824.0;
    } else if (totalBytes > 1048576.0) {
        unit = "MB";
        divisor = 1048576.0;
    } else if (totalBytes > 1024.0) {
        unit = "KB";
        divisor = 1024.0;
    }
    std::string of = progressWord("of");
    std::string remaining = progressWord("remaining");
    char line[512];
    // Below 8 bits per second there is not one whole byte per second to
    // divide by: no estimate yet.
    if (bitsPerSecond < 8) {
        std::snprintf(line, sizeof line, "%.2f %s %s %.2f %s - ~ %s %s", doneBytes / divisor, unit, of.c_str(),
            totalBytes / divisor, unit, progressWord("estimating").c_str(), progressWord("time").c_str());
        return line;
    }
    double left = totalBytes - doneBytes;
    if (!(left > 0))
        left = 0;
    left /= double(bitsPerSecond / 8);
    const char* word = "seconds";
    if (left > 60) {
        left /= 60;
        word = "minutes";
        if (left > 60) {
            left /= 60;
            word = "hours";
        }
    }
    int shownLeft = left >= double(INT_MAX) ? INT_MAX : int(left);
    std::snprintf(line, sizeof line, "%.2f %s %s %.2f %s - %.2f KB/s %d %s %s", doneBytes / divisor, unit,
        of.c_str(), totalBytes / divisor, unit, double(bitsPerSecond) * 0.000125, shownLeft,
        progressWord(word).c_str(), remaining.c_str());
    return line;
}

void UIProgress::runSaveDestinationDialog(QVFileContractMac* contract, NString* suggestedName)
{
    if (!contract)
        return;
    UIProgressSaveDialogs& dialogs = uiProgressSaveDialogs();
    if (dialogs.showing) {
        // Shown from the loop the open panel runs: the offer waits for it.
        // Offers that ended since they came go; one of the same viewer is
        // ended in favour of this one.
        const void* viewer = uiProgressViewerOf(contract);
        std::vector<NSmartPtr<QVFileContractMac>> replaced;
        for (auto each = dialogs.waiting.begin(); each != dialogs.waiting.end();) {
            if (each->contract->isClosed()) {
                each = dialogs.waiting.erase(each);
            } else if (viewer && uiProgressViewerOf(each->contract) == viewer) {
                replaced.push_back(each->contract);
                each = dialogs.waiting.erase(each);
            } else {
                ++each;
            }
        }
        dialogs.waiting.push_back({ contract, suggestedName });
        for (NSmartPtr<QVFileContractMac>& older : replaced) {
            NLog(kModule, older.get(), kNLogLevelInfo, "a newer offer of the viewer ends one whose save panel waited.");
            (void)older->close();
        }
        // The offer whose panel shows may have ended since: its panel goes.
        if (dialogs.showing && dialogs.showing->isClosed() && dialogs.panel)
            dialogs.panel->cancel();
        return;
    }
    NSmartPtr<QVFileContractMac> next(contract);
    NSmartPtr<NString> name(suggestedName);
    while (next) {
        if (next->isClosed())
            NLog(kModule, next.get(), kNLogLevelDebug, "the offer ended before its save panel showed.");
        else
            showSaveDestinationPanel(next, name);
        next = nullptr;
        name = nullptr;
        if (!dialogs.waiting.empty()) {
            next = std::move(dialogs.waiting.front().contract);
            name = std::move(dialogs.waiting.front().name);
            dialogs.waiting.pop_front();
        }
    }
}

void UIProgress::withdrawSaveDestinationDialog(QVFileContractMac* contract)
{
    UIProgressSaveDialogs& dialogs = uiProgressSaveDialogs();
    if (!contract)
        return;
    for (auto each = dialogs.waiting.begin(); each != dialogs.waiting.end();) {
        if (each->contract == contract)
            each = dialogs.waiting.erase(each);
        else
            ++each;
    }
    if (dialogs.showing == contract && dialogs.panel) {
        NLog(kModule, contract, kNLogLevelInfo, "the offer ended: its save panel is withdrawn.");
        dialogs.panel->cancel();
    }
}

void UIProgress::postWithdrawSaveDestinationDialog(QVFileContractMac* contract)
{
    NSmartPtr<UIProgressWithdrawCall> call = NMakeObject<UIProgressWithdrawCall>(contract);
    NPerformOnMainThread(NSelectorWithTarget::create(call.get(), &UIProgressWithdrawCall::run), false);
}

void UIProgress::showSaveDestinationPanel(QVFileContractMac* contract, NString* suggestedName)
{
    int32_t mode = contract->destinationMode();
    NSmartPtr<NSavePanel> panel;
    NSavePanel::create(panel);
    if (!panel) {
        NLog(kModule, contract, kNLogLevelWarn, "no save panel.");
        return;
    }
    bool singleFile = mode == QVFileContractMac::kModeSingleFile;
    panel->setTitle(progressLocalized(singleFile ? "Select file save destination" : "Select save destination",
        kProgressDialogComment));
    if (mode == QVFileContractMac::kModeFolder)
        panel->setFileName(progressLocalized("Files From Clipboard", kProgressDialogComment));
    else
        panel->setFileName(suggestedName);
    NSmartPtr<NNumber> yes;
    NNumber::withBool(true, yes);
    NSmartPtr<NMutableDictionary> options;
    NMutableDictionary::withObjectForKey(yes, NSTR("orderFront"), options);
    panel->setOptions(options);
    UIProgressSaveDialogs& dialogs = uiProgressSaveDialogs();
    dialogs.showing = contract;
    dialogs.panel = panel;
    NSmartPtr<NString> path;
    panel->runModal(path);
    dialogs.showing = nullptr;
    dialogs.panel = nullptr;
    if (!path)
        return;
    if (contract->isClosed()) {
        NLog(kModule, contract, kNLogLevelInfo, "the offer ended while its save panel showed.");
        return;
    }
    if (!singleFile) {
        NSmartPtr<NFileManager> files;
        NFileManager::sharedInstance(files);
        if (files && !files->itemExists(path, false, nullptr)) {
            NResult created = files->createDirectory(path, false, nullptr);
            if (created.failed())
                NLog(kModule, contract, kNLogLevelWarn, "failed to create dir: %N", path.get());
        }
    }
    contract->setDestination(path);
    NResult started = contract->step();
    if (started.failed())
        NLog(kModule, contract, kNLogLevelWarn, "download did not start: %d", started.m_code);
}

void UIProgress::runDownloadErrorAlert()
{
    NSmartPtr<NUiAlert> alert;
    NUiAlert::create(alert);
    alert->setStyle(NUiAlert::Style::Critical);
    alert->setMessageText(progressLocalized("File download failed", kProgressDialogComment));
    alert->setInformativeText(progressLocalized("Error of create or write file data", kProgressDialogComment));
    alert->addButton(progressLocalized("OK", kProgressDialogButtonComment));
    (void)alert->runModal();
}

void UIProgress::postDownloadErrorAlert()
{
    NSmartPtr<UIProgressAlertCall> call = NMakeObject<UIProgressAlertCall>();
    NPerformOnMainThread(NSelectorWithTarget::create(call.get(), &UIProgressAlertCall::run), false);
}
