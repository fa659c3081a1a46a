// The working end of QVPVideoServer: the "video server" thread that handles
// the queued messages, takes the newest captured frame, has it encoded with
// the module's mutex released, sends the output as frame data between frame
// markers and paces itself by the viewer's acknowledgements, stepping the
// encoder's quality or bitrate and restarting the video after failures.

#include "protocol/QVPVideoServer.h"

#include <algorithm>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/media/MCodecParams.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaTransform.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NSampleWindowList.h"
#include "ZuShared/media/NVideoIn.h"
#include "ZuShared/media/QVPNVSEncoder.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "protocol/QVPVideoFrameMessages.h"
#include "protocol/QVPVideoInProxy.h"
#include "protocol/QVPVideoMessages.h"
#include "transport/QVPMultichannelDest.h"
#include "transport/QVPMultichannelWriter.h"
#include "transport/QVPOutputBudget.h"

#define kModule "QVPVideoServer"

namespace {

// An encoder that gives no output for this long has hung.
constexpr double kVideoEncodeTimeout = 5.0;
constexpr int64_t kVideoStallsForStepDown = 21;
constexpr double kVideoStatisticsPeriod = 3.0;

void videoSampleAttachment(NMediaSample* sample, const char* key, NSmartPtr<NObject>& out)
{
    out = nullptr;
    NSmartPtr<NDictionary> attachments;
    sample->copyAttachments(attachments);
    if (!attachments)
        return;
    NSmartPtr<NString> name;
    NString::withUTF8String(key, name);
    attachments->objectForKey(name.get(), out);
}

} // namespace

void QVPVideoServer::waitForWakeup(double seconds)
{
    m_clock.wait(m_wakeup.get(), m_mutex, seconds);
}

void QVPVideoServer::threadMain()
{
    NMutexLocker locker(m_mutex);
    while (!m_stopping) {
        processPending();
        if (m_videoState != 1) {
            if (m_stopping)
                break;
            waitForWakeup(kIdleWait);
            if (m_videoState != 1)
                continue;
        }
        m_readyForFrame = true;
        NSmartPtr<NObject> error;
        NSmartPtr<NString> failureText;
        NResult result = streamFrames(error);
        bool restart = false;
        if (result.m_code == kNResultVideoInFailed) {
            NResult again = restartVideoIn();
            restart = again.ok();
            if (again.failed())
                result = again;
        } else if (result.failed() && result.m_code != kNResultScreenCaptureDenied
            && m_restartsWithoutFrame >= kMaxRestartsWithoutFrame) {
            // An encoder that takes the size and refuses every frame would
            // be made again for every frame for as long as the channel
            // lives, and the viewer never told: after a few restarts that
            // gave no frame, the start fails.
            NLog(kModule, this, kNLogLevelWarn, "%d restarts gave no frame, failing with %d",
                int(m_restartsWithoutFrame), result.m_code);
            NString::withCString("no frame could be encoded", failureText);
        } else {
            restart = result.m_code != kNResultScreenCaptureDenied;
            if (restart && result.failed())
                ++m_restartsWithoutFrame;
        }
        if (m_videoState == 1 && restart && !m_stopping) {
            NSmartPtr<QVPVideoMessageStartVideo> request = m_startVideoMessage;
            result = startVideoWithRetry(request.get());
        }
        if (result.failed()) {
            (void)fail(result.m_code, failureText ? failureText.get() : NCast<NString>(error.get()));
            // The video stops, the thread stays: the channel takes the
            // viewer's next start request (a capture source or a size that
            // failed now may serve then), and the failure is reported once
            // for the start it ended (not at all when a newer start request
            // replaced that start).
            (void)stopVideo();
        }
    }
    NLog(kModule, this, kNLogLevelInfo, "encoding thread stopped");
}

void QVPVideoServer::processPending()
{
    while (m_messageQueue->count() > 0) {
        NSmartPtr<NObject> first;
        m_messageQueue->objectAtIndex(0, first);
        m_messageQueue->removeObjectAtIndex(0);
        auto* message = NCast<NData>(first.get());
        if (!message)
            continue;
        // Answers to the viewer's messages, which the reader took at once:
        // counted as such, so that a viewer that asks and never reads
        // stops the reader once they pass their room.
        QVPOutputBudget::AnswerScope answering;
        NResult handled = dispatch(message);
        if (handled.failed())
            NLog(kModule, this, kNLogLevelDebug, "message handled with %d", handled.m_code);
    }
    applyPendingDisplayConfig();
    sendCursorUpdates();
    sendStateChange();
}

