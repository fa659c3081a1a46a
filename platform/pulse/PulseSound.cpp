#include "platform/pulse/PulseSound.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "ZuShared/system/LazyLibrary.h"
#include "ZuShared/system/NLog.h"
#include "platform/audio/AudioSystem.h"
#include "platform/pulse/LibPulse.h"

#define kModule "vmac.PulseSound"

namespace vmac {

namespace {

// The library's calls: open() loads them before anything here runs.
const LibPulse& pulse()
{
    std::string unused;
    return *LibPulse::shared(unused);
}

// Sound kept for a capture that is not read, before the oldest goes.
constexpr double kCaptureBufferSeconds = 2;
// The shortest fragment a capture asks of the server. The viewer's sound
// goes out in packets of 20 ms; a shorter fragment buys no earlier packet,
// and on PipeWire it sets the whole graph's cycle, every player of the
// session included (512 frames, 10.7 ms, for a slice of 512), which on a
// busy desktop makes the person's own sound skip.
constexpr double kCaptureFragmentSeconds = 0.02;

// The frames of a capture's fragment: whole slices covering the power of
// two of frames that covers kCaptureFragmentSeconds. PipeWire runs its
// cycles in the largest power of two of frames not above the shortest
// latency asked of it: 960 frames (20 ms at 48 kHz) would still give 512.
uint64_t captureFragmentFrames(uint32_t rate, uint32_t sliceFrames)
{
    uint64_t least = 1;
    while (double(least) < kCaptureFragmentSeconds * rate)
        least *= 2;
    uint64_t slices = (least + sliceFrames - 1) / sliceFrames;
    return std::max<uint64_t>(slices, 1) * sliceFrames;
}

uint32_t bitsOf(pa_sample_format_t format)
{
    switch (format) {
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
        return 24;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
        return 32;
    default:
        return 16;
    }
}

// The rates a device's input is offered at: its own first, then those the
// server converts to that the sound channel's encoders take.
std::vector<double> captureRates(uint32_t own)
{
    std::vector<double> rates;
    for (double rate : { double(own), 48000.0, 44100.0 }) {
        if (rate > 0 && std::find(rates.begin(), rates.end(), rate) == rates.end())
            rates.push_back(rate);
    }
    return rates;
}

bool sampleFormatFor(const AudioStreamDescription& format, pa_sample_spec& out)
{
    out = {};
    bool isFloat = format.formatFlags & kAudioFormatFlagIsFloat;
    if (format.formatID != kAudioFormatLinearPCM)
        return false;
    if (isFloat && format.bitsPerChannel == 32)
        out.format = PA_SAMPLE_FLOAT32LE;
    else if (!isFloat && format.bitsPerChannel == 16)
        out.format = PA_SAMPLE_S16LE;
    else if (!isFloat && format.bitsPerChannel == 24)
        out.format = PA_SAMPLE_S24LE;
    else if (!isFloat && format.bitsPerChannel == 32)
        out.format = PA_SAMPLE_S32LE;
    else
        return false;
    out.rate = uint32_t(format.sampleRate);
    out.channels = uint8_t(format.channelsPerFrame);
    return format.sampleRate == double(out.rate) && format.channelsPerFrame <= PA_CHANNELS_MAX
        && pulse().pa_sample_spec_valid(&out);
}

} // namespace

// One record stream of the server: what it delivers waits in a buffer of
// its own until the unit takes it slice by slice.
class PulseCapture : public DesktopSoundCapture {
    N_CLASS_NAMED(PulseCapture, "vmac::PulseCapture", DesktopSoundCapture)
public:
    PulseCapture(PulseSound* sound, size_t bytesPerFrame, size_t capacity)
        : m_sound(sound)
        , m_bytesPerFrame(bytesPerFrame)
        , m_capacity(capacity)
    {
    }
    ~PulseCapture() override { stop(); }

