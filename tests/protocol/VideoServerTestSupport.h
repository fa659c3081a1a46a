#pragma once

// A scripted capture source and scripted H.264 encoders for the video
// server's tests, for the cases the real ones cannot show on demand: a
// source that always has a frame, an encoder that still refines, fails or
// reports frames in flight. The encoders are registered at the head of the
// "NVideoEncoder" chain but accept an input only while a test has armed
// them, so every other test sees the real chain.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/mac/MMouseEventsMonitor.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/media/MCodecParams.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaTransform.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NVideoIn.h"
#include "ZuShared/media/QVPNVSEncoder.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "display/QVDisplayConfig.h"
#include "protocol/QVPServerParams.h"
#include "protocol/QVPVideoServer.h"

namespace videotest {

// What the scripted encoders do, set by a test and read by the encoders on
// the "video server" thread.
struct EncoderScript {
    enum Mode { Off, Quality, Rate };
    std::mutex mutex;
    Mode mode = Off;
    bool frameHasChanges = false;
    int64_t framesInFlight = 0;
    int32_t failNextPut = 0;
    bool hardware = false;
    // Takes frames and gives nothing back, like a hung encoder.
    bool noOutput = false;
    std::vector<double> qualities;
    std::vector<int64_t> bitrates;
    std::vector<double> putStamps;
    int64_t maxWidth = 1920;
    int64_t maxHeight = 1080;
    // 0: no macroblock limit (the size limits count).
    int64_t maxMacroblocks = 0;

    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        mode = Off;
        frameHasChanges = false;
        framesInFlight = 0;
        failNextPut = 0;
        hardware = false;
        noOutput = false;
        qualities.clear();
        bitrates.clear();
        putStamps.clear();
        maxWidth = 1920;
        maxHeight = 1080;
        maxMacroblocks = 0;
    }
};

inline EncoderScript& encoderScript()
{
    static EncoderScript script;
    return script;
}

// The shared body of both scripted encoders: H.264 parameters with a size
// limit and no macroblock limit, one output per input (5 bytes of a
// length-prefixed NAL unit) in an avcC type of the input's size.
template<EncoderScript::Mode kMode>
class ScriptedEncoderBase : public NVideoEncoder, public MH264EncoderParams, public MHardwareCodecParams {
public:
    NResult setInputType(NMediaType* type) override
    {
        EncoderScript& script = encoderScript();
        std::lock_guard<std::mutex> lock(script.mutex);
        if (script.mode != kMode || !type)
            return NResult { kNResultFail };
        NSmartPtr<NMutableMediaType> out;
        NMutableMediaType::createVideo(kNMediaTypeAVCC, out);
        out->setIntForKey(kNMediaTypeWidth, type->intForKey(kNMediaTypeWidth));
        out->setIntForKey(kNMediaTypeHeight, type->intForKey(kNMediaTypeHeight));
        m_outputType = out.get();
        return NResult { kNResultOK };
    }
    NResult putSample(NMediaSample* sample, int32_t) override
    {
        EncoderScript& script = encoderScript();
        std::lock_guard<std::mutex> lock(script.mutex);
        script.putStamps.push_back(sample->timeStamp());
        if (script.failNextPut) {
            int32_t code = script.failNextPut;
            script.failNextPut = 0;
            return NResult { code };
        }
        if (script.noOutput)
            return NResult { kNResultOK };
        NSmartPtr<NMediaSample> output;
        NMediaSample::createWithBytes(m_outputType.get(), "\x00\x00\x00\x01\x65", 5, 0, nullptr,
            std::max(sample->timeStamp(), 0.0), output);
        m_outputs.push_back(output);
        return NResult { kNResultOK };
    }
    void pullSample(NSmartPtr<NMediaSample>& out) override
    {
        out = nullptr;
        if (m_outputs.empty())
            return;
        out = m_outputs.front();
        m_outputs.pop_front();
    }
    void copyOutputTypes(NSmartPtr<NArray>& out) override { NArray::withObject(m_outputType.get(), out); }
    void copyOutputType(NSmartPtr<NMediaType>& out) override { out = m_outputType; }
    NResult setOutputType(NMediaType*) override { return NResult { kNResultOK }; }
    void copyName(NSmartPtr<NString>& out) override { NString::withUTF8String("scripted", out); }

