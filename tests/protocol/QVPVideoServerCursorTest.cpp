// The video server's pointer, curtain and screen notices, played against a
// scripted capture source that brings its own cursor monitor, and against
// the virtual Mac's own cursor monitor.

#include "protocol/QVPVideoServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/mac/NMouseEventsHandlerMac.h"
#include "ZuShared/mac/NSystemEventInjectionMac.h"
#include "platform/display/CursorServer.h"
#include "platform/events/EventSystem.h"
#include "protocol/QVPVideoServerCursorCache.h"
#include "tests/protocol/CursorTestSupport.h"
#include "tests/protocol/VideoServerHarness.h"
#include "tests/support/NLogCapture.h"
#include "tests/transport/TransportTestSupport.h"

using namespace videotest;
using cursortest::image;
using cursortest::pixelsOf;
using transporttest::RecordingOutputStream;
using transporttest::fromHex;
using transporttest::hex;

namespace {

constexpr char kCursorOneDisplay[] = R"({"displays": {"list": [{"id": 1, "width": 1280, "height": 720}],
    "scene": "static"}})";

// What the viewer learnt about the cursor, one entry per cursor message.
struct CursorEvent {
    int type;
    int64_t index;
    std::vector<uint8_t> pixels;
    int64_t hotspotX;
    int64_t hotspotY;
    double scale;
};

std::vector<CursorEvent> cursorImages(VideoHarness& harness)
{
    std::vector<CursorEvent> out;
    int fresh = 0;
    int cached = 0;
    for (int type : harness.types()) {
        if (type == kQVPVideoNewCursorImage) {
            QVPVideoMessageNewCursorImage message;
            EXPECT_EQ(harness.nth(type, fresh++, &message), 0);
            out.push_back({ type, message.m_cacheIndex, pixelsOf(message.m_image.get()), message.m_hotspotX,
                message.m_hotspotY, message.m_scale });
        } else if (type == kQVPVideoUseCachedCursor) {
            QVPVideoMessageUseCachedCursor message;
            EXPECT_EQ(harness.nth(type, cached++, &message), 0);
            out.push_back({ type, message.m_cacheIndex, {}, 0, 0, 0 });
        }
    }
    return out;
}

// The control packets a transport writer wrote, each as its hex (kind,
// channel 0, zig-zag length, payload); writes may carry several.
std::vector<std::string> controlPackets(RecordingOutputStream* output)
{
    std::vector<uint8_t> bytes = output->allBytes();
    std::vector<std::string> out;
    size_t at = 0;
    while (at + 3 <= bytes.size()) {
        size_t length = size_t(bytes[at + 2] >> 1);
        if (bytes[at + 1] != 0 || (bytes[at + 2] & 0x81) || at + 3 + length > bytes.size())
            break;
        out.push_back(hex(bytes.data() + at, 3 + length));
        at += 3 + length;
    }
    return out;
}

size_t cursorImageCount(VideoHarness& harness)
{
    return size_t(harness.count(kQVPVideoNewCursorImage) + harness.count(kQVPVideoUseCachedCursor));
}

} // namespace

class QVPVideoServerCursorTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting(kCursorOneDisplay).m_code, 0);
        encoderScript().reset();
        std::lock_guard<std::mutex> lock(encoderScript().mutex);
        encoderScript().mode = EncoderScript::Rate;
    }
    void TearDown() override
    {
        encoderScript().reset();
        NMainRunLoop::shared()->runFor(0.05);
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    // A harness over a scripted source whose monitor shows `current`.
    std::unique_ptr<VideoHarness> startWith(NBitmapGeneric* current, int64_t cacheSize,
        std::vector<int64_t> options = {}, QVPTransportSrc* src = nullptr, QVPTransportDest* dest = nullptr)
    {
        source = NMakeObject<CursorVideoIn>();
        monitor = source->m_monitor;
        monitor->setCurrent(current, NIntPoint { 1, 2 }, 1.0, true);
        NSmartPtr<QVPServerParams> params;
        QVPServerParams::create(params);
        params->setVideoIn(source.get());
        auto harness = std::make_unique<VideoHarness>(params.get(), src, dest);
        harness->clientInfo({ 2 }, options, cacheSize);
        harness->startVideo(640, 360, 0, { 2 });
        EXPECT_TRUE(harness->waitUntil([&] { return harness->server->stateForTesting().videoState == 1; }));
        return harness;
    }

    NSmartPtr<CursorVideoIn> source;
    NSmartPtr<ScriptedMouseMonitor> monitor;
};

