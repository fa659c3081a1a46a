#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ZuShared/object/NResult.h"
#include "platform/machine/DesktopSound.h"

struct pa_context;
struct pa_sample_spec;
struct pa_server_info;
struct pa_sink_info;
struct pa_source_info;
struct pa_threaded_mainloop;
struct pa_mainloop_api;
struct pa_time_event;

namespace vmac {

class PulseCapture;

// The PulseAudio server of the person's session (PipeWire's PulseAudio
// server as well) as the machine's sound server (DesktopSound), through
// libpulse on a thread of libpulse's own.
//
// Its devices: the session's output monitor (kDesktopSoundSessionMonitorUID:
// the default sink, heard through the sink's monitor source), each sink
// (output only) and each source, monitors included (input only), by the
// server's names; the default output is the session's output monitor (while
// the server names a default sink it does not list, as between two
// defaults, the sink shared before, or else the first listed), the
// default input the server's default source. Each input can be captured at
// its own rate, 48 kHz and 44.1 kHz (the server converts). The server's
// changes to sinks, sources and defaults are read again as they come and
// told to the sound system.
//
// A server that cannot be reached (none runs, or it went away) lists no
// devices; it is looked for again every second, so that sound comes back
// soon after the server does (a look is one failed connect on a local
// socket: at every 5 s, the wait for the next look took half of the 10 s
// in which a viewer hears the sound again on a busy machine).
//
// Any thread may call, except libpulse's own.
class PulseSound : public DesktopSound {
    N_CLASS_NAMED(PulseSound, "vmac::PulseSound", DesktopSound)
public:
    static constexpr double kReconnectInterval = 1;
    // How long a connection or a capture's start is waited for.
    static constexpr double kAnswerTimeout = 5;

    // Connects to `server` (null: libpulse's choice: PULSE_SERVER, the X
    // display's, the user's runtime folder) without starting one. `out` is
    // set also when the server does not answer (`reason` says why); it
    // fails only where libpulse cannot run at all.
    static NResult open(const char* server, NSmartPtr<PulseSound>& out, std::string& reason);
    ~PulseSound() override;

    const char* kind() const override { return "pulse"; }
    std::string name() override;
    void copyDevices(DesktopAudioDevices& out) override;
    NResult openCapture(const std::string& uid, const AudioStreamDescription& format, uint32_t sliceFrames,
        NSmartPtr<DesktopSoundCapture>& out) override;

    bool connected();
    // What the session's sound is captured from, for people ("the monitor
    // of alsa_output.pci-0000_00_1f.3.analog-stereo (Built-in Audio Analog
    // Stereo)"), or why nothing is.
    std::string sessionSoundDescription();
    // Ends every capture and the connection. Idempotent.
    void stop();

    void setReconnectIntervalForTesting(double seconds);

private:
    friend class PulseCapture;
    struct Sink {
        std::string name;
        std::string description;
        std::string monitor;
        uint32_t channels = 0;
        uint32_t rate = 0;
        uint32_t bits = 16;
    };
    struct Source {
        std::string name;
        std::string description;
        uint32_t channels = 0;
        uint32_t rate = 0;
        uint32_t bits = 16;
    };
    // What one reading of the server gathers (libpulse's thread).
    struct Reading {
        int outstanding = 0;
        bool again = false;
        std::string serverName;
        std::string defaultSink;
        std::string defaultSource;
        std::vector<Sink> sinks;
        std::vector<Source> sources;
    };

    PulseSound(std::string server);
    NResult start(std::string& reason);

    // On libpulse's thread (or with its lock).
    void connectLocked();
    void contextChanged();
    void scheduleReconnectLocked();
    void refreshLocked();
    void readingDone();
    void publishLocked(DesktopAudioDevices devices, std::string serverName, std::string session);
    void subscriptionEvent();
    static void serverRead(pa_context* context, const pa_server_info* info, void* self);
    static void sinkRead(pa_context* context, const pa_sink_info* info, int eol, void* self);
    static void sourceRead(pa_context* context, const pa_source_info* info, int eol, void* self);
    // Waits with libpulse's lock until `done` holds or `seconds` pass.
    bool waitLocked(const std::function<bool()>& done, double seconds);
    // Connects the capture's record stream to `source` and waits until it
    // runs; false (and why) when it does not.
    bool startCapture(PulseCapture* capture, const std::string& source, const pa_sample_spec& sampleLayout,
        uint32_t sliceFrames, std::string& why);
    // A capture's end: its stream goes (libpulse's lock taken here).
    void endCapture(PulseCapture* capture);

    std::string m_server;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_mainloop_api* m_api = nullptr;
    pa_context* m_context = nullptr;
    pa_time_event* m_retry = nullptr;
    Reading m_reading;
    // The sink whose monitor the session's sound was read from last, and
    // the one shared last for a default the server did not list (told
    // once).
    std::string m_sessionSink;
    std::string m_unlistedDefaultLogged;
    bool m_readOnce = false;
    double m_reconnectInterval = kReconnectInterval;
    std::vector<PulseCapture*> m_captures;

    // What was read last, for readers on any thread.
    std::mutex m_mutex;
    DesktopAudioDevices m_devices;
    std::string m_serverName;
    std::string m_session;
    std::string m_reason;
    bool m_connected = false;

    // Whether libpulse's loop is still there (stop() ends it).
    std::mutex m_lifeMutex;
    bool m_stopped = false;
};

} // namespace vmac
