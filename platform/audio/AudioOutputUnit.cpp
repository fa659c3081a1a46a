#include "platform/audio/AudioOutputUnit.h"

#include <pthread.h>

#include <chrono>
#include <cstring>

#include "ZuShared/system/NLog.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Threads.h"

#define kModule "vmac.AudioUnit"

namespace vmac {

AudioOutputUnit::AudioOutputUnit(AudioSystem* system)
    : m_system(system)
{
}

AudioOutputUnit::~AudioOutputUnit()
{
    stop();
    joinFinished();
}

int32_t AudioOutputUnit::initialize()
{
    NResult fault = Faults::check("audio.unitInitialize");
    if (fault.failed())
        return fault.m_code;
    std::lock_guard<std::mutex> locker(m_mutex);
    m_initialized = true;
    return kAudioNoError;
}

int32_t AudioOutputUnit::uninitialize()
{
    stop();
    std::lock_guard<std::mutex> locker(m_mutex);
    m_initialized = false;
    return kAudioNoError;
}

int32_t AudioOutputUnit::setProperty(uint32_t property, uint32_t scope, uint32_t element, const void* data,
    uint32_t size)
{
    if (!data)
        return kAudioUnitInvalidParameter;
    NResult fault = Faults::check("audio.unitProperty");
    if (fault.failed())
        return fault.m_code;
    std::lock_guard<std::mutex> locker(m_mutex);
    if (m_running)
        return kAudioUnitCannotDoInCurrentContext;
    uint32_t value = 0;
    if (size == 4)
        memcpy(&value, data, 4);
    switch (property) {
    case kAudioOutputUnitPropertyEnableIO:
        if (size != 4)
            return kAudioUnitInvalidParameter;
        if (scope == kAudioUnitScopeInput && element == 1)
            m_inputEnabled = value != 0;
        else if (scope == kAudioUnitScopeOutput && element == 0)
            m_outputEnabled = value != 0;
        else
            return kAudioUnitInvalidElement;
        return kAudioNoError;
    case kAudioOutputUnitPropertyCurrentDevice: {
        if (size != 4 || scope != kAudioUnitScopeGlobal)
            return kAudioUnitInvalidParameter;
        uint32_t rateSize = 8;
        double rate = 0;
        if (m_system->deviceGetProperty(value, 0, true, kAudioPropertyNominalSampleRate, &rateSize, &rate)
            != kAudioNoError)
            return kAudioBadDeviceError;
        m_device = value;
        return kAudioNoError;
    }
    case kAudioUnitPropertyMaximumFramesPerSlice:
        if (size != 4 || value == 0 || value > 4096)
            return kAudioUnitInvalidParameter;
        m_maxFrames = value;
        return kAudioNoError;
    case kAudioUnitPropertyStreamFormat: {
        if (size != sizeof(AudioStreamDescription))
            return kAudioUnitInvalidParameter;
        if (scope != kAudioUnitScopeOutput || element != 1)
            return kAudioUnitInvalidScope;
        AudioStreamDescription format;
        memcpy(&format, data, sizeof(format));
        bool isFloat = format.formatFlags & kAudioFormatFlagIsFloat;
        uint32_t bits = format.bitsPerChannel;
        bool bitsFit = isFloat ? bits == 32 : (bits == 16 || bits == 24 || bits == 32);
        if (format.formatID != kAudioFormatLinearPCM || !bitsFit || format.channelsPerFrame == 0
            || format.channelsPerFrame > 64 || format.framesPerPacket != 1
            || format.bytesPerFrame != format.channelsPerFrame * bits / 8 || !(format.sampleRate > 0))
            return kAudioUnitFormatNotSupported;
        m_format = format;
        return kAudioNoError;
    }
    case kAudioOutputUnitPropertySetInputCallback:
        if (size != sizeof(AudioRenderCallbackStruct) || scope != kAudioUnitScopeGlobal)
            return kAudioUnitInvalidParameter;
        memcpy(&m_callback, data, sizeof(m_callback));
        return kAudioNoError;
    default:
        return kAudioUnitInvalidProperty;
    }
}

void AudioOutputUnit::joinFinished()
{
    // A thread that ended after a stop from inside its callback.
    if (m_thread.joinable() && !m_running) {
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
}

int32_t AudioOutputUnit::start()
{
    NResult fault = Faults::check("audio.unitStart");
    if (fault.failed())
        return fault.m_code;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        if (m_running)
            return kAudioNoError;
        if (!m_initialized)
            return kAudioUnitUninitialized;
        if (!m_inputEnabled || !m_device || !m_callback.callback || !m_format.channelsPerFrame)
            return kAudioUnitNoConnection;
    }
    joinFinished();
    // A device of the person's sound server is heard through a capture of
    // the server's; one that cannot be made renders an error, so that its
    // listeners hear of it, and is made again when the device comes back.
    AudioStreamDescription format;
    uint32_t device;
    uint32_t frames;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        format = m_format;
        device = m_device;
        frames = m_maxFrames;
    }
    // Watching first: a change that comes while the capture is being opened
    // opens it once more rather than never.
    m_system->watchDesktopDevices(this, true);
    NSmartPtr<DesktopSoundCapture> capture;
    int32_t opened = m_system->openDesktopCapture(device, format, frames, capture);
    bool desktop = capture || opened != kAudioNoError;
    if (!desktop)
        m_system->watchDesktopDevices(this, false);
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_capture = capture;
        m_desktop = desktop;
        m_reopen = false;
        m_failureRendered = false;
        m_retriedFailure = false;
        m_virtualClock = !m_system->realTime() && !desktop;
        m_granted = 0;
        m_running = true;
        if (m_virtualClock)
            m_system->attachUnit(this);
        NResult threaded = startThread("audio.unitThread", "an audio unit's input", [this] { run(); }, m_thread);
        if (threaded.ok())
            return kAudioNoError;
        // Not started: undone as a stop would, and the start fails.
        m_running = false;
        m_capture = nullptr;
    }
    if (capture)
        capture->stop();
    m_system->watchDesktopDevices(this, false);
    m_system->detachUnit(this);
    return kAudioUnitCannotDoInCurrentContext;
}