    void maxSize(int32_t& width, int32_t& height) override
    {
        EncoderScript& script = encoderScript();
        std::lock_guard<std::mutex> lock(script.mutex);
        width = int32_t(script.maxWidth);
        height = int32_t(script.maxHeight);
    }
    int32_t maxMacroblocks() override
    {
        EncoderScript& script = encoderScript();
        std::lock_guard<std::mutex> lock(script.mutex);
        return int32_t(script.maxMacroblocks);
    }
    NResult getProfileLevel(int32_t* profile, int32_t* level) override
    {
        *profile = 0;
        *level = 0;
        return NResult { kNResultNotImplemented };
    }
    NResult setProfileLevel(int32_t, int32_t) override { return NResult { kNResultOK }; }
    bool capabilityFlag() override { return false; }
    int32_t capabilityValue() override { return 0; }
    int64_t framesInFlight() override
    {
        EncoderScript& script = encoderScript();
        std::lock_guard<std::mutex> lock(script.mutex);
        return script.framesInFlight;
    }
    NResult setMaxKeyFrameInterval(int64_t) override { return NResult { kNResultOK }; }
    NResult getMaxKeyFrameInterval(int64_t* frames) override
    {
        *frames = 0;
        return NResult { kNResultOK };
    }
    NResult setMaxKeyFrameIntervalDuration(double) override { return NResult { kNResultNotImplemented }; }
    NResult getMaxKeyFrameIntervalDuration(double*) override { return NResult { kNResultNotImplemented }; }
    NResult setAllowTemporalCompression(bool) override { return NResult { kNResultOK }; }
    NResult setAllowFrameReordering(bool) override { return NResult { kNResultOK }; }

    bool canUseHardware() override
    {
        EncoderScript& script = encoderScript();
        std::lock_guard<std::mutex> lock(script.mutex);
        return script.mode == kMode && script.hardware;
    }
    NResult setHardwareEnabled(bool) override { return NResult { kNResultOK }; }
    NResult setHardwareRequired(bool required) override
    {
        return NResult { required && !canUseHardware() ? kNResultNotImplemented : kNResultOK };
    }
    bool isUsingHardware() override { return canUseHardware(); }

protected:
    NSmartPtr<NMediaType> m_outputType;
    std::deque<NSmartPtr<NMediaSample>> m_outputs;
};

// With quality control and the refinement flag, like the screen codec.
class ScriptedQualityEncoder : public ScriptedEncoderBase<EncoderScript::Quality>, public MEncoderQualityControl,
                               public MQVPEncoderFrameInfo {
    N_CLASS(ScriptedQualityEncoder, NVideoEncoder, MH264EncoderParams, MHardwareCodecParams,
        MEncoderQualityControl, MQVPEncoderFrameInfo)
public:
    double getQuality() override { return 0; }
    NResult setQuality(double quality) override
    {
        EncoderScript& script = encoderScript();
        std::lock_guard<std::mutex> lock(script.mutex);
        script.qualities.push_back(quality);
        return NResult { kNResultOK };
    }
    bool frameHasChanges() override
    {
        EncoderScript& script = encoderScript();
        std::lock_guard<std::mutex> lock(script.mutex);
        return script.frameHasChanges;
    }
};

// With rate control, like openh264.
class ScriptedRateEncoder : public ScriptedEncoderBase<EncoderScript::Rate>, public MEncoderRateControl {
    N_CLASS(ScriptedRateEncoder, NVideoEncoder, MH264EncoderParams, MHardwareCodecParams, MEncoderRateControl)
public:
    int64_t getBitrate() override { return -1; }
    NResult setBitrate(int64_t bytesPerSecond) override
    {
        EncoderScript& script = encoderScript();
        std::lock_guard<std::mutex> lock(script.mutex);
        script.bitrates.push_back(bytesPerSecond);
        return NResult { kNResultOK };
    }
};

