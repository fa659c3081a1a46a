#include "protocol/QVPVideoMessages.h"

#include <cstring>
#include <vector>

#include "ZuShared/coding/MDataDecoder.h"
#include "ZuShared/coding/MDataEncoder.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/media/graphics/NPixelConversion.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "QVPVideoMessages"

namespace {

// Reads the fields of a group that is present when its first field is:
// every field of the group is then required. Absent first field: 0 and
// nothing read.
bool videoGroupPresent(MDataDecoder* decoder, int32_t firstField)
{
    return decoder->countOfField(firstField) > 0;
}

NResult videoReadWidened32(MDataDecoder* decoder, int32_t field, int64_t& out)
{
    int32_t value = 0;
    NResult result = decoder->decodeInt32(value, field, 0);
    if (result.ok())
        out = value;
    return result;
}

NResult videoWriteNarrowed32(MDataEncoder* encoder, int64_t value, int32_t field)
{
    return encoder->encodeInt32(int32_t(uint32_t(uint64_t(value))), field);
}

// The bitmap record of a cursor image: width, height, pixel format, then
// the rows one after the other, each cut to width x bytes per pixel. Every
// reader of the record takes four bytes a pixel, so a 16-bit image is
// widened and sent as RGBA32 (opaque); a 32-bit one goes as it is.
NResult videoEncodeBitmapRecord(MDataEncoder* encoder, NBitmap* image, int32_t field)
{
    NSmartPtr<MDataEncoder> sub;
    encoder->createSubEncoder(sub);
    if (!sub)
        return NResult { kNResultFail };
    NIntSize size = image->size();
    int64_t bytesPerPixel = image->bytesPerPixel();
    int64_t rowLength = size.width * bytesPerPixel;
    if (size.width < 0 || size.height < 0 || rowLength > image->bytesPerRow())
        return NResult { kNResultInvalidArguments };
    bool widened = bytesPerPixel == 2;
    NResult result = videoWriteNarrowed32(sub.get(), size.width, 0);
    if (result.ok())
        result = videoWriteNarrowed32(sub.get(), size.height, 1);
    if (result.ok())
        result = sub->encodeInt32(widened ? kNBitmapFormatRGBA32 : image->format(), 2);
    if (result.failed())
        return result;
    int64_t wireRow = size.width * 4;
    std::vector<uint8_t> pixels(size_t(wireRow * size.height));
    // An image 0 pixels wide or high has no rows to copy (nor, maybe, an
    // address for them).
    for (int64_t y = 0; wireRow > 0 && y < size.height; ++y) {
        const uint8_t* row = image->rowAddress(y);
        uint8_t* out = pixels.data() + y * wireRow;
        if (!widened) {
            std::memcpy(out, row, size_t(wireRow));
            continue;
        }
        for (int64_t x = 0; x < size.width; ++x)
            NPixelConversion::store32(out + x * 4,
                NPixelConversion::sixteenToRGBA(NPixelConversion::load16(row + x * 2), image->format()));
    }
    static const uint8_t kNoPixels = 0;
    result = sub->encodeBytes(pixels.empty() ? &kNoPixels : pixels.data(), pixels.size(), 3);
    if (result.ok())
        result = encoder->encodeSubEncoder(sub.get(), field);
    return result;
}

// Reads a cursor bitmap record into a new bitmap. Sizes and pixel counts
// come from the wire: a negative side, an unknown format, or fewer bytes
// than height rows of width x 4 bytes are refused before a bitmap is made.
NResult videoDecodeBitmapRecord(MDataDecoder* decoder, int32_t field, NSmartPtr<NBitmap>& out)
{
    NSmartPtr<MDataDecoder> sub;
    NResult result = decoder->decodeSubDecoder(sub, field, 0);
    if (result.failed())
        return result;
    int32_t width = 0;
    int32_t height = 0;
    int32_t format = 0;
    result = sub->decodeInt32(width, 0, 0);
    if (result.ok())
        result = sub->decodeInt32(height, 1, 0);
    if (result.ok())
        result = sub->decodeInt32(format, 2, 0);
    NSmartPtr<NData> pixels;
    if (result.ok())
        result = sub->decodeData(pixels, 3, 0);
    if (result.failed())
        return result;
    if (width < 0 || height < 0 || format < kNBitmapFormatRGBA32 || format > kNBitmapFormatRGB565) {
        NLog(kModule, nullptr, kNLogLevelWarn, "cursor image %dx%d of format %d refused", int(width), int(height),
            int(format));
        return NResult { kNResultInvalidArguments };
    }
    // Both sides fit in 31 bits, so the product of the three fits in 64.
    uint64_t needed = uint64_t(width) * uint64_t(height) * 4;
    if (!pixels || pixels->length() < needed) {
        NLog(kModule, nullptr, kNLogLevelWarn, "cursor image %dx%d needs %llu bytes, has %llu", int(width),
            int(height), static_cast<unsigned long long>(needed),
            static_cast<unsigned long long>(pixels ? pixels->length() : 0));
        return NResult { kNResultInsufficientData };
    }
    NSmartPtr<NBitmapGeneric> bitmap;
    NBitmapGeneric::createWithData(format, width, height, int64_t(width) * 4, false,
        const_cast<uint8_t*>(pixels->bytes()), NBitmapPixels::Copy, bitmap);
    if (!bitmap) {
        NLog(kModule, nullptr, kNLogLevelWarn, "cursor image %dx%d could not be made", int(width), int(height));
        return NResult { kNResultInvalidArguments };
    }
    out = bitmap.get();
    return NResult { kNResultOK };
}

} // namespace

