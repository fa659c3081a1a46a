#include "platform/ui/NUiApplication.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NConsoleLog.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NNotificationCenter.h"
#include "platform/machine/Threads.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiMenuItem.h"
#include "platform/ui/NUiPasteboard.h"
#include "platform/ui/NUiSupport.h"
#include "platform/ui/NUiWindow.h"

#define kModule "NUiApplication"

// The bundle's facts come from the build (see the top CMakeLists.txt).
#ifndef ZU_APP_IDENTIFIER
#define ZU_APP_IDENTIFIER "org.zu.host"
#endif
#ifndef ZU_APP_NAME
#define ZU_APP_NAME "Zu Host"
#endif
#ifndef ZU_APP_SHORT_VERSION
#define ZU_APP_SHORT_VERSION "0.0.0"
#endif
#ifndef ZU_APP_BUILD
#define ZU_APP_BUILD "0"
#endif
#ifndef ZU_APP_COPYRIGHT
#define ZU_APP_COPYRIGHT ""
#endif

extern char** environ;

namespace {

// One 1920x1080 screen with a 25-point menu bar at the top.
constexpr NUiRect kApplicationScreen { 0, 0, 1920, 1080 };
constexpr NUiRect kApplicationVisibleFrame { 0, 0, 1920, 1055 };

NUiAppearance applicationInitialAppearance()
{
    const char* value = std::getenv("NUI_APPEARANCE");
    return value && std::strcmp(value, "dark") == 0 ? NUiAppearance::Dark : NUiAppearance::Light;
}

void applicationString(const char* text, NSmartPtr<NString>& out)
{
    NString::withUTF8String(text, out);
    if (!out)
        NString::emptyString(out);
}

void applicationAboutLabel(NUiWindow* panel, const char* identifier, NString* text)
{
    NSmartPtr<NString> name;
    NString::withCString(identifier, name);
    NSmartPtr<NUiLabel> label;
    NUiLabel::create(name, label);
    label->setStringValue(text);
    panel->addControl(label);
}

} // namespace

NUiApplication* NUiApplication::shared()
{
    static NUiApplication* const application = NMakeObject<NUiApplication>().leak();
    return application;
}

NUiApplication::NUiApplication()
    : m_screenFrame(kApplicationScreen)
    , m_visibleFrame(kApplicationVisibleFrame)
    , m_pasteboard(NMakeObject<NUiPasteboard>())
    , m_appearance(applicationInitialAppearance())
{
    NMutableArray::create(m_opened);
}

NUiApplication::~NUiApplication() = default;

void NUiApplication::resetForTesting()
{
    while (!m_alerts.empty())
        m_alerts.back()->answerWithCode(kNUiModalResponseAbort);
    for (ModalRun* run : m_modalRuns)
        run->stopped = true;
    std::vector<NSmartPtr<NUiWindow>> windows = m_windows;
    m_windows.clear();
    for (const NSmartPtr<NUiWindow>& window : windows) {
        window->setKey(false);
        window->orderOut();
    }
    m_windows.clear();
    m_ordinals.clear();
    m_menuItems.clear();
    m_active = false;
    m_activationCount = 0;
    m_shouldTerminate = nullptr;
    while (!m_willTerminate.isEmpty()) {
        NSmartPtr<NSelectorBase<void(NUiApplication*)>> entry = NSmartPtr<NSelectorBase<void(NUiApplication*)>>::adopt(
            m_willTerminate.at(0));
        m_willTerminate.removeAt(0);
    }
    while (!m_alertShown.isEmpty()) {
        NSmartPtr<NSelectorBase<void(NUiAlert*)>> entry = NSmartPtr<NSelectorBase<void(NUiAlert*)>>::adopt(
            m_alertShown.at(0));
        m_alertShown.removeAt(0);
    }
    while (!m_notices.isEmpty()) {
        NSmartPtr<NSelectorBase<void(NString*)>> entry = NSmartPtr<NSelectorBase<void(NString*)>>::adopt(
            m_notices.at(0));
        m_notices.removeAt(0);
    }
    m_statusLine = nullptr;
    m_terminated = false;
    m_terminationPending = false;
    m_shouldHandleReopen = nullptr;
    m_interactive = false;
    m_queuedAnswers.clear();
    m_alertResponder = nullptr;
    NMutableArray::create(m_opened);
    m_launches = false;
    m_pasteboard = NMakeObject<NUiPasteboard>();
    m_images.clear();
    m_appearance = NUiAppearance::Light;
    m_screenFrame = kApplicationScreen;
    m_visibleFrame = kApplicationVisibleFrame;
}

