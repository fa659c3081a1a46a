#include "protocol/QVPVideoMessageDisplayInfo.h"

#include "ZuShared/coding/MDataDecoder.h"
#include "ZuShared/coding/MDataEncoder.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "display/QVDisplayInfo.h"
#include "display/QVDisplayMode.h"
#include "protocol/QVPVideoMessages.h"
#include "protocol/QVPVideoRecords.h"

#define kModule "QVPVideoMessageDisplayInfo"

namespace {

NResult videoEncodeDisplayMode(MDataEncoder* encoder, QVDisplayMode* mode)
{
    NSmartPtr<MDataEncoder> sub;
    encoder->createSubEncoder(sub);
    NResult result = sub->encodeUInt32(uint32_t(mode->modeId()), 0);
    if (result.ok())
        result = QVPVideoEncodeSize(sub.get(), NIntSize { mode->width(), mode->height() }, 1);
    if (result.ok())
        result = QVPVideoEncodeSize(sub.get(), NIntSize { mode->pixelWidth(), mode->pixelHeight() }, 2);
    if (result.ok())
        result = sub->encodeDouble(mode->scale(), 3);
    if (result.ok())
        result = sub->encodeDouble(mode->refreshRate(), 4);
    if (result.ok())
        result = sub->encodeUInt32(mode->bitsPerPixel(), 5);
    if (result.ok())
        result = sub->encodeUInt8(mode->isInterlaced() ? 1 : 0, 6);
    if (result.ok())
        result = encoder->encodeSubEncoder(sub.get(), 4);
    return result;
}

NResult videoEncodeDisplayRecord(MDataEncoder* encoder, QVDisplayInfo* display)
{
    NSmartPtr<MDataEncoder> sub;
    encoder->createSubEncoder(sub);
    NResult result = sub->encodeUInt32(uint32_t(display->displayId()), 0);
    if (result.ok())
        result = QVPVideoEncodeRect(sub.get(), display->physicalRect(), 1);
    if (result.ok())
        result = QVPVideoEncodeRect(sub.get(), display->logicalRect(), 2);
    if (result.ok())
        result = sub->encodeUInt32(uint32_t(display->currentModeId()), 3);
    NSmartPtr<NArray> modes;
    display->copyModes(modes);
    for (uint64_t i = 0; result.ok() && modes && i < modes->count(); ++i) {
        auto* mode = NCast<QVDisplayMode>(modes->objectAtIndexNoRetain(i));
        if (mode)
            result = videoEncodeDisplayMode(sub.get(), mode);
    }
    if (result.ok())
        result = encoder->encodeSubEncoder(sub.get(), 4);
    return result;
}

NResult videoDecodeDisplayMode(MDataDecoder* decoder, int32_t n, NSmartPtr<QVDisplayMode>& out)
{
    NSmartPtr<MDataDecoder> sub;
    NResult result = decoder->decodeSubDecoder(sub, 4, n);
    if (result.failed())
        return result;
    uint32_t modeId = 0;
    NIntSize logical {};
    NIntSize physical {};
    double scale = 0;
    result = sub->decodeUInt32(modeId, 0, 0);
    if (result.ok())
        result = QVPVideoDecodeSize(sub.get(), 1, logical);
    if (result.ok())
        result = QVPVideoDecodeSize(sub.get(), 2, physical);
    if (result.ok())
        result = sub->decodeDouble(scale, 3, 0);
    double refreshRate = 0;
    if (result.ok() && sub->countOfField(4) > 0)
        result = sub->decodeDouble(refreshRate, 4, 0);
    uint32_t bitsPerPixel = 0;
    if (result.ok() && sub->countOfField(5) > 0)
        result = sub->decodeUInt32(bitsPerPixel, 5, 0);
    uint8_t interlaced = 0;
    if (result.ok() && sub->countOfField(6) > 0)
        result = sub->decodeUInt8(interlaced, 6, 0);
    if (result.failed())
        return result;
    out = NMakeObject<QVDisplayMode>(int32_t(modeId), physical.width, physical.height, logical.width, logical.height,
        refreshRate, bitsPerPixel, scale, interlaced != 0);
    return result;
}

NResult videoDecodeDisplayRecord(MDataDecoder* decoder, int32_t n, NSmartPtr<QVDisplayInfo>& out)
{
    NSmartPtr<MDataDecoder> sub;
    NResult result = decoder->decodeSubDecoder(sub, 4, n);
    if (result.failed())
        return result;
    uint32_t displayId = 0;
    NIntRect physical {};
    NIntRect logical {};
    uint32_t currentModeId = 0;
    result = sub->decodeUInt32(displayId, 0, 0);
    if (result.ok())
        result = QVPVideoDecodeRect(sub.get(), 1, physical);
    if (result.ok())
        result = QVPVideoDecodeRect(sub.get(), 2, logical);
    if (result.ok())
        result = sub->decodeUInt32(currentModeId, 3, 0);
    if (result.failed())
        return result;
    NSmartPtr<NMutableArray> modes;
    NMutableArray::create(modes);
    uint64_t count = sub->countOfField(4);
    for (uint64_t i = 0; i < count && i <= uint64_t(INT32_MAX); ++i) {
        NSmartPtr<QVDisplayMode> mode;
        result = videoDecodeDisplayMode(sub.get(), int32_t(i), mode);
        if (result.failed())
            return result;
        modes->addObject(mode.get());
    }
    out = NMakeObject<QVDisplayInfo>(int32_t(displayId), int32_t(currentModeId), modes.get(), physical, logical);
    return result;
}

} // namespace

