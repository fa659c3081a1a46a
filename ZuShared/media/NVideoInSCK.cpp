#include "ZuShared/media/NVideoInSCK.h"

#include <memory>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NSampleInfoRects.h"
#include "ZuShared/media/NVideoInCGDS.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "platform/capture/DispatchQueue.h"
#include "platform/capture/ScreenStream.h"
#include "platform/capture/Surface.h"

#define kModule "NVideoInSCK"

N_REGISTER_CLASS(NVideoInSCK, NVideoIn, 0);

namespace {

// Frames the stream may have in flight. Only the newest is pulled, so a
// slow consumer drops frames instead of queueing them; a frame that finds no
// surface free is rendered as soon as one comes back.
constexpr int32_t kScreenStreamQueueDepth = 4;

// The text of a platform error, as the logs and the failure listeners show it.
void screenErrorDescription(int32_t error, const std::string& message, NSmartPtr<NString>& out)
{
    NString::withCStringFormat(out, "%s (error %d)", message.c_str(), error);
}

// Changed rectangles gathered over frames that nobody pulled become their
// bounding box past this many, so a viewer that stops taking frames does not
// make the list grow without end.
constexpr uint64_t kMostGatheredRects = 32;

void sckBoundRects(NGrowableArray<NIntRect>& rects)
{
    if (rects.count <= kMostGatheredRects)
        return;
    NIntRect box = rects.items[0];
    for (uint64_t i = 1; i < rects.count; ++i)
        box = NIntRectUnion(box, rects.items[i]);
    rects.resize(1);
    rects.items[0] = box;
}

} // namespace

// MARK: NAudioInSCK

NAudioInSCK::NAudioInSCK() = default;

NAudioInSCK::~NAudioInSCK() = default;

NResult NAudioInSCK::setDevice(NAudioDevice*)
{
    return NResult { kNResultFail };
}

void NAudioInSCK::copyOutputTypes(NSmartPtr<NArray>& out)
{
    out = nullptr;
}

NResult NAudioInSCK::setOutputType(NMediaType*)
{
    return NResult { kNResultFail };
}

NResult NAudioInSCK::setState(int32_t)
{
    return NResult { kNResultFail };
}

void NAudioInSCK::sampleHandler(const vmac::ScreenFrame&)
{
}

// MARK: NVideoInSCKDelegate

NVideoInSCKDelegate::NVideoInSCKDelegate(NVideoInSCK* videoIn, NAudioInSCK* audioIn)
    : m_videoIn(videoIn)
    , m_audioIn(audioIn)
{
}

NVideoInSCKDelegate::~NVideoInSCKDelegate()
{
    NLog(kModule, nullptr, kNLogLevelDebug, "NVideoInSCKDelegate::dealloc");
}

void NVideoInSCKDelegate::clearVideoIn()
{
    NSmartPtr<NVideoInSCK> gone;
    NMutexLocker locker(m_lock);
    // Released after the lock: this may be the source's last reference.
    gone = std::move(m_videoIn);
    locker.unlock();
}

void NVideoInSCKDelegate::clearAudioIn()
{
    NSmartPtr<NAudioInSCK> gone;
    NMutexLocker locker(m_lock);
    gone = std::move(m_audioIn);
    locker.unlock();
}

void NVideoInSCKDelegate::streamDidOutputSampleBuffer(const vmac::ScreenFrame& frame, int32_t type)
{
    NMutexLocker locker(m_lock);
    NSmartPtr<NVideoInSCK> videoIn = m_videoIn;
    NSmartPtr<NAudioInSCK> audioIn = m_audioIn;
    locker.unlock();
    if (type == kOutputScreen && videoIn)
        videoIn->frameHandler(frame);
    else if (type == kOutputAudio && audioIn)
        audioIn->sampleHandler(frame);
}

void NVideoInSCKDelegate::streamDidStopWithError(vmac::ScreenStream* stream, int32_t error, const std::string& message)
{
    NSmartPtr<NString> description;
    screenErrorDescription(error, message, description);
    NLog(kModule, this, kNLogLevelDebug, "didStopWithErr stream %p %@", stream, description);
    NMutexLocker locker(m_lock);
    NSmartPtr<NVideoInSCK> videoIn = m_videoIn;
    locker.unlock();
    if (videoIn)
        videoIn->stopWithError(error, message);
}