NResult QVPVideoEncodeStopVideo(MDataEncoder* encoder)
{
    return QVPChannelMessageEncodeType(encoder, kQVPVideoStopVideo);
}

// ClientHello

QVPVideoMessageClientHello::QVPVideoMessageClientHello(int64_t version)
    : m_version(version)
{
}

QVPVideoMessageClientHello::~QVPVideoMessageClientHello() = default;

NResult QVPVideoMessageClientHello::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoClientHello);
    if (result.failed())
        return result;
    return encoder->encodeInt64(m_version, 1);
}

NResult QVPVideoMessageClientHello::decode(MDataDecoder* decoder)
{
    return decoder->decodeInt64(m_version, 1, 0);
}

// ServerInfo

QVPVideoMessageServerInfo::QVPVideoMessageServerInfo()
    : m_codecs(QVPVideoMakeList())
    , m_capabilities(QVPVideoMakeList())
    , m_supportedMessages(QVPVideoMakeList())
{
}

QVPVideoMessageServerInfo::QVPVideoMessageServerInfo(const NGrowableArray<int64_t>& codecs,
    const NGrowableArray<int64_t>& capabilities, const NGrowableArray<int64_t>& supportedMessages)
    : m_version(kVersion)
    , m_codecs(QVPVideoMakeList(codecs.items, codecs.count))
    , m_capabilities(QVPVideoMakeList(capabilities.items, capabilities.count))
    , m_supportedMessages(QVPVideoMakeList(supportedMessages.items, supportedMessages.count))
{
}

QVPVideoMessageServerInfo::~QVPVideoMessageServerInfo()
{
    m_codecs.freeStorage();
    m_capabilities.freeStorage();
    m_supportedMessages.freeStorage();
}

NResult QVPVideoMessageServerInfo::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoServerInfo);
    if (result.ok())
        result = encoder->encodeInt64(m_version, 1);
    if (result.ok())
        result = QVPVideoEncodeList(encoder, m_codecs, 2);
    if (result.ok())
        result = QVPVideoEncodeList(encoder, m_capabilities, 3);
    if (result.ok())
        result = QVPVideoEncodeList(encoder, m_supportedMessages, 4);
    return result;
}

NResult QVPVideoMessageServerInfo::decode(MDataDecoder* decoder)
{
    NResult result = decoder->decodeInt64(m_version, 1, 0);
    if (result.ok())
        result = QVPVideoDecodeList(decoder, 2, m_codecs);
    if (result.ok())
        result = QVPVideoDecodeList(decoder, 3, m_capabilities);
    if (result.ok())
        result = QVPVideoDecodeList(decoder, 4, m_supportedMessages);
    return result;
}