// The initial pointer goes into slot 0; then B, A, C through a cache of two
// slots: B new in slot 1, A from slot 0, C replaces B in slot 1.
TEST_F(QVPVideoServerCursorTest, ImagesGoThroughTheViewersCache)
{
    NSmartPtr<NBitmapGeneric> a = image(1);
    NSmartPtr<NBitmapGeneric> b = image(60);
    NSmartPtr<NBitmapGeneric> c = image(120);
    std::unique_ptr<VideoHarness> harness = startWith(a.get(), 2);
    ASSERT_TRUE(harness->waitForCount(kQVPVideoCursorVisibility, 1));
    EXPECT_EQ(monitor->starts(), 1);

    const NBitmapGeneric* sequence[] = { b.get(), a.get(), c.get() };
    for (const NBitmapGeneric* next : sequence) {
        size_t before = cursorImageCount(*harness);
        monitor->image(const_cast<NBitmapGeneric*>(next), 1, 2, 1.0);
        ASSERT_TRUE(harness->waitUntil([&] { return cursorImageCount(*harness) > before; }));
    }
    std::vector<CursorEvent> events = cursorImages(*harness);
    ASSERT_EQ(events.size(), 4u);
    struct Expected {
        int type;
        int64_t index;
        NBitmapGeneric* image;
    };
    const Expected expected[] = {
        { kQVPVideoNewCursorImage, 0, a.get() },
        { kQVPVideoNewCursorImage, 1, b.get() },
        { kQVPVideoUseCachedCursor, 0, nullptr },
        { kQVPVideoNewCursorImage, 1, c.get() },
    };
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].type, expected[i].type);
        EXPECT_EQ(events[i].index, expected[i].index);
        if (expected[i].image) {
            EXPECT_EQ(events[i].pixels, pixelsOf(expected[i].image));
            EXPECT_EQ(events[i].hotspotX, 1);
            EXPECT_EQ(events[i].hotspotY, 2);
        }
    }
    QVPVideoMessageCursorVisibility visible;
    ASSERT_EQ(harness->nth(kQVPVideoCursorVisibility, 0, &visible), 0);
    EXPECT_TRUE(visible.m_visible);

    // The cache lives on through a stop and a new start: A is still known.
    harness->send(videomsgtest::handMade(kQVPVideoStopVideo, [](MDataEncoder*) { }));
    ASSERT_TRUE(harness->waitUntil([&] { return harness->server->stateForTesting().videoState == 0; }));
    EXPECT_GE(monitor->stops(), 1);
    harness->startVideo(640, 360, 0, { 2 });
    ASSERT_TRUE(harness->waitForCount(kQVPVideoCursorVisibility, 2));
    events = cursorImages(*harness);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[4].type, kQVPVideoUseCachedCursor);
    EXPECT_EQ(events[4].index, 0);
}

