#include "platform/gnome/GnomeSeat.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ZuShared/system/NLog.h"

#define kModule "vmac.GnomeSeat"

namespace vmac {

namespace {

double steadyNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What libwayland-client last said on this thread: it tells a
// compositor's refusal only there ("wl_display@1: error 1: invalid
// method"), and would write it to standard error otherwise.
thread_local std::string tLastSaid;

void libraryLog(const char* format, va_list arguments)
{
    char text[1024];
    vsnprintf(text, sizeof text, format, arguments);
    tLastSaid = text;
    while (!tLastSaid.empty() && (tLastSaid.back() == '\n' || tLastSaid.back() == '\r'))
        tLastSaid.pop_back();
    NLog(kModule, nullptr, kNLogLevelInfo, "libwayland-client: %s", tLastSaid.c_str());
}

// The reason a refusal gave, from what the library said of it.
std::string refusalReason()
{
    // "<interface>@<id>: error <code>: <reason>"
    size_t error = tLastSaid.find(": error ");
    size_t reason = error == std::string::npos ? std::string::npos : tLastSaid.find(": ", error + 8);
    if (reason == std::string::npos || reason + 2 >= tLastSaid.size())
        return "no reason given";
    return tLastSaid.substr(reason + 2);
}

const wl_registry_listener kRegistryListener = {
    [](void* data, wl_registry*, uint32_t name, const char* interface, uint32_t) {
        static_cast<GnomeSeat*>(data)->global(name, interface);
    },
    [](void*, wl_registry*, uint32_t) {},
};

const wl_callback_listener kCallbackListener = {
    [](void* data, wl_callback*, uint32_t) { static_cast<GnomeSeat*>(data)->callbackDone(); },
};

const wl_seat_listener kSeatListener = {
    [](void* data, wl_seat*, uint32_t devices) { static_cast<GnomeSeat*>(data)->capabilities(devices); },
    [](void*, wl_seat*, const char*) {},
};

} // namespace

GnomeSeat::~GnomeSeat()
{
    close();
}

void GnomeSeat::close()
{
    if (m_callback)
        wl_callback_destroy(m_callback);
    m_callback = nullptr;
    if (m_seat)
        wl_seat_destroy(m_seat);
    m_seat = nullptr;
    if (m_registry)
        wl_registry_destroy(m_registry);
    m_registry = nullptr;
    if (m_display)
        wl_display_disconnect(m_display);
    m_display = nullptr;
    m_stage = Stage::Closed;
}

int GnomeSeat::fd() const
{
    return m_display ? wl_display_get_fd(m_display) : -1;
}

bool GnomeSeat::begin(std::string& why)
{
    close();
    static std::once_flag logged;
    std::call_once(logged, [] { wl_log_set_handler_client(libraryLog); });
    m_error.clear();
    m_seatName = 0;
    m_devices = 0;
    m_gone = 0;
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !name[0])
        name = "wayland-0";
    std::string path = name;
    if (path[0] != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || !runtime[0]) {
            why = m_error = "XDG_RUNTIME_DIR is not set";
            return false;
        }
        path = std::string(runtime) + "/" + path;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        why = m_error = "the compositor's socket path is too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The socket is connected here, so that its path is the one named in
    // a failure; the library takes it over.
    int socketFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0 || ::connect(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        why = m_error = "the compositor's socket " + path + " cannot be reached: " + std::strerror(errno);
        if (socketFd >= 0)
            ::close(socketFd);
        return false;
    }
    m_display = wl_display_connect_to_fd(socketFd);
    if (!m_display) {
        why = m_error = std::string("the compositor's connection cannot be made: ") + std::strerror(errno);
        return false;
    }
    m_registry = wl_display_get_registry(m_display);
    if (m_registry)
        wl_registry_add_listener(m_registry, &kRegistryListener, this);
    // The globals come before the answer to a sync after the registry.
    m_stage = Stage::Registry;
    sync();
    if (!m_registry || !checkDisplay()) {
        why = m_error;
        close();
        return false;
    }
    return true;
}

void GnomeSeat::sync()
{
    if (m_callback)
        wl_callback_destroy(m_callback);
    m_callback = wl_display_sync(m_display);
    if (m_callback)
        wl_callback_add_listener(m_callback, &kCallbackListener, this);
}

void GnomeSeat::global(uint32_t name, const char* interface)
{
    if (!m_seatName && std::strcmp(interface, wl_seat_interface.name) == 0)
        m_seatName = name;
}