// ClientInfo

QVPVideoMessageClientInfo::QVPVideoMessageClientInfo()
    : m_codecs(QVPVideoMakeList())
    , m_options(QVPVideoMakeList())
{
}

QVPVideoMessageClientInfo::~QVPVideoMessageClientInfo()
{
    m_codecs.freeStorage();
    m_options.freeStorage();
}

bool QVPVideoMessageClientInfo::hasOption(int64_t option) const
{
    return QVPVideoListContains(m_options, option);
}

NResult QVPVideoMessageClientInfo::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoClientInfo);
    if (result.ok())
        result = QVPVideoEncodeList(encoder, m_codecs, 1);
    if (result.ok())
        result = encoder->encodeInt32(m_h264.option1, 2);
    if (result.ok())
        result = encoder->encodeInt32(m_h264.option2, 3);
    if (result.ok())
        result = videoWriteNarrowed32(encoder, m_h264.width, 4);
    if (result.ok())
        result = videoWriteNarrowed32(encoder, m_h264.height, 5);
    if (result.ok())
        result = QVPVideoEncodeList(encoder, m_options, 6);
    if (result.ok())
        result = encoder->encodeInt64(m_cursorCacheSize, 7);
    if (result.ok())
        result = encoder->encodeInt32(m_hevc.option1, 8);
    if (result.ok())
        result = encoder->encodeInt32(m_hevc.option2, 9);
    if (result.ok())
        result = videoWriteNarrowed32(encoder, m_hevc.width, 10);
    if (result.ok())
        result = videoWriteNarrowed32(encoder, m_hevc.height, 11);
    if (result.ok())
        result = videoWriteNarrowed32(encoder, m_h264.macroblocks, 12);
    if (result.ok())
        result = videoWriteNarrowed32(encoder, m_hevc.macroblocks, 13);
    return result;
}

NResult QVPVideoMessageClientInfo::decode(MDataDecoder* decoder)
{
    NResult result = QVPVideoDecodeList(decoder, 1, m_codecs);
    if (result.ok())
        result = decoder->decodeInt32(m_h264.option1, 2, 0);
    if (result.ok())
        result = decoder->decodeInt32(m_h264.option2, 3, 0);
    if (result.ok())
        result = videoReadWidened32(decoder, 4, m_h264.width);
    if (result.ok())
        result = videoReadWidened32(decoder, 5, m_h264.height);
    if (result.ok())
        result = QVPVideoDecodeList(decoder, 6, m_options);
    if (result.ok())
        result = decoder->decodeInt64(m_cursorCacheSize, 7, 0);
    if (result.ok() && videoGroupPresent(decoder, 8)) {
        result = decoder->decodeInt32(m_hevc.option1, 8, 0);
        if (result.ok())
            result = decoder->decodeInt32(m_hevc.option2, 9, 0);
    }
    if (result.ok() && videoGroupPresent(decoder, 10)) {
        result = videoReadWidened32(decoder, 10, m_hevc.width);
        if (result.ok())
            result = videoReadWidened32(decoder, 11, m_hevc.height);
    }
    if (result.ok() && videoGroupPresent(decoder, 12)) {
        result = videoReadWidened32(decoder, 12, m_h264.macroblocks);
        if (result.ok())
            result = videoReadWidened32(decoder, 13, m_hevc.macroblocks);
    }
    return result;
}

// StartVideo

QVPVideoMessageStartVideo::QVPVideoMessageStartVideo()
    : m_codecs(QVPVideoMakeList())
{
}

QVPVideoMessageStartVideo::QVPVideoMessageStartVideo(uint32_t displayId, NIntRect srcRectLogical,
    NIntSize dstSizePhysical, int64_t quality, const NGrowableArray<int64_t>& codecs, const QVPVideoCodecLimits& h264,
    const QVPVideoCodecLimits& hevc)
    : m_displayId(displayId)
    , m_srcRectLogical(srcRectLogical)
    , m_dstSizePhysical(dstSizePhysical)
    , m_quality(quality)
    , m_codecs(QVPVideoMakeList(codecs.items, codecs.count))
    , m_h264(h264)
    , m_hevc(hevc)
{
}