NResult QVPVideoServer::streamFrames(NSmartPtr<NObject>& error)
{
    if (m_stopping)
        return NResult { kNResultFail };
    m_lastOutput = m_clock.now();
    while (true) {
        processPending();
        if (m_videoState != 1 || !m_videoIn)
            return NResult { kNResultOK };
        NSmartPtr<NMediaSample> sample;
        bool sourceFlag = true;
        int32_t code = 0;
        auto pollAndCopy = [&] {
            NSmartPtr<NString> text;
            int32_t logonError = 0;
            code = m_proxy ? m_proxy->poll(text, logonError) : 0;
            error = text.get();
            if (logonError < 0)
                sendRDPLogonError(logonError);
            if (code >= 0 && m_videoIn)
                code = m_videoIn->copyLatestSample(sample, sourceFlag).m_code;
        };
        // A frame adds to the connection's output: while that holds more
        // than its budget (a viewer that does not read), none is taken, and
        // the queued messages are still handled in between.
        if (waitForOutputRoom(kFrameWait).m_code == kNResultSocketInProgress) {
            if (m_stopping)
                return NResult { kNResultCancelled };
            continue;
        }
        if (m_readyForFrame)
            pollAndCopy();
        if (!sample) {
            waitForWakeup(kFrameWait);
            if (code >= 0 && m_readyForFrame && m_videoState == 1)
                pollAndCopy();
        }
        if (m_stopping)
            return NResult { kNResultCancelled };
        if (code < 0) {
            NLog(kModule, this, kNLogLevelWarn, "got error %d, passing videoin error", code);
            return NResult { code == kNResultScreenCaptureDenied ? kNResultScreenCaptureDenied : kNResultVideoInFailed };
        }
        if (m_videoState != 1)
            continue;
        if (sample) {
            if (m_videoInFailCount > 0) {
                NLog(kModule, this, kNLogLevelInfo, "got sample, resetting videoin fail count");
                m_videoInFailCount = 0;
            }
            m_readyForFrame = false;
            m_repeatCount = 0;
            m_lastSample = sample;
            windowCheck();
        } else {
            bool changes = false;
            bool pending = encoderHasPendingWork(changes);
            if (!pending || !m_readyForFrame) {
                if (!m_readyForFrame)
                    windowCheck();
                continue;
            }
            // Repeats pass the window, but never past the frames a full
            // window lets out, so a silent viewer holds the host's memory.
            bool overCap = m_window > 0 && int64_t(m_inFlight.count) > m_window + 1;
            if (!m_lastSample || m_repeatCount >= m_maxRepeats || overCap)
                continue;
            // The encoder still refines or holds frames: feed it the last
            // frame again, 1/60 s later.
            NSmartPtr<NMediaType> type;
            NSmartPtr<NMediaSampleBuffer> buffer;
            m_lastSample->type(type);
            m_lastSample->buffer(buffer);
            double stamp = std::max(m_lastSample->timeStamp(), 0.0) + kFrameWait;
            NMediaSample::create(type.get(), buffer.get(), 0, nullptr, stamp, sample);
            m_lastSample = sample;
            if (++m_repeatCount >= m_maxRepeats) {
                m_repeatCount = 0;
                if (!changes)
                    m_lastSample = nullptr;
            }
        }
        int64_t captureLatency = 0;
        if (sample->bufferNoRetain()) {
            NSmartPtr<NObject> windows;
            videoSampleAttachment(sample.get(), kNMediaSampleAttachmentWindowList, windows);
            if (windows)
                sendWindowList(windows.get());
            NSmartPtr<NObject> latency;
            videoSampleAttachment(sample.get(), kNMediaSampleAttachmentLatency, latency);
            if (auto* number = NCast<NNumber>(latency.get()))
                captureLatency = number->int64Value();
        }
        adjustRate();
        NResult result = encodeAndSend(sample.get(), captureLatency, sourceFlag);
        if (result.failed() || (m_videoState == 1 && result.m_code > 0))
            return NResult { result.failed() ? result.m_code : kNResultOK };
    }
}

