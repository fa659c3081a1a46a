#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vmac {

// The session's seat as a Wayland program sees it: which devices it has
// (wl_seat's capabilities), told by the compositor itself. Programs bind a
// keyboard or a pointer only once the seat says it has one, so this is
// what says whether input played now can reach them. The host speaks the
// few messages it needs of the Wayland wire protocol itself: the display's
// registry, one wl_seat, and sync callbacks.
//
// Used by one thread at a time (the GNOME desktop's); every call returns
// within the time it is given.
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
    // The seat's devices as last told (kPointer | kKeyboard ...).
    uint32_t devices() const { return m_devices; }
    // Reads what the compositor tells until the seat has every device of
    // `wanted`, at most `seconds`; true when it has them.
    bool waitFor(uint32_t wanted, double seconds, std::string& why);
    void close();

private:
    void request(uint32_t object, uint16_t opcode, const std::vector<uint8_t>& arguments);
    // Reads and handles what has come, waiting until `deadline` (steady
    // clock seconds) for something when nothing has; false on an error
    // (told in m_error) or the deadline.
    bool readSome(double deadline);
    void handle(uint32_t object, uint16_t opcode, const uint8_t* arguments, size_t size);
    // A wl_display.sync, answered once the compositor has handled every
    // request before it and sent what they caused.
    bool roundTrip(double deadline);

    int m_socket = -1;
    uint32_t m_nextId = 2;
    uint32_t m_registry = 0;
    uint32_t m_seat = 0;
    uint32_t m_seatName = 0;
    uint32_t m_devices = 0;
    uint32_t m_callback = 0;
    bool m_callbackDone = false;
    std::string m_error;
    std::vector<uint8_t> m_received;
};

} // namespace vmac