QVPVideoMessageStartVideo::~QVPVideoMessageStartVideo()
{
    m_codecs.freeStorage();
}

NResult QVPVideoMessageStartVideo::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoStartVideo);
    if (result.ok())
        result = encoder->encodeUInt32(m_displayId, 1);
    if (result.ok())
        result = QVPVideoEncodeRect(encoder, m_srcRectLogical, 2);
    if (result.ok())
        result = QVPVideoEncodeSize(encoder, m_dstSizePhysical, 3);
    if (result.ok())
        result = encoder->encodeInt64(m_quality, 4);
    if (result.ok())
        result = QVPVideoEncodeList(encoder, m_codecs, 5);
    const QVPVideoCodecLimits* groups[] = { &m_h264, &m_hevc };
    int32_t field = 6;
    for (const QVPVideoCodecLimits* limits : groups) {
        if (result.ok())
            result = encoder->encodeInt32(limits->option1, field);
        if (result.ok())
            result = encoder->encodeInt32(limits->option2, field + 1);
        if (result.ok())
            result = videoWriteNarrowed32(encoder, limits->width, field + 2);
        if (result.ok())
            result = videoWriteNarrowed32(encoder, limits->height, field + 3);
        field += 4;
    }
    if (result.ok())
        result = videoWriteNarrowed32(encoder, m_h264.macroblocks, 14);
    if (result.ok())
        result = videoWriteNarrowed32(encoder, m_hevc.macroblocks, 15);
    return result;
}

NResult QVPVideoMessageStartVideo::decode(MDataDecoder* decoder)
{
    NResult result = decoder->decodeUInt32(m_displayId, 1, 0);
    if (result.ok())
        result = QVPVideoDecodeRect(decoder, 2, m_srcRectLogical);
    if (result.ok())
        result = QVPVideoDecodeSize(decoder, 3, m_dstSizePhysical);
    if (result.failed())
        return result;
    m_quality = -1;
    if (decoder->countOfField(4) > 0) {
        result = decoder->decodeInt64(m_quality, 4, 0);
        if (result.failed())
            return result;
    }
    result = QVPVideoDecodeList(decoder, 5, m_codecs);
    QVPVideoCodecLimits* groups[] = { &m_h264, &m_hevc };
    int32_t field = 6;
    for (QVPVideoCodecLimits* limits : groups) {
        if (result.ok() && videoGroupPresent(decoder, field)) {
            result = decoder->decodeInt32(limits->option1, field, 0);
            if (result.ok())
                result = decoder->decodeInt32(limits->option2, field + 1, 0);
            if (result.ok())
                result = videoReadWidened32(decoder, field + 2, limits->width);
            if (result.ok())
                result = videoReadWidened32(decoder, field + 3, limits->height);
        }
        field += 4;
    }
    if (result.ok() && videoGroupPresent(decoder, 14)) {
        result = videoReadWidened32(decoder, 14, m_h264.macroblocks);
        if (result.ok())
            result = videoReadWidened32(decoder, 15, m_hevc.macroblocks);
    }
    return result;
}

// FrameAck

QVPVideoMessageFrameAck::QVPVideoMessageFrameAck(double value1, double value2, double value3)
    : m_value1(value1)
    , m_value2(value2)
    , m_value3(value3)
{
}

QVPVideoMessageFrameAck::~QVPVideoMessageFrameAck() = default;

NResult QVPVideoMessageFrameAck::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoFrameAck);
    if (result.ok())
        result = encoder->encodeDouble(m_value1, 1);
    if (result.ok())
        result = encoder->encodeDouble(m_value2, 2);
    if (result.ok())
        result = encoder->encodeDouble(m_value3, 3);
    return result;
}

NResult QVPVideoMessageFrameAck::decode(MDataDecoder* decoder)
{
    NResult result = decoder->decodeDouble(m_value1, 1, 0);
    if (result.ok())
        result = decoder->decodeDouble(m_value2, 2, 0);
    if (result.ok())
        result = decoder->decodeDouble(m_value3, 3, 0);
    return result;
}