// Encodes one frame and sends its output; 1 when the video must restart
// without a failure (OpenCL or a hardware encoder was disabled).
NResult QVPVideoServer::encodeAndSend(NMediaSample* sample, int64_t captureLatency, bool sourceFlag)
{
    if (!m_videoEncoder) {
        (void)sendFrame(sample, captureLatency, 0, 0, sourceFlag, false);
        logStatistics();
        if (sourceFlag) {
            QVPVideoMessageFrameMarker end(false);
            sendMessage(&end);
        }
        return NResult { kNResultOK };
    }
    NSmartPtr<NVideoEncoder> encoder = m_videoEncoder;
    double t0 = m_clock.now();
    m_mutex.unlock();
    double t1 = m_clock.now();
    NResult put = encoder->putSample(sample, 0);
    m_mutex.lock();
    if (put.m_code == kNResultNVSOpenCLFailed) {
        NLog(kModule, this, kNLogLevelWarn, "NVS failed to init OpenCL, disabling it");
        m_openCLAllowed = false;
        return NResult { 1 };
    }
    auto* hardware = NCast<MHardwareCodecParams>(encoder.get());
    bool usingHardware = hardware && hardware->isUsingHardware();
    if (put.failed()) {
        if (m_h264Params && usingHardware) {
            NLog(kModule, this, kNLogLevelWarn, "hw h264 encoder fails, disabling");
            m_hardwareH264Allowed = false;
            return NResult { 1 };
        }
        if (m_hevcParams && usingHardware) {
            NLog(kModule, this, kNLogLevelWarn, "hw hevc encoder fails, disabling");
            m_hardwareHEVCAllowed = false;
            return NResult { 1 };
        }
        return NResult { kNResultVideoEncoderFailed };
    }
    int64_t encodeMicros = int64_t((m_clock.now() - t0) * 1e6);
    m_encodeTime = 0.5 * m_encodeTime + 0.5 * double(encodeMicros) / 1e6;
    double t2 = m_clock.now();
    NResult result { kNResultOK };
    while (m_videoEncoder == encoder) {
        NSmartPtr<NMediaSample> output;
        encoder->pullSample(output);
        if (!output)
            break;
        m_lastOutput = m_clock.now();
        QVPVideoMessageFrameMarker begin(true);
        sendMessage(&begin);
        (void)sendFrame(output.get(), captureLatency, encodeMicros, captureLatency + encodeMicros, m_window > 0, true);
        logStatistics();
        QVPVideoMessageFrameMarker end(false);
        sendMessage(&end);
    }
    if (t1 - m_lastOutput > kVideoEncodeTimeout) {
        NLog(kModule, this, kNLogLevelWarn, "Encode frame timeout, break encoder. timeout: %f sec", t1 - m_lastOutput);
        if (m_h264Params && usingHardware) {
            NLog(kModule, this, kNLogLevelWarn, "hw h264 encoder fails with timeout, disabling");
            m_hardwareH264Allowed = false;
            result = NResult { kNResultTimeout };
        }
    }
    m_outputTime = 0.8 * m_outputTime + 0.2 * (m_clock.now() - t2);
    if (result.failed())
        NLog(kModule, this, kNLogLevelWarn, "fail");
    return result;
}

NResult QVPVideoServer::sendFrame(NMediaSample* sample, int64_t captureLatency, int64_t encodeTime,
    int64_t totalLatency, bool track, bool stats)
{
    NMediaType* type = sample->typeNoRetain();
    if (type && (!m_lastMediaType || !m_lastMediaType->isEqual(type))) {
        NLog(kModule, this, kNLogLevelInfo, "sending new media type");
        QVPVideoMessageMediaType announce(type);
        sendMessage(&announce);
        m_lastMediaType = type;
    }
    QVPVideoMessageFrameData frame(sample, track);
    if (stats) {
        NSmartPtr<NString> encoderName;
        if (m_videoEncoder)
            m_videoEncoder->copyName(encoderName);
        NSmartPtr<NString> captureName;
        if (m_videoIn)
            m_videoIn->copyName(captureName);
        int64_t detail = m_h264Params ? m_h264Params->framesInFlight()
                                       : (m_hevcParams ? m_hevcParams->framesInFlight() : 0);
        frame.setStats(captureLatency, encodeTime, encoderName.get(), detail, captureName.get(), totalLatency);
    }
    if (m_qualityControl) {
        frame.m_hasQuality = true;
        frame.m_quality = m_quality;
    } else {
        frame.m_hasBitrate = true;
        frame.m_bitrate = m_bitrate;
    }
    int64_t size = sendMessage(&frame);
    m_restartsWithoutFrame = 0;
    if (track) {
        m_inFlight.append(FrameRecord { 0, sample->timeStamp(), m_clock.absoluteNow(), size });
        m_bytesInFlight += size;
    }
    m_statBytes += size;
    return NResult { kNResultOK };
}