void NUiApplication::bundleIdentifier(NSmartPtr<NString>& out)
{
    applicationString(ZU_APP_IDENTIFIER, out);
}

void NUiApplication::shortVersion(NSmartPtr<NString>& out)
{
    applicationString(ZU_APP_SHORT_VERSION, out);
}

void NUiApplication::buildVersion(NSmartPtr<NString>& out)
{
    applicationString(ZU_APP_BUILD, out);
}

void NUiApplication::localizedName(NSmartPtr<NString>& out)
{
    applicationString(ZU_APP_NAME, out);
}

void NUiApplication::copyright(NSmartPtr<NString>& out)
{
    applicationString(ZU_APP_COPYRIGHT, out);
}

void NUiApplication::setScreenForTesting(const NUiRect& frame, const NUiRect& visibleFrame)
{
    m_screenFrame = frame;
    m_visibleFrame = visibleFrame;
}

void NUiApplication::windowWithIdentifier(NString* identifier, NSmartPtr<NUiWindow>& out)
{
    out = nullptr;
    for (const NSmartPtr<NUiWindow>& window : m_windows) {
        if (identifier && window->identifier()->isEqual(identifier)) {
            out = window;
            return;
        }
    }
}

void NUiApplication::windowWithOrdinal(NString* identifier, uint64_t ordinal, NSmartPtr<NUiWindow>& out)
{
    out = nullptr;
    for (const NSmartPtr<NUiWindow>& window : m_windows) {
        if (identifier && window->ordinal() == ordinal && window->identifier()->isEqual(identifier)) {
            out = window;
            return;
        }
    }
}

void NUiApplication::keyWindow(NSmartPtr<NUiWindow>& out)
{
    out = nullptr;
    for (const NSmartPtr<NUiWindow>& window : m_windows) {
        if (window->isKey()) {
            out = window;
            return;
        }
    }
}

void NUiApplication::mainWindow(NSmartPtr<NUiWindow>& out)
{
    keyWindow(out);
    if (out && !out->sheetParent())
        return;
    out = nullptr;
    for (const NSmartPtr<NUiWindow>& window : m_windows) {
        if (window->isVisible() && !window->sheetParent())
            out = window;
    }
}

void NUiApplication::windowShown(NUiWindow* window, bool makeKey)
{
    NUiCheckMainThread("showing a window");
    bool listed = false;
    for (const NSmartPtr<NUiWindow>& listedWindow : m_windows)
        listed = listed || listedWindow.get() == window;
    if (!listed)
        m_windows.emplace_back(window);
    // A number of its own, kept for good: a name a person read for one
    // window never comes to mean another.
    if (!window->ordinal())
        window->setOrdinal(++m_ordinals[window->identifier() ? window->identifier()->stdString() : std::string()]);
    if (!makeKey)
        return;
    for (const NSmartPtr<NUiWindow>& other : m_windows)
        other->setKey(other.get() == window);
}

void NUiApplication::windowHidden(NUiWindow* window)
{
    window->setKey(false);
}

void NUiApplication::windowClosed(NUiWindow* window)
{
    window->setKey(false);
    for (auto it = m_windows.begin(); it != m_windows.end(); ++it) {
        if (it->get() == window) {
            NSmartPtr<NUiWindow> keep = *it; // the erase may drop the last reference
            m_windows.erase(it);
            return;
        }
    }
}

void NUiApplication::addMenuItem(NUiMenuItem* item)
{
    if (!item)
        return;
    for (NSmartPtr<NUiMenuItem>& existing : m_menuItems) {
        if (existing->tag() == item->tag()) {
            existing = item;
            return;
        }
    }
    m_menuItems.emplace_back(item);
}

void NUiApplication::menuItemWithTag(int64_t tag, NSmartPtr<NUiMenuItem>& out)
{
    out = nullptr;
    for (const NSmartPtr<NUiMenuItem>& item : m_menuItems) {
        if (item->tag() == tag) {
            out = item;
            return;
        }
    }
}