int32_t AudioOutputUnit::stop()
{
    std::thread::id ioThread;
    NSmartPtr<DesktopSoundCapture> capture;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        ioThread = m_threadID;
        if (!m_running)
            return kAudioNoError;
        m_running = false;
        m_wake.notify_all();
        m_progress.notify_all();
        capture = m_capture;
    }
    // A wait for the server's next slice ends now.
    if (capture)
        capture->stop();
    m_system->watchDesktopDevices(this, false);
    m_system->detachUnit(this);
    if (std::this_thread::get_id() == ioThread)
        return kAudioNoError; // from inside the callback: the thread ends after it
    if (m_thread.joinable())
        m_thread.join();
    return kAudioNoError;
}

bool AudioOutputUnit::isRunning()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_running;
}

uint64_t AudioOutputUnit::slicesRendered()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_slices;
}

void AudioOutputUnit::grantSlices(uint32_t slices)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_granted += slices;
    m_wake.notify_all();
}

bool AudioOutputUnit::waitForGranted(double seconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_progress.wait_for(lock, std::chrono::duration<double>(seconds), [this] {
        return m_granted == 0 || !m_running;
    });
}

void AudioOutputUnit::run()
{
    pthread_setname_np(pthread_self(), "AudioIO");
    std::unique_lock<std::mutex> lock(m_mutex);
    m_threadID = std::this_thread::get_id();
    // Keeps the unit alive while the callback runs, so the callback may
    // release the unit's last reference.
    NSmartPtr<AudioOutputUnit> protectedThis(this);
    double sampleTime = 0;
    auto started = std::chrono::steady_clock::now();
    while (m_running) {
        if (!waitForSlice(lock, sampleTime, started))
            break;
        AudioRenderCallbackStruct callback = m_callback;
        uint32_t frames = m_maxFrames;
        lock.unlock();
        AudioTimeStamp stamp;
        stamp.sampleTime = sampleTime;
        stamp.hostTime = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        stamp.flags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
        uint32_t actionFlags = 0;
        callback.callback(callback.context, &actionFlags, &stamp, 1, frames, nullptr);
        sampleTime += frames;
        lock.lock();
        ++m_slices;
        if (m_virtualClock && m_granted > 0)
            --m_granted;
        m_progress.notify_all();
    }
    m_threadID = std::thread::id();
    m_progress.notify_all();
    lock.unlock();
}

void AudioOutputUnit::desktopDeviceChanged(uint32_t device)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    if (!m_running || !m_desktop || device != m_device)
        return;
    m_reopen = true;
    m_wake.notify_all();
}

void AudioOutputUnit::setReplacedDeviceWaitForTesting(double seconds)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_replacedDeviceWait = seconds;
}