// Error

QVPVideoMessageError::QVPVideoMessageError() = default;

QVPVideoMessageError::QVPVideoMessageError(uint32_t code, NString* message)
    : m_code(code)
    , m_message(message)
{
}

QVPVideoMessageError::~QVPVideoMessageError() = default;

NResult QVPVideoMessageError::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoError);
    if (result.ok())
        result = encoder->encodeUInt32(m_code, 1);
    if (result.ok() && m_message)
        result = encoder->encodeString(m_message.get(), 2);
    return result;
}

NResult QVPVideoMessageError::decode(MDataDecoder* decoder)
{
    NResult result = decoder->decodeUInt32(m_code, 1, 0);
    if (result.ok() && decoder->countOfField(2) > 0)
        result = decoder->decodeString(m_message, 2, 0);
    return result;
}

// LockScreen

QVPVideoLockScreen::QVPVideoLockScreen() = default;

QVPVideoLockScreen::QVPVideoLockScreen(uint8_t lock, NString* message)
    : m_lock(lock)
    , m_message(message)
{
}

QVPVideoLockScreen::~QVPVideoLockScreen() = default;

NResult QVPVideoLockScreen::decode(MDataDecoder* decoder)
{
    NResult result = decoder->decodeUInt8(m_lock, 1, 0);
    if (result.ok() && decoder->countOfField(2) > 0)
        result = decoder->decodeString(m_message, 2, 0);
    return result;
}

NResult QVPVideoLockScreen::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoLockScreen);
    if (result.ok())
        result = encoder->encodeUInt8(m_lock, 1);
    if (result.ok() && m_message)
        result = encoder->encodeString(m_message.get(), 2);
    return result;
}

// LockScreenStatus

QVPVideoLockScreenStatus::QVPVideoLockScreenStatus(int32_t locked, bool lockAvailable)
    : m_locked(locked)
    , m_lockAvailable(lockAvailable)
{
}

QVPVideoLockScreenStatus::~QVPVideoLockScreenStatus() = default;

NResult QVPVideoLockScreenStatus::decode(MDataDecoder* decoder)
{
    uint8_t locked = 0;
    NResult result = decoder->decodeUInt8(locked, 1, 0);
    if (result.failed())
        return result;
    m_locked = locked;
    uint8_t available = 0;
    result = decoder->decodeUInt8(available, 2, 0);
    if (result.ok())
        m_lockAvailable = available != 0;
    return result;
}

NResult QVPVideoLockScreenStatus::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoLockScreenStatus);
    if (result.ok())
        result = encoder->encodeUInt8(uint8_t(m_locked), 1);
    if (result.ok())
        result = encoder->encodeUInt8(m_lockAvailable ? 1 : 0, 2);
    return result;
}

// FrameMarker

QVPVideoMessageFrameMarker::QVPVideoMessageFrameMarker(bool begin)
    : m_begin(begin)
{
}

QVPVideoMessageFrameMarker::~QVPVideoMessageFrameMarker() = default;

NResult QVPVideoMessageFrameMarker::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoFrameMarker);
    if (result.ok())
        result = encoder->encodeInt64(m_begin ? 1 : 0, 1);
    return result;
}

NResult QVPVideoMessageFrameMarker::decode(MDataDecoder* decoder)
{
    int64_t begin = 0;
    NResult result = decoder->decodeInt64(begin, 1, 0);
    if (result.ok())
        m_begin = begin != 0;
    return result;
}

// CursorLocation

QVPVideoMessageCursorLocation::QVPVideoMessageCursorLocation(double x, double y)
    : m_x(x)
    , m_y(y)
{
}

QVPVideoMessageCursorLocation::~QVPVideoMessageCursorLocation() = default;

NResult QVPVideoMessageCursorLocation::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoCursorLocation);
    if (result.ok())
        result = encoder->encodeFloat(float(m_x), 1);
    if (result.ok())
        result = encoder->encodeFloat(float(m_y), 2);
    return result;
}

