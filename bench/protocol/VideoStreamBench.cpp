// The video channel streaming the virtual Mac's scrolling scene at
// 1920x1080 (60 frames a second on the main loop) over loopback TCP to an
// in-process viewer that acknowledges every frame, for openh264 and for the
// screen codec; beside it, in the same run, the same encoder fed the same
// frames directly (the anchor). Further variants delay every acknowledgement
// by 50 or 200 ms: the rate then follows the frames in flight (the window of
// 3 lets out up to 5) over the round trip, up to the display's 60.
// Goals: 60 frames a second with acknowledgements (every frame the display
// gives) and, where the encoder is the slower side, at least 90 % of the
// anchor's rate.

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/media/MCodecParams.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaTransform.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NVideoIn.h"
#include "ZuShared/media/QVPNVSEncoder.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "bench/net/NetBenchSupport.h"
#include "platform/display/DesktopScene.h"
#include "platform/display/WindowServer.h"
#include "platform/machine/Machine.h"
#include "protocol/QVPChannelMessage.h"
#include "protocol/QVPServerParams.h"
#include "protocol/QVPVideoMessages.h"
#include "protocol/QVPVideoServer.h"

namespace {

constexpr char kVideoBenchScenario[] = R"({"device": {"osVersion": "13.1.0"}, "displays": {"list": [
    {"id": 1, "width": 1920, "height": 1080}], "scene": {"name": "scroll", "fps": 60, "animate": true}}})";
constexpr double kVideoBenchSeconds = 3.0;
constexpr int kVideoBenchAnchorFrames = 60;

void videoBenchQuiet()
{
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    (void)quiet;
}

bool videoBenchMachine()
{
    static const bool loaded = vmac::Machine::resetForTesting(kVideoBenchScenario).ok();
    return loaded;
}

// Writes the channel to one end of a loopback TCP connection.
class VideoBenchSocketStream : public NOutputStream {
    N_CLASS(VideoBenchSocketStream, NOutputStream)
public:
    explicit VideoBenchSocketStream(int fd)
        : m_fd(fd)
    {
    }
    NResult write(const void* buffer, uint64_t length) override
    {
        const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
        while (length > 0) {
            ssize_t sent = ::send(m_fd, bytes, length, MSG_NOSIGNAL);
            if (sent <= 0)
                return NResult { kNResultFail };
            bytes += sent;
            length -= uint64_t(sent);
        }
        return NResult { kNResultOK };
    }

private:
    int m_fd;
};

std::vector<uint8_t> videoBenchEncoded(MDataCoding* message)
{
    QVPChannelMessageBuffer buffer;
    if (buffer.encode(message).failed())
        return {};
    return std::vector<uint8_t>(buffer.bytes(), buffer.bytes() + buffer.length());
}

// The viewer: reads the channel's messages off the socket and acknowledges
// every frame that asks for it, at once or after a delay.
class VideoBenchViewer {
public:
    VideoBenchViewer(int fd, QVPVideoServer* server, double ackDelay)
        : m_fd(fd)
        , m_server(server)
        , m_delay(ackDelay)
    {
        QVPVideoMessageFrameAck ack(0, 0, 0);
        m_ack = videoBenchEncoded(&ack);
        m_thread = std::thread([this] { run(); });
    }
    ~VideoBenchViewer()
    {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
    }
    int64_t frames() const { return m_frames; }

private:
    using Clock = std::chrono::steady_clock;

