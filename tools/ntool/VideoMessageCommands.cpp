// video-message-decode: one video channel message per line of standard input
// in hexadecimal; for each, one JSON line with its type code, the decode's
// result and the fields the host reads (client hello and information, start
// and stop, frame acknowledgement, display mode switch).
// video-message-samples: the messages the host sends, one JSON line each
// ({"name": ..., "hex": ...}): the display information of this machine's
// displays, a server information, an H.264 media type and frame data with
// and without statistics, cursor images (a small one for slot 4 and the
// built-in arrow uncached), a cached cursor and a curtain status. Scripts
// decode them with their own reader.

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/text/NString.h"
#include "display/QVDisplayConfig.h"
#include "display/QVDisplayManager.h"
#include "protocol/QVPVideoFrameMessages.h"
#include "protocol/QVPVideoMessageDisplayInfo.h"
#include "protocol/QVPVideoMessages.h"
#include "protocol/QVPVideoServer.h"
#include "tools/ntool/NToolBytes.h"
#include "tools/ntool/NToolCommand.h"

namespace {

std::string videoList(const NGrowableArray<int64_t>& list)
{
    std::string text = "[";
    for (uint64_t i = 0; i < list.count; ++i)
        text += (i ? "," : "") + std::to_string(list.items[i]);
    return text + "]";
}

std::string videoLimits(const QVPVideoCodecLimits& limits)
{
    return "[" + std::to_string(limits.option1) + "," + std::to_string(limits.option2) + ","
        + std::to_string(limits.width) + "," + std::to_string(limits.height) + ","
        + std::to_string(limits.macroblocks) + "]";
}

std::string videoRect(const NIntRect& rect)
{
    return "[" + std::to_string(rect.x) + "," + std::to_string(rect.y) + "," + std::to_string(rect.width) + ","
        + std::to_string(rect.height) + "]";
}

std::string videoDouble(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// The fields of a decoded message as JSON members (after the result).
std::string videoFields(uint8_t type, NBinaryDecoder& decoder, int32_t& result)
{
    switch (type) {
    case kQVPVideoClientHello: {
        QVPVideoMessageClientHello m;
        result = m.decode(&decoder).m_code;
        return ",\"version\":" + std::to_string(m.m_version);
    }
    case kQVPVideoClientInfo: {
        QVPVideoMessageClientInfo m;
        result = m.decode(&decoder).m_code;
        return ",\"codecs\":" + videoList(m.m_codecs) + ",\"h264\":" + videoLimits(m.m_h264)
            + ",\"hevc\":" + videoLimits(m.m_hevc) + ",\"options\":" + videoList(m.m_options)
            + ",\"cursorCacheSize\":" + std::to_string(m.m_cursorCacheSize);
    }
    case kQVPVideoStartVideo: {
        QVPVideoMessageStartVideo m;
        result = m.decode(&decoder).m_code;
        return ",\"displayId\":" + std::to_string(m.m_displayId) + ",\"src\":" + videoRect(m.m_srcRectLogical)
            + ",\"dst\":[" + std::to_string(m.m_dstSizePhysical.width) + ","
            + std::to_string(m.m_dstSizePhysical.height) + "],\"quality\":" + std::to_string(m.m_quality)
            + ",\"codecs\":" + videoList(m.m_codecs) + ",\"h264\":" + videoLimits(m.m_h264)
            + ",\"hevc\":" + videoLimits(m.m_hevc);
    }
    case kQVPVideoFrameAck: {
        QVPVideoMessageFrameAck m;
        result = m.decode(&decoder).m_code;
        return ",\"values\":[" + videoDouble(m.m_value1) + "," + videoDouble(m.m_value2) + ","
            + videoDouble(m.m_value3) + "]";
    }
    case kQVPVideoSetDisplayMode: {
        QVPVideoMessageSetDisplayMode m;
        result = m.decode(&decoder).m_code;
        return ",\"displayId\":" + std::to_string(m.m_displayId) + ",\"modeId\":" + std::to_string(m.m_modeId)
            + ",\"scale\":" + videoDouble(m.m_scale) + ",\"size\":[" + std::to_string(m.m_size.width) + ","
            + std::to_string(m.m_size.height) + "]";
    }
    case kQVPVideoStopVideo:
        result = 0;
        return "";
    default:
        result = kNResultNotSupported;
        return "";
    }
}

int videoMessageDecode(int, char** argv)
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<uint8_t> bytes;
        if (!NToolBytes::parseHex(line, bytes)) {
            std::fprintf(stderr, "ntool %s: not hexadecimal: %s\n", argv[0], line.c_str());
            return 1;
        }
        NBinaryDecoder decoder;
        uint8_t type = 0;
        NResult opened = QVPChannelMessageOpen(decoder, bytes.data(), bytes.size(), type);
        if (opened.failed()) {
            std::printf("{\"type\":-1,\"result\":%d}\n", opened.m_code);
            continue;
        }
        int32_t result = 0;
        std::string fields = videoFields(type, decoder, result);
        std::printf("{\"type\":%d,\"result\":%d%s}\n", type, result, fields.c_str());
    }
    return 0;
}