    bool waitForFrames(uint32_t frames, double seconds) override
    {
        size_t needed = size_t(frames) * m_bytesPerFrame;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait_for(lock, std::chrono::duration<double>(seconds),
            [&] { return m_buffered.size() - m_head >= needed || m_failed || m_stopped; });
        return m_buffered.size() - m_head >= needed && !m_stopped;
    }
    bool read(void* out, uint32_t frames) override
    {
        size_t needed = size_t(frames) * m_bytesPerFrame;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_buffered.size() - m_head < needed)
            return false;
        memcpy(out, m_buffered.data() + m_head, needed);
        m_head += needed;
        // The read part goes once it is most of the buffer.
        if (m_head >= m_buffered.size() / 2) {
            m_buffered.erase(m_buffered.begin(), m_buffered.begin() + long(m_head));
            m_head = 0;
        }
        return true;
    }
    bool failed() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_failed || m_stopped;
    }
    void stop() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopped)
                return;
            m_stopped = true;
            m_ready.notify_all();
        }
        m_sound->endCapture(this);
    }

    // On libpulse's thread.
    void take(const void* data, size_t length)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (data)
            m_buffered.insert(m_buffered.end(), static_cast<const uint8_t*>(data),
                static_cast<const uint8_t*>(data) + length);
        else
            m_buffered.insert(m_buffered.end(), length, 0); // a hole: silence
        size_t held = m_buffered.size() - m_head;
        if (held > m_capacity) {
            // Nobody reads: the oldest goes, in whole frames.
            size_t dropped = (held - m_capacity + m_bytesPerFrame - 1) / m_bytesPerFrame * m_bytesPerFrame;
            m_head += std::min(dropped, held);
            if (!m_overrunLogged)
                NLog(kModule, this, kNLogLevelInfo, "captured sound is not read as fast as it comes; dropped");
            m_overrunLogged = true;
        }
        m_ready.notify_all();
    }
    void fail()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failed = true;
        m_ready.notify_all();
    }

    static void readable(pa_stream* stream, size_t, void* self)
    {
        for (;;) {
            const void* data = nullptr;
            size_t length = 0;
            if (pulse().pa_stream_peek(stream, &data, &length) < 0 || length == 0)
                return;
            static_cast<PulseCapture*>(self)->take(data, length);
            pulse().pa_stream_drop(stream);
        }
    }
    static void stateChanged(pa_stream* stream, void* self)
    {
        pa_stream_state_t state = pulse().pa_stream_get_state(stream);
        auto* capture = static_cast<PulseCapture*>(self);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            if (state == PA_STREAM_FAILED)
                NLog(kModule, capture, kNLogLevelWarn, "the sound server ended a capture: %s",
                    pulse().pa_strerror(pulse().pa_context_errno(pulse().pa_stream_get_context(stream))));
            capture->fail();
        }
        pulse().pa_threaded_mainloop_signal(capture->m_sound->m_loop, 0);
    }

    // Under libpulse's lock.
    pa_stream* m_stream = nullptr;

private:
    NSmartPtr<PulseSound> m_sound;
    const size_t m_bytesPerFrame;
    const size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::vector<uint8_t> m_buffered;
    size_t m_head = 0;
    bool m_failed = false;
    bool m_stopped = false;
    bool m_overrunLogged = false;
};

PulseSound::PulseSound(std::string server)
    : m_server(std::move(server))
{
}

PulseSound::~PulseSound()
{
    stop();
}

NResult PulseSound::open(const char* server, NSmartPtr<PulseSound>& out, std::string& reason)
{
    out = nullptr;
    // The library is loaded here, by the first sound opened.
    std::string why;
    if (!LibPulse::shared(why)) {
        reason = LazyLibraryMissingText(LibPulse::kFile, LibPulse::kPackage, why);
        return NResult { kNResultNotFound };
    }
    NSmartPtr<PulseSound> sound(new PulseSound(server ? server : ""));
    NResult started = sound->start(reason);
    if (started.failed())
        return started;
    out = sound;
    return NResult {};
}

NResult PulseSound::start(std::string& reason)
{
    m_loop = pulse().pa_threaded_mainloop_new();
    if (!m_loop) {
        reason = "libpulse cannot make its loop";
        std::lock_guard<std::mutex> lock(m_lifeMutex);
        m_stopped = true;
        return NResult { kNResultFail };
    }
    m_api = pulse().pa_threaded_mainloop_get_api(m_loop);
    pulse().pa_threaded_mainloop_set_name(m_loop, "pulse");
    if (pulse().pa_threaded_mainloop_start(m_loop) < 0) {
        pulse().pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
        reason = "libpulse cannot start its thread";
        std::lock_guard<std::mutex> lock(m_lifeMutex);
        m_stopped = true;
        return NResult { kNResultFail };
    }
    pulse().pa_threaded_mainloop_lock(m_loop);
    connectLocked();
    // The first answer (devices read, or no server) before the caller goes on.
    waitLocked(
        [this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_readOnce || !m_reason.empty();
        },
        kAnswerTimeout);
    pulse().pa_threaded_mainloop_unlock(m_loop);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connected && m_reason.empty())
        m_reason = "the sound server does not answer";
    reason = m_connected ? std::string() : m_reason;
    NLog(kModule, this, kNLogLevelInfo, "%s", m_connected ? ("sharing the sound of " + m_serverName).c_str()
                                                           : ("no sound server: " + m_reason).c_str());
    return NResult {};
}

