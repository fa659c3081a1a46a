#include "platform/gnome/GnomeSeat.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vmac {

namespace {

// The display is object 1; its requests and events, and those of the
// registry, a callback and the seat, by opcode.
constexpr uint32_t kDisplay = 1;
constexpr uint16_t kDisplaySync = 0;
constexpr uint16_t kDisplayGetRegistry = 1;
constexpr uint16_t kDisplayError = 0;
constexpr uint16_t kRegistryBind = 0;
constexpr uint16_t kRegistryGlobal = 0;
constexpr uint16_t kCallbackDone = 0;
constexpr uint16_t kSeatCapabilities = 0;
// A message's header: its object, then its size (header included) over
// its opcode.
constexpr size_t kHeader = 8;

double steadyNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void putWord(std::vector<uint8_t>& out, uint32_t word)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &word, 4);
    out.insert(out.end(), bytes, bytes + 4);
}

void putString(std::vector<uint8_t>& out, const char* text)
{
    uint32_t length = uint32_t(std::strlen(text)) + 1;
    putWord(out, length);
    out.insert(out.end(), text, text + length);
    while (out.size() % 4)
        out.push_back(0);
}

uint32_t wordAt(const uint8_t* bytes)
{
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    return word;
}

// A string argument at `at` of `size` bytes: its text, and `at` moved past
// it; false when it does not fit.
bool stringAt(const uint8_t* arguments, size_t size, size_t& at, std::string& out)
{
    if (at + 4 > size)
        return false;
    uint32_t length = wordAt(arguments + at);
    size_t padded = (size_t(length) + 3) / 4 * 4;
    if (length == 0 || at + 4 + padded > size)
        return false;
    out.assign(reinterpret_cast<const char*>(arguments + at + 4), length - 1);
    at += 4 + padded;
    return true;
}

} // namespace

GnomeSeat::~GnomeSeat()
{
    close();
}

void GnomeSeat::close()
{
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
    m_received.clear();
}

bool GnomeSeat::connect(double seconds, std::string& why)
{
    close();
    double deadline = steadyNow() + seconds;
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !name[0])
        name = "wayland-0";
    std::string path = name;
    if (path[0] != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || !runtime[0]) {
            why = "XDG_RUNTIME_DIR is not set";
            return false;
        }
        path = std::string(runtime) + "/" + path;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        why = "the compositor's socket path is too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    m_socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0 || ::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        why = "the compositor's socket " + path + " cannot be reached: " + std::strerror(errno);
        close();
        return false;
    }
    m_error.clear();
    m_nextId = 2;
    m_seat = 0;
    m_seatName = 0;
    m_devices = 0;
    m_registry = m_nextId++;
    std::vector<uint8_t> arguments;
    putWord(arguments, m_registry);
    request(kDisplay, kDisplayGetRegistry, arguments);
    // The globals come before the answer to a sync after the registry.
    if (!roundTrip(deadline)) {
        why = m_error.empty() ? "the compositor did not answer in time" : m_error;
        close();
        return false;
    }
    if (!m_seatName) {
        why = "the compositor offers no seat";
        close();
        return false;
    }
    // Version 1: the capabilities, nothing more. The seat tells them as
    // it is bound.
    m_seat = m_nextId++;
    arguments.clear();
    putWord(arguments, m_seatName);
    putString(arguments, "wl_seat");
    putWord(arguments, 1);
    putWord(arguments, m_seat);
    request(m_registry, kRegistryBind, arguments);
    if (!roundTrip(deadline)) {
        why = m_error.empty() ? "the compositor did not answer in time" : m_error;
        close();
        return false;
    }
    return true;
}

bool GnomeSeat::waitFor(uint32_t wanted, double seconds, std::string& why)
{
    if (m_socket < 0) {
        why = "not connected";
        return false;
    }
    double deadline = steadyNow() + seconds;
    while ((m_devices & wanted) != wanted) {
        if (!readSome(deadline)) {
            why = m_error.empty() ? "the seat did not get them in time" : m_error;
            return false;
        }
    }
    return true;
}

