#pragma once

// A video server on its own, as the protocol server would run it, with the
// channel collected in memory: the tests play the viewer by handing it
// messages and reading what it sent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "protocol/QVPChannelMessage.h"
#include "protocol/QVPServerParams.h"
#include "protocol/QVPVideoFrameMessages.h"
#include "protocol/QVPVideoMessageDisplayInfo.h"
#include "protocol/QVPVideoMessages.h"
#include "protocol/QVPVideoServer.h"
#include "transport/QVPTransportDest.h"
#include "transport/QVPTransportSrc.h"
#include "tests/protocol/VideoMessageTestSupport.h"
#include "tests/protocol/VideoServerTestSupport.h"

namespace videotest {

class VideoHarness {
public:
    explicit VideoHarness(QVPServerParams* given = nullptr, QVPTransportSrc* transportSrc = nullptr,
        QVPTransportDest* transportDest = nullptr)
    {
        if (given)
            params = given;
        else
            QVPServerParams::create(params);
        server = NMakeObject<QVPVideoServer>();
        stream = NMakeObject<CollectingStream>();
        recorder = NMakeObject<FailureRecorder>();
        server->addFailureListener(
            NSelectorBase<QVPServerModuleFailureEvent>::createWeak(recorder.get(), &FailureRecorder::failed));
        server->setClockForTesting(clock.clock());
        NSmartPtr<QVPChannelParams> channel = NMakeObject<QVPChannelParams>(params.get(), 1, transportSrc, transportDest,
            nullptr);
        (void)server->start(channel.get());
        server->setChannelStreamForTesting(stream.get());
    }
    ~VideoHarness() { stop(); }

    void stop()
    {
        if (server)
            server->stop();
        NMainRunLoop::shared()->runFor(0.02);
    }

    void send(const std::vector<uint8_t>& message)
    {
        EXPECT_EQ(server->handleMessage(message.data(), message.size()).m_code, 0);
    }
    void send(MDataCoding* message) { send(videomsgtest::encoded(message)); }
    void hello() { send(NMakeObject<QVPVideoMessageClientHello>(1).get()); }
    void clientInfo(std::vector<int64_t> codecs, std::vector<int64_t> options = {}, int64_t cursorCache = 0)
    {
        QVPVideoMessageClientInfo info;
        for (int64_t codec : codecs)
            info.m_codecs.append(codec);
        for (int64_t option : options)
            info.m_options.append(option);
        info.m_h264 = QVPVideoCodecLimits { 0, 0, 1920, 1080, 0 };
        info.m_cursorCacheSize = cursorCache;
        send(&info);
    }
    void startVideo(int64_t width, int64_t height, int64_t quality, std::vector<int64_t> codecs,
        NIntRect source = NIntRect { 0, 0, 1920, 1080 }, QVPVideoCodecLimits h264 = QVPVideoCodecLimits { 0, 0, 1920, 1080, 0 },
        uint32_t display = 1)
    {
        NGrowableArray<int64_t> list = QVPVideoMakeList(codecs.data(), codecs.size());
        QVPVideoMessageStartVideo start(display, source, NIntSize { width, height }, quality, list, h264,
            QVPVideoCodecLimits {});
        list.freeStorage();
        send(&start);
    }
    void ack() { send(NMakeObject<QVPVideoMessageFrameAck>(0, 0, 0).get()); }

    // The type codes of everything sent so far, in order.
    std::vector<int> types()
    {
        std::vector<int> out;
        for (const std::vector<uint8_t>& message : stream->messages())
            out.push_back(message.size() < 2 ? -1 : message[1] >> 1);
        return out;
    }
    int count(int type)
    {
        int n = 0;
        for (int t : types())
            n += t == type;
        return n;
    }
    // The n-th message of the type decoded into `message` (0 when found).
    int32_t nth(int type, int n, MDataCoding* message)
    {
        for (const std::vector<uint8_t>& bytes : stream->messages()) {
            if (bytes.size() < 2 || (bytes[1] >> 1) != type || n-- > 0)
                continue;
            return videomsgtest::decodeBytes(bytes, uint8_t(type), message);
        }
        return kNResultNotFound;
    }
    // Pumps the main run loop (capture starts and display changes run on
    // it) until the condition holds. The default limit only catches a hang:
    // the screen codec's first frame waits for the OpenCL device probe,
    // which starts this program again and may take its own 20 s on a busy
    // machine.
    static constexpr double kHangSeconds = 120;
    bool waitUntil(const std::function<bool()>& condition, double seconds = kHangSeconds)
    {
        return NMainRunLoop::shared()->runUntil(condition, seconds);
    }
    bool waitForCount(int type, int n, double seconds = kHangSeconds)
    {
        return waitUntil([&] { return count(type) >= n; }, seconds);
    }

    FakeVideoClock clock;
    NSmartPtr<QVPServerParams> params;
    NSmartPtr<QVPVideoServer> server;
    NSmartPtr<CollectingStream> stream;
    NSmartPtr<FailureRecorder> recorder;
};

} // namespace videotest
