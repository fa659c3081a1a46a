// The seat as read from a compositor's socket: a stand-in compositor of the
// test's own answers the seat's requests as a script says, good or bad.

#include "platform/gnome/GnomeSeat.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/TestTemporaryPath.h"

namespace {

void word(std::vector<uint8_t>& out, uint32_t value)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    out.insert(out.end(), bytes, bytes + 4);
}

void text(std::vector<uint8_t>& out, const char* value)
{
    uint32_t length = uint32_t(std::strlen(value)) + 1;
    word(out, length);
    out.insert(out.end(), value, value + length);
    while (out.size() % 4)
        out.push_back(0);
}

std::vector<uint8_t> message(uint32_t object, uint16_t opcode, const std::vector<uint8_t>& arguments)
{
    std::vector<uint8_t> out;
    word(out, object);
    word(out, uint32_t(8 + arguments.size()) << 16 | opcode);
    out.insert(out.end(), arguments.begin(), arguments.end());
    return out;
}

// What the stand-in answers: to the first sync (after the registry is
// asked for), to the second (after the seat is bound), and once the seat
// has been bound, what it sends a moment later.
struct Script {
    std::function<std::vector<uint8_t>(uint32_t registry, uint32_t callback)> firstSync;
    std::function<std::vector<uint8_t>(uint32_t seat, uint32_t callback)> secondSync;
    std::function<std::vector<uint8_t>(uint32_t seat)> later;
};

// A compositor's socket of the test's own, in WAYLAND_DISPLAY while it
// lives; it takes one client and answers it by the script.
class StandInCompositor {
public:
    explicit StandInCompositor(Script script)
        : m_script(std::move(script))
    {
        std::string pattern = testpath::temporaryPattern("zu-seat");
        if (!mkdtemp(pattern.data()))
            return;
        m_folder = pattern;
        std::string path = m_folder + "/wayland-test";
        m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listener, 1) != 0)
            return;
        const char* held = std::getenv("WAYLAND_DISPLAY");
        m_saved = held ? held : "";
        m_hadDisplay = held != nullptr;
        setenv("WAYLAND_DISPLAY", path.c_str(), 1);
        m_thread = std::thread([this] { serve(); });
    }
    ~StandInCompositor()
    {
        if (m_thread.joinable()) {
            // The client end is closed by then: the stand-in's read ends.
            m_thread.join();
        }
        if (m_hadDisplay)
            setenv("WAYLAND_DISPLAY", m_saved.c_str(), 1);
        else
            unsetenv("WAYLAND_DISPLAY");
        if (m_listener >= 0)
            close(m_listener);
        std::error_code error;
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder, error);
    }
    bool listening() const { return m_thread.joinable(); }

private:
    void serve()
    {
        pollfd waiting { m_listener, POLLIN, 0 };
        if (poll(&waiting, 1, 5000) <= 0)
            return;
        int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        std::vector<uint8_t> received;
        uint32_t registry = 0;
        uint32_t seat = 0;
        int syncs = 0;
        bool open = true;
        while (open) {
            pollfd readable { client, POLLIN, 0 };
            if (poll(&readable, 1, 5000) <= 0)
                break;
            uint8_t buffer[512];
            ssize_t got = read(client, buffer, sizeof buffer);
            if (got <= 0)
                break;
            received.insert(received.end(), buffer, buffer + got);
            while (open && received.size() >= 8) {
                uint32_t object;
                uint32_t sizeAndOpcode;
                std::memcpy(&object, received.data(), 4);
                std::memcpy(&sizeAndOpcode, received.data() + 4, 4);
                size_t size = sizeAndOpcode >> 16;
                if (size < 8 || received.size() < size)
                    break;
                uint16_t opcode = uint16_t(sizeAndOpcode & 0xffff);
                uint32_t last = 0;
                std::memcpy(&last, received.data() + size - 4, 4);
                received.erase(received.begin(), received.begin() + long(size));
                std::vector<uint8_t> answer;
                if (object == 1 && opcode == 1) {
                    registry = last;
                } else if (object == registry && opcode == 0) {
                    seat = last;
                } else if (object == 1 && opcode == 0) {
                    answer = ++syncs == 1 ? m_script.firstSync(registry, last) : m_script.secondSync(seat, last);
                    if (answer.empty())
                        open = false;
                }
                if (!answer.empty() && write(client, answer.data(), answer.size()) != ssize_t(answer.size()))
                    open = false;
                if (open && syncs == 2 && seat && m_script.later) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    std::vector<uint8_t> more = m_script.later(seat);
                    if (write(client, more.data(), more.size()) != ssize_t(more.size()))
                        open = false;
                    m_script.later = nullptr;
                }
            }
        }
        close(client);
    }

    Script m_script;
    std::string m_folder;
    int m_listener = -1;
    std::string m_saved;
    bool m_hadDisplay = false;
    std::thread m_thread;
};

