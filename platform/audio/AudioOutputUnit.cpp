#include "platform/audio/AudioOutputUnit.h"

#include <pthread.h>

#include <chrono>
#include <cstring>

#include "ZuShared/system/NLog.h"
#include "platform/machine/Faults.h"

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
    // the server's; one that cannot be made leaves the unit rendering
    // errors, so that its listeners hear of it.
    AudioStreamDescription format;
    uint32_t device;
    uint32_t frames;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        format = m_format;
        device = m_device;
        frames = m_maxFrames;
    }
    NSmartPtr<DesktopSoundCapture> capture;
    (void)m_system->openDesktopCapture(device, format, frames, capture);
    std::lock_guard<std::mutex> locker(m_mutex);
    m_capture = capture;
    m_virtualClock = !m_system->realTime() && !capture;
    m_granted = 0;
    m_running = true;
    if (m_virtualClock)
        m_system->attachUnit(this);
    m_thread = std::thread(&AudioOutputUnit::run, this);
    return kAudioNoError;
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

bool AudioOutputUnit::waitForSlice(std::unique_lock<std::mutex>& lock, double sampleTime,
    std::chrono::steady_clock::time_point started)
{
    NSmartPtr<DesktopSoundCapture> capture = m_capture;
    if (capture) {
        // The server's clock paces a capture: a slice once it has come.
        while (m_running && !capture->failed()) {
            lock.unlock();
            bool ready = capture->waitForFrames(m_maxFrames, 0.25);
            lock.lock();
            if (ready)
                return m_running;
        }
        // Ended by the server: a slice of errors each slice's time.
        auto due = std::chrono::steady_clock::now()
            + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(m_maxFrames / m_format.sampleRate));
        m_wake.wait_until(lock, due, [this] { return !m_running; });
        return m_running;
    }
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
    lock.unlock();
    if (capture) {
        if (!capture->read(ioData->buffers[0].data, frames))
            return kAudioBadDeviceError;
        ioData->buffers[0].byteSize = frames * format.bytesPerFrame;
        return kAudioNoError;
    }
    int32_t status = m_system->renderInput(device, timeStamp->sampleTime, frames, format, ioData->buffers[0].data);
    if (status == kAudioNoError)
        ioData->buffers[0].byteSize = frames * format.bytesPerFrame;
    return status;
}

} // namespace vmac
