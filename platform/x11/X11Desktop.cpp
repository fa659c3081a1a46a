#include "platform/x11/X11Desktop.h"

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/system/NLog.h"
#include "platform/display/Framebuffer.h"
#include "platform/display/WindowServer.h"
#include "platform/events/Event.h"
#include "platform/machine/DesktopThreadWork.h"
#include "platform/machine/Machine.h"
#include "platform/machine/Threads.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/x11/X11Capture.h"
#include "platform/x11/X11Clipboard.h"
#include "platform/x11/X11Clock.h"
#include "platform/x11/X11Displays.h"
#include "platform/x11/X11Errors.h"
#include "platform/x11/X11Input.h"
#include "platform/x11/X11Pointer.h"
#include "platform/x11/X11ScreenSaver.h"

#define kModule "vmac.X11Desktop"

namespace vmac {

namespace {

// Why `name` could not be opened, as far as one can tell from outside
// Xlib: whether anything listens where the display should be.
std::string whyNotOpened(const std::string& name)
{
    size_t colon = name.rfind(':');
    if (colon == std::string::npos)
        return "not a display name";
    std::string host = name.substr(0, colon);
    std::string number = name.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
        return "not a display name";
    if (!host.empty() && host != "unix" && host.find('/') == std::string::npos) {
        addrinfo hints {};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        std::string port = std::to_string(6000 + std::atoi(number.c_str()));
        int error = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        if (error != 0)
            return std::string("the host is unknown (") + gai_strerror(error) + ")";
        bool reached = false;
        int lastError = 0;
        for (addrinfo* each = found; each && !reached; each = each->ai_next) {
            int probe = socket(each->ai_family, each->ai_socktype | SOCK_CLOEXEC, each->ai_protocol);
            if (probe < 0)
                continue;
            reached = connect(probe, each->ai_addr, each->ai_addrlen) == 0;
            lastError = errno;
            close(probe);
        }
        freeaddrinfo(found);
        return reached ? "the X server refused the connection (not authorised?)" : strerror(lastError);
    }
    std::string path = "/tmp/.X11-unix/X" + number;
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return strerror(errno);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool reached = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    int error = errno;
    close(probe);
    if (reached)
        return "the X server refused the connection (not authorised?)";
    return std::string(strerror(error)) + " (" + path + ")";
}

// The connections of desktops whose server went away.
std::vector<Display*>& abandonedDisplays()
{
    static auto* displays = new std::vector<Display*>();
    return *displays;
}

void connectionLost(Display*, void* data)
{
    // Returning keeps the process alive; the connection is of no further use.
    static_cast<X11Desktop*>(data)->perform(nullptr);
}

} // namespace

X11Desktop::X11Desktop(Display* display, std::string name)
    : m_display(display)
    , m_name(std::move(name))
{
}

X11Desktop::~X11Desktop()
{
    stop();
    if (m_wake >= 0)
        close(m_wake);
}

NResult X11Desktop::open(const char* name, NSmartPtr<X11Desktop>& out, std::string& reason)
{
    out = nullptr;
    const char* chosen = name && name[0] ? name : std::getenv("DISPLAY");
    if (!chosen || !chosen[0]) {
        reason = "DISPLAY is not set";
        return NResult { kNResultNotFound };
    }
    installX11ErrorHandlers();
    Display* display = XOpenDisplay(chosen);
    if (!display) {
        reason = whyNotOpened(chosen);
        NLog(kModule, nullptr, kNLogLevelInfo, "cannot open X display %s: %s", chosen, reason.c_str());
        return NResult { kNResultNotFound };
    }
    NSmartPtr<X11Desktop> desktop(new X11Desktop(display, chosen));
    NResult started = desktop->start(reason);
    if (started.failed())
        return started;
    out = desktop;
    return NResult {};
}

NResult X11Desktop::start(std::string& reason)
{
    if (!X11Capture::canRead(m_display, reason)) {
        NLog(kModule, this, kNLogLevelWarn, "X display %s refused: %s", m_name.c_str(), reason.c_str());
        XCloseDisplay(m_display);
        m_display = nullptr;
        return NResult { kNResultNotSupported };
    }
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        reason = strerror(errno);
        XCloseDisplay(m_display);
        m_display = nullptr;
        return NResult { kNResultFail };
    }
    XSetIOErrorExitHandler(m_display, connectionLost, this);
    m_heads = std::make_unique<X11Displays>(m_display, this);
    m_capture = std::make_unique<X11Capture>(m_display, m_heads.get());
    m_input = std::make_unique<X11Input>(m_display, m_heads.get());
    m_pointer = std::make_unique<X11Pointer>(m_display, m_input.get());
    m_clipboard = std::make_unique<X11Clipboard>(m_display, this);
    m_screenSaver = std::make_unique<X11ScreenSaver>(m_display);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = true;
    }
    // The parts start on the thread that owns the connection from then on.
    perform([this] {
        m_heads->start();
        m_capture->start();
        m_input->start();
        m_pointer->start();
        m_clipboard->start();
        m_screenSaver->start();
    });
    NResult threaded = startThread("x11.thread", "the X display " + m_name, [this] { run(); }, m_thread);
    if (threaded.failed()) {
        // The parts never started; the destructor lets the connection go.
        reason = "no thread could be made for the X connection";
        return threaded;
    }
    if (!performAndWait([] { }, 30)) {
        reason = "the X server does not answer";
        return NResult { kNResultTimeout };
    }
    bool shared = false;
    std::string unshared;
    performAndWait([this, &shared, &unshared] {
        shared = m_capture->readsThroughSharedMemory();
        unshared = m_capture->unsharedReason();
    });
    std::vector<DesktopNote> notes;
    notes.push_back({ kNLogLevelInfo, "sharing X display " + m_name + (shared ? " (MIT-SHM)" : " (XGetImage)") });
    if (!shared)
        notes.push_back({ kNLogLevelWarn, "MIT-SHM cannot be used (" + unshared + "): frames are read with XGetImage" });
    NLog(kModule, this, kNLogLevelInfo, "%s", notes.front().text.c_str());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openingNotes = std::move(notes);
    return NResult {};
}