QVPVideoMessageDisplayInfo::QVPVideoMessageDisplayInfo() = default;

QVPVideoMessageDisplayInfo::~QVPVideoMessageDisplayInfo() = default;

void QVPVideoMessageDisplayInfo::setDisplays(NObject* displays)
{
    m_displays = nullptr;
    if (NCast<NArray>(displays))
        NArray::mutableArrayCopy(displays, m_displays);
}

NResult QVPVideoMessageDisplayInfo::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoDisplayInfo);
    if (result.ok())
        result = encoder->encodeUInt32(m_mainDisplayId, 1);
    if (result.ok())
        result = QVPVideoEncodeRect(encoder, m_physicalBounds, 2);
    if (result.ok())
        result = QVPVideoEncodeRect(encoder, m_logicalBounds, 3);
    for (uint64_t i = 0; result.ok() && m_displays && i < m_displays->count(); ++i) {
        auto* display = NCast<QVDisplayInfo>(m_displays->objectAtIndexNoRetain(i));
        if (display)
            result = videoEncodeDisplayRecord(encoder, display);
    }
    if (result.ok())
        result = encoder->encodeInt8(m_rawInputCoordinates ? 1 : 0, 5);
    if (result.ok())
        result = encoder->encodeInt8(0, 6);
    return result;
}

NResult QVPVideoMessageDisplayInfo::decode(MDataDecoder* decoder)
{
    NResult result = decoder->decodeUInt32(m_mainDisplayId, 1, 0);
    if (result.ok())
        result = QVPVideoDecodeRect(decoder, 2, m_physicalBounds);
    if (result.ok())
        result = QVPVideoDecodeRect(decoder, 3, m_logicalBounds);
    if (result.failed())
        return result;
    NSmartPtr<NMutableArray> displays;
    NMutableArray::create(displays);
    uint64_t count = decoder->countOfField(4);
    for (uint64_t i = 0; i < count && i <= uint64_t(INT32_MAX); ++i) {
        NSmartPtr<QVDisplayInfo> display;
        result = videoDecodeDisplayRecord(decoder, int32_t(i), display);
        if (result.failed())
            return result;
        displays->addObject(display.get());
    }
    m_displays = displays;
    int8_t raw = 0;
    result = decoder->decodeInt8(raw, 5, 0);
    if (result.ok())
        m_rawInputCoordinates = raw != 0;
    return result;
}