    void run()
    {
        std::vector<uint8_t> buffer;
        uint8_t chunk[65536];
        std::deque<Clock::time_point> due;
        while (!m_stop) {
            while (!due.empty() && due.front() <= Clock::now()) {
                (void)m_server->handleMessage(m_ack.data(), m_ack.size());
                due.pop_front();
            }
            pollfd watch { m_fd, POLLIN, 0 };
            if (::poll(&watch, 1, 1) <= 0)
                continue;
            ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                break;
            buffer.insert(buffer.end(), chunk, chunk + got);
            size_t offset = 0;
            while (true) {
                uint64_t raw = 0;
                size_t at = offset;
                int shift = 0;
                bool complete = false;
                while (at < buffer.size() && shift < 64) {
                    raw |= uint64_t(buffer[at] & 0x7f) << shift;
                    shift += 7;
                    if (!(buffer[at++] & 0x80)) {
                        complete = true;
                        break;
                    }
                }
                uint64_t length = raw >> 1;
                if (!complete || at + length > buffer.size())
                    break;
                // A frame data message: field 0 is its type, 7. Every frame
                // of the channel asks for an acknowledgement.
                if (length >= 2 && buffer[at + 1] == kQVPVideoFrameData * 2) {
                    ++m_frames;
                    due.push_back(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(m_delay)));
                }
                offset = at + length;
            }
            buffer.erase(buffer.begin(), buffer.begin() + long(offset));
        }
    }

    int m_fd;
    QVPVideoServer* m_server;
    double m_delay;
    std::vector<uint8_t> m_ack;
    std::atomic<bool> m_stop { false };
    std::atomic<int64_t> m_frames { 0 };
    std::thread m_thread;
};

// One session: the viewer's client information and start request, then
// the frames of kVideoBenchSeconds.
void VideoStream(benchmark::State& state, int64_t codec, double ackDelay)
{
    videoBenchQuiet();
    if (!videoBenchMachine()) {
        state.SkipWithError("the scenario was refused");
        return;
    }
    int64_t frames = 0;
    double seconds = 0;
    for (auto _ : state) {
        int fds[2];
        if (!netBenchLoopbackPair(fds)) {
            state.SkipWithError("no loopback pair");
            return;
        }
        NSmartPtr<QVPServerParams> params;
        QVPServerParams::create(params);
        NSmartPtr<QVPVideoServer> server = NMakeObject<QVPVideoServer>();
        NSmartPtr<QVPChannelParams> channel = NMakeObject<QVPChannelParams>(params.get(), 1, nullptr, nullptr, nullptr);
        (void)server->start(channel.get());
        NSmartPtr<VideoBenchSocketStream> stream = NMakeObject<VideoBenchSocketStream>(fds[1]);
        server->setChannelStreamForTesting(stream.get());
        {
            VideoBenchViewer viewer(fds[0], server.get(), ackDelay);
            QVPVideoMessageClientInfo info;
            info.m_codecs.append(codec);
            info.m_h264 = QVPVideoCodecLimits { 0, 0, 1920, 1080, 0 };
            std::vector<uint8_t> bytes = videoBenchEncoded(&info);
            (void)server->handleMessage(bytes.data(), bytes.size());
            const int64_t codecs[] = { codec };
            NGrowableArray<int64_t> list = QVPVideoMakeList(codecs, 1);
            QVPVideoMessageStartVideo start(1, NIntRect { 0, 0, 1920, 1080 }, NIntSize { 1920, 1080 },
                codec == kQVPVideoCodecH264 ? 0 : -1, list, QVPVideoCodecLimits { 0, 0, 1920, 1080, 0 },
                QVPVideoCodecLimits {});
            list.freeStorage();
            bytes = videoBenchEncoded(&start);
            (void)server->handleMessage(bytes.data(), bytes.size());
            // Let the first frame through, then count.
            NMainRunLoop::shared()->runUntil([&] { return viewer.frames() > 0; }, 10);
            int64_t before = viewer.frames();
            auto began = std::chrono::steady_clock::now();
            NMainRunLoop::shared()->runFor(kVideoBenchSeconds);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            frames += viewer.frames() - before;
            server->stop();
        }
        ::close(fds[0]);
        ::close(fds[1]);
    }
    state.counters["fps"] = seconds > 0 ? double(frames) / seconds : 0;
}