void QVPVideoServer::windowCheck()
{
    if (m_window > 0 && int64_t(m_inFlight.count) > m_window)
        ++m_stallCount;
    else
        m_readyForFrame = true;
}

bool QVPVideoServer::encoderHasPendingWork(bool& changes)
{
    changes = false;
    if (auto* info = NCast<MQVPEncoderFrameInfo>(m_videoEncoder.get()))
        changes = info->frameHasChanges();
    if (changes)
        return true;
    if (m_h264Params && m_h264Params->framesInFlight() > 0)
        return true;
    return m_hevcParams && m_hevcParams->framesInFlight() > 0;
}

void QVPVideoServer::onFrameAck()
{
    if (m_inFlight.count == 0) {
        NLog(kModule, this, kNLogLevelDebug, "BAD ACK");
        return;
    }
    FrameRecord oldest = m_inFlight.items[0];
    m_bytesInFlight -= oldest.size;
    double sample = m_clock.absoluteNow() - oldest.sendTime;
    m_inFlight.removeAt(0);
    m_rtt = (m_rtt + sample) * 0.5;
    if (m_minRtt > 0)
        m_extraDelay = std::max(sample - m_minRtt, 0.0);
    m_minRtt = sample - m_extraDelay;
    if (m_videoState == 1 && !m_readyForFrame)
        windowCheck();
}

void QVPVideoServer::adjustRate()
{
    double now = m_clock.now();
    bool due = now - m_lastAdjust > m_adjustInterval;
    if (m_qualityControl) {
        if (!due)
            return;
        if (m_stallCount >= kVideoStallsForStepDown && m_quality >= m_minQuality + 0.1) {
            m_quality -= 0.1;
            (void)m_qualityControl->setQuality(m_quality);
        } else if (m_stallCount == 0 && m_quality < 1.0) {
            m_quality += 0.05;
            (void)m_qualityControl->setQuality(m_quality);
        }
        m_stallCount = 0;
        m_lastAdjust = now;
        return;
    }
    if (!m_rateControl)
        return;
    int64_t bitrate = m_bitrate;
    if (due) {
        bitrate = m_stallCount >= kVideoStallsForStepDown ? int64_t(double(bitrate) * 0.7) : bitrate + 10240;
        m_stallCount = 0;
        m_lastAdjust = now;
    }
    bitrate = std::min(bitrate, m_maxBitrate);
    bitrate = std::max(bitrate, m_minBitrate);
    if (bitrate != m_bitrate) {
        m_bitrate = bitrate;
        (void)m_rateControl->setBitrate(bitrate);
    }
}

void QVPVideoServer::logStatistics()
{
    ++m_statFrames;
    double now = m_clock.absoluteNow();
    if (m_statStart == 0) {
        m_statStart = now;
        return;
    }
    double seconds = now - m_statStart;
    if (seconds <= kVideoStatisticsPeriod)
        return;
    NLog(kModule, this, kNLogLevelInfo, "fps %f, h %d, rtt %f, bitrt %f, rate %d, bpf %d, ae %d aw %d",
        double(m_statFrames) / seconds, int(m_inFlight.count), m_rtt, double(m_statBytes) / seconds / 1024,
        int(m_bitrate), int(m_statFrames ? m_statBytes / m_statFrames : 0), int(m_encodeTime * 1000),
        int(m_outputTime * 1000));
    // Over a multichannel writer (TCP), the writer's view of the link goes
    // with it.
    NSmartPtr<NOutputStream> stream;
    channelStream(stream);
    if (auto* channel = NCast<QVPMultichannelDest>(stream.get())) {
        NSmartPtr<QVPMultichannelWriter> writer;
        channel->writer(writer);
        if (writer)
            writer->logStatus();
    }
    m_statFrames = 0;
    m_statBytes = 0;
    m_statStart = now;
}

void QVPVideoServer::sendWindowList(NObject* windowList)
{
    auto* list = NCast<NSampleWindowList>(windowList);
    if (!list)
        return;
    QVPVideoMessageWindowList message(list);
    sendMessage(&message);
}
