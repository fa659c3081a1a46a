#include "protocol/QVPSoundMessages.h"

#include "ZuShared/coding/MDataDecoder.h"
#include "ZuShared/coding/MDataEncoder.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/text/NString.h"
#include "protocol/QVPChannelMessage.h"

#define kModule "QVPSoundMessages"

namespace {

// A nested record holding `object`'s own fields, written as `field`.
NResult soundEncodeNested(MDataEncoder* encoder, MDataCoding* object, int32_t field)
{
    NSmartPtr<MDataEncoder> sub;
    encoder->createSubEncoder(sub);
    if (!sub)
        return NResult { kNResultFail };
    NResult result = object->encode(sub.get());
    if (result.failed())
        return result;
    return encoder->encodeSubEncoder(sub.get(), field);
}

NResult soundEncodeFormats(MDataEncoder* encoder, NArray* formats, int32_t field)
{
    if (!formats)
        return NResult { kNResultOK };
    for (uint64_t i = 0; i < formats->count(); ++i) {
        MDataCoding* format = NCast<MDataCoding>(formats->objectAtIndexNoRetain(i));
        if (!format)
            return NResult { kNResultInvalidArguments };
        NResult result = soundEncodeNested(encoder, format, field);
        if (result.failed())
            return result;
    }
    return NResult { kNResultOK };
}

// Reads every occurrence of `field` as a nested NMediaType, appending those
// that decode to a new array. `result` enters as the result of the read
// before and leaves as the result of the last read.
void soundDecodeFormats(MDataDecoder* decoder, int32_t field, NResult& result, NSmartPtr<NMutableArray>& out)
{
    NMutableArray::create(out);
    uint64_t count = decoder->countOfField(field);
    for (uint64_t i = 0; i < count; ++i) {
        NSmartPtr<MDataDecoder> sub;
        result = decoder->decodeSubDecoder(sub, field, int32_t(i));
        if (result.failed())
            continue;
        NSmartPtr<NMediaType> type = NMakeObject<NMediaType>();
        result = type->decode(sub.get());
        if (result.ok())
            out->addObject(type.get());
    }
}

} // namespace

// QVPSoundMessageClientHello

QVPSoundMessageClientHello::QVPSoundMessageClientHello() = default;

QVPSoundMessageClientHello::QVPSoundMessageClientHello(int64_t version)
    : m_version(version)
{
}

QVPSoundMessageClientHello::~QVPSoundMessageClientHello() = default;

NResult QVPSoundMessageClientHello::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPSoundMessageClientHello);
    if (result.failed())
        return result;
    return encoder->encodeInt64(m_version, 1);
}

NResult QVPSoundMessageClientHello::decode(MDataDecoder* decoder)
{
    return decoder->decodeInt64(m_version, 1, 0);
}

// QVPSoundMessageServerFormats

QVPSoundMessageServerFormats::QVPSoundMessageServerFormats() = default;

QVPSoundMessageServerFormats::QVPSoundMessageServerFormats(int64_t version, NArray* formats,
    const int64_t* supportedMessages, uint64_t supportedCount)
    : m_version(version)
    , m_formats(formats)
{
    for (uint64_t i = 0; i < supportedCount; ++i)
        m_supportedMessages.append(supportedMessages[i]);
}

QVPSoundMessageServerFormats::~QVPSoundMessageServerFormats()
{
    m_supportedMessages.freeStorage();
}

NResult QVPSoundMessageServerFormats::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPSoundMessageServerFormats);
    if (result.failed())
        return result;
    result = encoder->encodeInt64(m_version, 1);
    if (result.failed())
        return result;
    result = soundEncodeFormats(encoder, m_formats.get(), 2);
    if (result.failed())
        return result;
    for (uint64_t i = 0; i < m_supportedMessages.count; ++i) {
        result = encoder->encodeInt64(m_supportedMessages.items[i], 3);
        if (result.failed())
            return result;
    }
    return result;
}

