#include "protocol/QVPVideoMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/coding/NBinaryEncoder.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NSampleWindowList.h"
#include "ZuShared/text/NString.h"
#include "display/QVDisplayConfig.h"
#include "display/QVDisplayInfo.h"
#include "display/QVDisplayManager.h"
#include "display/QVDisplayManagerMac.h"
#include "display/QVDisplayMode.h"
#include "platform/machine/Machine.h"
#include "protocol/QVPVideoFrameMessages.h"
#include "protocol/QVPVideoMessageDisplayInfo.h"
#include "tests/protocol/CursorTestSupport.h"
#include "tests/protocol/VideoMessageTestSupport.h"


namespace {

using namespace videomsgtest;

// The required fields of a start request: display 7, source (-10, 20, 300,
// 200), destination 640 x 480.
void startRequired(MDataEncoder* e)
{
    ok(e->encodeUInt32(7, 1));
    record(e, 2, { -10, 20, 300, 200 });
    record(e, 3, { 640, 480 });
}

// The required fields of a client information.
void clientRequired(MDataEncoder* e)
{
    ok(e->encodeInt64(2, 1));
    ok(e->encodeInt32(11, 2));
    ok(e->encodeInt32(12, 3));
    ok(e->encodeInt32(1920, 4));
    ok(e->encodeInt32(1080, 5));
    ok(e->encodeInt64(64, 7));
}

} // namespace

TEST(QVPVideoMessages, ByteExamples)
{
    struct Case {
        const char* name;
        std::function<std::string()> encode;
        const char* bytes;
    };
    const Case cases[] = {
        { "set screen size 1280x720", [] { QVPVideoSetScreenSize m(1280, 720); return encodedHex(&m); },
            "00 2a 10 80 14 20 a0 0b" },
        { "curtain on without text", [] { QVPVideoLockScreen m(1, nullptr); return encodedHex(&m); }, "00 18 10 02" },
        { "cursor shown", [] { QVPVideoMessageCursorVisibility m(true); return encodedHex(&m); }, "00 24 10 02" },
        { "stop video",
            [] {
                NSmartPtr<NBinaryEncoder> e = NMakeObject<NBinaryEncoder>();
                ok(QVPVideoEncodeStopVideo(e.get()));
                return hex(e->data()->bytes(), e->data()->length());
            },
            "00 0a" },
        { "frame marker begin", [] { QVPVideoMessageFrameMarker m(true); return encodedHex(&m); }, "00 1c 10 02" },
        { "frame marker end", [] { QVPVideoMessageFrameMarker m(false); return encodedHex(&m); }, "00 1c 10 00" },
        { "client hello 3", [] { QVPVideoMessageClientHello m(3); return encodedHex(&m); }, "00 00 10 06" },
        { "use cached cursor 4", [] { QVPVideoMessageUseCachedCursor m(4); return encodedHex(&m); }, "00 22 10 08" },
        { "logon error -5", [] { QVPVideoRDPLogonError m(-5); return encodedHex(&m); }, "00 2e 10 f6 ff ff ff 1f" },
        { "curtain status locked, available",
            [] { QVPVideoLockScreenStatus m(0x101, true); return encodedHex(&m); }, "00 1a 10 02 20 02" },
        { "state change off", [] { QVPVideoStateChange m(false); return encodedHex(&m); }, "00 28 10 00" },
        { "frame ack of zeros", [] { QVPVideoMessageFrameAck m(0, 0, 0); return encodedHex(&m); },
            "00 10 14 00 00 00 00 00 00 00 00 24 00 00 00 00 00 00 00 00 34 00 00 00 00 00 00 00 00" },
        { "error without text", [] { QVPVideoMessageError m(7, nullptr); return encodedHex(&m); }, "00 12 10 0e" },
        { "token", [] {
             NSmartPtr<NData> token;
             NData::withBytes("\xab", 1, token);
             QVPVideoRDPReconnectToken m(token.get());
             return encodedHex(&m);
         },
            "00 2c 16 02 ab" },
        { "token missing", [] { QVPVideoRDPReconnectToken m; return encodedHex(&m); }, "error -5" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.encode(), c.bytes);
    }
}