// MARK: NVideoInSCK

NVideoInSCK::NVideoInSCK()
{
    NLog(kModule, this, kNLogLevelDebug, "created %p", this);
    NAudioIn::create(m_audioIn);
}

NVideoInSCK::~NVideoInSCK()
{
    NLog(kModule, this, kNLogLevelDebug, "~NVideoInSCK %p", this);
    NMutexLocker locker(m_mutex);
    releaseWaitingSurfaceLocked();
    m_rectList = nullptr;
    m_stream = nullptr;
    m_queue = nullptr;
    m_audioIn = nullptr;
    m_delegate = nullptr;
    m_outputType = nullptr;
}

void NVideoInSCK::copyOutputTypes(NSmartPtr<NArray>& out)
{
    if (systemIsAtLeast(13, 0)) {
        screenOutputTypes(out);
        return;
    }
    NSmartPtr<NMutableArray> none;
    NMutableArray::create(none);
    out = none.get();
}

NResult NVideoInSCK::setOutputType(NMediaType* type)
{
    if (!systemIsAtLeast(13, 0) || !isScreenOutputType(type))
        return NResult { kNResultFail };
    NMutexLocker locker(m_mutex);
    m_outputType = type;
    return NResult { kNResultOK };
}

void NVideoInSCK::copyOutputType(NSmartPtr<NMediaType>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_outputType;
}

NResult NVideoInSCK::setState(int32_t state)
{
    if (!systemIsAtLeast(13, 0))
        return NResult { kNResultFail };
    NMutexLocker locker(m_mutex);
    if (state == 1 && m_state == 0) {
        NLog(kModule, this, kNLogLevelDebug, "stop -> play");
        m_state = 1;
        // The pending call keeps the source alive until it has run.
        NMainRunLoop::shared()->perform(NSelectorWithTarget::create(this, &NVideoInSCK::startOnMainQueue), false);
        return NResult { kNResultOK };
    }
    if (state == 0 && m_state == 1 && !m_stopping) {
        NLog(kModule, this, kNLogLevelDebug, "stopping %p", this);
        m_state = 0;
        m_stopping = true;
        if (m_stream) {
            NSmartPtr<NVideoInSCK> protectedThis(this);
            m_stream->stopCapture([protectedThis](int32_t error, const std::string& message) {
                protectedThis->stopCompleted(error, message);
            });
        }
        return NResult { kNResultOK };
    }
    return NResult { kNResultFail };
}

void NVideoInSCK::copyName(NSmartPtr<NString>& out)
{
    NString::withUTF8String("SK", out);
}

NResult NVideoInSCK::copyLatestSample(NSmartPtr<NMediaSample>& out, bool& flag)
{
    NMutexLocker locker(m_mutex);
    flag = true;
    out = nullptr;
    if (!m_surface)
        return NResult { kNResultOK };
    NSmartPtr<NSampleInfoRects> rects;
    if (m_rects && m_outputType && m_outputType->subType() == kNMediaTypeRGBA)
        rects = std::move(m_rectList);
    FrameFacts facts { m_outputType.get(), m_surface.get(), m_displayTime, m_arrivalTime, m_latency, nullptr,
        rects.get() };
    buildScreenSample(facts, out);
    releaseWaitingSurfaceLocked();
    m_rectList = nullptr;
    return NResult { kNResultOK };
}

NResult NVideoInSCK::setParams(uint32_t displayID, uint64_t options, NIntRect srcRect, NIntRect dstRect)
{
    if (!systemIsAtLeast(13, 0))
        return NResult { kNResultFail };
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, kNLogLevelDebug, "setParams [0x%x] dstRect %d:%d %d:%d", displayID, int32_t(srcRect.x),
        int32_t(srcRect.y), int32_t(srcRect.width), int32_t(srcRect.height));
    m_displayID = chooseDisplay(kModule, this, displayID);
    m_srcRect = srcRect;
    m_dstRect = dstRect;
    m_options = options;
    // The window list (bit 1) is not offered by this source.
    m_rects = options & kNVideoInOptionRects;
    m_latency = options & kNVideoInOptionLatency;
    return NResult { kNResultOK };
}