// Without a cache every image goes whole, with no slot.
TEST_F(QVPVideoServerCursorTest, WithoutACacheEveryImageIsSentWhole)
{
    NSmartPtr<NBitmapGeneric> a = image(1);
    std::unique_ptr<VideoHarness> harness = startWith(a.get(), 0);
    ASSERT_TRUE(harness->waitForCount(kQVPVideoNewCursorImage, 1));
    monitor->image(a.get(), 1, 2, 1.0);
    ASSERT_TRUE(harness->waitForCount(kQVPVideoNewCursorImage, 2));
    for (const CursorEvent& event : cursorImages(*harness)) {
        EXPECT_EQ(event.type, kQVPVideoNewCursorImage);
        EXPECT_EQ(event.index, -1);
        EXPECT_EQ(event.pixels, pixelsOf(a.get()));
    }
    for (const std::vector<uint8_t>& bytes : harness->stream->messages()) {
        if (bytes.size() > 1 && (bytes[1] >> 1) == kQVPVideoNewCursorImage) {
            std::vector<int64_t> fields = videomsgtest::fieldsOf(bytes);
            EXPECT_EQ(std::count(fields.begin(), fields.end(), 4), 0);
        }
    }
    NSmartPtr<QVPVideoServerCursorCache> cache;
    harness->server->cursorCacheForTesting(cache);
    EXPECT_FALSE(cache);
}

// A viewer's cache size is bounded before any slot is made.
TEST_F(QVPVideoServerCursorTest, HugeCacheSizeIsBounded)
{
    VideoHarness harness;
    harness.clientInfo({ 2 }, {}, int64_t(1) << 40);
    ASSERT_TRUE(harness.waitForCount(kQVPVideoDisplayInfo, 1));
    NSmartPtr<QVPVideoServerCursorCache> cache;
    harness.server->cursorCacheForTesting(cache);
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->count(), QVPVideoServer::kMaxCursorCacheSize);
}

// Only the newest position and image reach the viewer; a pointer that comes
// back to the position last sent leaves the one before it to be sent.
TEST_F(QVPVideoServerCursorTest, OnlyTheNewestOfEachIsSent)
{
    NSmartPtr<NBitmapGeneric> a = image(1);
    std::unique_ptr<VideoHarness> harness = startWith(a.get(), 8);
    ASSERT_TRUE(harness->waitForCount(kQVPVideoCursorVisibility, 1));
    monitor->move(5, 6);
    ASSERT_TRUE(harness->waitForCount(kQVPVideoCursorLocation, 1));

    QVPVideoServerTestAccess::whileHeld(harness->server.get(), [&] {
        monitor->move(10.5, 20.25);
        monitor->move(5, 6);
        monitor->image(image(30).get(), 0, 0, 1.0);
        monitor->image(image(90).get(), 4, 4, 2.0);
        monitor->visibility(false);
        monitor->visibility(true);
        monitor->visibility(false);
        NMainRunLoop::shared()->runFor(0.05);
    });
    ASSERT_TRUE(harness->waitForCount(kQVPVideoCursorVisibility, 2));
    ASSERT_TRUE(harness->waitForCount(kQVPVideoCursorLocation, 2));
    NMainRunLoop::shared()->runFor(0.05);

    EXPECT_EQ(harness->count(kQVPVideoCursorLocation), 2);
    QVPVideoMessageCursorLocation location;
    ASSERT_EQ(harness->nth(kQVPVideoCursorLocation, 1, &location), 0);
    EXPECT_EQ(location.m_x, 10.5);
    EXPECT_EQ(location.m_y, 20.25);
    std::vector<CursorEvent> events = cursorImages(*harness);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].pixels, pixelsOf(image(90).get()));
    EXPECT_EQ(events[1].hotspotX, 4);
    EXPECT_EQ(events[1].scale, 2.0);
    EXPECT_EQ(harness->count(kQVPVideoCursorVisibility), 2);
    QVPVideoMessageCursorVisibility visibility;
    ASSERT_EQ(harness->nth(kQVPVideoCursorVisibility, 1, &visibility), 0);
    EXPECT_FALSE(visibility.m_visible);

    // The same position again is not sent.
    monitor->move(10.5, 20.25);
    NMainRunLoop::shared()->runFor(0.05);
    EXPECT_EQ(harness->count(kQVPVideoCursorLocation), 2);
}