void NUiApplication::activateIgnoringOtherApps(bool ignoringOtherApps)
{
    m_active = true;
    ++m_activationCount;
    NLog(kModule, this, kNLogLevelDebug, "activated%s", ignoringOtherApps ? " ignoring other applications" : "");
}

void NUiApplication::terminate(NObject* sender)
{
    NUiCheckMainThread("terminate");
    if (m_terminated || m_terminationPending)
        return;
    NUiTerminateReply reply = NUiTerminateReply::Now;
    // A delegate that is gone lets the application end.
    if (m_shouldTerminate && m_shouldTerminate->isTargetAlive()) {
        NSmartPtr<NUiShouldTerminate> callback = m_shouldTerminate;
        reply = NUiTerminateReply(callback->invoke(this));
    }
    switch (reply) {
    case NUiTerminateReply::Cancel:
        NLog(kModule, this, kNLogLevelDebug, "termination cancelled");
        return;
    case NUiTerminateReply::Later:
        m_terminationPending = !m_terminated;
        return;
    case NUiTerminateReply::Now:
        break;
    }
    finishTermination();
}

void NUiApplication::replyToApplicationShouldTerminate(bool shouldTerminate)
{
    if (!m_terminationPending)
        return;
    m_terminationPending = false;
    if (shouldTerminate)
        finishTermination();
}

void NUiApplication::finishTermination()
{
    // A termination that finished inside the should-terminate callback (a
    // nested request answered while the question showed) is not run again.
    if (m_terminated)
        return;
    NLog(kModule, this, kNLogLevelInfo, "terminating");
    m_willTerminate.invoke(this);
    m_terminated = true;
    // Ends main()'s run(); nested modal runs see the flag and return first.
    NMainRunLoop::shared()->stop();
}

bool NUiApplication::reopen()
{
    bool hasVisibleWindows = false;
    for (const NSmartPtr<NUiWindow>& window : m_windows)
        hasVisibleWindows = hasVisibleWindows || window->isVisible();
    bool handle = true;
    if (m_shouldHandleReopen && m_shouldHandleReopen->isTargetAlive()) {
        NSmartPtr<NUiShouldHandleReopen> callback = m_shouldHandleReopen;
        handle = callback->invoke(this, hasVisibleWindows);
    }
    if (handle && !hasVisibleWindows) {
        std::vector<NSmartPtr<NUiWindow>> windows = m_windows;
        for (const NSmartPtr<NUiWindow>& window : windows) {
            if (window->isMiniaturized()) {
                window->deminiaturize();
                break;
            }
        }
    }
    return handle;
}

void NUiApplication::runNestedUntil(const std::function<bool()>& done)
{
    if (!NUiCheckMainThread("a modal run"))
        return;
    // About a century: a modal run lasts until it is answered.
    NMainRunLoop::shared()->runUntil([this, &done] { return m_terminated || done(); }, 3.0e9);
}

int64_t NUiApplication::runModalForWindow(NUiWindow* window)
{
    if (!window)
        return kNUiModalResponseAbort;
    NSmartPtr<NUiWindow> protectedWindow(window);
    ModalRun run { window, false, kNUiModalResponseAbort };
    m_modalRuns.push_back(&run);
    window->makeKeyAndOrderFront();
    runNestedUntil([&run] { return run.stopped || run.window->isClosed(); });
    for (auto it = m_modalRuns.begin(); it != m_modalRuns.end(); ++it) {
        if (*it == &run) {
            m_modalRuns.erase(it);
            break;
        }
    }
    return run.code;
}

void NUiApplication::stopModalWithCode(int64_t code)
{
    if (m_modalRuns.empty())
        return;
    m_modalRuns.back()->stopped = true;
    m_modalRuns.back()->code = code;
}

void NUiApplication::abortModal()
{
    stopModalWithCode(kNUiModalResponseAbort);
}

NUiWindow* NUiApplication::modalWindow() const
{
    return m_modalRuns.empty() ? nullptr : m_modalRuns.back()->window;
}

bool NUiApplication::hasSheetOn(NUiWindow* window)
{
    std::string name;
    return sheetNameOn(window, name);
}

