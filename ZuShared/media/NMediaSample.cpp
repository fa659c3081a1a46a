#include "ZuShared/media/NMediaSample.h"

#include "ZuShared/coding/MDataDecoder.h"
#include "ZuShared/coding/MDataEncoder.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionaryIterator.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/text/NMutableString.h"

#define kModule "NMediaSample"

NMediaSample::NMediaSample() = default;

NMediaSample::~NMediaSample() = default;

void NMediaSample::create(NMediaType* type, NMediaSampleBuffer* buffer, uint64_t flags, NDictionary* attachments,
    double timeStamp, NSmartPtr<NMediaSample>& out)
{
    NSmartPtr<NMediaSample> sample = NMakeObject<NMediaSample>();
    sample->m_type = type;
    sample->m_buffer = buffer;
    sample->m_timeStamp = timeStamp;
    sample->m_flags = timeStamp >= 0 ? flags | kNMediaSampleFlagTimeStamp : flags;
    if (attachments)
        NMutableDictionary::mutableCopyOf(attachments, sample->m_attachments);
    out = sample.get();
}

void NMediaSample::createWithBytes(NMediaType* type, const void* bytes, uint64_t length, uint64_t flags,
    NDictionary* attachments, double timeStamp, NSmartPtr<NMediaSample>& out)
{
    NSmartPtr<NMediaSampleBuffer> buffer = NMakeObject<NMediaSampleBuffer>(bytes, length);
    create(type, buffer, flags, attachments, timeStamp, out);
}

void NMediaSample::type(NSmartPtr<NMediaType>& out) const
{
    out = m_type;
}

void NMediaSample::buffer(NSmartPtr<NMediaSampleBuffer>& out) const
{
    out = m_buffer;
}

double NMediaSample::timeStamp() const
{
    return m_flags & kNMediaSampleFlagTimeStamp ? m_timeStamp : -1.0;
}

void NMediaSample::copyAttachments(NSmartPtr<NDictionary>& out) const
{
    out = m_attachments.get();
}

uint64_t NMediaSample::length() const
{
    return m_buffer ? m_buffer->length() : 0;
}

void NMediaSample::setAttachmentValue(NString* key, NObject* value)
{
    if (!m_attachments)
        NMutableDictionary::create(m_attachments);
    m_attachments->setObjectForKey(value, key);
}

void NMediaSample::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    text->appendUTF8String("NMediaSample: ");
    NMutableString::appendUInt64(text, length())->appendUTF8String(" bytes");
    text->appendUTF8String(", flags: ");
    NMutableString::appendUInt64(text, m_flags)->appendUTF8String(", ");
    NMutableString::appendDescription(text, m_type);
    if (m_attachments) {
        text->appendUTF8String(", ");
        NMutableString::appendDescription(text, m_attachments);
    }
    out = text.get();
}

void NMediaSample::mutableCopy(NSmartPtr<NObject>& out)
{
    NMediaSampleBuffer* source = m_buffer.get();
    NSmartPtr<NMediaSampleBuffer> buffer
        = NMakeObject<NMediaSampleBuffer>(source ? source->bytes() : nullptr, source ? source->length() : 0);
    NSmartPtr<NMutableMediaSample> copy = NMakeObject<NMutableMediaSample>(buffer);
    copy->m_type = m_type;
    copy->m_timeStamp = m_timeStamp;
    copy->m_flags = m_flags;
    out = copy.get();
}