// A screen source driven by the test: it has a frame whenever `always` is
// set (a new sample each time, 1/60 s apart), or the frames pushed.
class ScriptedVideoIn : public NVideoIn, public MVideoInScreenCapture {
    N_CLASS(ScriptedVideoIn, NVideoIn, MVideoInScreenCapture)
public:
    void copyOutputTypes(NSmartPtr<NArray>& out) override { NArray::withObject(m_type.get(), out); }
    NResult setOutputType(NMediaType* type) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!type || type->majorType() != NMediaMajorTypeVideo)
            return NResult { kNResultFail };
        m_subType = type->subType();
        rebuildType();
        return NResult { kNResultOK };
    }
    void copyOutputType(NSmartPtr<NMediaType>& out) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        out = m_type;
    }
    NResult setState(int32_t state) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_states.push_back(state);
        return NResult { kNResultOK };
    }
    void copyName(NSmartPtr<NString>& out) override { NString::withUTF8String("SC", out); }
    NResult copyLatestSample(NSmartPtr<NMediaSample>& out, bool& flag) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        flag = true;
        out = nullptr;
        if (!m_type || (!m_always && m_pending == 0))
            return NResult { kNResultOK };
        if (m_pending > 0)
            --m_pending;
        ++m_taken;
        NMediaSample::createWithBytes(m_type.get(), "\x10\x20\x30\x40", 4, 0, nullptr, double(m_taken) / 60.0, out);
        return NResult { kNResultOK };
    }
    NResult setParams(uint32_t, uint64_t, NIntRect, NIntRect dst) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_width = dst.width;
        m_height = dst.height;
        rebuildType();
        return NResult { kNResultOK };
    }
    int64_t reservedQuery() override { return 0; }
    bool stateFlag() override { return false; }
    void setScreenSize(int64_t, int64_t) override { }

    void setAlways(bool always)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_always = always;
    }
    void push(int count)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_pending += count;
        }
        notifySampleAvailable();
    }
    void failNow(int32_t code) { notifyFailure(code, nullptr); }
    int64_t taken()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_taken;
    }
    std::vector<int32_t> states()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_states;
    }

private:
    void rebuildType()
    {
        NSmartPtr<NMutableMediaType> type;
        NMutableMediaType::createVideo(m_subType, type);
        type->setIntForKey(kNMediaTypeWidth, int32_t(m_width));
        type->setIntForKey(kNMediaTypeHeight, int32_t(m_height));
        m_type = type.get();
    }

    std::mutex m_lock;
    int32_t m_subType = kNMediaType420f;
    int64_t m_width = 640;
    int64_t m_height = 360;
    NSmartPtr<NMediaType> m_type;
    bool m_always = false;
    int64_t m_pending = 0;
    int64_t m_taken = 0;
    std::vector<int32_t> m_states;
};

// A cursor monitor driven by the test: it tells its listeners what the test
// says, and answers copyCursor with the image set (or fails without one).
class ScriptedMouseMonitor : public NObject, public MMouseEventsMonitor {
    N_CLASS(ScriptedMouseMonitor, NObject, MMouseEventsMonitor)
public:
    NResult start() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_starts;
        return NResult { kNResultOK };
    }
    void stop() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_stops;
    }
    NResult copyCursor(NSmartPtr<NBitmapGeneric>& image, NIntPoint* hotSpot, double* scale, bool* shown) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        *shown = m_shown;
        if (!m_image)
            return NResult { kNResultFail };
        image = m_image;
        *hotSpot = m_hotSpot;
        *scale = m_scale;
        return NResult { kNResultOK };
    }

    void setCurrent(NBitmapGeneric* image, NIntPoint hotSpot, double scale, bool shown)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_image = image;
        m_hotSpot = hotSpot;
        m_scale = scale;
        m_shown = shown;
    }
    void move(double x, double y) { positionListeners.invoke(x, y); }
    void image(NBitmapGeneric* image, int64_t x, int64_t y, double scale) { cursorListeners.invoke(image, x, y, scale); }
    void visibility(bool shown) { visibilityListeners.invoke(shown); }
    int starts()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_starts;
    }
    int stops()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_stops;
    }

private:
    std::mutex m_lock;
    NSmartPtr<NBitmapGeneric> m_image;
    NIntPoint m_hotSpot {};
    double m_scale = 1.0;
    bool m_shown = true;
    int m_starts = 0;
    int m_stops = 0;
};