bool NUiApplication::sheetNameOn(NUiWindow* window, std::string& out)
{
    out.clear();
    if (!window)
        return false;
    NSmartPtr<NUiWindow> sheet;
    window->attachedSheet(sheet);
    if (sheet) {
        out = sheet->identifier()->stdString();
        return true;
    }
    for (const NSmartPtr<NUiAlert>& alert : m_alerts) {
        if (alert->sheetWindow() != window)
            continue;
        NSmartPtr<NString> message;
        alert->messageText(message);
        out = "\"" + (message ? message->stdString() : std::string()) + "\"";
        return true;
    }
    return false;
}

void NUiApplication::scheduleAnswer(NUiAlert* alert, const NUiAlertAnswer& answer)
{
    // On a later turn, never inside the call that showed the alert; a weak
    // target, so an alert answered otherwise first is simply answered.
    NMainRunLoop::shared()->performAfterDelay(NSelectorWeak(alert, &NUiAlert::answerWithCode, answer.code),
        answer.afterSeconds);
}

void NUiApplication::alertShown(NUiAlert* alert)
{
    NUiCheckMainThread("showing an alert");
    m_alerts.emplace_back(alert);
    m_alertShown.invoke(alert);
    if (!m_queuedAnswers.empty()) {
        NUiAlertAnswer answer = m_queuedAnswers.front();
        m_queuedAnswers.pop_front();
        scheduleAnswer(alert, answer);
        return;
    }
    if (m_alertResponder) {
        NUiAlertResponder responder = m_alertResponder;
        if (std::optional<NUiAlertAnswer> answer = responder(alert)) {
            scheduleAnswer(alert, *answer);
            return;
        }
    }
    if (!m_interactive) {
        NLog(kModule, this, kNLogLevelInfo, "nobody to ask: alert answered %lld", (long long)alert->unattendedAnswer());
        scheduleAnswer(alert, NUiAlertAnswer { alert->unattendedAnswer(), 0 });
    }
}

void NUiApplication::alertEnded(NUiAlert* alert)
{
    for (auto it = m_alerts.begin(); it != m_alerts.end(); ++it) {
        if (it->get() == alert) {
            NSmartPtr<NUiAlert> keep = *it;
            m_alerts.erase(it);
            return;
        }
    }
}

void NUiApplication::orderFrontStandardAboutPanel(NDictionary* options)
{
    NSmartPtr<NString> name;
    NSmartPtr<NString> shortVersionText;
    NSmartPtr<NString> build;
    NSmartPtr<NString> copyrightText;
    localizedName(name);
    shortVersion(shortVersionText);
    buildVersion(build);
    copyright(copyrightText);
    if (options) {
        NSmartPtr<NString> value;
        options->getString(NSTR("ApplicationName"), value);
        if (value)
            name = value;
        options->getString(NSTR("ApplicationVersion"), value);
        if (value)
            shortVersionText = value;
        options->getString(NSTR("Version"), value);
        if (value)
            build = value;
        options->getString(NSTR("Copyright"), value);
        if (value)
            copyrightText = value;
    }
    NSmartPtr<NUiWindow> panel;
    windowWithIdentifier(NSTR("NUiAboutPanel"), panel);
    if (!panel) {
        NUiWindow::create(NSTR("NUiAboutPanel"), panel);
        panel->setFrame(NUiRect { 0, 0, 285, 200 });
        panel->setStyleMask(kNUiWindowTitled | kNUiWindowClosable);
        panel->center();
    }
    NSmartPtr<NString> version;
    NString::withCStringFormat(version, "Version %N (%N)", shortVersionText.get(), build.get());
    applicationAboutLabel(panel, "applicationName", name);
    applicationAboutLabel(panel, "version", version);
    applicationAboutLabel(panel, "copyright", copyrightText);
    panel->makeKeyAndOrderFront();
}

bool NUiApplication::openURL(NString* address)
{
    return launch(address, "in a browser");
}

bool NUiApplication::openFile(NString* path)
{
    return launch(path, "in a file manager");
}