void X11Desktop::copyOpeningNotes(std::vector<DesktopNote>& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    out = m_openingNotes;
}

void X11Desktop::perform(std::function<void()> work)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!work) {
        // The connection died inside an Xlib call of the thread itself.
        m_lost = true;
        m_stopping = true;
        return;
    }
    if (m_stopping || !m_running)
        return;
    m_tasks.push_back(std::move(work));
    uint64_t one = 1;
    ssize_t written = write(m_wake, &one, sizeof one);
    (void)written;
}

bool X11Desktop::performAndWait(std::function<void()> work, double seconds)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping || !m_running)
            return false;
        if (m_threadId == std::this_thread::get_id()) {
            // Asked from the thread itself: no waiting for oneself.
            work();
            return true;
        }
    }
    if (runOnDesktopThread([this](std::function<void()> task) { perform(std::move(task)); }, std::move(work), seconds))
        return true;
    NLog(kModule, this, kNLogLevelWarn, "the X thread did not take work within %.0f s", seconds);
    return false;
}

void X11Desktop::run()
{
    pthread_setname_np(pthread_self(), "X11");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_threadId = std::this_thread::get_id();
    }
    int connection = ConnectionNumber(m_display);
    for (;;) {
        runTasks();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                break;
        }
        // XPending flushes what the tasks asked for and reads what came.
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            dispatch(event);
        }
        double now = x11Now();
        m_capture->runDue(now);
        m_input->keyboard().runDue(now);
        m_pointer->runDue(now);
        m_clipboard->runDue(now);
        XFlush(m_display);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                break;
            if (!m_tasks.empty())
                continue;
        }
        if (XEventsQueued(m_display, QueuedAlready) > 0)
            continue;
        double wait = nextDeadline() - x11Now();
        int timeout = std::isinf(wait) ? -1 : int(std::ceil(std::max(wait, 0.0) * 1000));
        pollfd fds[2] = { { connection, POLLIN, 0 }, { m_wake, POLLIN, 0 } };
        if (poll(fds, 2, timeout) < 0 && errno != EINTR)
            NLog(kModule, this, kNLogLevelWarn, "poll failed: %s", strerror(errno));
        uint64_t count = 0;
        ssize_t drained = read(m_wake, &count, sizeof count);
        (void)drained;
    }
    bool lost;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        lost = m_lost;
    }
    if (lost) {
        NLog(kModule, this, kNLogLevelWarn, "lost the X display %s: nothing of it is shared any more",
            m_name.c_str());
        // The person logged out or the server ended: whoever runs the host
        // ends every session and then the host.
        Machine::desktopLost("the X display " + m_name);
        return;
    }
    runTasks();
    shutDownOnThread();
}