// A scripted source that brings its own cursor monitor, takes a
// reconnection token and reports logon errors and state changes.
class CursorVideoIn : public ScriptedVideoIn, public MVideoInMouseEvents, public MVideoInRDP {
    N_CLASS(CursorVideoIn, ScriptedVideoIn, MVideoInMouseEvents, MVideoInRDP)
public:
    CursorVideoIn() { m_monitor = NMakeObject<ScriptedMouseMonitor>(); }
    void copyMouseMonitor(NSmartPtr<NObject>& out) override { out = m_monitor.get(); }
    void setReconnectToken(NData* token) override
    {
        std::lock_guard<std::mutex> lock(m_tokenLock);
        m_tokens.push_back(token ? std::string(reinterpret_cast<const char*>(token->bytes()), token->length()) : "");
    }
    void setScreenSize(int64_t width, int64_t height) override
    {
        std::lock_guard<std::mutex> lock(m_tokenLock);
        m_sizes.push_back({ width, height });
    }
    bool stateFlag() override { return false; }

    void logonError(int32_t code) { logonErrorListeners.invoke(code); }
    void stateChanged() { stateListeners.invoke(this); }
    std::vector<std::string> tokens()
    {
        std::lock_guard<std::mutex> lock(m_tokenLock);
        return m_tokens;
    }
    std::vector<std::pair<int64_t, int64_t>> sizes()
    {
        std::lock_guard<std::mutex> lock(m_tokenLock);
        return m_sizes;
    }

    NSmartPtr<ScriptedMouseMonitor> m_monitor;

private:
    std::mutex m_tokenLock;
    std::vector<std::string> m_tokens;
    std::vector<std::pair<int64_t, int64_t>> m_sizes;
};

// Collects what a module writes to its channel and cuts it into messages
// (a zig-zag varint length, then the message).
class CollectingStream : public NOutputStream {
    N_CLASS(CollectingStream, NOutputStream)
public:
    NResult write(const void* buffer, uint64_t length) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
        m_bytes.insert(m_bytes.end(), bytes, bytes + length);
        return NResult { kNResultOK };
    }
    std::vector<std::vector<uint8_t>> messages()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<std::vector<uint8_t>> out;
        size_t offset = 0;
        while (offset < m_bytes.size()) {
            uint64_t raw = 0;
            int shift = 0;
            size_t at = offset;
            bool complete = false;
            while (at < m_bytes.size() && shift < 64) {
                raw |= uint64_t(m_bytes[at] & 0x7f) << shift;
                shift += 7;
                if (!(m_bytes[at++] & 0x80)) {
                    complete = true;
                    break;
                }
            }
            int64_t length = int64_t(raw >> 1) ^ -int64_t(raw & 1);
            if (!complete || length < 0 || at + size_t(length) > m_bytes.size())
                break;
            out.emplace_back(m_bytes.begin() + long(at), m_bytes.begin() + long(at) + length);
            offset = at + size_t(length);
        }
        return out;
    }

private:
    std::mutex m_lock;
    std::vector<uint8_t> m_bytes;
};

// The module's failure reports.
class FailureRecorder : public NObject {
    N_CLASS(FailureRecorder, NObject)
public:
    void failed(QVPServerModule*, int32_t code, NString* detail, bool)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_failures.push_back(std::to_string(code) + " " + (detail ? detail->stdString() : std::string("-")));
    }
    std::vector<std::string> failures()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_failures;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_failures;
};

// The clock of the tests: the thread's waits wait at most 2 ms for real and
// move the monotonic time on by the rest; the hardware sleeps are counted
// and not slept; the wall clock stands still unless a test moves it. One
// wait may be held (holdWait): it lasts until the test releases it, so that
// the test acts while the thread waits there.
struct FakeVideoClock {
    std::mutex lock;
    double skew = 0;
    double absolute = 1000.0;
    std::vector<double> sleeps;
    double holdSeconds = -1;
    int holdNth = 0;
    int holdSeen = 0;
    std::atomic<bool> holding { false };
    std::atomic<bool> released { false };
    // How long a held wait lasts at most when the test never releases it.
    static constexpr double kHoldLimit = 60;