void NVideoInSCK::copyAudioIn(NSmartPtr<NAudioIn>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_audioIn;
}

void NVideoInSCK::copyStreamForTesting(NSmartPtr<vmac::ScreenStream>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_stream;
}

vmac::DispatchQueue* NVideoInSCK::queueForTesting()
{
    NMutexLocker locker(m_mutex);
    return m_queue.get();
}

void NVideoInSCK::startOnMainQueue()
{
    NMutexLocker locker(m_mutex);
    if (m_stopping)
        return;
    NSmartPtr<NVideoInSCK> protectedThis(this);
    vmac::ShareableContent::get(
        [protectedThis](vmac::ShareableContent* content, int32_t error, const std::string& message) {
            protectedThis->gotShareableContent(content, error, message);
        });
}

void NVideoInSCK::gotShareableContent(vmac::ShareableContent* content, int32_t error, const std::string& message)
{
    NMutexLocker locker(m_mutex);
    if (m_stopping)
        return;
    if (!content) {
        NSmartPtr<NString> description;
        screenErrorDescription(error, message, description);
        NLog(kModule, this, kNLogLevelDebug, "getShareableContent failed: %@", description);
        reportFailureLocked(kNResultScreenCaptureDenied, "getShareableContent failed");
        return;
    }
    NLog(kModule, this, kNLogLevelDebug, "gotShareableContent");
    bool found = false;
    for (const vmac::ShareableContent::Display& display : content->displays)
        found = found || display.displayID == m_displayID;
    if (!found) {
        NLog(kModule, this, kNLogLevelDebug, "Failed to find proper display, selected %d", int32_t(m_displayID));
        reportFailureLocked(kNResultFail, "Failed to find proper display");
        return;
    }

    vmac::ScreenStreamConfiguration configuration;
    configuration.capturesAudio = false;
    configuration.width = m_dstRect.width;
    configuration.height = m_dstRect.height;
    configuration.pixelFormat = m_outputType ? pixelFormatForSubType(m_outputType->subType()) : 0;
    configuration.destinationRect = NRectFromIntRect(m_dstRect);
    configuration.queueDepth = kScreenStreamQueueDepth;
    configuration.showsCursor = false;

    if (m_delegate)
        m_delegate->clearVideoIn();
    m_delegate = NMakeObject<NVideoInSCKDelegate>(this, nullptr);
    NSmartPtr<NVideoInSCKDelegate> delegate = m_delegate;
    // The stream's address, for the delegate's log line only.
    auto streamAddress = std::make_shared<vmac::ScreenStream*>(nullptr);
    m_stream = NMakeObject<vmac::ScreenStream>(m_displayID, configuration,
        [delegate, streamAddress](int32_t streamError, const std::string& streamMessage) {
            delegate->streamDidStopWithError(*streamAddress, streamError, streamMessage);
        });
    *streamAddress = m_stream.get();
    vmac::DispatchQueue::create("SCK", m_queue);

    int32_t added = m_stream->addStreamOutput([delegate](const vmac::ScreenFrame& frame) {
        delegate->streamDidOutputSampleBuffer(frame, NVideoInSCKDelegate::kOutputScreen);
    }, m_queue);
    if (added != vmac::kScreenStreamErrorNone) {
        NSmartPtr<NString> description;
        screenErrorDescription(added, "the stream refused the output", description);
        NLog(kModule, this, kNLogLevelDebug, "Failed to add stream with error %@", description);
        dropStreamLocked();
        reportFailureLocked(kNResultFail, "Failed to addStreamOutput");
        return;
    }
    NLog(kModule, this, kNLogLevelDebug, "starting capture stream %p", m_stream.get());
    NSmartPtr<NVideoInSCK> protectedThis(this);
    m_stream->startCapture([protectedThis](int32_t startError, const std::string& startMessage) {
        protectedThis->startCompleted(startError, startMessage);
    });
}

