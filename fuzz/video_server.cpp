// fuzz-link: zu_protocol
// fuzz-options: -timeout=5
// The video server acting on what a viewer says, in any order: hello,
// client information (codecs, options, H.264 limits, the cursor cache),
// start requests (display, source rectangle, picture size, quality, codecs,
// H.264 size and macroblock limits), stop, acknowledgements, the curtain, a
// screen size, a reconnection token and display modes, with a few turns of
// the video thread between them.
//
// It runs on a small virtual display with its real capture and the real
// screen codec; the H.264 encoder is a stand-in with limits the input
// chooses (the real one's speed is not what is tested), and the thread's
// waits pass at once on a clock of the target's. The first byte chooses the
// stand-in's limits and control, the connection's kind and the display's
// scene; the rest are messages.
//
// Some inputs (many video-thread turns over a picture of megapixels) take
// seconds under the sanitizers on a busy machine: the time limit is five.
//
// Checked: every byte the server writes belongs to a whole framed message
// of a kind the server sends; the stand-in is never given a picture beyond
// the limits it declares; the heap the input uses at its height is bounded
// by the pictures it asked for, and it is given back once the server stops;
// a failure is reported at most once; the display's mode is the one it had
// before.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ZuShared/coding/MDataEncoder.h"
#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/media/MCodecParams.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaTransform.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "fuzz/FuzzSupport.h"
#include "platform/display/DisplayMode.h"
#include "platform/display/WindowServer.h"
#include "platform/machine/Machine.h"
#include "protocol/QVPChannelMessage.h"
#include "protocol/QVPServerModule.h"
#include "protocol/QVPServerParams.h"
#include "protocol/QVPVideoFrameMessages.h"
#include "protocol/QVPVideoMessageDisplayInfo.h"
#include "protocol/QVPVideoMessages.h"
#include "protocol/QVPVideoServer.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_HEAP_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define FUZZ_HEAP_HOOKS 1
#endif

#ifdef FUZZ_HEAP_HOOKS
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
    void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* pointer);
#endif

namespace {

constexpr int64_t kMiB = 1 << 20;

// --- the heap the process holds, with its height ---

std::atomic<int64_t> gHeapBytes { 0 };
std::atomic<int64_t> gHeapPeak { 0 };

#ifdef FUZZ_HEAP_HOOKS
void fuzzHeapAllocated(const volatile void*, size_t size)
{
    int64_t now = gHeapBytes.fetch_add(int64_t(size), std::memory_order_relaxed) + int64_t(size);
    int64_t peak = gHeapPeak.load(std::memory_order_relaxed);
    while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) { }
}
void fuzzHeapFreed(const volatile void* pointer)
{
    if (pointer)
        gHeapBytes.fetch_sub(int64_t(__sanitizer_get_allocated_size(pointer)), std::memory_order_relaxed);
}
bool fuzzHeapHooks()
{
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(fuzzHeapAllocated, fuzzHeapFreed) != 0;
    return installed;
}
#else
bool fuzzHeapHooks()
{
    return false;
}
#endif

// --- the stand-in H.264 encoder ---

// What the stand-in declares, chosen per input.
struct FuzzEncoderLimits {
    std::mutex lock;
    int32_t maxWidth = 1920;
    int32_t maxHeight = 1080;
    int32_t maxMacroblocks = 0;
    bool rateControl = true;
};

FuzzEncoderLimits& fuzzLimits()
{
    static FuzzEncoderLimits limits;
    return limits;
}

