#pragma once

#include <cstdint>

#include "ZuShared/media/NAudioIn.h"
#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NArray;
class NAudioDevice;
class NMediaSample;
class NMediaType;
class QVPAudioInSplitter;
class QVPSoundSwitcher;

// One sound channel's view of the shared capture: an audio source that
// delivers the splitter's blocks while its state is 1 and its status codes
// always. Owned by its sound server; its destructor takes it out of the
// splitter (and switches the loopback switcher off once).
class QVPSplitterAudioIn : public NAudioIn {
    N_CLASS(QVPSplitterAudioIn, NAudioIn)
public:
    QVPSplitterAudioIn(QVPAudioInSplitter* splitter, NMediaType* pcmType);
    ~QVPSplitterAudioIn() override;

    // -7: the splitter chose the device.
    NResult setDevice(NAudioDevice* device) override;
    // A new array holding only the splitter's capture format.
    void copyOutputTypes(NSmartPtr<NArray>& out) override;
    // Accepts any type and changes nothing.
    NResult setOutputType(NMediaType* type) override;
    NResult setState(int32_t state) override;

    // From the splitter's fan-out, on the capture thread.
    void onSample(NMediaSample* sample);
    void onStatus(int32_t code);

    int32_t state();

private:
    NMutexInlineRec m_mutex;
    NSmartPtr<QVPAudioInSplitter> m_splitter;
    int32_t m_state = 0;
    NSmartPtr<NMediaType> m_pcmType;
};

// The process-wide owner of the one real capture: the first input switches
// the system output to the loopback device (QVPSoundSwitcher), opens the
// platform capture (NAudioIn::create) on it in a 2-channel 44.1 or 48 kHz
// PCM format and starts it; every captured block and status then goes to
// each input. Further inputs share the running capture. When the last input
// has gone the output is restored at once and the capture stops at its next
// callback. The factory's shared instance of "QVPAudioInSplitter".
//
// The capture thread holds the splitter's mutex through each fan-out. An
// input is called only while some owner still holds it: the fan-out takes a
// reference to each input that is not already being destroyed before any
// call and lets go of them after the last, so an input whose last reference
// goes meanwhile is destroyed (and leaves the list) after the fan-out. Lock
// order: a sound server's mutex, this mutex, the switcher's.
class QVPAudioInSplitter : public NObject {
    N_CLASS(QVPAudioInSplitter, NObject)
public:
    QVPAudioInSplitter();
    // Releases what it holds; neither stops the capture nor restores the
    // output.
    ~QVPAudioInSplitter() override;

    // The class factory's shared instance.
    static void shared(NSmartPtr<QVPAudioInSplitter>& out);

    // A new input, retained for the caller, or null (logged) when the output
    // cannot be switched or the capture cannot be opened.
    void createInput(NSmartPtr<QVPSplitterAudioIn>& out);
    // Takes the input out of the list (when it is there) and switches the
    // switcher off once. Called by the input's destructor.
    void removeInput(QVPSplitterAudioIn* input);

    // The callbacks on the platform capture, on its thread.
    void onBaseSample(NAudioIn* input, NMediaSample* sample);
    void onBaseStatus(NAudioIn* input, int32_t code);

    // The first type with two or more channels at 48000 or 44100 Hz, as a new
    // 2-channel PCM type of that rate and depth; null when none qualifies.
    static void choosePcmType(NArray* types, NSmartPtr<NMediaType>& out);

    // For tests and benchmarks.
    void setSwitcherForTesting(QVPSoundSwitcher* switcher);
    uint64_t inputCount();
    bool isPlaying();
    void copyBaseInput(NSmartPtr<NAudioIn>& out);

private:
    void stopIfUnused();
    void currentSwitcher(NSmartPtr<QVPSoundSwitcher>& out);

    NMutexInlineRec m_mutex;
    NSmartPtr<NAudioDevice> m_device;
    NSmartPtr<NAudioIn> m_baseInput;
    bool m_playing = false;
    NSmartPtr<NMediaType> m_pcmType;
    // Not retained: each input leaves the list in its destructor.
    NGrowableArray<QVPSplitterAudioIn*> m_inputs
        = NGrowableArray<QVPSplitterAudioIn*>::make(NGrowableArray<QVPSplitterAudioIn*>::kGrowable);
    NSmartPtr<QVPSoundSwitcher> m_switcherForTesting;
};