void NVideoInSCK::startCompleted(int32_t error, const std::string& message)
{
    NMutexLocker locker(m_mutex);
    if (error == vmac::kScreenStreamErrorNone) {
        NLog(kModule, this, kNLogLevelDebug, "Capture successfully started");
        return;
    }
    NSmartPtr<NString> description;
    screenErrorDescription(error, message, description);
    NLog(kModule, this, kNLogLevelDebug, "Stream failed to start %@", description);
    dropStreamLocked();
    reportFailureLocked(kNResultFail, "Capture failed with error");
}

void NVideoInSCK::stopCompleted(int32_t error, const std::string& message)
{
    NMutexLocker locker(m_mutex);
    if (m_delegate)
        m_delegate->clearVideoIn();
    if (error == vmac::kScreenStreamErrorNone) {
        NLog(kModule, this, kNLogLevelDebug, "Stream capturing stopped successfully");
        return;
    }
    NSmartPtr<NString> description;
    screenErrorDescription(error, message, description);
    NLog(kModule, this, kNLogLevelDebug, "Stream failed to stop %@", description);
    reportFailureLocked(kNResultFail, "Capture failed with error");
}

void NVideoInSCK::stopWithError(int32_t error, const std::string& message)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NString> description;
    screenErrorDescription(error, message, description);
    NLog(kModule, this, kNLogLevelDebug, "stream %p stopped with error %@", m_stream.get(), description);
    reportFailureLocked(kNResultFail, description);
}

void NVideoInSCK::frameHandler(const vmac::ScreenFrame& frame)
{
    NMutexLocker locker(m_mutex);
    switch (frame.status) {
    case vmac::ScreenFrameStatus::Complete: {
        if (!frame.surface) {
            NLog(kModule, this, kNLogLevelDebug, "No image buffer in sample buffer");
            return;
        }
        releaseWaitingSurfaceLocked();
        m_displayTime = frame.displayTime;
        m_arrivalTime = nowMicroseconds();
        m_surface = frame.surface;
        frame.surface->incrementUseCount();
        // The stream's own changed rectangles: a screen encoder then looks
        // at what changed, not at the whole frame (a typed key would cost
        // a pass over every tile, and after a still moment every tile would
        // be sent again). Frames dropped before a pull add theirs.
        if (m_rects) {
            if (!m_rectList)
                m_rectList = NMakeObject<NSampleInfoRects>();
            NVideoInCGDS::changedRects(frame.dirtyRects, frame.surface->width(), frame.surface->height(),
                m_rectList.get());
            sckBoundRects(m_rectList->rects());
        }
        if (m_state != 1 || m_stopping)
            return;
        locker.unlock();
        notifySampleAvailable();
        return;
    }
    case vmac::ScreenFrameStatus::Idle:
        return;
    case vmac::ScreenFrameStatus::Blank:
        NLog(kModule, this, kNLogLevelDebug, "CGDS SCFrameStatusBlank");
        return;
    case vmac::ScreenFrameStatus::Stopped:
        NLog(kModule, this, kNLogLevelDebug, "SCFrameStatusStopped %p", this);
        return;
    default:
        break;
    }
    NLog(kModule, this, kNLogLevelDebug, "Unknown SC frame status %d", int32_t(frame.status));
}

void NVideoInSCK::reportFailureLocked(int32_t code, const char* message)
{
    NSmartPtr<NString> text;
    NString::withUTF8String(message, text);
    reportFailureLocked(code, text);
}

void NVideoInSCK::reportFailureLocked(int32_t code, NString* message)
{
    if (m_failed || m_stopping)
        return;
    m_failed = true;
    notifyFailure(code, message);
}

void NVideoInSCK::dropStreamLocked()
{
    m_stream = nullptr;
    // Without a stream no stop completion will come to break the cycle
    // between the delegate and this source.
    if (m_delegate)
        m_delegate->clearVideoIn();
    m_delegate = nullptr;
}

void NVideoInSCK::releaseWaitingSurfaceLocked()
{
    if (!m_surface)
        return;
    m_surface->decrementUseCount();
    m_surface = nullptr;
}