// An H.264 encoder in name: it checks the picture it is given against the
// limits it declares and answers each frame with a few bytes. Two kinds,
// with rate or quality control; the input arms one.
template<bool kRate>
class FuzzH264Base : public NVideoEncoder, public MH264EncoderParams, public MHardwareCodecParams {
public:
    NResult setInputType(NMediaType* type) override
    {
        if (!type)
            return NResult { kNResultFail };
        int64_t width = type->intForKey(kNMediaTypeWidth);
        int64_t height = type->intForKey(kNMediaTypeHeight);
        FuzzEncoderLimits& limits = fuzzLimits();
        {
            std::lock_guard<std::mutex> lock(limits.lock);
            if (limits.rateControl != kRate)
                return NResult { kNResultFail };
            // The server fits the picture to the limits before it asks.
            fuzzCheck(width > 0 && height > 0);
            if (limits.maxMacroblocks > 0)
                fuzzCheck(((width + 15) / 16) * ((height + 15) / 16) <= limits.maxMacroblocks);
            else
                fuzzCheck(width <= limits.maxWidth && height <= limits.maxHeight);
        }
        NSmartPtr<NMutableMediaType> out;
        NMutableMediaType::createVideo(kNMediaTypeAVCC, out);
        out->setIntForKey(kNMediaTypeWidth, int32_t(width));
        out->setIntForKey(kNMediaTypeHeight, int32_t(height));
        m_outputType = out.get();
        return NResult { kNResultOK };
    }
    NResult putSample(NMediaSample* sample, int32_t) override
    {
        if (!m_outputType)
            return NResult { kNResultFail };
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
    void copyName(NSmartPtr<NString>& out) override { NString::withUTF8String("stand-in", out); }

    void maxSize(int32_t& width, int32_t& height) override
    {
        FuzzEncoderLimits& limits = fuzzLimits();
        std::lock_guard<std::mutex> lock(limits.lock);
        width = limits.maxWidth;
        height = limits.maxHeight;
    }
    int32_t maxMacroblocks() override
    {
        FuzzEncoderLimits& limits = fuzzLimits();
        std::lock_guard<std::mutex> lock(limits.lock);
        return limits.maxMacroblocks;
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
    int64_t framesInFlight() override { return 0; }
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

    bool canUseHardware() override { return false; }
    NResult setHardwareEnabled(bool) override { return NResult { kNResultOK }; }
    NResult setHardwareRequired(bool required) override
    {
        return NResult { required ? kNResultNotImplemented : kNResultOK };
    }
    bool isUsingHardware() override { return false; }

private:
    NSmartPtr<NMediaType> m_outputType;
    std::deque<NSmartPtr<NMediaSample>> m_outputs;
};

class FuzzRateEncoder : public FuzzH264Base<true>, public MEncoderRateControl {
    N_CLASS(FuzzRateEncoder, NVideoEncoder, MH264EncoderParams, MHardwareCodecParams, MEncoderRateControl)
public:
    int64_t getBitrate() override { return -1; }
    NResult setBitrate(int64_t bytesPerSecond) override
    {
        fuzzCheck(bytesPerSecond > 0);
        return NResult { kNResultOK };
    }
};

class FuzzQualityEncoder : public FuzzH264Base<false>, public MEncoderQualityControl {
    N_CLASS(FuzzQualityEncoder, NVideoEncoder, MH264EncoderParams, MHardwareCodecParams, MEncoderQualityControl)
public:
    double getQuality() override { return 0; }
    NResult setQuality(double quality) override
    {
        fuzzCheck(std::isfinite(quality) && quality >= 0 && quality <= 1);
        return NResult { kNResultOK };
    }
};

// --- what the server writes ---

// Collects what the server writes to its channel.
class FuzzChannel : public NOutputStream {
    N_CLASS(FuzzChannel, NOutputStream)
public:
    NResult write(const void* buffer, uint64_t length) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
        m_bytes.insert(m_bytes.end(), bytes, bytes + length);
        // Checked as it comes, so a long stream stays small.
        if (m_bytes.size() > (256u << 10))
            checkLocked(false);
        return NResult { int32_t(length) };
    }
    void check()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        checkLocked(true);
    }

private:
    // Whole messages: a zig-zag varint length, then a message that opens
    // as one the server sends and decodes as its class.
    void checkLocked(bool whole)
    {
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
            checkMessage(m_bytes.data() + at, size_t(length));
            offset = at + size_t(length);
        }
        fuzzCheck(!whole || offset == m_bytes.size());
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + long(offset));
    }

    template<typename T>
    static NSmartPtr<NObject> fuzzMade()
    {
        return NMakeObject<T>();
    }

    static void checkMessage(const uint8_t* bytes, size_t length)
    {
        std::vector<uint8_t> exact(bytes, bytes + length);
        NBinaryDecoder decoder;
        uint8_t type = 0xff;
        fuzzCheck(QVPChannelMessageOpen(decoder, exact.data(), exact.size(), type).ok());
        NSmartPtr<NObject> message;
        switch (type) {
        case kQVPVideoServerInfo: message = fuzzMade<QVPVideoMessageServerInfo>(); break;
        case kQVPVideoDisplayInfo: message = fuzzMade<QVPVideoMessageDisplayInfo>(); break;
        case kQVPVideoMediaType: message = fuzzMade<QVPVideoMessageMediaType>(); break;
        case kQVPVideoFrameData: message = fuzzMade<QVPVideoMessageFrameData>(); break;
        case kQVPVideoWindowList: message = fuzzMade<QVPVideoMessageWindowList>(); break;
        case kQVPVideoLockScreenStatus: message = fuzzMade<QVPVideoLockScreenStatus>(); break;
        case kQVPVideoFrameMarker: message = fuzzMade<QVPVideoMessageFrameMarker>(); break;
        case kQVPVideoCursorLocation: message = fuzzMade<QVPVideoMessageCursorLocation>(); break;
        case kQVPVideoNewCursorImage: message = fuzzMade<QVPVideoMessageNewCursorImage>(); break;
        case kQVPVideoUseCachedCursor: message = fuzzMade<QVPVideoMessageUseCachedCursor>(); break;
        case kQVPVideoCursorVisibility: message = fuzzMade<QVPVideoMessageCursorVisibility>(); break;
        case kQVPVideoStateChange: message = fuzzMade<QVPVideoStateChange>(); break;
        case kQVPVideoRDPLogonError: message = fuzzMade<QVPVideoRDPLogonError>(); break;
        default: break;
        }
        fuzzCheck(message != nullptr);
        fuzzCheck(NCast<MDataCoding>(message.get())->decode(&decoder).ok());
    }

    std::mutex m_lock;
    std::vector<uint8_t> m_bytes;
};

