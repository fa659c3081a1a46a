#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NSelector.h"

class NArray;
class NAudioDevice;
class NAudioIn;
class NMediaSample;
class NMediaType;

// The status an audio source reports when its device's nominal sample rate
// changed and capture stopped; the client configures and starts again.
constexpr int32_t kNResultAudioSampleRateChanged = -4100;

// The callbacks of an audio source: a captured block, and a status code
// (for example -4100 when the device changed its sample rate).
using AudioInSample = void(NAudioIn* input, NMediaSample* sample);
using AudioInStatus = void(NAudioIn* input, int32_t code);

// The base of every audio source: the platform capture, the shared capture's
// per-channel inputs and the screen-capture placeholder derive from it. A
// source delivers its blocks and status codes to two listener lists; each
// call holds a reference to the source (and to the sample) for its duration.
//
// The lists may be filled directly before the source starts; while it runs,
// the accessors below take the source's listener lock, and the source calls
// a snapshot of the list without that lock held.
class NAudioIn : public NObject {
    N_CLASS(NAudioIn, NObject)
public:
    ~NAudioIn() override;

    // A new object of the class factory's first implementation of "NAudioIn"
    // (the platform's capture), or null when none is registered.
    static void create(NSmartPtr<NAudioIn>& out);

    virtual NResult setDevice(NAudioDevice* device) = 0;
    // A platform object behind the source; none here, and no source of this
    // system overrides it.
    virtual void copyObject(NSmartPtr<NObject>& out);
    virtual void copyOutputTypes(NSmartPtr<NArray>& out) = 0;
    virtual NResult setOutputType(NMediaType* type) = 0;
    // 1 starts, 0 stops.
    virtual NResult setState(int32_t state) = 0;

    template<typename T, typename Method>
    void addSampleListener(T* target, Method method)
    {
        NMutexLocker locker(m_listenerMutex);
        sampleListeners.add(target, method);
    }
    template<typename T, typename Method>
    void addStatusListener(T* target, Method method)
    {
        NMutexLocker locker(m_listenerMutex);
        statusListeners.add(target, method);
    }
    void removeListeners(const void* target);

    NSelectorList<AudioInSample> sampleListeners;
    NSelectorList<AudioInStatus> statusListeners;

protected:
    NAudioIn();

    // Call a snapshot of the list taken under the listener lock, without any
    // lock held: a listener may remove itself or release the source.
    void notifySample(NMediaSample* sample);
    void notifyStatus(int32_t code);

    NMutexInlineRec m_listenerMutex;
};