// A monitor without an image gives way to the built-in arrow.
TEST_F(QVPVideoServerCursorTest, DefaultArrowWhenTheMonitorHasNone)
{
    std::unique_ptr<VideoHarness> harness = startWith(nullptr, 4);
    ASSERT_TRUE(harness->waitForCount(kQVPVideoCursorVisibility, 1));
    QVPVideoMessageNewCursorImage arrow;
    ASSERT_EQ(harness->nth(kQVPVideoNewCursorImage, 0, &arrow), 0);
    ASSERT_TRUE(arrow.m_image);
    EXPECT_EQ(arrow.m_image->size().width, 48);
    EXPECT_EQ(arrow.m_image->size().height, 48);
    EXPECT_EQ(arrow.m_image->format(), kNBitmapFormatBGRA32);
    EXPECT_EQ(arrow.m_hotspotX, 3);
    EXPECT_EQ(arrow.m_hotspotY, 5);
    EXPECT_EQ(arrow.m_scale, 2.0);
    EXPECT_EQ(arrow.m_cacheIndex, 0);
    // The tip is black and opaque; the corner is transparent.
    const uint8_t* tip = arrow.m_image->rowAddress(5) + 3 * 4;
    EXPECT_EQ(tip[0], 0);
    EXPECT_EQ(tip[3], 255);
    EXPECT_EQ(arrow.m_image->rowAddress(47)[47 * 4 + 3], 0);

    NSmartPtr<NBitmap> decoded;
    QVPVideoServer::createDefaultCursor(decoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(pixelsOf(decoded.get()), pixelsOf(arrow.m_image.get()));
}

// Option 4: no monitor, no image, no visibility.
TEST_F(QVPVideoServerCursorTest, NoTrackingSendsNoCursor)
{
    std::unique_ptr<VideoHarness> harness = startWith(image(1).get(), 4, { 4 });
    monitor->move(3, 4);
    monitor->image(image(2).get(), 0, 0, 1.0);
    NMainRunLoop::shared()->runFor(0.1);
    EXPECT_EQ(harness->count(kQVPVideoNewCursorImage), 0);
    EXPECT_EQ(harness->count(kQVPVideoUseCachedCursor), 0);
    EXPECT_EQ(harness->count(kQVPVideoCursorVisibility), 0);
    EXPECT_EQ(harness->count(kQVPVideoCursorLocation), 0);
    EXPECT_EQ(monitor->starts(), 0);
}

// The capture size goes to the source, the token is kept and handed to the
// next source, a logon error is sent once and a state change once per
// report.
TEST_F(QVPVideoServerCursorTest, ScreenSizeTokenLogonErrorAndStateChange)
{
    std::unique_ptr<VideoHarness> harness = startWith(image(1).get(), 0);
    harness->send(NMakeObject<QVPVideoSetScreenSize>(1280, 720).get());
    ASSERT_TRUE(harness->waitUntil([&] { return source->sizes().size() == 1; }));
    EXPECT_EQ(source->sizes()[0], (std::pair<int64_t, int64_t> { 1280, 720 }));

    NSmartPtr<NData> token;
    NData::withBytes("tok", 3, token);
    harness->send(NMakeObject<QVPVideoRDPReconnectToken>(token.get()).get());
    ASSERT_TRUE(harness->waitUntil([&] {
        NSmartPtr<NData> kept;
        harness->server->reconnectTokenForTesting(kept);
        return kept && kept->length() == 3;
    }));
    EXPECT_TRUE(source->tokens().empty());
    harness->startVideo(640, 360, 0, { 2 });
    ASSERT_TRUE(harness->waitUntil([&] { return !source->tokens().empty(); }));
    EXPECT_EQ(source->tokens().back(), "tok");
    ASSERT_TRUE(harness->waitUntil([&] { return harness->server->stateForTesting().videoState == 1; }));

    source->logonError(-5);
    source->push(1);
    ASSERT_TRUE(harness->waitForCount(kQVPVideoRDPLogonError, 1));
    source->push(2);
    ASSERT_TRUE(harness->waitForCount(kQVPVideoFrameData, 1));
    NMainRunLoop::shared()->runFor(0.05);
    EXPECT_EQ(harness->count(kQVPVideoRDPLogonError), 1);
    QVPVideoRDPLogonError logon;
    ASSERT_EQ(harness->nth(kQVPVideoRDPLogonError, 0, &logon), 0);
    EXPECT_EQ(logon.m_errorCode, -5);

    // Two starts on the one source: it is listened to once, so each report
    // is announced once.
    EXPECT_EQ(source->stateListeners.count(), 1u);
    NLogCapture log;
    source->stateChanged();
    ASSERT_TRUE(harness->waitForCount(kQVPVideoStateChange, 1));
    NMainRunLoop::shared()->runFor(0.05);
    EXPECT_EQ(harness->count(kQVPVideoStateChange), 1);
    QVPVideoStateChange change;
    ASSERT_EQ(harness->nth(kQVPVideoStateChange, 0, &change), 0);
    EXPECT_FALSE(change.m_state);
    EXPECT_TRUE(log.contains("videoInDidChangeState"));
}

// The transport's curtain packets: one query per hello, one status message
// per status packet however many hellos came, the request on as on and any
// other value as off; none of them on a quick-connect connection.
TEST_F(QVPVideoServerCursorTest, CurtainGoesThroughTheTransport)
{
    struct Case {
        const char* name;
        bool quickConnect;
    };
    const Case cases[] = { { "session agent", false }, { "quick-connect", true } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<RecordingOutputStream> output = NMakeObject<RecordingOutputStream>();
        NSmartPtr<QVPTransportDest> dest;
        QVPTransportDest::create(dest);
        dest->setOutputStream(output, true);
        dest->enableMultichannel();
        NSmartPtr<QVPTransportSrc> src;
        QVPTransportSrc::create(dest.get(), src);
        NSmartPtr<QVPServerParams> params;
        QVPServerParams::create(params);
        params->setQC(c.quickConnect);
        {
            VideoHarness harness(params.get(), src.get(), dest.get());
            auto written = [&](size_t count) {
                return harness.waitUntil([&] { return controlPackets(output.get()).size() >= count; });
            };
            for (int hello = 1; hello <= 2; ++hello) {
                harness.hello();
                ASSERT_TRUE(harness.waitForCount(kQVPVideoServerInfo, hello));
                if (!c.quickConnect)
                    ASSERT_TRUE(written(size_t(hello)));
            }
            std::vector<uint8_t> status = fromHex("0a 00 04 01 01");
            ASSERT_EQ(src->processInput(status.data(), status.size()).m_code, 0);
            NSmartPtr<NString> text;
            NString::withUTF8String("x", text);
            harness.send(NMakeObject<QVPVideoLockScreen>(1, nullptr).get());
            harness.send(NMakeObject<QVPVideoLockScreen>(2, text.get()).get());
            if (!c.quickConnect)
                ASSERT_TRUE(written(4));
            NMainRunLoop::shared()->runFor(0.05);

            QVPVideoMessageServerInfo info;
            ASSERT_EQ(harness.nth(kQVPVideoServerInfo, 0, &info), 0);
            std::vector<int64_t> capabilities(info.m_capabilities.items,
                info.m_capabilities.items + info.m_capabilities.count);
            EXPECT_EQ(std::count(capabilities.begin(), capabilities.end(), 1), c.quickConnect ? 0 : 1);
            if (c.quickConnect) {
                EXPECT_TRUE(output->allBytes().empty());
                EXPECT_EQ(harness.count(kQVPVideoLockScreenStatus), 0);
                continue;
            }
            EXPECT_EQ(harness.count(kQVPVideoLockScreenStatus), 1);
            QVPVideoLockScreenStatus reported;
            ASSERT_EQ(harness.nth(kQVPVideoLockScreenStatus, 0, &reported), 0);
            EXPECT_EQ(reported.m_locked, 1);
            EXPECT_TRUE(reported.m_lockAvailable);
            EXPECT_EQ(controlPackets(output.get()),
                (std::vector<std::string> { "0b 00 00", "0b 00 00", "09 00 02 01", "09 00 06 00 02 78" }));

            // After stop the status goes nowhere.
            harness.stop();
            ASSERT_EQ(src->processInput(status.data(), status.size()).m_code, 0);
            EXPECT_EQ(harness.count(kQVPVideoLockScreenStatus), 1);
        }
        src->cancel();
        dest->cancel();
        NSmartPtr<QVPMultichannelWriter> writer;
        dest->writerForTesting(writer);
        if (writer)
            writer->waitUntilStopped();
    }
}

// The virtual Mac's own monitor: the viewer's cache always holds the
// Mac's cursor at a UseCachedCursor, and positions follow local moves
// while injected moves are left out.
TEST_F(QVPVideoServerCursorTest, FollowsTheVirtualMacsCursor)
{
    NSmartPtr<ScriptedVideoIn> plain = NMakeObject<ScriptedVideoIn>();
    NSmartPtr<QVPServerParams> params;
    QVPServerParams::create(params);
    params->setVideoIn(plain.get());
    VideoHarness harness(params.get());
    harness.clientInfo({ 2 }, {}, 2);
    harness.startVideo(640, 360, 0, { 2 });
    ASSERT_TRUE(harness.waitForCount(kQVPVideoCursorVisibility, 1));

    NSmartPtr<vmac::CursorServer> cursor;
    vmac::CursorServer::current(cursor);
    NSmartPtr<vmac::EventSystem> events;
    vmac::EventSystem::current(events);
    ASSERT_TRUE(cursor && events);

    // The viewer's own cache, filled as the messages say.
    std::map<int64_t, std::vector<uint8_t>> viewerCache;
    auto macCursor = [&] {
        NSmartPtr<NMouseEventsHandlerMac> handler;
        NMouseEventsHandlerMac::shared(handler);
        NSmartPtr<NBitmapGeneric> now;
        NIntPoint spot {};
        double scale = 0;
        EXPECT_EQ(handler->copyCursorImage(now, &spot, &scale).m_code, 0);
        return pixelsOf(now.get());
    };
    auto check = [&] {
        std::vector<CursorEvent> seen = cursorImages(harness);
        const CursorEvent& last = seen.back();
        if (last.type == kQVPVideoNewCursorImage) {
            viewerCache[last.index] = last.pixels;
            EXPECT_EQ(last.pixels, macCursor());
        } else {
            ASSERT_TRUE(viewerCache.count(last.index));
            EXPECT_EQ(viewerCache[last.index], macCursor());
        }
    };
    check();
    auto setShape = [&](uint8_t seed) {
        std::vector<uint8_t> pixels = pixelsOf(image(seed, 16, 16).get());
        ASSERT_TRUE(cursor->setCursorImage(16, 16, 64, pixels, NPoint { 2, 2 }));
    };
    const uint8_t shapes[] = { 10, 20, 10, 20, 30, 10 };
    double x = 100;
    for (uint8_t shape : shapes) {
        SCOPED_TRACE(int(shape));
        size_t before = cursorImageCount(harness);
        setShape(shape);
        x += 7;
        events->postLocalMouseMove({ x, 50 });
        ASSERT_TRUE(harness.waitUntil([&] { return cursorImageCount(harness) > before; }));
        check();
    }
    ASSERT_TRUE(harness.waitUntil([&] {
        QVPVideoMessageCursorLocation last;
        int n = harness.count(kQVPVideoCursorLocation);
        return n > 0 && harness.nth(kQVPVideoCursorLocation, n - 1, &last) == 0 && last.m_x == x;
    }));
    EXPECT_EQ(harness.count(kQVPVideoUseCachedCursor), 2);

    // An injected move is the viewer's own pointer: it is not sent back.
    int locations = harness.count(kQVPVideoCursorLocation);
    NSmartPtr<NSystemEventInjection> injection;
    NClassFactory::newInstanceOf(injection);
    ASSERT_TRUE(injection);
    ASSERT_EQ(injection->injectMouse(0, false, 400, 400, 0, 0, 0).m_code, 0);
    NMainRunLoop::shared()->runFor(0.1);
    EXPECT_EQ(harness.count(kQVPVideoCursorLocation), locations);
}