void PulseSound::connectLocked()
{
    pa_proplist* properties = pulse().pa_proplist_new();
    pulse().pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Zu Host");
    pulse().pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "org.zu.host");
    m_context = pulse().pa_context_new_with_proplist(m_api, "Zu Host", properties);
    pulse().pa_proplist_free(properties);
    if (!m_context) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reason = "libpulse cannot make a connection";
        return;
    }
    pulse().pa_context_set_state_callback(
        m_context, [](pa_context*, void* self) { static_cast<PulseSound*>(self)->contextChanged(); }, this);
    pulse().pa_context_set_subscribe_callback(
        m_context,
        [](pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
            static_cast<PulseSound*>(self)->subscriptionEvent();
        },
        this);
    // A server of our own is never started: the person's is the one shared.
    if (pulse().pa_context_connect(m_context, m_server.empty() ? nullptr : m_server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr)
        < 0)
        contextChanged();
}

void PulseSound::contextChanged()
{
    pa_context_state_t state = pulse().pa_context_get_state(m_context);
    if (state == PA_CONTEXT_READY) {
        pa_operation* subscribed = pulse().pa_context_subscribe(m_context,
            pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
            nullptr, nullptr);
        if (subscribed)
            pulse().pa_operation_unref(subscribed);
        refreshLocked();
        return;
    }
    if (state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED && pulse().pa_context_errno(m_context) == 0)
        return;
    std::string why = pulse().pa_strerror(pulse().pa_context_errno(m_context));
    bool wasConnected;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wasConnected = m_connected;
        m_reason = why;
    }
    if (wasConnected)
        NLog(kModule, this, kNLogLevelWarn, "the sound server went away (%s); looking for it again", why.c_str());
    // The captures' streams end with their connection.
    for (PulseCapture* capture : m_captures)
        capture->fail();
    publishLocked({}, {}, {});
    scheduleReconnectLocked();
    pulse().pa_threaded_mainloop_signal(m_loop, 0);
}

void PulseSound::scheduleReconnectLocked()
{
    if (m_retry)
        return;
    m_retry = pulse().pa_context_rttime_new(m_context, pulse().pa_rtclock_now() + pa_usec_t(m_reconnectInterval * PA_USEC_PER_SEC),
        [](pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* data) {
            auto* self = static_cast<PulseSound*>(data);
            api->time_free(event);
            self->m_retry = nullptr;
            for (PulseCapture* capture : self->m_captures) {
                if (capture->m_stream) {
                    pulse().pa_stream_set_state_callback(capture->m_stream, nullptr, nullptr);
                    pulse().pa_stream_set_read_callback(capture->m_stream, nullptr, nullptr);
                    pulse().pa_stream_unref(capture->m_stream);
                    capture->m_stream = nullptr;
                }
            }
            pulse().pa_context_set_state_callback(self->m_context, nullptr, nullptr);
            pulse().pa_context_set_subscribe_callback(self->m_context, nullptr, nullptr);
            pulse().pa_context_unref(self->m_context);
            self->m_context = nullptr;
            self->m_reading = {};
            self->connectLocked();
        },
        this);
}

void PulseSound::subscriptionEvent()
{
    refreshLocked();
}

void PulseSound::refreshLocked()
{
    if (m_reading.outstanding > 0) {
        // Read again once this reading is done: it may have missed the change.
        m_reading.again = true;
        return;
    }
    m_reading = {};
    pa_operation* operations[] = {
        pulse().pa_context_get_server_info(m_context, &PulseSound::serverRead, this),
        pulse().pa_context_get_sink_info_list(m_context, &PulseSound::sinkRead, this),
        pulse().pa_context_get_source_info_list(m_context, &PulseSound::sourceRead, this),
    };
    for (pa_operation* operation : operations) {
        if (!operation)
            continue;
        ++m_reading.outstanding;
        pulse().pa_operation_unref(operation);
    }
}