NResult QVPSoundMessageServerFormats::decode(MDataDecoder* decoder)
{
    NResult result = decoder->decodeInt64(m_version, 1, 0);
    NSmartPtr<NMutableArray> formats;
    soundDecodeFormats(decoder, 2, result, formats);
    if (result.failed())
        return result;
    m_formats = formats.get();
    uint64_t count = decoder->countOfField(3);
    for (uint64_t i = 0; i < count; ++i) {
        int64_t code = 0;
        result = decoder->decodeInt64(code, 3, int32_t(i));
        if (result.failed())
            return result;
        m_supportedMessages.append(code);
    }
    return result;
}

// QVPSoundMessageClientFormats

QVPSoundMessageClientFormats::QVPSoundMessageClientFormats() = default;

QVPSoundMessageClientFormats::QVPSoundMessageClientFormats(uint32_t value, NArray* formats)
    : m_value(value)
    , m_formats(formats)
{
}

QVPSoundMessageClientFormats::~QVPSoundMessageClientFormats() = default;

NResult QVPSoundMessageClientFormats::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPSoundMessageClientFormats);
    if (result.failed())
        return result;
    result = encoder->encodeUInt32(m_value, 1);
    if (result.failed())
        return result;
    return soundEncodeFormats(encoder, m_formats.get(), 2);
}

NResult QVPSoundMessageClientFormats::decode(MDataDecoder* decoder)
{
    NResult result = decoder->decodeUInt32(m_value, 1, 0);
    NSmartPtr<NMutableArray> formats;
    soundDecodeFormats(decoder, 2, result, formats);
    if (result.ok())
        m_formats = formats.get();
    return result;
}

// QVPSoundMessageSample

QVPSoundMessageSample::QVPSoundMessageSample() = default;

QVPSoundMessageSample::QVPSoundMessageSample(int64_t formatIndex, NMediaSample* sample, int64_t encodeTime,
    NString* codec)
    : m_formatIndex(formatIndex)
    , m_sample(sample)
    , m_encodeTime(encodeTime)
    , m_codec(codec)
{
}

QVPSoundMessageSample::~QVPSoundMessageSample() = default;

NResult QVPSoundMessageSample::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPSoundMessageSample);
    if (result.failed())
        return result;
    result = encoder->encodeInt64(m_formatIndex, 1);
    if (result.failed())
        return result;
    if (!m_sample)
        return NResult { kNResultInvalidArguments };
    result = soundEncodeNested(encoder, m_sample.get(), 2);
    if (result.failed())
        return result;
    result = encoder->encodeInt64(m_encodeTime, 3);
    if (result.failed() || !m_codec)
        return result;
    return encoder->encodeString(m_codec.get(), 4);
}

NResult QVPSoundMessageSample::decode(MDataDecoder* decoder)
{
    NResult result = decoder->decodeInt64(m_formatIndex, 1, 0);
    if (result.failed())
        return result;
    NSmartPtr<MDataDecoder> sub;
    result = decoder->decodeSubDecoder(sub, 2, 0);
    if (result.failed())
        return result;
    NSmartPtr<NMutableMediaSample> sample = NMakeObject<NMutableMediaSample>();
    result = sample->decode(sub.get());
    if (result.failed())
        return result;
    m_sample = sample.get();
    if (decoder->countOfField(3) > 0)
        result = decoder->decodeInt64(m_encodeTime, 3, 0);
    if (result.ok() && decoder->countOfField(4) > 0)
        result = decoder->decodeString(m_codec, 4, 0);
    return result;
}

// QVPSoundMessageSampleAck

QVPSoundMessageSampleAck::QVPSoundMessageSampleAck() = default;

QVPSoundMessageSampleAck::QVPSoundMessageSampleAck(double timeStamp, int64_t bufferedTime)
    : m_timeStamp(timeStamp)
    , m_bufferedTime(bufferedTime)
{
}

QVPSoundMessageSampleAck::~QVPSoundMessageSampleAck() = default;