void X11Desktop::runTasks()
{
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_tasks.empty() || m_lost)
                return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
}

double X11Desktop::nextDeadline()
{
    return std::min({ m_capture->deadline(), m_input->keyboard().deadline(), m_pointer->deadline(),
        m_clipboard->deadline() });
}

void X11Desktop::dispatch(XEvent& event)
{
    if (m_heads->takeEvent(event)) {
        readDisplays();
        return;
    }
    if (m_capture->takeEvent(event) || m_pointer->takeEvent(event) || m_clipboard->takeEvent(event))
        return;
    (void)m_input->keyboard().takeEvent(event);
}

void X11Desktop::readDisplays()
{
    if (!m_heads->refresh())
        return;
    // The window server takes the new displays (and resizes their
    // framebuffers) before the capture reads them whole.
    NSmartPtr<WindowServer> server;
    WindowServer::current(server);
    if (server)
        server->desktopDisplaysChanged();
    m_capture->displaysChanged();
}

void X11Desktop::shutDownOnThread()
{
    // What the host changed on the server for its own use goes back.
    m_input->releaseAll();
    m_input->keyboard().emptySpares();
    m_capture->stop();
    m_clipboard->stop(true);
    m_screenSaver->stop();
    XSync(m_display, False);
}

void X11Desktop::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running)
            return;
        m_running = false;
        m_stopping = true;
        uint64_t one = 1;
        ssize_t written = write(m_wake, &one, sizeof one);
        (void)written;
    }
    if (m_thread.joinable())
        m_thread.join();
    bool lost;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        lost = m_lost;
        m_displays = DesktopDisplays {};
        m_tasks.clear();
    }
    if (lost && m_capture)
        m_capture->forget();
    if (lost && m_clipboard)
        m_clipboard->stop(false);
    m_clipboard.reset();
    m_screenSaver.reset();
    m_pointer.reset();
    m_input.reset();
    m_capture.reset();
    m_heads.reset();
    // A broken connection is left open: closing it waits for a lock of the
    // display that the failed call on the X thread never gave back. It is
    // kept where the process can reach it, as what it is: abandoned.
    if (m_display && lost) {
        static std::mutex abandoning;
        std::lock_guard<std::mutex> lock(abandoning);
        abandonedDisplays().push_back(m_display);
    } else if (m_display) {
        XCloseDisplay(m_display);
    }
    m_display = nullptr;
}

void X11Desktop::publishDisplays(const DesktopDisplays& displays)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_displays = displays;
}

void X11Desktop::copyDisplays(DesktopDisplays& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    out = m_displays;
}

int32_t X11Desktop::applyModes(const std::vector<DesktopModeChange>& changes)
{
    int32_t result = kDisplayErrorCannotComplete;
    bool answered = performAndWait([this, &result, changes] {
        result = m_heads->apply(changes);
        readDisplays();
    });
    return answered ? result : kDisplayErrorCannotComplete;
}