void PulseSound::serverRead(pa_context* context, const pa_server_info* info, void* data)
{
    auto* self = static_cast<PulseSound*>(data);
    if (info) {
        self->m_reading.serverName = std::string(info->server_name ? info->server_name : "a sound server") + " "
            + (info->server_version ? info->server_version : "") + " at " + pulse().pa_context_get_server(context);
        self->m_reading.defaultSink = info->default_sink_name ? info->default_sink_name : "";
        self->m_reading.defaultSource = info->default_source_name ? info->default_source_name : "";
    }
    self->readingDone();
}

void PulseSound::sinkRead(pa_context*, const pa_sink_info* info, int eol, void* data)
{
    auto* self = static_cast<PulseSound*>(data);
    if (eol) {
        self->readingDone();
        return;
    }
    if (!info || !info->name)
        return;
    self->m_reading.sinks.push_back({ info->name, info->description ? info->description : info->name,
        info->monitor_source_name ? info->monitor_source_name : "", info->sample_spec.channels,
        info->sample_spec.rate, bitsOf(info->sample_spec.format) });
}

void PulseSound::sourceRead(pa_context*, const pa_source_info* info, int eol, void* data)
{
    auto* self = static_cast<PulseSound*>(data);
    if (eol) {
        self->readingDone();
        return;
    }
    if (!info || !info->name)
        return;
    self->m_reading.sources.push_back({ info->name, info->description ? info->description : info->name,
        info->sample_spec.channels, info->sample_spec.rate, bitsOf(info->sample_spec.format) });
}

void PulseSound::readingDone()
{
    if (--m_reading.outstanding > 0)
        return;
    if (m_reading.again) {
        refreshLocked();
        return;
    }
    DesktopAudioDevices devices;
    std::string session;
    auto named = [this](const std::string& name) {
        return std::find_if(m_reading.sinks.begin(), m_reading.sinks.end(),
            [&name](const Sink& each) { return each.name == name; });
    };
    auto sink = named(m_reading.defaultSink);
    if (sink == m_reading.sinks.end() && !m_reading.sinks.empty()) {
        // A server between two defaults names one it does not list
        // (PipeWire's says "@DEFAULT_SINK@" while its session manager picks
        // one, or names a sink just removed): the session's sound stays
        // with the sink shared so far while it is there, else the first
        // listed, until the server names its default again. A viewer asking
        // for the sound meanwhile gets it rather than no device.
        sink = named(m_sessionSink);
        if (sink == m_reading.sinks.end() || sink->monitor.empty())
            sink = std::find_if(m_reading.sinks.begin(), m_reading.sinks.end(),
                [](const Sink& each) { return !each.monitor.empty(); });
        if (sink != m_reading.sinks.end() && sink->name != m_unlistedDefaultLogged) {
            NLog(kModule, this, kNLogLevelInfo, "the sound server names no output it lists as the default (%s); "
                "sharing %s meanwhile", m_reading.defaultSink.c_str(), sink->name.c_str());
            m_unlistedDefaultLogged = sink->name;
        }
    } else {
        m_unlistedDefaultLogged.clear();
    }
    if (sink != m_reading.sinks.end() && sink->monitor.empty())
        sink = m_reading.sinks.end();
    m_sessionSink = sink != m_reading.sinks.end() ? sink->name : std::string();
    if (sink != m_reading.sinks.end()) {
        DesktopAudioDevice monitor;
        monitor.uid = kDesktopSoundSessionMonitorUID;
        monitor.name = "What " + sink->description + " plays";
        monitor.inputChannels = sink->channels;
        monitor.outputChannels = sink->channels;
        monitor.nominalRate = sink->rate;
        monitor.bitsPerChannel = sink->bits;
        monitor.rates = captureRates(sink->rate);
        monitor.capturedFrom = sink->monitor;
        devices.devices.push_back(monitor);
        devices.defaultOutput = monitor.uid;
        session = "the monitor of " + sink->name + " (" + sink->description + ")";
    }
    for (const Sink& each : m_reading.sinks) {
        DesktopAudioDevice output;
        output.uid = each.name;
        output.name = each.description;
        output.outputChannels = each.channels;
        output.nominalRate = each.rate;
        output.bitsPerChannel = each.bits;
        devices.devices.push_back(output);
    }
    for (const Source& each : m_reading.sources) {
        DesktopAudioDevice input;
        input.uid = each.name;
        input.name = each.description;
        input.inputChannels = each.channels;
        input.nominalRate = each.rate;
        input.bitsPerChannel = each.bits;
        input.rates = captureRates(each.rate);
        input.capturedFrom = each.name;
        if (each.name == m_reading.defaultSource)
            devices.defaultInput = each.name;
        devices.devices.push_back(input);
    }
    if (session.empty())
        session = "nothing: the sound server has no default output";
    std::string serverName = m_reading.serverName;
    m_reading = {};
    publishLocked(std::move(devices), std::move(serverName), std::move(session));
    pulse().pa_threaded_mainloop_signal(m_loop, 0);
}