NResult QVPSoundMessageSampleAck::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPSoundMessageSampleAck);
    if (result.failed())
        return result;
    result = encoder->encodeDouble(m_timeStamp, 1);
    if (result.failed())
        return result;
    return encoder->encodeInt64(m_bufferedTime, 2);
}

NResult QVPSoundMessageSampleAck::decode(MDataDecoder* decoder)
{
    NResult result = decoder->decodeDouble(m_timeStamp, 1, 0);
    if (result.failed())
        return result;
    return decoder->decodeInt64(m_bufferedTime, 2, 0);
}

// QVPSoundMessageTraining

QVPSoundMessageTraining::QVPSoundMessageTraining() = default;

QVPSoundMessageTraining::QVPSoundMessageTraining(int64_t number, NData* payload)
    : m_number(number)
    , m_payload(payload)
{
}

QVPSoundMessageTraining::~QVPSoundMessageTraining() = default;

NResult QVPSoundMessageTraining::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPSoundMessageTraining);
    if (result.failed())
        return result;
    result = encoder->encodeInt64(m_number, 1);
    if (result.failed() || !m_payload)
        return result;
    return encoder->encodeBytes(m_payload->bytes(), m_payload->length(), 2);
}

NResult QVPSoundMessageTraining::decode(MDataDecoder* decoder)
{
    NResult result = decoder->decodeInt64(m_number, 1, 0);
    if (result.failed() || decoder->countOfField(2) == 0)
        return result;
    return decoder->decodeData(m_payload, 2, 0);
}

// QVPSoundMessageTrainingAck

QVPSoundMessageTrainingAck::QVPSoundMessageTrainingAck() = default;

QVPSoundMessageTrainingAck::QVPSoundMessageTrainingAck(int64_t number, int64_t value)
    : m_number(number)
    , m_value(value)
{
}

QVPSoundMessageTrainingAck::~QVPSoundMessageTrainingAck() = default;

NResult QVPSoundMessageTrainingAck::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPSoundMessageTrainingAck);
    if (result.failed())
        return result;
    result = encoder->encodeInt64(m_number, 1);
    if (result.failed())
        return result;
    return encoder->encodeInt64(m_value, 2);
}

NResult QVPSoundMessageTrainingAck::decode(MDataDecoder* decoder)
{
    NResult result = decoder->decodeInt64(m_number, 1, 0);
    if (result.failed())
        return result;
    return decoder->decodeInt64(m_value, 2, 0);
}

// QVPSoundMessageError

QVPSoundMessageError::QVPSoundMessageError() = default;

QVPSoundMessageError::QVPSoundMessageError(int32_t code, NString* text)
    : m_code(code)
    , m_text(text)
{
}

QVPSoundMessageError::~QVPSoundMessageError() = default;

NResult QVPSoundMessageError::encode(MDataEncoder* encoder)
{
    NResult result = QVPChannelMessageEncodeType(encoder, kQVPSoundMessageError);
    if (result.failed())
        return result;
    result = encoder->encodeInt64(int64_t(m_code), 1);
    if (result.failed() || !m_text)
        return result;
    return encoder->encodeString(m_text.get(), 2);
}

NResult QVPSoundMessageError::decode(MDataDecoder* decoder)
{
    int64_t code = 0;
    NResult result = decoder->decodeInt64(code, 1, 0);
    if (result.failed())
        return result;
    m_code = int32_t(uint32_t(uint64_t(code)));
    return decoder->decodeString(m_text, 2, 0);
}

// QVPSoundMessageReinit

QVPSoundMessageReinit::QVPSoundMessageReinit() = default;

QVPSoundMessageReinit::~QVPSoundMessageReinit() = default;

NResult QVPSoundMessageReinit::encode(MDataEncoder* encoder)
{
    return QVPChannelMessageEncodeType(encoder, kQVPSoundMessageReinit);
}

NResult QVPSoundMessageReinit::decode(MDataDecoder*)
{
    return NResult { kNResultOK };
}