TEST(QVPVideoMessages, SmallMessagesReadBack)
{
    QVPVideoSetScreenSize size;
    EXPECT_EQ(decodeHex("00 2a 10 80 14 20 a0 0b", kQVPVideoSetScreenSize, &size), 0);
    EXPECT_EQ(size.m_width, 1280);
    EXPECT_EQ(size.m_height, 720);

    // The other order of the fields and an unknown field change nothing; a
    // second occurrence of a field read once is ignored.
    QVPVideoSetScreenSize swapped;
    EXPECT_EQ(decodeHex("00 2a 20 a0 0b f0 01 02 10 80 14 10 02", kQVPVideoSetScreenSize, &swapped), 0);
    EXPECT_EQ(swapped.m_width, 1280);
    EXPECT_EQ(swapped.m_height, 720);

    QVPVideoLockScreen lock;
    EXPECT_EQ(decodeHex("00 18 10 02", kQVPVideoLockScreen, &lock), 0);
    EXPECT_EQ(lock.m_lock, 1);
    EXPECT_FALSE(lock.m_message);
    QVPVideoLockScreen withText(1, videoText("Back soon").get());
    QVPVideoLockScreen lockBack;
    EXPECT_EQ(decodeHex(encodedHex(&withText), kQVPVideoLockScreen, &lockBack), 0);
    ASSERT_TRUE(lockBack.m_message);
    EXPECT_EQ(lockBack.m_message->stdString(), "Back soon");

    QVPVideoMessageCursorLocation location(10.5, 20.25);
    QVPVideoMessageCursorLocation locationBack;
    EXPECT_EQ(decodeHex(encodedHex(&location), kQVPVideoCursorLocation, &locationBack), 0);
    EXPECT_EQ(locationBack.m_x, 10.5);
    EXPECT_EQ(locationBack.m_y, 20.25);
    QVPVideoMessageCursorLocation tenth(0.1, -0.1);
    EXPECT_EQ(decodeHex(encodedHex(&tenth), kQVPVideoCursorLocation, &locationBack), 0);
    EXPECT_EQ(locationBack.m_x, double(0.1f));
    EXPECT_EQ(locationBack.m_y, double(-0.1f));

    QVPVideoRDPLogonError logon;
    EXPECT_EQ(decodeHex("00 2e 10 f6 ff ff ff 1f", kQVPVideoRDPLogonError, &logon), 0);
    EXPECT_EQ(logon.m_errorCode, -5);

    QVPVideoLockScreenStatus status;
    EXPECT_EQ(decodeHex("00 1a 10 02 20 04", kQVPVideoLockScreenStatus, &status), 0);
    EXPECT_EQ(status.m_locked, 1);
    EXPECT_TRUE(status.m_lockAvailable);

    QVPVideoMessageFrameMarker marker;
    EXPECT_EQ(decodeHex("00 1c 10 0a", kQVPVideoFrameMarker, &marker), 0);
    EXPECT_TRUE(marker.m_begin);

    QVPVideoMessageError error;
    EXPECT_EQ(decodeHex("00 12 10 0e 28 04 6f 6b", kQVPVideoError, &error), 0);
    EXPECT_EQ(error.m_code, 7u);
    ASSERT_TRUE(error.m_message);
    EXPECT_EQ(error.m_message->stdString(), "ok");

    QVPVideoRDPReconnectToken token;
    EXPECT_EQ(decodeHex("00 2c 16 02 ab", kQVPVideoRDPReconnectToken, &token), 0);
    ASSERT_TRUE(token.m_token);
    EXPECT_EQ(token.m_token->length(), 1u);

    QVPVideoMessageFrameAck ack;
    QVPVideoMessageFrameAck sent(1.5, -2, 1e9);
    EXPECT_EQ(decodeHex(encodedHex(&sent), kQVPVideoFrameAck, &ack), 0);
    EXPECT_EQ(ack.m_value1, 1.5);
    EXPECT_EQ(ack.m_value2, -2);
    EXPECT_EQ(ack.m_value3, 1e9);

    // Field 0 alone: the type, and nothing for a class to read.
    NBinaryDecoder decoder;
    std::vector<uint8_t> stop = fromHex("00 0a");
    uint8_t type = 0;
    EXPECT_EQ(QVPChannelMessageOpen(decoder, stop.data(), stop.size(), type).m_code, 0);
    EXPECT_EQ(type, kQVPVideoStopVideo);
}

