#pragma once

#include <cstdint>
#include <string>

struct wl_callback;
struct wl_display;
struct wl_registry;
struct wl_seat;

namespace vmac {

// The session's seat as a Wayland program sees it: which devices it has
// (wl_seat's capabilities), told by the compositor itself. Programs bind a
// keyboard or a pointer only once the seat says it has one, so this is
// what says whether input played now can reach them. It speaks to the
// compositor through libwayland-client, reading only when poll() says its
// socket has something, so that no call waits longer than it is given.
//
// Two ways to use it: connect() and waitFor() wait (each within the time
// given); begin(), then dispatch() whenever fd() is readable, wait for
// nothing, for a caller that has other work meanwhile.
//
// Used by one thread at a time (the GNOME desktop's).
class GnomeSeat {
public:
    // wl_seat's capability bits.
    static constexpr uint32_t kPointer = 1;
    static constexpr uint32_t kKeyboard = 2;

    GnomeSeat() = default;
    ~GnomeSeat();
    GnomeSeat(const GnomeSeat&) = delete;
    GnomeSeat& operator=(const GnomeSeat&) = delete;

    // Connects to the compositor named by WAYLAND_DISPLAY (a name in
    // XDG_RUNTIME_DIR, or a path; "wayland-0" when unset) and reads the
    // seat's devices, within `seconds`; false with `why` when it cannot.
    bool connect(double seconds, std::string& why);
    // Reads what the compositor tells until the seat has every device of
    // `wanted`, at most `seconds`; true when it has them.
    bool waitFor(uint32_t wanted, double seconds, std::string& why);

    // Connects and asks for the seat without waiting for the answers,
    // which dispatch() takes as they come; false with `why` when the
    // compositor's socket cannot be reached.
    bool begin(std::string& why);
    // The connection's socket (-1 when none): readable when the compositor
    // told something.
    int fd() const;
    // Sends what is asked and handles what has come, without waiting;
    // false once the connection failed (failure() says why).
    bool dispatch();
    // Whether the seat's devices have been told (devices() holds them).
    bool ready() const { return m_stage == Stage::Ready; }
    const std::string& failure() const { return m_error; }

    // The seat's devices as last told (kPointer | kKeyboard ...).
    uint32_t devices() const { return m_devices; }
    // The devices the seat has told gone (a capability cleared) since the
    // last call, and forgets them.
    uint32_t takeGone();

    void close();

    // For the listeners.
    void global(uint32_t name, const char* interface);
    void callbackDone();
    void capabilities(uint32_t devices);

private:
    enum class Stage { Closed, Registry, Seat, Ready };

    // Flushes, waits for the socket until `deadline` (steady clock
    // seconds; none: does not wait) and handles what came; false on an
    // error (told in m_error).
    bool pump(double deadline);
    // The connection's error, in words, into m_error; false when there is
    // one.
    bool checkDisplay();
    void sync();

    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    wl_seat* m_seat = nullptr;
    wl_callback* m_callback = nullptr;
    Stage m_stage = Stage::Closed;
    uint32_t m_seatName = 0;
    uint32_t m_devices = 0;
    uint32_t m_gone = 0;
    std::string m_error;
};

} // namespace vmac