void printVideoSample(const char* name, MDataCoding* message)
{
    QVPChannelMessageBuffer buffer;
    NResult result = buffer.encode(message);
    if (result.failed()) {
        std::printf("{\"name\":\"%s\",\"result\":%d}\n", name, result.m_code);
        return;
    }
    std::printf("{\"name\":\"%s\",\"hex\":\"%s\"}\n", name,
        NToolBytes::hex(buffer.bytes(), buffer.length()).c_str());
}

int videoMessageSamples(int, char**)
{
    NSmartPtr<QVDisplayManager> manager;
    QVDisplayManager::newInstance(manager);
    if (manager) {
        manager->prepare();
        NSmartPtr<QVDisplayConfig> config;
        manager->copyCurrentConfig(config);
        if (config) {
            QVPVideoMessageDisplayInfo info;
            info.m_mainDisplayId = uint32_t(config->mainDisplayId());
            info.m_physicalBounds = config->physicalBounds();
            info.m_logicalBounds = config->logicalBounds();
            info.m_rawInputCoordinates = true;
            NSmartPtr<NArray> displays;
            config->copyDisplays(displays);
            info.setDisplays(displays.get());
            printVideoSample("display-info", &info);
        }
    }

    const int64_t codecs[] = { kQVPVideoCodecH264, kQVPVideoCodecNVS };
    const int64_t capabilities[] = { 2, 3, 4 };
    const int64_t messages[] = { 4, 5, 8, 12, 30 };
    NGrowableArray<int64_t> c = QVPVideoMakeList(codecs, 2);
    NGrowableArray<int64_t> k = QVPVideoMakeList(capabilities, 3);
    NGrowableArray<int64_t> m = QVPVideoMakeList(messages, 5);
    QVPVideoMessageServerInfo serverInfo(c, k, m);
    c.freeStorage();
    k.freeStorage();
    m.freeStorage();
    printVideoSample("server-info", &serverInfo);

    NSmartPtr<NMutableMediaType> type;
    NMutableMediaType::createVideo(kNMediaTypeAVCC, type);
    type->setIntForKey(kNMediaTypeWidth, 1920);
    type->setIntForKey(kNMediaTypeHeight, 1080);
    NSmartPtr<NData> avcc;
    NData::withBytes("\x01\x42\xc0\x28\xff\xe1\x00\x04\x67\x42\xc0\x28\x01\x00\x03\x68\xce\x3c", 18, avcc);
    type->setDataForKey(kNMediaTypeExtraDataAVCC, avcc.get());
    QVPVideoMessageMediaType mediaType(type.get());
    printVideoSample("media-type", &mediaType);

    NSmartPtr<NMediaSample> sample;
    NMediaSample::createWithBytes(type.get(), "\x00\x00\x00\x03\x65\x88\x84", 7, 0x1, nullptr, 1.25, sample);
    QVPVideoMessageFrameData plain(sample.get(), true);
    printVideoSample("frame-data-plain", &plain);
    NSmartPtr<NString> encoderName;
    NString::withCString("h264 sw", encoderName);
    NSmartPtr<NString> captureName;
    NString::withCString("SK", captureName);
    QVPVideoMessageFrameData withBitrate(sample.get(), true);
    withBitrate.setStats(1500, 4200, encoderName.get(), 0, captureName.get(), 5700);
    withBitrate.m_hasBitrate = true;
    withBitrate.m_bitrate = 655360;
    printVideoSample("frame-data-bitrate", &withBitrate);
    NString::withCString("NVS", encoderName);
    QVPVideoMessageFrameData withQuality(sample.get(), false);
    withQuality.setStats(800, 2500, encoderName.get(), 0, captureName.get(), 3300);
    withQuality.m_hasQuality = true;
    withQuality.m_quality = 0.75;
    printVideoSample("frame-data-quality", &withQuality);

    // A 3x2 cursor in rows of 16 bytes: pixel bytes 0, 1, 2, ... with 0xee
    // in the 4 bytes of padding, which stay off the wire.
    uint8_t cursorPixels[32];
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 16; ++x)
            cursorPixels[y * 16 + x] = x < 12 ? uint8_t(y * 12 + x) : 0xee;
    }
    NSmartPtr<NBitmapGeneric> cursor;
    NBitmapGeneric::createWithData(kNBitmapFormatBGRA32, 3, 2, 16, false, cursorPixels, NBitmapPixels::Copy, cursor);
    QVPVideoMessageNewCursorImage cached(cursor.get(), 1, 2, 4, 2.0);
    printVideoSample("cursor-image", &cached);
    NSmartPtr<NBitmap> arrow;
    QVPVideoServer::createDefaultCursor(arrow);
    QVPVideoMessageNewCursorImage whole(arrow.get(), QVPVideoServer::kDefaultCursorHotspotX,
        QVPVideoServer::kDefaultCursorHotspotY, -1, QVPVideoServer::kDefaultCursorScale);
    printVideoSample("cursor-arrow", &whole);
    QVPVideoMessageUseCachedCursor useCached(4);
    printVideoSample("use-cached-cursor", &useCached);
    QVPVideoLockScreenStatus status(1, true);
    printVideoSample("lock-screen-status", &status);
    return 0;
}

NToolCommandRegistration gVideoMessageDecode { "video-message-decode",
    "video channel messages in hexadecimal, one a line, decoded as JSON lines", videoMessageDecode };
NToolCommandRegistration gVideoMessageSamples { "video-message-samples",
    "the video messages the host sends, encoded, as JSON lines", videoMessageSamples };

} // namespace
