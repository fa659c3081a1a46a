#include "protocol/QVPVideoFrameMessages.h"

#include "ZuShared/coding/MDataDecoder.h"
#include "ZuShared/coding/MDataEncoder.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NSampleWindowList.h"
#include "ZuShared/text/NString.h"
#include "protocol/QVPVideoMessages.h"

#define kModule "QVPVideoFrameMessages"

namespace {

// A nested object of field `field` decoded into `target`.
NResult decodeNestedVideoObject(MDataDecoder* decoder, int32_t field, MDataCoding* target)
{
    NSmartPtr<MDataDecoder> sub;
    NResult result = decoder->decodeSubDecoder(sub, field, 0);
    if (result.failed())
        return result;
    return target->decode(sub.get());
}

} // namespace

// MediaType

QVPVideoMessageMediaType::QVPVideoMessageMediaType() = default;

QVPVideoMessageMediaType::QVPVideoMessageMediaType(NMediaType* mediaType)
    : m_subType(mediaType ? int64_t(uint32_t(mediaType->subType())) : 0)
    , m_mediaType(mediaType)
{
}

QVPVideoMessageMediaType::~QVPVideoMessageMediaType() = default;

NResult QVPVideoMessageMediaType::encode(MDataEncoder* encoder)
{
    if (!m_mediaType)
        return NResult { kNResultInvalidArguments };
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoMediaType);
    if (result.ok())
        result = encoder->encodeInt64(m_subType, 1);
    if (result.ok())
        result = encoder->encodeObject(m_mediaType.get(), 2);
    return result;
}

NResult QVPVideoMessageMediaType::decode(MDataDecoder* decoder)
{
    NSmartPtr<NMediaType> type = NMakeObject<NMediaType>();
    NResult result = decodeNestedVideoObject(decoder, 2, type.get());
    if (result.ok())
        m_mediaType = type;
    return result;
}

// FrameData

QVPVideoMessageFrameData::QVPVideoMessageFrameData() = default;

QVPVideoMessageFrameData::QVPVideoMessageFrameData(NMediaSample* sample, bool ackRequired)
    : m_sample(sample)
    , m_ackRequired(ackRequired)
{
    if (sample && sample->typeNoRetain())
        m_subType = int64_t(uint32_t(sample->typeNoRetain()->subType()));
}

QVPVideoMessageFrameData::~QVPVideoMessageFrameData() = default;

void QVPVideoMessageFrameData::setStats(int64_t captureLatency, int64_t encodeTime, NString* encoderName,
    int64_t encoderDetail, NString* captureName, int64_t totalLatency)
{
    m_hasStats = true;
    m_captureLatency = captureLatency;
    m_encodeTime = encodeTime;
    m_encoderName = encoderName;
    m_encoderDetail = encoderDetail;
    m_captureName = captureName;
    m_totalLatency = totalLatency;
}

NResult QVPVideoMessageFrameData::encode(MDataEncoder* encoder)
{
    if (!m_sample)
        return NResult { kNResultInvalidArguments };
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoFrameData);
    if (result.ok())
        result = encoder->encodeUInt32(uint32_t(m_subType), 1);
    if (result.ok())
        result = encoder->encodeUInt32(0, 2);
    if (result.ok())
        result = encoder->encodeObject(m_sample.get(), 3);
    if (result.ok())
        result = encoder->encodeUInt8(m_ackRequired ? 1 : 0, 4);
    if (result.failed() || !m_hasStats)
        return result;
    result = encoder->encodeInt64(m_captureLatency, 5);
    if (result.ok())
        result = encoder->encodeInt64(m_encodeTime, 6);
    if (result.ok() && m_hasQuality)
        result = encoder->encodeDouble(m_quality, 7);
    if (result.ok() && m_encoderName)
        result = encoder->encodeString(m_encoderName.get(), 8);
    if (result.ok())
        result = encoder->encodeInt64(m_encoderDetail, 9);
    if (result.ok() && m_captureName)
        result = encoder->encodeString(m_captureName.get(), 10);
    if (result.ok() && m_hasBitrate)
        result = encoder->encodeInt64(m_bitrate, 11);
    if (result.ok())
        result = encoder->encodeInt64(m_totalLatency, 12);
    return result;
}

NResult QVPVideoMessageFrameData::decode(MDataDecoder* decoder)
{
    NSmartPtr<NMutableMediaSample> sample = NMakeObject<NMutableMediaSample>();
    NResult result = decodeNestedVideoObject(decoder, 3, sample.get());
    if (result.failed())
        return result;
    m_sample = sample.get();
    uint8_t ackRequired = 0;
    result = decoder->decodeUInt8(ackRequired, 4, 0);
    if (result.failed())
        return result;
    m_ackRequired = ackRequired != 0;
    if (decoder->countOfField(5) > 0)
        result = decoder->decodeInt64(m_captureLatency, 5, 0);
    if (result.ok() && decoder->countOfField(6) > 0)
        result = decoder->decodeInt64(m_encodeTime, 6, 0);
    m_hasQuality = decoder->countOfField(7) > 0;
    if (result.ok() && m_hasQuality)
        result = decoder->decodeDouble(m_quality, 7, 0);
    if (result.ok() && decoder->countOfField(8) > 0)
        result = decoder->decodeString(m_encoderName, 8, 0);
    if (result.ok() && decoder->countOfField(9) > 0)
        result = decoder->decodeInt64(m_encoderDetail, 9, 0);
    if (result.ok() && decoder->countOfField(10) > 0)
        result = decoder->decodeString(m_captureName, 10, 0);
    m_hasBitrate = decoder->countOfField(11) > 0;
    if (result.ok() && m_hasBitrate)
        result = decoder->decodeInt64(m_bitrate, 11, 0);
    if (result.ok() && decoder->countOfField(12) > 0)
        result = decoder->decodeInt64(m_totalLatency, 12, 0);
    return result;
}

// WindowList

QVPVideoMessageWindowList::QVPVideoMessageWindowList() = default;

QVPVideoMessageWindowList::QVPVideoMessageWindowList(NSampleWindowList* windowList)
    : m_windowList(windowList)
{
}

QVPVideoMessageWindowList::~QVPVideoMessageWindowList() = default;

NResult QVPVideoMessageWindowList::encode(MDataEncoder* encoder)
{
    if (!m_windowList)
        return NResult { kNResultInvalidArguments };
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPVideoWindowList);
    if (result.ok())
        result = encoder->encodeObject(m_windowList.get(), 1);
    return result;
}

NResult QVPVideoMessageWindowList::decode(MDataDecoder* decoder)
{
    m_windowList = NMakeObject<NSampleWindowList>();
    return decodeNestedVideoObject(decoder, 1, m_windowList.get());
}