    QVPVideoServerClock clock()
    {
        QVPVideoServerClock out = QVPVideoServerClock::system();
        QVPVideoServerClock real = QVPVideoServerClock::system();
        out.now = [this, real] {
            std::lock_guard<std::mutex> guard(lock);
            return real.now() + skew;
        };
        out.absoluteNow = [this] {
            std::lock_guard<std::mutex> guard(lock);
            return absolute;
        };
        out.wait = [this](NCondition* condition, NMutexInlineRec& mutex, double seconds) {
            bool hold = false;
            {
                std::lock_guard<std::mutex> guard(lock);
                hold = seconds == holdSeconds && ++holdSeen == holdNth;
            }
            if (hold) {
                // Wakeups before the release (other events) do not end it.
                holding.store(true);
                for (double waited = 0; !released.load() && waited < kHoldLimit; waited += 0.01)
                    condition->waitWithTimeout(mutex, 0.01);
                holding.store(false);
                std::lock_guard<std::mutex> guard(lock);
                skew += seconds;
                return;
            }
            double real = std::min(seconds, 0.002);
            condition->waitWithTimeout(mutex, real);
            std::lock_guard<std::mutex> guard(lock);
            skew += seconds - real;
        };
        out.sleep = [this](double seconds) {
            std::lock_guard<std::mutex> guard(lock);
            sleeps.push_back(seconds);
        };
        return out;
    }
    void advanceMonotonic(double seconds)
    {
        std::lock_guard<std::mutex> guard(lock);
        skew += seconds;
    }
    void advanceAbsolute(double seconds)
    {
        std::lock_guard<std::mutex> guard(lock);
        absolute += seconds;
    }
    // Holds the `nth` wait (counted from 1) of exactly `seconds`.
    void holdWait(double seconds, int nth)
    {
        std::lock_guard<std::mutex> guard(lock);
        holdSeconds = seconds;
        holdNth = nth;
        holdSeen = 0;
        holding.store(false);
        released.store(false);
    }
    void release() { released.store(true); }
    std::vector<double> takeSleeps()
    {
        std::lock_guard<std::mutex> guard(lock);
        return sleeps;
    }
};

} // namespace videotest

// Reaches into the video server for what its tests set up or check
// directly: single steps of the flow control and a pending layout.
class QVPVideoServerTestAccess {
public:
    // Runs one step of the quality or bitrate control on a server without
    // video, with the given encoder's interfaces.
    struct RateStep {
        double quality;
        int64_t bitrate;
        int64_t stalls;
    };
    static RateStep adjust(QVPVideoServer* server, NObject* encoder, double quality, int64_t bitrate,
        int64_t minBitrate, int64_t maxBitrate, int64_t stalls, double sinceLastStep)
    {
        NMutexLocker locker(server->m_mutex);
        server->m_qualityControl = NCast<MEncoderQualityControl>(encoder);
        server->m_rateControl = NCast<MEncoderRateControl>(encoder);
        server->m_quality = quality;
        server->m_bitrate = bitrate;
        server->m_minBitrate = minBitrate;
        server->m_maxBitrate = maxBitrate;
        server->m_stallCount = stalls;
        server->m_lastAdjust = server->m_clock.now() - sinceLastStep;
        server->adjustRate();
        RateStep step { server->m_quality, server->m_bitrate, server->m_stallCount };
        server->m_qualityControl = nullptr;
        server->m_rateControl = nullptr;
        return step;
    }
    // Runs `work` on the calling thread with the module's mutex held, so
    // that the "video server" thread sends nothing meanwhile (the mutex is
    // recursive: listeners the work runs on this thread still get in).
    template<typename Work>
    static void whileHeld(QVPVideoServer* server, Work work)
    {
        NMutexLocker locker(server->m_mutex);
        work();
    }
    // The running encoder, retained (null without video).
    static void encoder(QVPVideoServer* server, NSmartPtr<NVideoEncoder>& out)
    {
        NMutexLocker locker(server->m_mutex);
        out = server->m_videoEncoder;
    }
    // Marks a display configuration as pending and queues a message in the
    // same turn, so that the thread sees both together.
    static void queueWithPendingConfig(QVPVideoServer* server, const std::vector<uint8_t>& message)
    {
        NMutexLocker locker(server->m_mutex);
        server->m_pendingDisplayConfig = server->m_displayConfig;
        (void)server->handleMessage(message.data(), message.size());
    }
};