void GnomeSeat::request(uint32_t object, uint16_t opcode, const std::vector<uint8_t>& arguments)
{
    std::vector<uint8_t> message;
    putWord(message, object);
    putWord(message, uint32_t(kHeader + arguments.size()) << 16 | opcode);
    message.insert(message.end(), arguments.begin(), arguments.end());
    size_t sent = 0;
    while (m_socket >= 0 && sent < message.size()) {
        ssize_t wrote = send(m_socket, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            m_error = std::string("the compositor's socket failed: ") + std::strerror(errno);
            close();
            return;
        }
        sent += size_t(wrote);
    }
}

bool GnomeSeat::roundTrip(double deadline)
{
    m_callback = m_nextId++;
    m_callbackDone = false;
    std::vector<uint8_t> arguments;
    putWord(arguments, m_callback);
    request(kDisplay, kDisplaySync, arguments);
    while (!m_callbackDone) {
        if (!readSome(deadline))
            return false;
    }
    return true;
}

bool GnomeSeat::readSome(double deadline)
{
    if (m_socket < 0)
        return false;
    for (;;) {
        double left = deadline - steadyNow();
        if (left <= 0)
            return false;
        pollfd watched { m_socket, POLLIN, 0 };
        int ready = poll(&watched, 1, int(left * 1000) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        uint8_t buffer[4096];
        // No event this client asks for carries a file; any that came
        // would be closed with the message.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 28)];
        iovec vector { buffer, sizeof buffer };
        msghdr header {};
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        ssize_t got = recvmsg(m_socket, &header, MSG_CMSG_CLOEXEC);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        for (cmsghdr* each = CMSG_FIRSTHDR(&header); each; each = CMSG_NXTHDR(&header, each)) {
            if (each->cmsg_level != SOL_SOCKET || each->cmsg_type != SCM_RIGHTS)
                continue;
            size_t count = (each->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(each) + i * sizeof(int), sizeof fd);
                ::close(fd);
            }
        }
        if (got <= 0) {
            m_error = got == 0 ? "the compositor closed the connection"
                               : std::string("the compositor's socket failed: ") + std::strerror(errno);
            close();
            return false;
        }
        m_received.insert(m_received.end(), buffer, buffer + got);
        size_t at = 0;
        while (m_received.size() - at >= kHeader) {
            uint32_t object = wordAt(m_received.data() + at);
            uint32_t sizeAndOpcode = wordAt(m_received.data() + at + 4);
            size_t size = sizeAndOpcode >> 16;
            if (size < kHeader || size % 4) {
                m_error = "the compositor sent a message that cannot be read";
                close();
                return false;
            }
            if (m_received.size() - at < size)
                break;
            handle(object, uint16_t(sizeAndOpcode & 0xffff), m_received.data() + at + kHeader, size - kHeader);
            if (m_socket < 0)
                return false;
            at += size;
        }
        m_received.erase(m_received.begin(), m_received.begin() + long(at));
        return true;
    }
}

void GnomeSeat::handle(uint32_t object, uint16_t opcode, const uint8_t* arguments, size_t size)
{
    if (object == kDisplay && opcode == kDisplayError) {
        size_t at = 8;
        std::string message;
        if (size < 8 || !stringAt(arguments, size, at, message))
            message = "no reason given";
        m_error = "the compositor refused a request: " + message;
        close();
        return;
    }
    if (object == m_registry && opcode == kRegistryGlobal && !m_seatName) {
        size_t at = 4;
        std::string interface;
        if (size >= 4 && stringAt(arguments, size, at, interface) && interface == "wl_seat")
            m_seatName = wordAt(arguments);
        return;
    }
    if (object == m_callback && opcode == kCallbackDone) {
        m_callbackDone = true;
        return;
    }
    if (object == m_seat && opcode == kSeatCapabilities && size >= 4)
        m_devices = wordAt(arguments);
}

} // namespace vmac
