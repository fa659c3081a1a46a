#pragma once

#include <cstdint>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NSelector.h"

class NArray;
class NAudioIn;
class NData;
class NMediaSample;
class NMediaType;
class NString;
class NVideoIn;

namespace vmac {
class Surface;
}

// The callbacks of a video source: a frame is waiting (or, for the state
// list, the source's state flag changed), and a failure with its code and
// message.
using VideoInEvent = void(NVideoIn* source);
using VideoInFailure = void(NVideoIn* source, int32_t code, NString* message);

// Option bits of MVideoInScreenCapture::setParams.
enum : uint64_t {
    // Collect the changed rectangles and attach them as "rects" (32-bit
    // frames only).
    kNVideoInOptionRects = 1,
    // Attach the on-screen windows as "windowList".
    kNVideoInOptionWindowList = 2,
    // Attach the capture latency as "latency".
    kNVideoInOptionLatency = 4,
    // Set by the video channel when its encoder reads frames without staging;
    // the screen sources ignore it.
    kNVideoInOptionNoStaging = 8,
};

// A video source: a pull source with a push hint. The platform delivers
// frames on a private queue; the source keeps only the newest, tells its
// sample listeners that a frame is waiting, and the consumer's thread takes
// it with copyLatestSample.
//
// The listener lists may be filled directly before the source starts; while
// it runs, use the accessors, which take the source's mutex. A source calls
// sample listeners with its mutex released (a listener may call back into
// it, copyLatestSample included) and may call failure listeners with it
// held. A listener removed on another thread may still get a call that was
// already under way; a target that may go while the source runs is added
// weakly.
class NVideoIn : public NObject {
    N_CLASS(NVideoIn, NObject)
public:
    ~NVideoIn() override;

    // A new mutable array of the types the source can produce.
    virtual void copyOutputTypes(NSmartPtr<NArray>& out) = 0;
    virtual NResult setOutputType(NMediaType* type) = 0;
    // The selected type, or null.
    virtual void copyOutputType(NSmartPtr<NMediaType>& out) = 0;
    // 1 starts, 0 stops.
    virtual NResult setState(int32_t state) = 0;
    // A short name for logs; null here.
    virtual void copyName(NSmartPtr<NString>& out);
    // The newest frame as a sample (null when none is waiting); `flag` is
    // set to true by the screen sources.
    virtual NResult copyLatestSample(NSmartPtr<NMediaSample>& out, bool& flag) = 0;

    template<typename T, typename Method>
    void addSampleListener(T* target, Method method)
    {
        NMutexLocker locker(m_mutex);
        sampleListeners.add(target, method);
    }
    template<typename T, typename Method>
    void addStateListener(T* target, Method method)
    {
        NMutexLocker locker(m_mutex);
        stateListeners.add(target, method);
    }
    template<typename T, typename Method>
    void addFailureListener(T* target, Method method)
    {
        NMutexLocker locker(m_mutex);
        failureListeners.add(target, method);
    }
    void addSampleListener(NSmartPtr<NSelectorBase<VideoInEvent>> callback);
    void addStateListener(NSmartPtr<NSelectorBase<VideoInEvent>> callback);
    void addFailureListener(NSmartPtr<NSelectorBase<VideoInFailure>> callback);
    // Every entry of the target in the three lists.
    void removeListeners(const void* target);

    NSelectorList<VideoInEvent> sampleListeners;
    NSelectorList<VideoInEvent> stateListeners;
    NSelectorList<VideoInFailure> failureListeners;

protected:
    NVideoIn();

    // Calls a snapshot of the sample listeners, each with its target
    // retained from the moment the list was read; the caller does not hold
    // m_mutex. The source is retained for the calls.
    void notifySampleAvailable();
    // Calls the failure listeners in place (the caller may hold m_mutex).
    void notifyFailure(int32_t code, NString* message);

    // The screen sources' shared steps.
    //
    // The display to capture: `requested` when the active-display list (of
    // up to 256) holds it, or when the list cannot be read or is empty
    // (logged); the main display otherwise (logged).
    static uint32_t chooseDisplay(const char* module, const void* object, uint32_t requested);
    struct FrameFacts {
        NMediaType* outputType;
        vmac::Surface* surface;
        uint64_t displayTime;      // nanoseconds on the machine's clock
        int64_t arrivalTime;       // microseconds on the machine's clock
        bool latency;              // attach "latency"
        NObject* windowList;       // attached as "windowList" when not null
        NObject* rects;            // attached as "rects" for 32-bit frames when not null
    };
    // The sample over a frame's surface (no copy): the type with the
    // surface's size and layout, the attachments, flags 8 and the display
    // time in seconds. Null without an output type.
    static void buildScreenSample(const FrameFacts& facts, NSmartPtr<NMediaSample>& out);
    // The machine's monotonic clock in microseconds.
    static int64_t nowMicroseconds();
    // The running system is at least major.minor.
    static bool systemIsAtLeast(int32_t major, int32_t minor);
    // A new video type of each sub type the screen sources produce (302,
    // 303, 201), in that order.
    static void screenOutputTypes(NSmartPtr<NArray>& out);
    // Non-null, video, and one of the three sub types.
    static bool isScreenOutputType(NMediaType* type);
    // The pixel format of a screen sub type; 0 for any other.
    static uint32_t pixelFormatForSubType(int32_t subType);

    // Guards the listener lists and, in the screen sources, every field.
    NMutexInlineRec m_mutex;
};

// The parameters of a screen source.
class MVideoInScreenCapture : public MObject {
    N_INTERFACE(MVideoInScreenCapture, MObject)
public:
    // The display (a display id), the option bits (kNVideoInOption...), the
    // source rectangle (points) and the destination rectangle (pixels).
    virtual NResult setParams(uint32_t displayID, uint64_t options, NIntRect srcRect, NIntRect dstRect) = 0;
    // 0 from both screen sources; nobody asks.
    virtual int64_t reservedQuery() = 0;
    // False from both screen sources; the video channel forwards it when a
    // state listener fires.
    virtual bool stateFlag() = 0;
    // The viewer's screen size; both screen sources ignore it.
    virtual void setScreenSize(int64_t width, int64_t height) = 0;
};

// A remote-desktop style source: it takes the viewer's reconnection token
// before it starts and reports logon errors (negative codes) on the source's
// own thread. No source of this system is one.
using VideoInLogonError = void(int32_t code);
class MVideoInRDP : public MObject {
    N_INTERFACE(MVideoInRDP, MObject)
public:
    virtual void setReconnectToken(NData* token) = 0;

    NSelectorList<VideoInLogonError> logonErrorListeners;
};

// A source that brings its own cursor monitor (an MMouseEventsMonitor
// object, or null).
class MVideoInMouseEvents : public MObject {
    N_INTERFACE(MVideoInMouseEvents, MObject)
public:
    virtual void copyMouseMonitor(NSmartPtr<NObject>& out) = 0;
};

// A screen source that also holds an audio source.
class MVideoInWithAudio : public MObject {
    N_INTERFACE(MVideoInWithAudio, MObject)
public:
    virtual void copyAudioIn(NSmartPtr<NAudioIn>& out) = 0;
};