TEST(QVPVideoMessages, RequiredFieldsAndWireTypes)
{
    struct Case {
        const char* name;
        uint8_t type;
        std::function<MDataCoding*()> make;
        const char* bytes;
        int32_t result;
    };
    std::vector<NSmartPtr<NObject>> keep;
    auto hold = [&keep](auto* message) {
        keep.emplace_back(message);
        return static_cast<MDataCoding*>(message);
    };
    const Case cases[] = {
        { "set screen size without height", kQVPVideoSetScreenSize,
            [&] { return hold(new QVPVideoSetScreenSize()); }, "00 2a 10 80 14", kNResultNotFound },
        { "cursor shown as a string", kQVPVideoCursorVisibility,
            [&] { return hold(new QVPVideoMessageCursorVisibility()); }, "00 24 18 04 6f 6b", kNResultNotFound },
        { "ack without its third value", kQVPVideoFrameAck, [&] { return hold(new QVPVideoMessageFrameAck()); },
            "00 10 14 00 00 00 00 00 00 00 00 24 00 00 00 00 00 00 00 00", kNResultNotFound },
        { "ack value cut short", kQVPVideoFrameAck, [&] { return hold(new QVPVideoMessageFrameAck()); },
            "00 10 14 00 00 00", kNResultFail },
        { "hello without version", kQVPVideoClientHello, [&] { return hold(new QVPVideoMessageClientHello()); },
            "00 00", kNResultNotFound },
        { "display mode without size", kQVPVideoSetDisplayMode,
            [&] { return hold(new QVPVideoMessageSetDisplayMode()); },
            "00 3c 10 02 20 04 34 00 00 00 00 00 00 f0 3f", kNResultNotFound },
        { "display mode size missing its height", kQVPVideoSetDisplayMode,
            [&] { return hold(new QVPVideoMessageSetDisplayMode()); },
            "00 3c 10 02 20 04 34 00 00 00 00 00 00 f0 3f 4c 04 00 02", kNResultNotFound },
        { "window list without its list", kQVPVideoWindowList,
            [&] { return hold(new QVPVideoMessageWindowList()); }, "00 16", kNResultNotFound },
        { "token as a string", kQVPVideoRDPReconnectToken,
            [&] { return hold(new QVPVideoRDPReconnectToken()); }, "00 2c 18 02 61", kNResultNotFound },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeHex(c.bytes, c.type, c.make()), c.result);
    }
    // A message without field 0 fails before any class is built.
    NBinaryDecoder decoder;
    std::vector<uint8_t> bytes = fromHex("10 02");
    uint8_t type = 0;
    EXPECT_EQ(QVPChannelMessageOpen(decoder, bytes.data(), bytes.size(), type).m_code, kNResultNotFound);
}

TEST(QVPVideoMessages, FamilyBasesAndCasts)
{
    NSmartPtr<NObject> inFamily = NMakeObject<QVPVideoMessageCursorVisibility>(true);
    NSmartPtr<NObject> outside = NMakeObject<QVPVideoMessageFrameMarker>(true);
    EXPECT_TRUE(inFamily->castTo(QVPVideoMessage::kClassName));
    EXPECT_FALSE(outside->castTo(QVPVideoMessage::kClassName));
    EXPECT_TRUE(inFamily->castTo(MDataCoding::kClassName));
    EXPECT_TRUE(outside->castTo(MDataCoding::kClassName));
    EXPECT_STREQ(inFamily->className(), "QVPVideoMessageCursorVisibility");
    const std::vector<NSmartPtr<NObject>> family = { NMakeObject<QVPVideoMessageServerInfo>(),
        NMakeObject<QVPVideoMessageClientInfo>(), NMakeObject<QVPVideoLockScreen>(),
        NMakeObject<QVPVideoLockScreenStatus>(), NMakeObject<QVPVideoMessageCursorLocation>(),
        NMakeObject<QVPVideoMessageUseCachedCursor>(), NMakeObject<QVPVideoStateChange>(),
        NMakeObject<QVPVideoSetScreenSize>(), NMakeObject<QVPVideoRDPReconnectToken>(),
        NMakeObject<QVPVideoRDPLogonError>() };
    for (const auto& message : family) {
        SCOPED_TRACE(message->className());
        EXPECT_TRUE(message->castTo(QVPVideoMessage::kClassName));
    }
    const std::vector<NSmartPtr<NObject>> others = { NMakeObject<QVPVideoMessageClientHello>(),
        NMakeObject<QVPVideoMessageDisplayInfo>(), NMakeObject<QVPVideoMessageStartVideo>(),
        NMakeObject<QVPVideoMessageMediaType>(), NMakeObject<QVPVideoMessageFrameData>(),
        NMakeObject<QVPVideoMessageFrameAck>(), NMakeObject<QVPVideoMessageError>(),
        NMakeObject<QVPVideoMessageWindowList>(), NMakeObject<QVPVideoMessageSetDisplayMode>() };
    for (const auto& message : others) {
        SCOPED_TRACE(message->className());
        EXPECT_FALSE(message->castTo(QVPVideoMessage::kClassName));
    }
}