class FuzzFailures : public NObject {
    N_CLASS(FuzzFailures, NObject)
public:
    void failed(QVPServerModule*, int32_t, NString*, bool) { ++m_count; }
    std::atomic<int> m_count { 0 };
};

// --- the thread's clock ---

// Monotonic time moves on by every wait the thread makes, at once; the
// thread gives way for a moment at each wait, so that the capture and the
// target get their turn. The target counts the waits.
struct FuzzVideoClock {
    std::mutex lock;
    std::condition_variable changed;
    double skew = 0;
    uint64_t waits = 0;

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
            return 1000.0 + skew;
        };
        out.wait = [this](NCondition* condition, NMutexInlineRec& mutex, double seconds) {
            {
                std::lock_guard<std::mutex> guard(lock);
                skew += seconds;
                ++waits;
            }
            changed.notify_all();
            condition->waitWithTimeout(mutex, 0.0002);
        };
        out.sleep = [](double) { };
        return out;
    }
    // Until the thread has waited `count` more times (at most `seconds` of
    // real time), with the main run loop turning: capture starts and
    // display changes run on it.
    void turns(uint64_t count, double seconds)
    {
        uint64_t until;
        {
            std::lock_guard<std::mutex> guard(lock);
            until = waits + count;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(lock);
                if (waits >= until)
                    return;
                changed.wait_for(guard, std::chrono::microseconds(500));
            }
            NMainRunLoop::shared()->runFor(0.0);
            if (std::chrono::steady_clock::now() > deadline)
                return;
        }
    }
};

// --- the viewer's messages ---