void X11Desktop::watchFramebuffer(uint32_t display, Framebuffer* framebuffer, bool watching)
{
    NSmartPtr<Framebuffer> held(framebuffer);
    if (watching) {
        // Up to date before the first frame is drawn from it.
        performAndWait([this, display, held] {
            m_capture->watch(display, held.get(), true);
            m_pointer->watch(display, true);
        });
        return;
    }
    perform([this, display, held] {
        m_capture->watch(display, held.get(), false);
        m_pointer->watch(display, false);
    });
}

void X11Desktop::postEvent(Event* event)
{
    NSmartPtr<Event> held(event);
    perform([this, held] { m_input->play(held.get()); });
}

NResult X11Desktop::minimizeFocusedWindow()
{
    // On the X thread after the input already handed to it.
    NResult result { kNResultNotFound };
    if (!performAndWait([this, &result] { result = m_input->minimizeFocusedWindow(); }))
        return NResult { kNResultNotFound };
    return result;
}

void X11Desktop::servicesReplaced()
{
    perform([this] {
        m_pointer->republish();
        m_clipboard->republish();
    });
}

void X11Desktop::keepDisplayAwake(bool awake)
{
    perform([this, awake] { m_screenSaver->keepAwake(awake); });
}

void X11Desktop::wakeDisplay()
{
    perform([this] { m_screenSaver->wake(); });
}

bool X11Desktop::keepsDisplayAwakeForTesting()
{
    bool suspended = false;
    performAndWait([this, &suspended] { suspended = m_screenSaver->isSuspended(); });
    return suspended;
}

void X11Desktop::setSessionBusForTesting(const GnomeModule* module, const std::string& address)
{
    performAndWait([this, module, &address] { m_screenSaver->setSessionBusForTesting(module, address); });
}

bool X11Desktop::inhibitsSessionForTesting()
{
    bool inhibited = false;
    performAndWait([this, &inhibited] { inhibited = m_screenSaver->isSessionInhibited(); });
    return inhibited;
}

void X11Desktop::takeClipboard(uint64_t changeCount)
{
    perform([this, changeCount] { m_clipboard->take(changeCount); });
}

NResult X11Desktop::copyClipboardData(uint64_t generation, const std::string& type, double seconds,
    NSmartPtr<NData>& out)
{
    out = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The X thread never waits for itself, and a stopped desktop
        // answers nothing.
        if (m_stopping || !m_running || m_threadId == std::this_thread::get_id())
            return NResult { kPasteboardBadFlavor };
    }
    auto reply = std::make_shared<X11ClipboardReply>();
    // The X thread gives the owner `seconds` from when it asks (the reads
    // before this one may take a while); the wait here covers the hand-over
    // to it as well, and the read is not made once nobody waits for it.
    double giveUpAt = x11Now() + seconds + 1;
    perform([this, generation, type, seconds, giveUpAt, reply] {
        m_clipboard->read(generation, type, seconds, giveUpAt, reply);
    });
    std::string data;
    if (!reply->wait(giveUpAt - x11Now(), data))
        return NResult { kPasteboardBadFlavor };
    NData::withBytes(data.data(), data.size(), out);
    return NResult {};
}

size_t X11Desktop::clipboardTransfersForTesting()
{
    size_t count = 0;
    performAndWait([this, &count] { count = m_clipboard->transfersForTesting(); });
    return count;
}

bool X11Desktop::readsThroughSharedMemory()
{
    bool shared = false;
    performAndWait([this, &shared] { shared = m_capture->readsThroughSharedMemory(); });
    return shared;
}

void X11Desktop::syncForTesting()
{
    performAndWait([this] {
        XSync(m_display, False);
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            dispatch(event);
        }
    });
}

} // namespace vmac

namespace vmac {

void X11Desktop::setSpareHoldForTesting(double seconds)
{
    performAndWait([this, seconds] { m_input->keyboard().setSpareHoldForTesting(seconds); });
}

size_t X11Desktop::spareKeysInUseForTesting()
{
    size_t count = 0;
    performAndWait([this, &count] { count = m_input->keyboard().spareKeysInUse(); });
    return count;
}

} // namespace vmac