void AudioOutputUnit::reopenCapture(std::unique_lock<std::mutex>& lock)
{
    m_reopen = false;
    NSmartPtr<DesktopSoundCapture> old = m_capture;
    m_capture = nullptr;
    AudioStreamDescription format = m_format;
    uint32_t device = m_device;
    uint32_t frames = m_maxFrames;
    lock.unlock();
    if (old)
        old->stop();
    NSmartPtr<DesktopSoundCapture> capture;
    (void)m_system->openDesktopCapture(device, format, frames, capture);
    lock.lock();
    if (!m_running) {
        // Stopped meanwhile: stop() found no capture to end.
        lock.unlock();
        if (capture)
            capture->stop();
        lock.lock();
        return;
    }
    m_capture = capture;
    if (capture) {
        NLog(kModule, this, kNLogLevelInfo, "capturing device %u anew", device);
        m_failureRendered = false;
    }
}

bool AudioOutputUnit::waitForDesktopSlice(std::unique_lock<std::mutex>& lock)
{
    while (m_running) {
        if (m_reopen) {
            reopenCapture(lock);
            continue;
        }
        NSmartPtr<DesktopSoundCapture> capture = m_capture;
        if (capture && !capture->failed()) {
            // The server's clock paces a capture: a slice once it has come.
            lock.unlock();
            bool ready = capture->waitForFrames(m_maxFrames, 0.25);
            lock.lock();
            if (ready && capture == m_capture) {
                m_retriedFailure = false;
                return m_running;
            }
            continue;
        }
        if (capture && !m_failureRendered) {
            // A capture the server ended while its device was replaced or
            // removed (a new default output, a sink unplugged: PipeWire's
            // server ends a stream that may not move before it tells of the
            // change) is taken up again on what the device records now,
            // without a word to the listeners. The change is told within
            // moments; without it the device is captured once more.
            m_wake.wait_for(lock, std::chrono::duration<double>(m_replacedDeviceWait),
                [this] { return !m_running || m_reopen; });
            if (!m_running)
                break;
            if (!m_reopen && !m_retriedFailure) {
                m_retriedFailure = true;
                m_reopen = true;
            }
            if (m_reopen)
                continue;
        }
        // Ended or refused by the server: one slice of errors tells the
        // listeners; then nothing until the device is back.
        if (!m_failureRendered) {
            m_failureRendered = true;
            return m_running;
        }
        m_wake.wait(lock, [this] { return !m_running || m_reopen; });
    }
    return false;
}

bool AudioOutputUnit::waitForSlice(std::unique_lock<std::mutex>& lock, double sampleTime,
    std::chrono::steady_clock::time_point started)
{
    if (m_desktop)
        return waitForDesktopSlice(lock);
    if (m_virtualClock) {
        m_wake.wait(lock, [this] { return m_granted > 0 || !m_running; });
    } else {
        auto due = started
            + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(sampleTime / m_format.sampleRate));
        m_wake.wait_until(lock, due, [this] { return !m_running; });
    }
    return m_running;
}

int32_t AudioOutputUnit::render(uint32_t*, const AudioTimeStamp* timeStamp, uint32_t bus, uint32_t frames,
    AudioBufferList* ioData)
{
    if (!timeStamp || !ioData)
        return kAudioUnitInvalidParameter;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_initialized)
        return kAudioUnitUninitialized;
    if (bus != 1 || !m_inputEnabled)
        return kAudioUnitInvalidElement;
    if (frames > m_maxFrames)
        return kAudioUnitTooManyFramesToProcess;
    if (ioData->bufferCount != 1 || !ioData->buffers[0].data
        || ioData->buffers[0].channels != m_format.channelsPerFrame
        || uint64_t(ioData->buffers[0].byteSize) < uint64_t(frames) * m_format.bytesPerFrame)
        return kAudioUnitInvalidParameter;
    AudioStreamDescription format = m_format;
    uint32_t device = m_device;
    NSmartPtr<DesktopSoundCapture> capture = m_capture;
    bool desktop = m_desktop;
    lock.unlock();
    if (desktop) {
        // What came before the capture ended is still its sound.
        if (!capture || !capture->read(ioData->buffers[0].data, frames)) {
            // The server went between the slice's wait and this read: this
            // is the one slice of errors, not a second after it.
            if (!capture || capture->failed()) {
                lock.lock();
                if (capture == m_capture)
                    m_failureRendered = true;
            }
            return kAudioBadDeviceError;
        }
        ioData->buffers[0].byteSize = frames * format.bytesPerFrame;
        return kAudioNoError;
    }
    int32_t status = m_system->renderInput(device, timeStamp->sampleTime, frames, format, ioData->buffers[0].data);
    if (status == kAudioNoError)
        ioData->buffers[0].byteSize = frames * format.bytesPerFrame;
    return status;
}

} // namespace vmac