struct FuzzBytes {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t next() { return at < size ? data[at++] : 0; }
    int64_t pick(const int64_t* values, size_t count) { return values[next() % count]; }
};

// Sides a viewer may ask for: ordinary, edges of what the server accepts,
// and beyond.
constexpr int64_t kSides[] = { 0, 1, 2, 15, 16, 17, 64, 96, 100, 640, 1079, 1080, 1920, 3840, 4096, 8192, 16384,
    20000, 20001, -1, -16, 1 << 20, int64_t(1) << 31, int64_t(1) << 40, INT64_MAX, INT64_MIN };
constexpr int64_t kMacroblocks[] = { 0, 1, 8, 99, 3600, 8160, 36864, -1, -8160, int64_t(1) << 40, INT64_MAX };

QVPVideoCodecLimits fuzzLimitsOf(FuzzBytes& bytes)
{
    QVPVideoCodecLimits limits;
    limits.width = bytes.pick(kSides, std::size(kSides));
    limits.height = bytes.pick(kSides, std::size(kSides));
    limits.macroblocks = bytes.pick(kMacroblocks, std::size(kMacroblocks));
    return limits;
}

NGrowableArray<int64_t> fuzzCodecs(uint8_t mask)
{
    const int64_t codecs[] = { kQVPVideoCodecNVS, kQVPVideoCodecH264, kQVPVideoCodecHEVC, 3, -1 };
    NGrowableArray<int64_t> list = QVPVideoMakeList();
    for (size_t i = 0; i < std::size(codecs); ++i) {
        if (mask & (1 << i))
            list.append(codecs[i]);
    }
    return list;
}

// The stop request: its type alone.
class FuzzStopVideo : public NObject, public MDataCoding {
    N_CLASS(FuzzStopVideo, NObject, MDataCoding)
public:
    NResult encode(MDataEncoder* encoder) override { return QVPVideoEncodeStopVideo(encoder); }
    NResult decode(MDataDecoder*) override { return NResult { kNResultNotImplemented }; }
};

std::vector<uint8_t> fuzzEncoded(MDataCoding* message)
{
    QVPChannelMessageBuffer buffer;
    if (buffer.encode(message).failed())
        return {};
    return std::vector<uint8_t>(buffer.bytes(), buffer.bytes() + buffer.length());
}