void PulseSound::publishLocked(DesktopAudioDevices devices, std::string serverName, std::string session)
{
    bool connected = !serverName.empty();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_devices = std::move(devices);
        if (connected) {
            m_serverName = std::move(serverName);
            m_session = std::move(session);
            m_reason.clear();
            m_readOnce = true;
        }
        m_connected = connected;
    }
    // The sound system reads the devices from here without calling back
    // into libpulse, so it is told with libpulse's lock held.
    NSmartPtr<AudioSystem> system;
    AudioSystem::current(system);
    if (system)
        system->desktopSoundChanged();
}

bool PulseSound::waitLocked(const std::function<bool()>& done, double seconds)
{
    bool late = false;
    struct Late {
        bool* late;
        pa_threaded_mainloop* loop;
    } context { &late, m_loop };
    timeval when {};
    pulse().pa_timeval_add(pulse().pa_gettimeofday(&when), pa_usec_t(seconds * PA_USEC_PER_SEC));
    pa_time_event* timer = m_api->time_new(
        m_api, &when,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
            auto* wake = static_cast<Late*>(data);
            *wake->late = true;
            pulse().pa_threaded_mainloop_signal(wake->loop, 0);
        },
        &context);
    while (!done() && !late)
        pulse().pa_threaded_mainloop_wait(m_loop);
    m_api->time_free(timer);
    return done();
}

NResult PulseSound::openCapture(const std::string& uid, const AudioStreamDescription& format, uint32_t sliceFrames,
    NSmartPtr<DesktopSoundCapture>& out)
{
    out = nullptr;
    pa_sample_spec sampleLayout;
    if (!sampleFormatFor(format, sampleLayout) || sliceFrames == 0)
        return NResult { kNResultInvalidArguments };
    std::string source;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const DesktopAudioDevice& device : m_devices.devices) {
            if (device.uid == uid && device.inputChannels)
                source = device.capturedFrom;
        }
    }
    if (source.empty())
        return NResult { kNResultNotFound };
    size_t bytesPerFrame = pulse().pa_frame_size(&sampleLayout);
    NSmartPtr<PulseCapture> capture(
        new PulseCapture(this, bytesPerFrame, size_t(kCaptureBufferSeconds * sampleLayout.rate) * bytesPerFrame));
    std::string why;
    if (!startCapture(capture.get(), source, sampleLayout, sliceFrames, why)) {
        NLog(kModule, this, kNLogLevelWarn, "the sound server does not record %s: %s", source.c_str(), why.c_str());
        capture->stop();
        return NResult { kNResultFail };
    }
    NLog(kModule, this, kNLogLevelInfo, "capturing %s at %u Hz, %u channels", source.c_str(), sampleLayout.rate,
        unsigned(sampleLayout.channels));
    out = capture.get();
    return NResult {};
}

