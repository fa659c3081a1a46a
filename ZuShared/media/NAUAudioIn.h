#pragma once

#include <atomic>
#include <cstdint>

#include "ZuShared/media/NAudioIn.h"
#include "ZuShared/object/NMutex.h"
#include "platform/audio/AudioOutputUnit.h"

class NCondition;
class NMutableMediaSample;

// The platform's audio source: captures one device through the HAL output
// unit with its input enabled, in slices of at most 512 frames, and hands
// each slice as interleaved signed PCM at the configured depth to the sample
// listeners on the unit's I/O thread. A slice that fails to render (or finds
// no sample listener) reports -1 to the status listeners; a change of the
// device's nominal rate stops capture and reports -4100. The slice after a
// processor overload is dropped. Registered as "NAudioIn".
//
// The render callback holds the lock for the slice up to its notification;
// the unit is never stopped with the lock held (the I/O thread may be waiting
// for it), nor are the device listeners added or removed with it held (the
// notification thread takes the multiplexer's lock before this one).
class NAUAudioIn : public NAudioIn {
    N_CLASS(NAUAudioIn, NAudioIn)
public:
    NAUAudioIn();
    ~NAUAudioIn() override;

    // Refused (-1) once a unit exists.
    NResult setDevice(NAudioDevice* device) override;
    // The device's input formats, those at its current rate first; without a
    // device the default input becomes the device first.
    void copyOutputTypes(NSmartPtr<NArray>& out) override;
    // A PCM type with channels and sample rate (and depth): 0 or -1.
    NResult setOutputType(NMediaType* type) override;
    // 1 starts, 0 and 2 stop, other values change nothing.
    NResult setState(int32_t state) override;

private:
    static int32_t renderCallback(void* context, uint32_t* actionFlags, const vmac::AudioTimeStamp* timeStamp,
        uint32_t bus, uint32_t frames, vmac::AudioBufferList* ioData);
    static int32_t eventCallback(uint32_t deviceID, uint32_t channel, bool isInput, uint32_t selector,
        void* context);
    static int32_t rateListener(uint32_t deviceID, uint32_t channel, bool isInput, uint32_t selector,
        void* context);

    int32_t render(uint32_t* actionFlags, const vmac::AudioTimeStamp* timeStamp, uint32_t frames);
    void handleEvent(uint32_t selector);
    // Stops and disposes of the unit and removes the device listeners, with
    // the lock (held once by the caller) let go around the stop and the
    // removals. Clears the output type.
    void tearDown(NMutexLocker& locker);
    NResult configure(NMediaType* type, NMutexLocker& locker);
    bool changeRate(vmac::AudioSystem* system, double rate);

    NMutexInlineRec m_mutex;
    NSmartPtr<NCondition> m_rateCondition;
    NSmartPtr<vmac::AudioOutputUnit> m_unit;
    vmac::AudioBufferList m_bufferList {};
    uint32_t m_deviceID = 0;
    int32_t m_requestedState = 0;
    NSmartPtr<NAudioDevice> m_device;
    NSmartPtr<NMediaType> m_outputType;
    NSmartPtr<NMutableMediaSample> m_currentSample;
    int64_t m_channels = 0;
    int64_t m_bytesPerSample = 0;
    double m_sampleRate = 0;
    std::atomic<bool> m_xrunPending { false };
    std::atomic<bool> m_rateChanged { false };
    bool m_overloadSubscribed = false;
    bool m_rateSubscribed = false;
    // The device the two listeners are installed for.
    uint32_t m_subscribedDevice = 0;
};