// The next message of the input; `area` gets the largest picture it asks
// for (pixels).
std::vector<uint8_t> fuzzMessage(FuzzBytes& bytes, double& area)
{
    uint8_t kind = bytes.next();
    switch (kind % 11) {
    case 0:
        return fuzzEncoded(NMakeObject<QVPVideoMessageClientHello>(int64_t(bytes.next())).get());
    case 1: {
        QVPVideoMessageClientInfo info;
        uint8_t codecs = bytes.next();
        NGrowableArray<int64_t> list = fuzzCodecs(codecs);
        for (uint64_t i = 0; i < list.count; ++i)
            info.m_codecs.append(list.items[i]);
        list.freeStorage();
        uint8_t options = bytes.next();
        for (int64_t option : { 2, 3, 4, 1, 99 }) {
            if (options & 1)
                info.m_options.append(option);
            options >>= 1;
        }
        info.m_h264 = fuzzLimitsOf(bytes);
        info.m_hevc = fuzzLimitsOf(bytes);
        const int64_t caches[] = { 0, 1, 8, 256, 257, 100000, -1, INT64_MAX };
        info.m_cursorCacheSize = bytes.pick(caches, std::size(caches));
        return fuzzEncoded(&info);
    }
    case 2:
    case 3: {
        int64_t width = bytes.pick(kSides, std::size(kSides));
        int64_t height = bytes.pick(kSides, std::size(kSides));
        // Accepted pictures up to 20000 x 20000 are captured and scaled at
        // their size (1.6 GB a frame): beyond four megapixels the height
        // gives way, so that an input stays within the fuzzer's memory and
        // time. The largest accepted start has a test of its own.
        constexpr int64_t kMaxArea = int64_t(2048) * 2048;
        if (width > 0 && height > 0 && width <= 20000 && height <= 20000 && width * height > kMaxArea)
            height = std::max<int64_t>(1, kMaxArea / width);
        NIntRect source { bytes.pick(kSides, std::size(kSides)) % 200, 0, bytes.pick(kSides, std::size(kSides)),
            bytes.pick(kSides, std::size(kSides)) };
        const int64_t qualities[] = { 0, 1, 2, -1, 3 };
        int64_t quality = bytes.pick(qualities, std::size(qualities));
        uint8_t codecs = bytes.next();
        QVPVideoCodecLimits h264 = fuzzLimitsOf(bytes);
        QVPVideoCodecLimits hevc = fuzzLimitsOf(bytes);
        uint32_t display = (codecs & 0x80) ? uint32_t(bytes.next()) : 1;
        NGrowableArray<int64_t> list = fuzzCodecs(codecs);
        QVPVideoMessageStartVideo start(display, source, NIntSize { width, height }, quality, list, h264, hevc);
        list.freeStorage();
        if (width > 0 && height > 0 && width <= 20000 && height <= 20000)
            area = std::max(area, double(width) * double(height));
        return fuzzEncoded(&start);
    }
    case 4:
        return fuzzEncoded(NMakeObject<FuzzStopVideo>().get());
    case 5:
    case 6:
        return fuzzEncoded(NMakeObject<QVPVideoMessageFrameAck>(0, 0, 0).get());
    case 7: {
        NSmartPtr<NString> text;
        NString::withUTF8String((kind & 0x80) ? "Back soon" : "", text);
        return fuzzEncoded(NMakeObject<QVPVideoLockScreen>(uint8_t(bytes.next() & 1), text.get()).get());
    }
    case 8:
        return fuzzEncoded(NMakeObject<QVPVideoSetScreenSize>(bytes.pick(kSides, std::size(kSides)),
            bytes.pick(kSides, std::size(kSides))).get());
    case 9: {
        size_t length = bytes.next() % 64;
        std::vector<uint8_t> token;
        for (size_t i = 0; i < length; ++i)
            token.push_back(bytes.next());
        NSmartPtr<NData> data;
        NData::withBytes(token.data(), token.size(), data);
        return fuzzEncoded(NMakeObject<QVPVideoRDPReconnectToken>(data.get()).get());
    }
    default: {
        // A display mode by its id, or the raw bytes of a message.
        if (kind & 0x80) {
            size_t length = bytes.next() % 48;
            std::vector<uint8_t> raw;
            for (size_t i = 0; i < length; ++i)
                raw.push_back(bytes.next());
            return raw;
        }
        uint32_t display = (kind & 0x40) ? uint32_t(bytes.next()) : 1;
        uint32_t mode = bytes.next();
        return fuzzEncoded(NMakeObject<QVPVideoMessageSetDisplayMode>(display, mode, 1.0, NIntSize { 0, 0 }).get());
    }
    }
}

constexpr char kFuzzDisplays[][200] = {
    R"({"device": {"osVersion": "13.1.0"}, "displays": {"list": [{"id": 1, "width": 96, "height": 64}], "scene": "static"}})",
    R"({"device": {"osVersion": "13.1.0"}, "displays": {"list": [{"id": 1, "width": 80, "height": 48, "scale": 2}], "scene": {"name": "scroll", "fps": 60, "animate": true}}})",
};

int64_t fuzzDisplayWidth()
{
    NSmartPtr<vmac::WindowServer> server;
    vmac::WindowServer::current(server);
    NSmartPtr<vmac::DisplayMode> mode;
    if (server)
        server->copyDisplayMode(1, mode);
    return mode ? mode->width() : -1;
}

} // namespace

N_REGISTER_CLASS(FuzzRateEncoder, NVideoEncoder, 0);
N_REGISTER_CLASS(FuzzQualityEncoder, NVideoEncoder, 0);