TEST(QVPVideoMessages, StartVideoDefaultsAndGroups)
{
    // Only the required fields: quality -1, no codecs, every limit 0.
    QVPVideoMessageStartVideo bare;
    ASSERT_EQ(decodeBytes(handMade(kQVPVideoStartVideo, startRequired), kQVPVideoStartVideo, &bare), 0);
    EXPECT_EQ(bare.m_displayId, 7u);
    EXPECT_EQ(bare.m_srcRectLogical.x, -10);
    EXPECT_EQ(bare.m_srcRectLogical.height, 200);
    EXPECT_EQ(bare.m_dstSizePhysical.width, 640);
    EXPECT_EQ(bare.m_quality, -1);
    EXPECT_EQ(bare.m_codecs.count, 0u);
    EXPECT_EQ(bare.m_h264.macroblocks, 0);
    EXPECT_EQ(bare.m_hevc.macroblocks, 0);

    struct Case {
        const char* name;
        std::function<void(MDataEncoder*)> extra;
        int32_t result;
    };
    const Case cases[] = {
        { "h264 group without its height", [](MDataEncoder* e) {
             ok(e->encodeInt32(0, 6));
             ok(e->encodeInt32(0, 7));
             ok(e->encodeInt32(1920, 8));
         },
            kNResultNotFound },
        { "hevc group with only its first field", [](MDataEncoder* e) { ok(e->encodeInt32(1, 10)); },
            kNResultNotFound },
        { "macroblocks without the hevc pair", [](MDataEncoder* e) { ok(e->encodeInt32(8192, 14)); }, kNResultNotFound },
        { "h264 limits and macroblocks", [](MDataEncoder* e) {
             ok(e->encodeInt32(1, 6));
             ok(e->encodeInt32(2, 7));
             ok(e->encodeInt32(1920, 8));
             ok(e->encodeInt32(1080, 9));
             ok(e->encodeInt32(8192, 14));
             ok(e->encodeInt32(0, 15));
         },
            0 },
        { "quality as a double", [](MDataEncoder* e) { ok(e->encodeDouble(2, 4)); }, kNResultNotFound },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVPVideoMessageStartVideo start;
        std::vector<uint8_t> bytes = handMade(kQVPVideoStartVideo, [&](MDataEncoder* e) {
            startRequired(e);
            c.extra(e);
        });
        EXPECT_EQ(decodeBytes(bytes, kQVPVideoStartVideo, &start), c.result);
        if (c.result == 0 && start.m_h264.width) {
            EXPECT_EQ(start.m_h264.option1, 1);
            EXPECT_EQ(start.m_h264.height, 1080);
            EXPECT_EQ(start.m_h264.macroblocks, 8192);
        }
    }

    QVPVideoMessageStartVideo cutRect;
    std::vector<uint8_t> bytes = handMade(kQVPVideoStartVideo, [](MDataEncoder* e) {
        ok(e->encodeUInt32(7, 1));
        record(e, 2, { 0, 0, 300 });
        record(e, 3, { 640, 480 });
    });
    EXPECT_EQ(decodeBytes(bytes, kQVPVideoStartVideo, &cutRect), kNResultNotFound);

    // Codecs 2 and 5 in wire order; a later bad occurrence keeps those
    // before it.
    QVPVideoMessageStartVideo codecs;
    bytes = handMade(kQVPVideoStartVideo, [](MDataEncoder* e) {
        startRequired(e);
        ok(e->encodeInt64(2, 5));
        ok(e->encodeInt64(5, 5));
        ok(e->encodeInt64(0, 4));
    });
    ASSERT_EQ(decodeBytes(bytes, kQVPVideoStartVideo, &codecs), 0);
    EXPECT_EQ(listOf(codecs.m_codecs), (std::vector<int64_t> { 2, 5 }));
    EXPECT_EQ(codecs.m_quality, 0);
    QVPVideoMessageStartVideo badCodec;
    bytes = handMade(kQVPVideoStartVideo, [](MDataEncoder* e) {
        startRequired(e);
        ok(e->encodeInt64(2, 5));
        ok(e->encodeDouble(5, 5));
    });
    EXPECT_EQ(decodeBytes(bytes, kQVPVideoStartVideo, &badCodec), kNResultNotFound);
    EXPECT_EQ(listOf(badCodec.m_codecs), (std::vector<int64_t> { 2 }));
}