bool PulseSound::startCapture(PulseCapture* capture, const std::string& source, const pa_sample_spec& sampleLayout,
    uint32_t sliceFrames, std::string& why)
{
    std::lock_guard<std::mutex> life(m_lifeMutex);
    if (m_stopped || pulse().pa_threaded_mainloop_in_thread(m_loop)) {
        why = "the sound server is not used any more";
        return false;
    }
    pulse().pa_threaded_mainloop_lock(m_loop);
    pa_channel_map map;
    pulse().pa_channel_map_init_extend(&map, sampleLayout.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_stream* stream = m_context && pulse().pa_context_get_state(m_context) == PA_CONTEXT_READY
        ? pulse().pa_stream_new(m_context, "What the session plays", &sampleLayout, &map)
        : nullptr;
    if (!stream) {
        pulse().pa_threaded_mainloop_unlock(m_loop);
        why = "not connected";
        return false;
    }
    capture->m_stream = stream;
    m_captures.push_back(capture);
    pulse().pa_stream_set_state_callback(stream, &PulseCapture::stateChanged, capture);
    pulse().pa_stream_set_read_callback(stream, &PulseCapture::readable, capture);
    // A fragment of whole slices, 20 ms at least, keeps the delay short
    // without making the server run short cycles for everyone; the stream
    // stays on its source (moved elsewhere it would record something else).
    pa_buffer_attr attributes {};
    attributes.maxlength = uint32_t(-1);
    attributes.fragsize = uint32_t(captureFragmentFrames(sampleLayout.rate, sliceFrames)
        * pulse().pa_frame_size(&sampleLayout));
    int connected = pulse().pa_stream_connect_record(stream, source.c_str(), &attributes,
        pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE));
    bool ready = connected == 0
        && waitLocked(
            [stream] {
                pa_stream_state_t state = pulse().pa_stream_get_state(stream);
                return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
            },
            kAnswerTimeout)
        && pulse().pa_stream_get_state(stream) == PA_STREAM_READY;
    if (!ready)
        why = pulse().pa_strerror(pulse().pa_context_errno(m_context));
    pulse().pa_threaded_mainloop_unlock(m_loop);
    return ready;
}

void PulseSound::endCapture(PulseCapture* capture)
{
    std::lock_guard<std::mutex> life(m_lifeMutex);
    if (m_stopped)
        return;
    pulse().pa_threaded_mainloop_lock(m_loop);
    m_captures.erase(std::remove(m_captures.begin(), m_captures.end(), capture), m_captures.end());
    if (pa_stream* stream = capture->m_stream) {
        pulse().pa_stream_set_state_callback(stream, nullptr, nullptr);
        pulse().pa_stream_set_read_callback(stream, nullptr, nullptr);
        pulse().pa_stream_disconnect(stream);
        pulse().pa_stream_unref(stream);
        capture->m_stream = nullptr;
    }
    pulse().pa_threaded_mainloop_unlock(m_loop);
}

std::string PulseSound::name()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_connected)
        return m_serverName;
    return "no sound server (" + (m_reason.empty() ? std::string("not connected") : m_reason) + ")";
}

void PulseSound::copyDevices(DesktopAudioDevices& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    out = m_devices;
}

bool PulseSound::connected()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connected;
}

std::string PulseSound::sessionSoundDescription()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connected)
        return "nothing: no sound server (" + (m_reason.empty() ? std::string("not connected") : m_reason) + ")";
    return m_session;
}

void PulseSound::setReconnectIntervalForTesting(double seconds)
{
    std::lock_guard<std::mutex> life(m_lifeMutex);
    if (m_stopped)
        return;
    pulse().pa_threaded_mainloop_lock(m_loop);
    m_reconnectInterval = seconds;
    // A look already due later is brought forward.
    if (m_retry && m_context)
        pulse().pa_context_rttime_restart(m_context, m_retry, pulse().pa_rtclock_now() + pa_usec_t(seconds * PA_USEC_PER_SEC));
    pulse().pa_threaded_mainloop_unlock(m_loop);
}

void PulseSound::stop()
{
    std::lock_guard<std::mutex> life(m_lifeMutex);
    if (m_stopped)
        return;
    m_stopped = true;
    pulse().pa_threaded_mainloop_lock(m_loop);
    for (PulseCapture* capture : m_captures) {
        capture->fail();
        if (pa_stream* stream = capture->m_stream) {
            pulse().pa_stream_set_state_callback(stream, nullptr, nullptr);
            pulse().pa_stream_set_read_callback(stream, nullptr, nullptr);
            pulse().pa_stream_disconnect(stream);
            pulse().pa_stream_unref(stream);
            capture->m_stream = nullptr;
        }
    }
    m_captures.clear();
    if (m_retry) {
        m_api->time_free(m_retry);
        m_retry = nullptr;
    }
    if (m_context) {
        pulse().pa_context_set_state_callback(m_context, nullptr, nullptr);
        pulse().pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
        pulse().pa_context_disconnect(m_context);
        pulse().pa_context_unref(m_context);
        m_context = nullptr;
    }
    pulse().pa_threaded_mainloop_unlock(m_loop);
    pulse().pa_threaded_mainloop_stop(m_loop);
    pulse().pa_threaded_mainloop_free(m_loop);
    m_loop = nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_devices = {};
    m_connected = false;
    m_reason = "stopped";
}

} // namespace vmac