std::vector<uint8_t> globals(uint32_t registry, bool withSeat)
{
    std::vector<uint8_t> out;
    std::vector<uint8_t> arguments;
    word(arguments, 1);
    text(arguments, "wl_compositor");
    word(arguments, 5);
    out = message(registry, 0, arguments);
    if (withSeat) {
        arguments.clear();
        word(arguments, 7);
        text(arguments, "wl_seat");
        word(arguments, 8);
        std::vector<uint8_t> seat = message(registry, 0, arguments);
        out.insert(out.end(), seat.begin(), seat.end());
    }
    return out;
}

std::vector<uint8_t> done(uint32_t callback)
{
    std::vector<uint8_t> arguments;
    word(arguments, 0);
    return message(callback, 0, arguments);
}

std::vector<uint8_t> capabilities(uint32_t seat, uint32_t devices)
{
    std::vector<uint8_t> arguments;
    word(arguments, devices);
    return message(seat, 0, arguments);
}

std::vector<uint8_t> joined(std::vector<uint8_t> first, const std::vector<uint8_t>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST(GnomeSeat, ReadsTheDevicesOrSaysWhyNot)
{
    using vmac::GnomeSeat;
    auto wellAnswered = [](uint32_t registry, uint32_t callback) {
        return joined(globals(registry, true), done(callback));
    };
    struct Case {
        const char* name;
        Script script;
        bool connects;
        uint32_t devices;
        const char* why;
    };
    const Case cases[] = {
        { "keyboard and pointer", { wellAnswered, [](uint32_t seat, uint32_t callback) {
              return joined(capabilities(seat, GnomeSeat::kKeyboard | GnomeSeat::kPointer), done(callback));
          }, nullptr },
            true, GnomeSeat::kKeyboard | GnomeSeat::kPointer, "" },
        { "nothing yet", { wellAnswered, [](uint32_t seat, uint32_t callback) {
              return joined(capabilities(seat, 0), done(callback));
          }, nullptr },
            true, 0, "" },
        { "no seat", { [](uint32_t registry, uint32_t callback) { return joined(globals(registry, false), done(callback)); },
              nullptr, nullptr },
            false, 0, "the compositor offers no seat" },
        { "a request refused", { [](uint32_t, uint32_t) {
              std::vector<uint8_t> arguments;
              word(arguments, 1);
              word(arguments, 1);
              text(arguments, "invalid method");
              return message(1, 0, arguments);
          }, nullptr, nullptr },
            false, 0, "the compositor refused a request: invalid method" },
        { "a message shorter than its header", { [](uint32_t registry, uint32_t) {
              std::vector<uint8_t> out;
              word(out, registry);
              word(out, 4u << 16);
              return out;
          }, nullptr, nullptr },
            false, 0, "the compositor sent a message that cannot be read" },
        { "the compositor goes", { [](uint32_t, uint32_t) { return std::vector<uint8_t>(); }, nullptr, nullptr },
            false, 0, "the compositor closed the connection" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInCompositor compositor(c.script);
        ASSERT_TRUE(compositor.listening());
        GnomeSeat seat;
        std::string why;
        EXPECT_EQ(seat.connect(5, why), c.connects) << why;
        EXPECT_EQ(seat.devices(), c.devices);
        EXPECT_EQ(why, c.why);
        seat.close();
    }
}

// Devices the seat gets after it was read are waited for; a wait for what
// does not come ends at its time.
TEST(GnomeSeat, WaitsForTheDevicesTheSeatGets)
{
    using vmac::GnomeSeat;
    Script script { [](uint32_t registry, uint32_t callback) { return joined(globals(registry, true), done(callback)); },
        [](uint32_t seat, uint32_t callback) { return joined(capabilities(seat, 0), done(callback)); },
        [](uint32_t seat) { return capabilities(seat, GnomeSeat::kKeyboard); } };
    StandInCompositor compositor(script);
    ASSERT_TRUE(compositor.listening());
    GnomeSeat seat;
    std::string why;
    ASSERT_TRUE(seat.connect(5, why)) << why;
    EXPECT_TRUE(seat.waitFor(GnomeSeat::kKeyboard, 5, why)) << why;
    EXPECT_EQ(seat.devices(), GnomeSeat::kKeyboard);
    EXPECT_FALSE(seat.waitFor(GnomeSeat::kKeyboard | GnomeSeat::kPointer, 0.2, why));
    EXPECT_EQ(why, "the seat did not get them in time");
    seat.close();
}

TEST(GnomeSeat, NoCompositorSocket)
{
    std::string pattern = testpath::temporaryPattern("zu-seat");
    ASSERT_TRUE(mkdtemp(pattern.data()));
    const char* held = std::getenv("WAYLAND_DISPLAY");
    std::string saved = held ? held : "";
    setenv("WAYLAND_DISPLAY", (pattern + "/none").c_str(), 1);
    vmac::GnomeSeat seat;
    std::string why;
    EXPECT_FALSE(seat.connect(1, why));
    EXPECT_EQ(why.rfind("the compositor's socket " + pattern + "/none cannot be reached: ", 0), 0u) << why;
    if (held)
        setenv("WAYLAND_DISPLAY", saved.c_str(), 1);
    else
        unsetenv("WAYLAND_DISPLAY");
    rmdir(pattern.c_str());
}

} // namespace