TEST(QVPVideoMessages, StartVideoRoundTripKeepsEveryField)
{
    const int64_t codecList[] = { 2, 1 };
    NGrowableArray<int64_t> codecs = QVPVideoMakeList(codecList, 2);
    QVPVideoCodecLimits h264 { 3, 4, 1920, 1080, 8160 };
    QVPVideoCodecLimits hevc { -1, 6, 4096, 2304, 36864 };
    QVPVideoMessageStartVideo sent(0x80000001u, NIntRect { -1440, 0, 1440, 900 }, NIntSize { 2880, 1800 }, 2,
        codecs, h264, hevc);
    codecs.freeStorage();
    QVPVideoMessageStartVideo back;
    ASSERT_EQ(decodeHex(encodedHex(&sent), kQVPVideoStartVideo, &back), 0);
    EXPECT_EQ(back.m_displayId, 0x80000001u);
    EXPECT_EQ(back.m_srcRectLogical.x, -1440);
    EXPECT_EQ(back.m_srcRectLogical.width, 1440);
    EXPECT_EQ(back.m_dstSizePhysical.height, 1800);
    EXPECT_EQ(back.m_quality, 2);
    EXPECT_EQ(listOf(back.m_codecs), (std::vector<int64_t> { 2, 1 }));
    EXPECT_EQ(back.m_h264.option2, 4);
    EXPECT_EQ(back.m_h264.macroblocks, 8160);
    EXPECT_EQ(back.m_hevc.option1, -1);
    EXPECT_EQ(back.m_hevc.width, 4096);
    EXPECT_EQ(back.m_hevc.macroblocks, 36864);
}