void GnomeSeat::callbackDone()
{
    if (m_callback)
        wl_callback_destroy(m_callback);
    m_callback = nullptr;
    if (m_stage == Stage::Registry) {
        if (!m_seatName) {
            m_error = "the compositor offers no seat";
            return;
        }
        // Version 1: the capabilities, nothing more. The seat tells them
        // as it is bound.
        m_seat = static_cast<wl_seat*>(wl_registry_bind(m_registry, m_seatName, &wl_seat_interface, 1));
        if (m_seat)
            wl_seat_add_listener(m_seat, &kSeatListener, this);
        m_stage = Stage::Seat;
        sync();
        return;
    }
    if (m_stage == Stage::Seat)
        m_stage = Stage::Ready;
}

void GnomeSeat::capabilities(uint32_t devices)
{
    m_gone |= m_devices & ~devices;
    m_devices = devices;
}

uint32_t GnomeSeat::takeGone()
{
    uint32_t gone = m_gone;
    m_gone = 0;
    return gone;
}

bool GnomeSeat::checkDisplay()
{
    if (!m_error.empty())
        return false;
    int error = m_display ? wl_display_get_error(m_display) : EPIPE;
    if (error == 0)
        return true;
    const wl_interface* interface = nullptr;
    uint32_t object = 0;
    // A refusal (wl_display.error) names the object's interface, whatever
    // errno the library chose for it.
    (void)wl_display_get_protocol_error(m_display, &interface, &object);
    if (interface)
        m_error = "the compositor refused a request: " + refusalReason();
    else if (error == EPIPE || error == ECONNRESET)
        m_error = "the compositor closed the connection";
    else if (error == EPROTO || error == EINVAL || error == EBADMSG || error == E2BIG)
        m_error = "the compositor sent a message that cannot be read";
    else
        m_error = std::string("the compositor's socket failed: ") + std::strerror(error);
    return false;
}

bool GnomeSeat::pump(double deadline)
{
    if (!m_display)
        return false;
    while (wl_display_prepare_read(m_display) != 0) {
        if (wl_display_dispatch_pending(m_display) < 0)
            return checkDisplay();
    }
    int flushed = wl_display_flush(m_display);
    bool unsent = flushed < 0 && errno == EAGAIN;
    if (flushed < 0 && !unsent) {
        wl_display_cancel_read(m_display);
        return checkDisplay();
    }
    pollfd watched { wl_display_get_fd(m_display), short(POLLIN | (unsent ? POLLOUT : 0)), 0 };
    int ready;
    do {
        int timeout = 0;
        if (deadline > 0)
            timeout = std::max(0, int((deadline - steadyNow()) * 1000) + 1);
        ready = poll(&watched, 1, timeout);
    } while (ready < 0 && errno == EINTR);
    if (ready > 0 && (watched.revents & (POLLIN | POLLHUP | POLLERR))) {
        if (wl_display_read_events(m_display) < 0)
            return checkDisplay();
    } else {
        wl_display_cancel_read(m_display);
    }
    if (wl_display_dispatch_pending(m_display) < 0)
        return checkDisplay();
    // What the events asked for (a bind, a sync) goes at once: the answer
    // is what the caller waits for.
    if (wl_display_flush(m_display) < 0 && errno != EAGAIN)
        return checkDisplay();
    return checkDisplay();
}

bool GnomeSeat::dispatch()
{
    return pump(0);
}

bool GnomeSeat::connect(double seconds, std::string& why)
{
    double deadline = steadyNow() + seconds;
    if (!begin(why))
        return false;
    while (!ready()) {
        if (!pump(deadline) || (!ready() && steadyNow() >= deadline)) {
            why = m_error.empty() ? "the compositor did not answer in time" : m_error;
            close();
            return false;
        }
    }
    return true;
}

bool GnomeSeat::waitFor(uint32_t wanted, double seconds, std::string& why)
{
    if (!m_display) {
        why = "not connected";
        return false;
    }
    double deadline = steadyNow() + seconds;
    while ((m_devices & wanted) != wanted) {
        if (!pump(deadline) || ((m_devices & wanted) != wanted && steadyNow() >= deadline)) {
            why = m_error.empty() ? "the seat did not get them in time" : m_error;
            return false;
        }
    }
    return true;
}

} // namespace vmac