int fuzzSession(const uint8_t* data, size_t size, bool check = true);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    // A first session makes what the process keeps across sessions (the
    // machine's dispatch threads, the codec's tables), so that what an input
    // leaves behind is its own.
    static const bool warm = [] {
        const uint8_t session[] = { 0x10, 0, 1, 0, 1, 3, 0, 12, 11, 0, 0, 0, 0, 2, 1, 2, 7, 6, 0, 7, 6, 1, 1, 12, 11, 0,
            0, 0, 0, 3, 5, 5, 5, 5, 4, 1 };
        (void)fuzzSession(session, sizeof session, false);
        return true;
    }();
    (void)warm;
    return fuzzSession(data, size);
}

int fuzzSession(const uint8_t* data, size_t size, bool check)
{
    if (size < 1)
        return 0;
    FuzzBytes bytes { data, size };
    uint8_t setup = bytes.next();
    static int scene = -1;
    if (scene != (setup >> 6) % 2) {
        scene = (setup >> 6) % 2;
        fuzzCheck(vmac::Machine::resetForTesting(kFuzzDisplays[scene]).ok());
    }
    {
        FuzzEncoderLimits& limits = fuzzLimits();
        std::lock_guard<std::mutex> lock(limits.lock);
        const int32_t widths[] = { 1920, 640, 16, 4096 };
        const int32_t macroblocks[] = { 0, 0, 8160, 40 };
        limits.maxWidth = widths[setup & 3];
        limits.maxHeight = limits.maxWidth * 9 / 16;
        limits.maxMacroblocks = macroblocks[(setup >> 2) & 3];
        limits.rateControl = setup & 0x10;
    }
    int threads = fuzzThreadCount();
    bool hooks = fuzzHeapHooks();
    int64_t widthBefore = fuzzDisplayWidth();
    int64_t heapBefore = gHeapBytes.load();
    gHeapPeak = heapBefore;
    double area = 0;
    {
        NSmartPtr<QVPServerParams> params;
        QVPServerParams::create(params);
        params->setQC(setup & 0x20);
        params->m_disableOpenCL = true;
        FuzzVideoClock clock;
        NSmartPtr<QVPVideoServer> server = NMakeObject<QVPVideoServer>();
        NSmartPtr<FuzzChannel> channel = NMakeObject<FuzzChannel>();
        NSmartPtr<FuzzFailures> failures = NMakeObject<FuzzFailures>();
        server->addFailureListener(
            NSelectorBase<QVPServerModuleFailureEvent>::createWeak(failures.get(), &FuzzFailures::failed));
        server->setClockForTesting(clock.clock());
        NSmartPtr<QVPChannelParams> channelParams = NMakeObject<QVPChannelParams>(params.get(), 1, nullptr, nullptr,
            nullptr);
        (void)server->start(channelParams.get());
        server->setChannelStreamForTesting(channel.get());
        for (int count = 0; bytes.more() && count < 24; ++count) {
            std::vector<uint8_t> message = fuzzMessage(bytes, area);
            (void)server->handleMessage(message.data(), message.size());
            // Now and then the thread turns before the next message.
            uint8_t pause = bytes.next();
            if (pause & 1)
                clock.turns(1 + (pause >> 1) % 8, 0.5);
        }
        clock.turns(4, 1.0);
        server->stop();
        NMainRunLoop::shared()->runFor(0.0);
        channel->check();
        fuzzCheck(failures->m_count.load() <= 1);
        fuzzCheck(fuzzDisplayWidth() == widthBefore);
    }
    if (!check)
        return 0;
    fuzzCheck(fuzzWaitForThreads(threads));
    if (hooks) {
        // At its height: a few pictures of the largest size asked for, in
        // the capture's pool and the encoder, beside a fixed amount.
        int64_t bound = 64 * kMiB + int64_t(12.0 * area * 4.0);
        fuzzCheck(gHeapPeak.load() - heapBefore <= bound);
    }
    return 0;
}