TEST(QVPVideoMessages, ClientInfoPairs)
{
    struct Case {
        const char* name;
        std::function<void(MDataEncoder*)> extra;
        int32_t result;
    };
    const Case cases[] = {
        { "no pairs", [](MDataEncoder*) {}, 0 },
        { "hevc options without the second", [](MDataEncoder* e) { ok(e->encodeInt32(1, 8)); }, kNResultNotFound },
        { "hevc size without height", [](MDataEncoder* e) { ok(e->encodeInt32(4096, 10)); }, kNResultNotFound },
        { "macroblocks without hevc's", [](MDataEncoder* e) { ok(e->encodeInt32(8192, 12)); }, kNResultNotFound },
        { "every pair", [](MDataEncoder* e) {
             ok(e->encodeInt32(1, 8));
             ok(e->encodeInt32(2, 9));
             ok(e->encodeInt32(4096, 10));
             ok(e->encodeInt32(2304, 11));
             ok(e->encodeInt32(8192, 12));
             ok(e->encodeInt32(36864, 13));
         },
            0 },
        { "cursor cache size missing", [](MDataEncoder*) {}, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVPVideoMessageClientInfo info;
        std::vector<uint8_t> bytes;
        if (c.result == -1) {
            bytes = handMade(kQVPVideoClientInfo, [](MDataEncoder* e) {
                ok(e->encodeInt32(0, 2));
                ok(e->encodeInt32(0, 3));
                ok(e->encodeInt32(1920, 4));
                ok(e->encodeInt32(1080, 5));
            });
            EXPECT_EQ(decodeBytes(bytes, kQVPVideoClientInfo, &info), kNResultNotFound);
            continue;
        }
        bytes = handMade(kQVPVideoClientInfo, [&](MDataEncoder* e) {
            clientRequired(e);
            c.extra(e);
        });
        EXPECT_EQ(decodeBytes(bytes, kQVPVideoClientInfo, &info), c.result);
        if (c.result != 0)
            continue;
        EXPECT_EQ(listOf(info.m_codecs), (std::vector<int64_t> { 2 }));
        EXPECT_EQ(info.m_h264.option1, 11);
        EXPECT_EQ(info.m_h264.width, 1920);
        EXPECT_EQ(info.m_cursorCacheSize, 64);
        if (info.m_hevc.width) {
            EXPECT_EQ(info.m_hevc.option2, 2);
            EXPECT_EQ(info.m_hevc.height, 2304);
            EXPECT_EQ(info.m_h264.macroblocks, 8192);
            EXPECT_EQ(info.m_hevc.macroblocks, 36864);
        } else {
            EXPECT_EQ(info.m_hevc.height, 0);
            EXPECT_EQ(info.m_h264.macroblocks, 0);
        }
    }

    // Everything written comes back, options included.
    QVPVideoMessageClientInfo sent;
    sent.m_codecs.append(1);
    sent.m_codecs.append(2);
    sent.m_options.append(QVPVideoMessageClientInfo::kOptionNoTracking);
    sent.m_options.append(9);
    sent.m_h264 = QVPVideoCodecLimits { 5, 6, 1920, 1080, 8160 };
    sent.m_hevc = QVPVideoCodecLimits { 7, 8, 3840, 2160, 32400 };
    sent.m_cursorCacheSize = -1;
    QVPVideoMessageClientInfo back;
    ASSERT_EQ(decodeHex(encodedHex(&sent), kQVPVideoClientInfo, &back), 0);
    EXPECT_EQ(listOf(back.m_codecs), (std::vector<int64_t> { 1, 2 }));
    EXPECT_TRUE(back.hasOption(QVPVideoMessageClientInfo::kOptionNoTracking));
    EXPECT_FALSE(back.hasOption(QVPVideoMessageClientInfo::kOptionNoHardwareH264));
    EXPECT_EQ(back.m_h264.macroblocks, 8160);
    EXPECT_EQ(back.m_hevc.option1, 7);
    EXPECT_EQ(back.m_hevc.height, 2160);
    EXPECT_EQ(back.m_hevc.macroblocks, 32400);
    EXPECT_EQ(back.m_cursorCacheSize, -1);
}

TEST(QVPVideoMessages, ServerInfoOfAHostWithH264AndNVS)
{
    const int64_t codecs[] = { 2, 1 };
    const int64_t capabilities[] = { 2, 3, 4 };
    const int64_t messages[] = { 4, 5, 8, 12, 30 };
    NGrowableArray<int64_t> c = QVPVideoMakeList(codecs, 2);
    NGrowableArray<int64_t> k = QVPVideoMakeList(capabilities, 3);
    NGrowableArray<int64_t> m = QVPVideoMakeList(messages, 5);
    QVPVideoMessageServerInfo info(c, k, m);
    c.freeStorage();
    k.freeStorage();
    m.freeStorage();
    EXPECT_EQ(encodedHex(&info), "00 02 10 06 20 04 20 02 30 04 30 06 30 08 40 08 40 0a 40 10 40 18 40 3c");
    QVPVideoMessageServerInfo back;
    ASSERT_EQ(decodeHex(encodedHex(&info), kQVPVideoServerInfo, &back), 0);
    EXPECT_EQ(back.m_version, 3);
    EXPECT_EQ(listOf(back.m_codecs), (std::vector<int64_t> { 2, 1 }));
    EXPECT_EQ(listOf(back.m_capabilities), (std::vector<int64_t> { 2, 3, 4 }));
    EXPECT_EQ(listOf(back.m_supportedMessages), (std::vector<int64_t> { 4, 5, 8, 12, 30 }));
}

TEST(QVPVideoMessages, SetDisplayModeRoundTrip)
{
    QVPVideoMessageSetDisplayMode sent(2, 0xfffffff0u, 2.0, NIntSize { 1280, 800 });
    EXPECT_EQ(encodedHex(&sent).substr(0, 11), "00 3c 10 04");
    QVPVideoMessageSetDisplayMode back;
    ASSERT_EQ(decodeHex(encodedHex(&sent), kQVPVideoSetDisplayMode, &back), 0);
    EXPECT_EQ(back.m_displayId, 2u);
    EXPECT_EQ(back.m_modeId, 0xfffffff0u);
    EXPECT_EQ(back.m_scale, 2.0);
    EXPECT_EQ(back.m_size.width, 1280);
    EXPECT_EQ(back.m_size.height, 800);
}

// A cursor image comes back with its pixels, hot spot, slot and scale; a
// slot of -1 leaves field 4 out and an absent scale reads as 1.0.
TEST(QVPVideoMessageNewCursorImage, RoundTrip)
{
    NSmartPtr<NBitmapGeneric> padded = cursortest::image(9, 3, 2, 20, kNBitmapFormatBGRA32, 0xee);
    struct Case {
        const char* name;
        int64_t cacheIndex;
        double scale;
        bool hasField4;
    };
    const Case cases[] = {
        { "in slot 5", 5, 2.0, true },
        { "in slot 0", 0, 1.5, true },
        { "not cached", -1, 1.0, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVPVideoMessageNewCursorImage sent(padded.get(), 7, -2, c.cacheIndex, c.scale);
        std::vector<uint8_t> bytes = encoded(&sent);
        std::vector<int64_t> fields = fieldsOf(bytes);
        EXPECT_EQ(std::count(fields.begin(), fields.end(), 4), c.hasField4 ? 1 : 0);
        QVPVideoMessageNewCursorImage back;
        ASSERT_EQ(decodeBytes(bytes, kQVPVideoNewCursorImage, &back), 0);
        ASSERT_TRUE(back.m_image);
        EXPECT_EQ(back.m_image->size().width, 3);
        EXPECT_EQ(back.m_image->size().height, 2);
        EXPECT_EQ(back.m_image->format(), kNBitmapFormatBGRA32);
        // The padding of the rows never goes on the wire.
        EXPECT_EQ(cursortest::pixelsOf(back.m_image.get()), cursortest::pixelsOf(padded.get()));
        EXPECT_EQ(back.m_hotspotX, 7);
        EXPECT_EQ(back.m_hotspotY, -2);
        EXPECT_EQ(back.m_cacheIndex, c.cacheIndex);
        EXPECT_EQ(back.m_scale, c.scale);
    }

    std::vector<uint8_t> pixels(8, 0x11);
    QVPVideoMessageNewCursorImage noScale;
    ASSERT_EQ(decodeBytes(handMade(kQVPVideoNewCursorImage,
                              [&](MDataEncoder* encoder) {
                                  NSmartPtr<MDataEncoder> sub;
                                  encoder->createSubEncoder(sub);
                                  ok(sub->encodeInt32(2, 0));
                                  ok(sub->encodeInt32(1, 1));
                                  ok(sub->encodeInt32(kNBitmapFormatRGBA32, 2));
                                  ok(sub->encodeBytes(pixels.data(), pixels.size(), 3));
                                  ok(encoder->encodeSubEncoder(sub.get(), 1));
                                  ok(encoder->encodeInt32(0, 2));
                                  ok(encoder->encodeInt32(0, 3));
                              }),
                  kQVPVideoNewCursorImage, &noScale),
        0);
    EXPECT_EQ(noScale.m_scale, 1.0);
    EXPECT_EQ(noScale.m_cacheIndex, -1);
    EXPECT_EQ(noScale.m_image->format(), kNBitmapFormatRGBA32);
}

// Cursor images go on the wire in 32-bit pixels, which every reader of the
// record takes: a 16-bit image is widened to RGBA32 (RGB555 with the low
// bits of each component zero, RGB565 repeating its high bits, opaque),
// and an image 0 pixels wide or high goes with no pixel bytes.
TEST(QVPVideoMessageNewCursorImage, SendsThirtyTwoBitPixels)
{
    struct Case {
        const char* name;
        NBitmapFormat format;
        int64_t width;
        int64_t height;
        std::vector<uint8_t> pixels; // rows of 8 bytes
        NBitmapFormat wireFormat;
        std::vector<uint8_t> wire;
    };
    const Case cases[] = {
        { "RGB555", kNBitmapFormatRGB555, 2, 1, { 0x00, 0x7C, 0x1F, 0x00, 0, 0, 0, 0 }, kNBitmapFormatRGBA32,
            { 0xF8, 0x00, 0x00, 0xFF, 0x00, 0x00, 0xF8, 0xFF } },
        { "RGB565", kNBitmapFormatRGB565, 2, 1, { 0x00, 0xF8, 0xE0, 0x07, 0, 0, 0, 0 }, kNBitmapFormatRGBA32,
            { 0xFF, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF } },
        { "BGRA32", kNBitmapFormatBGRA32, 2, 1, { 1, 2, 3, 4, 5, 6, 7, 8 }, kNBitmapFormatBGRA32,
            { 1, 2, 3, 4, 5, 6, 7, 8 } },
        { "0 wide", kNBitmapFormatBGRA32, 0, 1, { 0, 0, 0, 0, 0, 0, 0, 0 }, kNBitmapFormatBGRA32, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> rows = c.pixels;
        NSmartPtr<NBitmapGeneric> image;
        NBitmapGeneric::createWithData(c.format, c.width, c.height, 8, false, rows.data(), NBitmapPixels::Copy, image);
        ASSERT_TRUE(image);
        QVPVideoMessageNewCursorImage sent(image.get(), 0, 0, -1, 1.0);
        std::vector<uint8_t> bytes = encoded(&sent);
        QVPVideoMessageNewCursorImage back;
        ASSERT_EQ(decodeBytes(bytes, kQVPVideoNewCursorImage, &back), 0);
        ASSERT_TRUE(back.m_image);
        EXPECT_EQ(back.m_image->size().width, c.width);
        EXPECT_EQ(back.m_image->size().height, c.height);
        EXPECT_EQ(back.m_image->format(), c.wireFormat);
        EXPECT_EQ(cursortest::pixelsOf(back.m_image.get()), c.wire);
    }
}

// Bitmap records whose sizes do not add up are refused before a bitmap is
// made: negative sides, products beyond the bytes present, unknown formats,
// missing fields.
TEST(QVPVideoMessageNewCursorImage, RefusesBadBitmapRecords)
{
    struct Case {
        const char* name;
        int32_t width;
        int32_t height;
        int32_t format;
        size_t bytes;
        bool withPixels;
        int32_t expected;
    };
    const Case cases[] = {
        { "fits", 2, 2, kNBitmapFormatBGRA32, 16, true, 0 },
        { "more bytes than needed", 2, 2, kNBitmapFormatBGRA32, 40, true, 0 },
        { "one byte short", 2, 2, kNBitmapFormatBGRA32, 15, true, kNResultInsufficientData },
        { "negative width", -2, 2, kNBitmapFormatBGRA32, 16, true, kNResultInvalidArguments },
        { "negative height", 2, -2, kNBitmapFormatBGRA32, 16, true, kNResultInvalidArguments },
        { "product beyond 32 bits", 0x7fffffff, 0x7fffffff, kNBitmapFormatBGRA32, 16, true,
            kNResultInsufficientData },
        { "unknown format", 2, 2, 9, 16, true, kNResultInvalidArguments },
        { "no pixels", 2, 2, kNBitmapFormatBGRA32, 0, false, kNResultNotFound },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pixels(c.bytes, 0x42);
        std::vector<uint8_t> bytes = handMade(kQVPVideoNewCursorImage, [&](MDataEncoder* encoder) {
            NSmartPtr<MDataEncoder> sub;
            encoder->createSubEncoder(sub);
            ok(sub->encodeInt32(c.width, 0));
            ok(sub->encodeInt32(c.height, 1));
            ok(sub->encodeInt32(c.format, 2));
            if (c.withPixels)
                ok(sub->encodeBytes(pixels.data(), pixels.size(), 3));
            ok(encoder->encodeSubEncoder(sub.get(), 1));
            ok(encoder->encodeInt32(1, 2));
            ok(encoder->encodeInt32(1, 3));
        });
        QVPVideoMessageNewCursorImage back;
        EXPECT_EQ(decodeBytes(bytes, kQVPVideoNewCursorImage, &back), c.expected);
        EXPECT_EQ(bool(back.m_image), c.expected == 0);
    }
}