NResult QVPVideoMessageCursorLocation::decode(MDataDecoder* decoder)
{
    float x = 0;
    NResult result = decoder->decodeFloat(x, 1, 0);
    if (result.failed())
        return result;
    m_x = x;
    float y = 0;
    result = decoder->decodeFloat(y, 2, 0);
    if (result.ok())
        m_y = y;
    return result;
}

// NewCursorImage

QVPVideoMessageNewCursorImage::QVPVideoMessageNewCursorImage() = default;

QVPVideoMessageNewCursorImage::QVPVideoMessageNewCursorImage(NBitmap* image, int64_t hotspotX, int64_t hotspotY,
    int64_t cacheIndex, double scale)
    : m_image(image)
    , m_hotspotX(hotspotX)
    , m_hotspotY(hotspotY)
    , m_cacheIndex(cacheIndex)
    , m_scale(scale)
{
}

QVPVideoMessageNewCursorImage::~QVPVideoMessageNewCursorImage() = default;

NResult QVPVideoMessageNewCursorImage::encode(MDataEncoder* encoder)
{
    if (!m_image)
        return NResult { kNResultInvalidArguments };
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoNewCursorImage);
    if (result.ok())
        result = videoEncodeBitmapRecord(encoder, m_image.get(), 1);
    if (result.ok())
        result = videoWriteNarrowed32(encoder, m_hotspotX, 2);
    if (result.ok())
        result = videoWriteNarrowed32(encoder, m_hotspotY, 3);
    if (result.ok() && m_cacheIndex >= 0)
        result = videoWriteNarrowed32(encoder, m_cacheIndex, 4);
    if (result.ok())
        result = encoder->encodeDouble(m_scale, 5);
    return result;
}

NResult QVPVideoMessageNewCursorImage::decode(MDataDecoder* decoder)
{
    NSmartPtr<NBitmap> image;
    NResult result = videoDecodeBitmapRecord(decoder, 1, image);
    if (result.failed())
        return result;
    m_image = image;
    result = videoReadWidened32(decoder, 2, m_hotspotX);
    if (result.ok())
        result = videoReadWidened32(decoder, 3, m_hotspotY);
    if (result.failed())
        return result;
    if (decoder->countOfField(4) > 0) {
        result = videoReadWidened32(decoder, 4, m_cacheIndex);
        if (result.failed())
            return result;
    }
    if (decoder->countOfField(5) > 0)
        result = decoder->decodeDouble(m_scale, 5, 0);
    return result;
}

// UseCachedCursor

QVPVideoMessageUseCachedCursor::QVPVideoMessageUseCachedCursor(int32_t cacheIndex)
    : m_cacheIndex(cacheIndex)
{
}

QVPVideoMessageUseCachedCursor::~QVPVideoMessageUseCachedCursor() = default;

NResult QVPVideoMessageUseCachedCursor::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoUseCachedCursor);
    if (result.ok())
        result = encoder->encodeInt32(m_cacheIndex, 1);
    return result;
}

NResult QVPVideoMessageUseCachedCursor::decode(MDataDecoder* decoder)
{
    return decoder->decodeInt32(m_cacheIndex, 1, 0);
}

// CursorVisibility

QVPVideoMessageCursorVisibility::QVPVideoMessageCursorVisibility(bool visible)
    : m_visible(visible)
{
}

QVPVideoMessageCursorVisibility::~QVPVideoMessageCursorVisibility() = default;

NResult QVPVideoMessageCursorVisibility::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoCursorVisibility);
    if (result.ok())
        result = encoder->encodeUInt8(m_visible ? 1 : 0, 1);
    return result;
}

NResult QVPVideoMessageCursorVisibility::decode(MDataDecoder* decoder)
{
    uint8_t visible = 0;
    NResult result = decoder->decodeUInt8(visible, 1, 0);
    if (result.ok())
        m_visible = visible != 0;
    return result;
}

// StateChange

QVPVideoStateChange::QVPVideoStateChange(bool state)
    : m_state(state)
{
}

QVPVideoStateChange::~QVPVideoStateChange() = default;