// The anchor: the same encoder fed frames of the same scene directly.
void VideoEncoderDirect(benchmark::State& state, int64_t codec)
{
    videoBenchQuiet();
    if (!videoBenchMachine()) {
        state.SkipWithError("the scenario was refused");
        return;
    }
    int32_t subType = codec == kQVPVideoCodecH264 ? kNMediaType420v : kNMediaTypeRGBA;
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    NSmartPtr<NObject> object;
    factory->createInstance(NNameMatch::ByPointer, NVideoIn::kClassName, 0, object);
    NSmartPtr<NVideoIn> source(NCast<NVideoIn>(object.get()));
    NSmartPtr<NMediaType> type;
    NMediaType::createVideo(subType, type);
    if (!source || source->setOutputType(type.get()).failed()
        || NCast<MVideoInScreenCapture>(source.get())
               ->setParams(1, codec == kQVPVideoCodecH264 ? 4 : 5, NIntRect { 0, 0, 1920, 1080 },
                   NIntRect { 0, 0, 1920, 1080 })
               .failed()
        || source->setState(1).failed()) {
        state.SkipWithError("no screen source");
        return;
    }
    // Copies of the frames the source delivers while the scene scrolls.
    std::vector<NSmartPtr<NMediaSample>> frames;
    NSmartPtr<NMediaSample> previous;
    NMainRunLoop::shared()->runUntil([&] {
        bool flag = false;
        NSmartPtr<NMediaSample> sample;
        (void)source->copyLatestSample(sample, flag);
        if (sample && sample != previous) {
            // The source's surfaces go back to its pool: keep copies, read
            // under the surface's lock.
            NMediaSampleBuffer* buffer = sample->bufferNoRetain();
            auto* locking = NCast<MMediaSampleBufferLocking>(buffer);
            if (buffer && (!locking || locking->lock().ok())) {
                // With the changed rectangles, which the screen codec reads.
                NSmartPtr<NDictionary> attachments;
                sample->copyAttachments(attachments);
                NSmartPtr<NMediaSample> copy;
                NMediaSample::createWithBytes(sample->typeNoRetain(), buffer->bytes(), buffer->length(), 0,
                    attachments.get(), sample->timeStamp(), copy);
                if (locking)
                    locking->unlock();
                frames.push_back(copy);
            }
            previous = sample;
        }
        return frames.size() >= size_t(kVideoBenchAnchorFrames);
    }, 30);
    (void)source->setState(0);
    if (frames.empty()) {
        state.SkipWithError("no frames captured");
        return;
    }
    NSmartPtr<NObject> made;
    factory->createInstance(NNameMatch::ByContent, codec == kQVPVideoCodecH264 ? "NOpenH264Encoder" : "QVPNVSEncoder",
        0, made);
    NSmartPtr<NVideoEncoder> encoder(NCast<NVideoEncoder>(made.get()));
    // As the video server offers them: the H.264 encoder a plain type of the
    // frame size, the screen codec the source's own type.
    NSmartPtr<NMutableMediaType> plain;
    NMutableMediaType::createVideo(subType, plain);
    plain->setIntForKey(kNMediaTypeWidth, 1920);
    plain->setIntForKey(kNMediaTypeHeight, 1080);
    NMediaType* offered = codec == kQVPVideoCodecH264 ? plain.get() : frames.front()->typeNoRetain();
    if (auto* openCL = NCast<MQVPEncoderOpenCL>(made.get()))
        openCL->setShouldUseOpenCL(false);
    if (!encoder || encoder->setInputType(offered).failed()) {
        state.SkipWithError("the encoder refused the frames");
        return;
    }
    int64_t encoded = 0;
    for (auto _ : state) {
        for (const NSmartPtr<NMediaSample>& frame : frames) {
            if (encoder->putSample(frame.get(), 0).failed()) {
                state.SkipWithError("the encoder refused a frame");
                return;
            }
            NSmartPtr<NMediaSample> out;
            for (encoder->pullSample(out); out; encoder->pullSample(out))
                ++encoded;
        }
    }
    state.counters["fps"] = benchmark::Counter(double(encoded), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK_CAPTURE(VideoEncoderDirect, openh264, kQVPVideoCodecH264)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(VideoStream, openh264, kQVPVideoCodecH264, 0.0)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(VideoStream, openh264_ack50ms, kQVPVideoCodecH264, 0.05)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(VideoStream, openh264_ack200ms, kQVPVideoCodecH264, 0.2)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(VideoEncoderDirect, nvs, kQVPVideoCodecNVS)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(VideoStream, nvs, kQVPVideoCodecNVS, 0.0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(VideoStream, nvs_ack50ms, kQVPVideoCodecNVS, 0.05)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