NResult NMediaSample::encode(MDataEncoder* encoder)
{
    NResult result = encoder->encodeUInt32(uint32_t(m_flags), 0);
    if (result.failed())
        return result;
    if (m_flags & kNMediaSampleFlagsTimeStampMask) {
        result = encoder->encodeDouble(m_timeStamp, 1);
        if (result.failed())
            return result;
    }
    const uint8_t* bytes = m_buffer ? m_buffer->bytes() : nullptr;
    uint64_t length = m_buffer ? m_buffer->length() : 0;
    result = encoder->encodeBytes(bytes, bytes ? length : 0, 3);
    if (result.failed())
        return result;
    if (!m_attachments)
        return NResult { kNResultOK };
    NSmartPtr<MDataEncoder> record;
    encoder->createSubEncoder(record);
    NDictionaryIterator it(m_attachments, NDictionaryWalk::Keys);
    NSmartPtr<NObject> key;
    NSmartPtr<NObject> value;
    int32_t field = 0;
    for (it.nextKeyAndObject(key, value); key; it.nextKeyAndObject(key, value)) {
        result = record->encodeObject(key, field);
        if (result.failed())
            return result;
        result = record->encodeObject(value, field + 1);
        if (result.failed())
            return result;
        field += 2;
    }
    return encoder->encodeSubEncoder(record, 4);
}

NResult NMediaSample::decode(MDataDecoder* decoder)
{
    uint32_t flags = 0;
    NResult result = decoder->decodeUInt32(flags, 0, 0);
    if (result.failed())
        return result;
    m_flags = flags;
    if (m_flags & kNMediaSampleFlagsTimeStampMask) {
        result = decoder->decodeDouble(m_timeStamp, 1, 0);
        if (result.failed())
            return result;
    }
    NSmartPtr<NData> bytes;
    result = decoder->decodeData(bytes, 3, 0);
    if (result.failed())
        return result;
    m_buffer = NMakeObject<NMediaSampleBuffer>(bytes->bytes(), bytes->length());

    if (decoder->countOfField(4) == 0)
        return NResult { kNResultOK };
    NSmartPtr<MDataDecoder> record;
    result = decoder->decodeSubDecoder(record, 4, 0);
    if (result.failed())
        return result;
    uint64_t n = record->fieldCount();
    for (uint64_t k = 0; 2 * k + 1 < n; ++k) {
        if (2 * k + 1 > INT32_MAX)
            return NResult { kNResultOverflow };
        NSmartPtr<NString> key;
        result = record->decodeString(key, int32_t(2 * k), 0);
        if (result.failed())
            return result;
        NSmartPtr<NObject> value;
        result = record->decodeObject(value, int32_t(2 * k + 1), 0);
        if (result.failed())
            return result;
        setAttachmentValue(key, value);
    }
    return NResult { kNResultOK };
}

NMutableMediaSample::NMutableMediaSample()
    : NMutableMediaSample(nullptr)
{
}

NMutableMediaSample::NMutableMediaSample(NMediaSampleBuffer* buffer)
{
    m_buffer = buffer;
    if (!m_buffer)
        m_buffer = NMakeObject<NMediaSampleBuffer>(nullptr, 0);
}

void NMutableMediaSample::create(NMediaType* type, NMediaSampleBuffer* buffer, uint64_t flags, double timeStamp,
    NSmartPtr<NMutableMediaSample>& out)
{
    NSmartPtr<NMutableMediaSample> sample = NMakeObject<NMutableMediaSample>(buffer);
    sample->m_type = type;
    sample->m_flags = flags;
    sample->setTimeStamp(timeStamp);
    out = sample.get();
}

void NMutableMediaSample::setTimeStamp(double seconds)
{
    m_timeStamp = seconds;
    if (seconds >= 0)
        m_flags |= kNMediaSampleFlagTimeStamp;
    else
        m_flags &= ~uint64_t(kNMediaSampleFlagTimeStamp);
}

void NMutableMediaSample::setLength(uint64_t length)
{
    m_buffer->setLength(length);
}

void NMutableMediaSample::setAttachment(NString* key, NObject* value)
{
    setAttachmentValue(key, value);
}

void NMutableMediaSample::setAttachment(const char* key, NObject* value)
{
    NSmartPtr<NString> text;
    NString::withUTF8String(key, text);
    setAttachmentValue(text, value);
}

void NMutableMediaSample::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    text->appendUTF8String("NMutableMediaSample ");
    NMutableString::appendUInt64(text, length())->appendUTF8String(" ");
    NMutableString::appendDescription(text, m_type);
    if (m_attachments) {
        text->appendUTF8String(" attch: ");
        NMutableString::appendUInt64(text, m_attachments->count());
    }
    out = text.get();
}