NResult QVPVideoStateChange::decode(MDataDecoder* decoder)
{
    uint8_t state = 0;
    NResult result = decoder->decodeUInt8(state, 1, 0);
    if (result.ok())
        m_state = state != 0;
    return result;
}

NResult QVPVideoStateChange::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoStateChange);
    if (result.ok())
        result = encoder->encodeUInt8(m_state ? 1 : 0, 1);
    return result;
}

// SetScreenSize

QVPVideoSetScreenSize::QVPVideoSetScreenSize(int64_t width, int64_t height)
    : m_width(width)
    , m_height(height)
{
}

QVPVideoSetScreenSize::~QVPVideoSetScreenSize() = default;

NResult QVPVideoSetScreenSize::decode(MDataDecoder* decoder)
{
    NResult result = decoder->decodeInt64(m_width, 1, 0);
    if (result.ok())
        result = decoder->decodeInt64(m_height, 2, 0);
    return result;
}

NResult QVPVideoSetScreenSize::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoSetScreenSize);
    if (result.ok())
        result = encoder->encodeInt64(m_width, 1);
    if (result.ok())
        result = encoder->encodeInt64(m_height, 2);
    return result;
}

// RDPReconnectToken

QVPVideoRDPReconnectToken::QVPVideoRDPReconnectToken() = default;

QVPVideoRDPReconnectToken::QVPVideoRDPReconnectToken(NData* token)
    : m_token(token)
{
}

QVPVideoRDPReconnectToken::~QVPVideoRDPReconnectToken() = default;

NResult QVPVideoRDPReconnectToken::decode(MDataDecoder* decoder)
{
    return decoder->decodeData(m_token, 1, 0);
}

NResult QVPVideoRDPReconnectToken::encode(MDataEncoder* encoder)
{
    if (!m_token)
        return NResult { kNResultInvalidArguments };
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoRDPReconnectToken);
    if (result.ok())
        result = encoder->encodeBytes(m_token->bytes(), m_token->length(), 1);
    return result;
}

// RDPLogonError

QVPVideoRDPLogonError::QVPVideoRDPLogonError(int32_t errorCode)
    : m_errorCode(errorCode)
{
}

QVPVideoRDPLogonError::~QVPVideoRDPLogonError() = default;

NResult QVPVideoRDPLogonError::decode(MDataDecoder* decoder)
{
    uint32_t bits = 0;
    NResult result = decoder->decodeUInt32(bits, 1, 0);
    if (result.ok())
        m_errorCode = int32_t(bits);
    return result;
}

NResult QVPVideoRDPLogonError::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoRDPLogonError);
    if (result.ok())
        result = encoder->encodeUInt32(uint32_t(m_errorCode), 1);
    return result;
}

// SetDisplayMode

QVPVideoMessageSetDisplayMode::QVPVideoMessageSetDisplayMode(uint32_t displayId, uint32_t modeId, double scale,
    NIntSize size)
    : m_displayId(displayId)
    , m_modeId(modeId)
    , m_scale(scale)
    , m_size(size)
{
}

QVPVideoMessageSetDisplayMode::~QVPVideoMessageSetDisplayMode() = default;

NResult QVPVideoMessageSetDisplayMode::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoSetDisplayMode);
    if (result.ok())
        result = encoder->encodeUInt32(m_displayId, 1);
    if (result.ok())
        result = encoder->encodeUInt32(m_modeId, 2);
    if (result.ok())
        result = encoder->encodeDouble(m_scale, 3);
    if (result.ok())
        result = QVPVideoEncodeSize(encoder, m_size, 4);
    return result;
}

NResult QVPVideoMessageSetDisplayMode::decode(MDataDecoder* decoder)
{
    NResult result = decoder->decodeUInt32(m_displayId, 1, 0);
    if (result.ok())
        result = decoder->decodeUInt32(m_modeId, 2, 0);
    if (result.ok())
        result = decoder->decodeDouble(m_scale, 3, 0);
    if (result.ok())
        result = QVPVideoDecodeSize(decoder, 4, m_size);
    return result;
}
