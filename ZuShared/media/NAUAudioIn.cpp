#include "ZuShared/media/NAUAudioIn.h"

#include <chrono>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/media/NAudioDevices.h"
#include "ZuShared/media/NCoreAudioDevices.h"
#include "ZuShared/media/NCoreAudioEvents.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"

#define kModule "NAUAudioIn"

N_REGISTER_CLASS(NAUAudioIn, NAudioIn, 1);

namespace {

constexpr uint32_t kAUAudioInSliceFrames = 512;
constexpr double kAUAudioInRateWait = 0.5;

double auAudioInClock()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

NAUAudioIn::NAUAudioIn()
    : m_rateCondition(new NCondition())
{
}

NAUAudioIn::~NAUAudioIn()
{
    NMutexLocker locker(m_mutex);
    tearDown(locker);
}

NResult NAUAudioIn::setDevice(NAudioDevice* device)
{
    NMutexLocker locker(m_mutex);
    if (m_unit) {
        NLog(kModule, this, 3, "you must set device just after constructor.");
        return NResult { kNResultFail };
    }
    m_device = device;
    return NResult {};
}

void NAUAudioIn::copyOutputTypes(NSmartPtr<NArray>& out)
{
    out = nullptr;
    NMutexLocker locker(m_mutex);
    if (!m_device) {
        NSmartPtr<NAudioDevices> devices;
        NAudioDevices::newInstance(devices);
        if (devices)
            devices->copyDefaultInputDevice(m_device);
    }
    if (m_device)
        m_device->copyInputFormats(out);
}

NResult NAUAudioIn::setOutputType(NMediaType* type)
{
    NMutexLocker locker(m_mutex);
    if (m_outputType && type && m_outputType->isEqual(type))
        return NResult {};
    tearDown(locker);
    return configure(type, locker);
}

void NAUAudioIn::tearDown(NMutexLocker& locker)
{
    // A failed configuration leaves no type behind: asking again for it
    // configures again instead of answering success without a unit.
    m_outputType = nullptr;
    NSmartPtr<vmac::AudioOutputUnit> unit = m_unit;
    m_unit = nullptr;
    bool overload = m_overloadSubscribed;
    bool rate = m_rateSubscribed;
    uint32_t device = m_subscribedDevice;
    m_overloadSubscribed = m_rateSubscribed = false;
    m_subscribedDevice = 0;
    bool wasRunning = m_requestedState == 1;
    if (!unit && !overload && !rate)
        return;
    locker.unlock();
    if (unit) {
        if (wasRunning) {
            int32_t status = unit->stop();
            if (status != vmac::kAudioNoError)
                NLog(kModule, this, 3, "AudioOutputUnitStop error: %d.", status);
        }
        unit->uninitialize();
        unit = nullptr;
    }
    NSmartPtr<NCoreAudioEvents> events;
    NCoreAudioEvents::instance(events);
    if (events && overload)
        events->removeListener(device, vmac::kAudioPropertyProcessorOverload, &eventCallback, this);
    if (events && rate)
        events->removeListener(device, vmac::kAudioPropertyNominalSampleRate, &eventCallback, this);
    locker.relock();
}

bool NAUAudioIn::changeRate(vmac::AudioSystem* system, double rate)
{
    m_rateChanged = false;
    int32_t status = system->deviceAddPropertyListener(m_deviceID, 0, true, vmac::kAudioPropertyNominalSampleRate,
        &rateListener, this);
    if (status != vmac::kAudioNoError) {
        NLog(kModule, this, 3,
            "Error %d calling AudioDeviceAddPropertyListener with kAudioDevicePropertyNominalSampleRate", status);
        return false;
    }
    status = system->deviceSetProperty(m_deviceID, 0, true, vmac::kAudioPropertyNominalSampleRate, sizeof(rate),
        &rate);
    if (status != vmac::kAudioNoError) {
        NLog(kModule, this, 3, "Cannot set sample rate = %ld (error %d)", long(rate), status);
        system->deviceRemovePropertyListener(m_deviceID, 0, true, vmac::kAudioPropertyNominalSampleRate,
            &rateListener, this);
        return false;
    }
    // Waits out the whole half second: a wake without the change goes back
    // to waiting.
    double deadline = auAudioInClock() + kAUAudioInRateWait;
    while (!m_rateChanged) {
        double remaining = deadline - auAudioInClock();
        if (remaining <= 0)
            break;
        m_rateCondition->waitWithTimeout(m_mutex, remaining);
    }
    bool changed = m_rateChanged;
    if (!changed)
        NLog(kModule, this, 3, "failed wait for SR change");
    system->deviceRemovePropertyListener(m_deviceID, 0, true, vmac::kAudioPropertyNominalSampleRate, &rateListener,
        this);
    return changed;
}

NResult NAUAudioIn::configure(NMediaType* type, NMutexLocker& locker)
{
    const NResult failed { kNResultFail };
    if (!type || type->subType() != kNMediaTypePCM || !type->hasKey(kNMediaTypeChannels)
        || !type->hasKey(kNMediaTypeSampleRate))
        return failed;
    int64_t channels = type->int64ForKey(kNMediaTypeChannels);
    int64_t bytesPerSample = type->int64ForKey(kNMediaTypeDepthBits) / 8;
    double rate = type->doubleForKey(kNMediaTypeSampleRate);
    // Bounds the unit and the sample buffer; the unit refuses other depths.
    if (channels < 1 || channels > 64 || bytesPerSample < 1 || bytesPerSample > 4 || !(rate > 0)) {
        NLog(kModule, this, 3, "unusable type: %lld channels, %lld bytes, %f Hz", (long long)channels,
            (long long)bytesPerSample, rate);
        return failed;
    }
    m_channels = channels;
    m_bytesPerSample = bytesPerSample;

    NSmartPtr<NAudioDevice> device = m_device;
    if (!device) {
        NSmartPtr<NAudioDevices> devices;
        NAudioDevices::newInstance(devices);
        if (devices)
            devices->copyDefaultInputDevice(device);
    }
    NCoreAudioDevice* coreDevice = NCast<NCoreAudioDevice>(device.get());
    NSmartPtr<vmac::AudioSystem> system;
    vmac::AudioSystem::current(system);
    if (!coreDevice || !system) {
        NLog(kModule, this, 3, "no capture device");
        return failed;
    }
    m_deviceID = coreDevice->deviceID();

    uint32_t latency = 0;
    uint32_t safetyOffset = 0;
    uint32_t size = 4;
    if (system->deviceGetProperty(m_deviceID, 0, true, vmac::kAudioPropertyLatency, &size, &latency)
        != vmac::kAudioNoError) {
        NLog(kModule, this, 3, "AudioDeviceGetProperty kAudioDevicePropertyLatency error \n");
        latency = 0;
    }
    size = 4;
    if (system->deviceGetProperty(m_deviceID, 0, true, vmac::kAudioPropertySafetyOffset, &size, &safetyOffset)
        != vmac::kAudioNoError) {
        NLog(kModule, this, 3, "AudioDeviceGetProperty kAudioDevicePropertySafetyOffset error \n");
        safetyOffset = 0;
    }
    NLog(kModule, this, 3, "latency %d so %d", int(latency), int(safetyOffset));

    uint32_t frames = kAUAudioInSliceFrames;
    if (system->deviceSetProperty(m_deviceID, 0, false, vmac::kAudioPropertyBufferFrameSize, 4, &frames)
        != vmac::kAudioNoError) {
        NLog(kModule, this, 3, "Cannot set buffer size %ld", long(kAUAudioInSliceFrames));
        return failed;
    }
    double nominalRate = 0;
    size = 8;
    if (system->deviceGetProperty(m_deviceID, 0, true, vmac::kAudioPropertyNominalSampleRate, &size, &nominalRate)
        != vmac::kAudioNoError) {
        NLog(kModule, this, 3, "Cannot get current sample rate");
        return failed;
    }
    if (nominalRate != rate && !changeRate(system, rate))
        return failed;

    NLog(kModule, this, 3, "searching for HAL output AU.");
    NSmartPtr<vmac::AudioOutputUnit> unit;
    int32_t status = system->newOutputUnit(vmac::kAudioUnitTypeOutput, vmac::kAudioUnitSubTypeHALOutput,
        vmac::kAudioUnitManufacturerApple, unit);
    if (status != vmac::kAudioNoError) {
        NLog(kModule, this, 3, "Error %d calling AudioComponentInstanceNew", status);
        return failed;
    }
    m_unit = unit;
    status = unit->initialize();
    if (status != vmac::kAudioNoError) {
        NLog(kModule, this, 3, "Cannot initialize AUHAL unit, err %d", status);
        return failed;
    }
    uint32_t one = 1;
    uint32_t zero = 0;
    vmac::AudioStreamDescription format;
    format.sampleRate = rate;
    format.formatID = vmac::kAudioFormatLinearPCM;
    format.formatFlags = vmac::kAudioFormatFlagIsSignedInteger | vmac::kAudioFormatFlagIsPacked;
    format.bytesPerPacket = uint32_t(channels * bytesPerSample);
    format.framesPerPacket = 1;
    format.bytesPerFrame = uint32_t(channels * bytesPerSample);
    format.channelsPerFrame = uint32_t(channels);
    format.bitsPerChannel = uint32_t(bytesPerSample * 8);
    vmac::AudioRenderCallbackStruct callback { &renderCallback, this };
    struct UnitStep {
        uint32_t property;
        uint32_t scope;
        uint32_t element;
        const void* value;
        uint32_t size;
        const char* message;
    };
    const UnitStep steps[] = {
        { vmac::kAudioOutputUnitPropertyEnableIO, vmac::kAudioUnitScopeInput, 1, &one, 4,
            "Error %d calling AudioUnitSetProperty - kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input" },
        { vmac::kAudioOutputUnitPropertyEnableIO, vmac::kAudioUnitScopeOutput, 0, &zero, 4, nullptr },
        { vmac::kAudioOutputUnitPropertyCurrentDevice, vmac::kAudioUnitScopeGlobal, 0, &m_deviceID, 4,
            "Error %d calling AudioUnitSetProperty - kAudioOutputUnitProperty_CurrentDevice" },
        { vmac::kAudioUnitPropertyMaximumFramesPerSlice, vmac::kAudioUnitScopeGlobal, 1, &frames, 4,
            "Error %d calling AudioUnitSetProperty - kAudioUnitProperty_MaximumFramesPerSlice" },
        { vmac::kAudioUnitPropertyStreamFormat, vmac::kAudioUnitScopeOutput, 1, &format, sizeof(format),
            "Error %d calling AudioUnitSetProperty - kAudioUnitProperty_StreamFormat kAudioUnitScope_Input" },
        { vmac::kAudioOutputUnitPropertySetInputCallback, vmac::kAudioUnitScopeGlobal, 0, &callback,
            sizeof(callback), "Error %d calling AudioUnitSetProperty - kAudioUnitProperty_SetRenderCallback 1" },
    };
    for (const UnitStep& step : steps) {
        status = unit->setProperty(step.property, step.scope, step.element, step.value, step.size);
        if (status == vmac::kAudioNoError)
            continue;
        if (step.message)
            NLog(kModule, this, 3, step.message, status);
        else
            NLog(kModule, this, 3, "Error %d calling AudioUnitSetProperty - kAudioOutputUnitProperty_EnableIO",
                status);
        return failed;
    }
    m_bufferList.bufferCount = 1;
    m_bufferList.buffers[0] = { uint32_t(channels), uint32_t(channels * kAUAudioInSliceFrames * bytesPerSample),
        nullptr };
    m_sampleRate = rate;

    if (!m_overloadSubscribed || !m_rateSubscribed) {
        uint32_t deviceID = m_deviceID;
        locker.unlock();
        NSmartPtr<NCoreAudioEvents> events;
        NCoreAudioEvents::instance(events);
        if (events) {
            events->addListener(deviceID, vmac::kAudioPropertyProcessorOverload, &eventCallback, this);
            events->addListener(deviceID, vmac::kAudioPropertyNominalSampleRate, &eventCallback, this);
        }
        locker.relock();
        m_overloadSubscribed = m_rateSubscribed = events != nullptr;
        m_subscribedDevice = deviceID;
    }
    m_outputType = type;
    return NResult {};
}

NResult NAUAudioIn::setState(int32_t state)
{
    NMutexLocker locker(m_mutex);
    m_requestedState = state;
    if (!m_unit)
        return NResult { kNResultFail };
    NSmartPtr<vmac::AudioOutputUnit> unit = m_unit;
    if (state != 0 && state != 1 && state != 2)
        return NResult {};
    // Never with the lock held: a stop waits for the I/O thread, and a start
    // after a stop from inside the callback waits for that thread to end,
    // while it may be waiting for the lock.
    locker.unlock();
    int32_t status = state == 1 ? unit->start() : unit->stop();
    locker.relock();
    if (status != vmac::kAudioNoError) {
        NLog(kModule, this, 3, state == 1 ? "AudioOutputUnitPlay error: %d." : "AudioOutputUnitStop error: %d.",
            status);
        return NResult { kNResultFail };
    }
    return NResult {};
}

int32_t NAUAudioIn::renderCallback(void* context, uint32_t* actionFlags, const vmac::AudioTimeStamp* timeStamp,
    uint32_t, uint32_t frames, vmac::AudioBufferList*)
{
    return static_cast<NAUAudioIn*>(context)->render(actionFlags, timeStamp, frames);
}

int32_t NAUAudioIn::render(uint32_t* actionFlags, const vmac::AudioTimeStamp* timeStamp, uint32_t frames)
{
    NMutexLocker locker(m_mutex);
    // A slice that arrives while the unit is being torn down.
    NSmartPtr<vmac::AudioOutputUnit> unit = m_unit;
    if (!unit || !m_outputType)
        return 0;
    // Reused once the listeners have let go of it, their last reads of the
    // previous slice ordered before this slice's writes.
    if (!m_currentSample || !m_currentSample->isUniquelyReferenced())
        NMutableMediaSample::create(m_outputType, nullptr, 0, -1.0, m_currentSample);
    NSmartPtr<NMutableMediaSample> sample = m_currentSample;
    sample->setTimeStamp(timeStamp->sampleTime / m_sampleRate);
    int32_t status = vmac::kAudioUnitTooManyFramesToProcess;
    if (frames <= kAUAudioInSliceFrames) {
        sample->setLength(uint64_t(m_bytesPerSample) * frames * uint64_t(m_channels));
        NSmartPtr<NMediaSampleBuffer> buffer;
        sample->buffer(buffer);
        m_bufferList.buffers[0].data = buffer->mutableBytes();
        m_bufferList.buffers[0].byteSize = uint32_t(m_channels * kAUAudioInSliceFrames * m_bytesPerSample);
        status = unit->render(actionFlags, timeStamp, 1, frames, &m_bufferList);
    }
    if (status != vmac::kAudioNoError)
        NLog(kModule, this, 3, "render err %d", status);
    if (m_xrunPending.exchange(false)) {
        NLog(kModule, this, 3, "xrun");
        return 0;
    }
    bool listening;
    {
        NMutexLocker listenersLocked(m_listenerMutex);
        listening = sampleListeners.count() > 0;
    }
    locker.unlock();
    if (status == vmac::kAudioNoError && listening)
        notifySample(sample);
    else
        notifyStatus(kNResultFail);
    return 0;
}

int32_t NAUAudioIn::eventCallback(uint32_t, uint32_t, bool, uint32_t selector, void* context)
{
    static_cast<NAUAudioIn*>(context)->handleEvent(selector);
    return 0;
}

void NAUAudioIn::handleEvent(uint32_t selector)
{
    if (selector == vmac::kAudioPropertyProcessorOverload) {
        m_xrunPending = true;
        return;
    }
    NMutexLocker locker(m_mutex);
    if (selector != vmac::kAudioPropertyNominalSampleRate) {
        NLog(kModule, this, 3, "uknonwn notif");
        return;
    }
    NLog(kModule, this, 3, "kAudioDevicePropertyNominalSampleRate notif");
    double rate = 0;
    uint32_t size = 8;
    NSmartPtr<vmac::AudioSystem> system;
    vmac::AudioSystem::current(system);
    if (system)
        system->deviceGetProperty(m_deviceID, 0, true, vmac::kAudioPropertyNominalSampleRate, &size, &rate);
    NLog(kModule, this, 3, "sample rate changing to %f", rate);
    locker.unlock();
    (void)setState(0);
    locker.relock();
    notifyStatus(kNResultAudioSampleRateChanged);
}

int32_t NAUAudioIn::rateListener(uint32_t, uint32_t, bool, uint32_t selector, void* context)
{
    if (selector != vmac::kAudioPropertyNominalSampleRate)
        return 0;
    auto* self = static_cast<NAUAudioIn*>(context);
    NLog(kModule, self, 3, "SRNotificationCallback kAudioDevicePropertyNominalSampleRate");
    self->m_rateChanged = true;
    self->m_rateCondition->broadcast();
    return 0;
}