bool NUiApplication::launch(NString* item, const char* instead)
{
    if (!item || item->length() == 0 || item->hasPrefix(NSTR("-"))) {
        NLog(kModule, this, kNLogLevelWarn, "refused to open \"%N\"", item);
        return false;
    }
    m_opened->addObject(item);
    if (!m_launches)
        return true;
    const char* itemText = item->utf8String();
    if (!itemText)
        return false;
    // What the person is told instead, on one line whatever the item holds.
    std::string shown = "Open " + std::string(itemText) + " " + instead;
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    }
    NSmartPtr<NString> notice;
    NString::withUTF8String(shown.c_str(), notice);
    // The opener gets nothing of the terminal: a text browser it might
    // choose would otherwise take the renderer's input and screen. It runs
    // in a process group of its own, so that Ctrl-C meant for the host does
    // not reach it, with no signal blocked, whatever this thread blocks (an
    // application may keep its termination signals for a watcher).
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    for (int fd : { 0, 1, 2 })
        posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    const char* const argv[] = { "xdg-open", itemText, nullptr };
    pid_t child = 0;
    int failed = posix_spawnp(&child, "xdg-open", &files, &attributes, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    if (failed) {
        NLog(kModule, this, kNLogLevelWarn, "opening \"%N\" failed: %s", item, strerror(failed));
        postNotice(notice);
        return false;
    }
    NLog(kModule, this, kNLogLevelDebug, "opening \"%N\" with xdg-open (%d)", item, int(child));
    // The opener may run as long as the browser it started (some wait for
    // it): its end is waited for on a thread of its own, and a failure
    // reaches the person from the main loop.
    std::thread watcher;
    NResult watching = vmac::startThread("ui.openerThread", "watching the opener", [child, notice] {
        int status = 0;
        pid_t done;
        while ((done = waitpid(child, &status, 0)) < 0 && errno == EINTR) { }
        if (done == child && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            NMainRunLoop::shared()->perform(
                NSelectorWithTarget::create(NUiApplication::shared(), &NUiApplication::openerFailed, notice.get()),
                false);
    }, watcher);
    if (watching.failed()) {
        // The opener runs; only a failure of its own would go unnoticed.
        NLog(kModule, this, kNLogLevelWarn, "opening \"%N\": its end is not watched", item);
        return true;
    }
    watcher.detach();
    return true;
}

void NUiApplication::openerFailed(NString* notice)
{
    NLog(kModule, this, kNLogLevelWarn, "the opener failed: %N", notice);
    postNotice(notice);
}

void NUiApplication::setStatusLine(NString* line)
{
    m_statusLine = line && line->length() > 0 ? line : nullptr;
}

void NUiApplication::postNotice(NString* text)
{
    if (!text || text->length() == 0)
        return;
    NConsoleLog(NSTR("%N"), text);
    m_notices.invoke(text);
}

void NUiApplication::setAppearance(NUiAppearance appearance)
{
    if (appearance == m_appearance)
        return;
    m_appearance = appearance;
    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    if (center)
        center->postNotificationName(NSTR(kNUiAppearanceDidChangeNotification), this, nullptr);
}

void NUiApplication::snapshot(NMutableDictionary* out)
{
    NSmartPtr<NMutableArray> windows;
    NUiSnapshotArray(m_windows, windows);
    out->setObjectForKey(windows, NSTR("windows"));
    NSmartPtr<NMutableArray> alerts;
    NUiSnapshotArray(m_alerts, alerts);
    out->setObjectForKey(alerts, NSTR("alerts"));
    NSmartPtr<NMutableArray> menu;
    NUiSnapshotArray(m_menuItems, menu);
    out->setObjectForKey(menu, NSTR("menu"));
    out->setBoolForKey(m_active, NSTR("active"));
    out->setObjectForKey(m_appearance == NUiAppearance::Dark ? NSTR("dark") : NSTR("light"), NSTR("appearance"));
    if (NUiWindow* modal = modalWindow())
        out->setObjectForKey(modal->identifier(), NSTR("modal"));
    out->setInt64ForKey(m_pasteboard->changeCount(), NSTR("pasteboardChangeCount"));
    if (m_statusLine)
        out->setObjectForKey(m_statusLine, NSTR("statusLine"));
}

void NUiApplication::addImage(NString* name, double width, double height)
{
    if (!name)
        return;
    m_images[name->stdString()] = NUiRect { 0, 0, width, height };
}

bool NUiApplication::imageSize(NString* name, double* width, double* height) const
{
    if (!name)
        return false;
    auto it = m_images.find(name->stdString());
    if (it == m_images.end())
        return false;
    *width = it->second.width;
    *height = it->second.height;
    return true;
}
