#include "ZuShared/media/NVideoInFromStream.h"

#include <algorithm>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/system/NLog.h"

#define kModule "NVideoInFromStream"

namespace {

// A record's bytes are read in steps of this size, so that a length that
// promises more than the stream holds costs no more memory than what came.
constexpr uint64_t kReplayReadStep = 1u << 20;

} // namespace

NVideoInFromStream::NVideoInFromStream() = default;

NVideoInFromStream::~NVideoInFromStream() = default;

void NVideoInFromStream::copyOutputTypes(NSmartPtr<NArray>& out)
{
    NSmartPtr<NMutableArray> types;
    NMutableArray::create(types);
    if (m_outputTypes && m_outputTypes->count())
        types->addObject(m_outputTypes->objectAtIndexNoRetain(0));
    out = types.get();
}

NResult NVideoInFromStream::setOutputType(NMediaType*)
{
    return NResult { kNResultOK };
}

void NVideoInFromStream::copyOutputType(NSmartPtr<NMediaType>& out)
{
    out = nullptr;
    if (m_outputTypes && m_outputTypes->count())
        out = NCast<NMediaType>(m_outputTypes->objectAtIndexNoRetain(0));
}

NResult NVideoInFromStream::setState(int32_t)
{
    return NResult { kNResultOK };
}

NResult NVideoInFromStream::copyLatestSample(NSmartPtr<NMediaSample>& out, bool&)
{
    out = nullptr;
    return NResult { kNResultNotImplemented };
}

NResult NVideoInFromStream::readRecord(NSmartPtr<NMutableData>& out)
{
    out = nullptr;
    if (!m_stream)
        return NResult { kNResultInvalidArguments };
    uint8_t prefix[4];
    uint64_t got = 0;
    NResult result = m_stream->readFully(prefix, sizeof(prefix), &got);
    if (result.failed())
        return result;
    uint32_t length = uint32_t(prefix[0]) | uint32_t(prefix[1]) << 8 | uint32_t(prefix[2]) << 16
        | uint32_t(prefix[3]) << 24;
    if (length > kMaxRecordLength) {
        NLog(kModule, this, kNLogLevelWarn, "record of %u bytes refused", length);
        return NResult { kNResultOverflow };
    }
    NSmartPtr<NMutableData> data;
    NMutableData::create(data);
    uint64_t filled = 0;
    while (filled < length) {
        uint64_t step = std::min<uint64_t>(length - filled, kReplayReadStep);
        data->setLength(filled + step);
        if (data->length() != filled + step)
            return NResult { kNResultOverflow };
        result = m_stream->readFully(data->mutableBytes() + filled, step, &got);
        if (result.failed())
            return result;
        filled += step;
    }
    out = data;
    return NResult { kNResultOK };
}

NResult NVideoInFromStream::openStream(NInputStream* stream)
{
    m_stream = stream;
    NSmartPtr<NMutableData> record;
    NResult result = readRecord(record);
    if (result.failed())
        return result;
    NSmartPtr<NBinaryDecoder> decoder;
    NBinaryDecoder::create(decoder);
    result = decoder->parse(record->bytes(), record->length());
    if (result.failed())
        return result;

    NSmartPtr<NMutableArray> types;
    NMutableArray::create(types);
    uint64_t count = decoder->countOfField(0);
    for (uint64_t i = 0; i < count && i <= uint64_t(INT32_MAX); ++i) {
        NSmartPtr<MDataDecoder> embedded;
        result = decoder->decodeSubDecoder(embedded, 0, int32_t(i));
        if (result.failed())
            break;
        NSmartPtr<NMediaType> type = NMakeObject<NMediaType>();
        result = type->decode(embedded);
        if (result.failed())
            break;
        types->addObject(type);
    }
    if (types->count())
        m_outputTypes = types;
    return result;
}

NResult NVideoInFromStream::readSample(NSmartPtr<NMediaSample>& out)
{
    out = nullptr;
    NSmartPtr<NMutableData> record;
    NResult result = readRecord(record);
    if (result.failed())
        return result;
    NSmartPtr<NBinaryDecoder> decoder;
    NBinaryDecoder::create(decoder);
    result = decoder->parse(record->bytes(), record->length());
    if (result.failed())
        return result;
    NSmartPtr<NMediaType> type;
    copyOutputType(type);
    NSmartPtr<NMutableMediaSample> sample;
    NMutableMediaSample::create(type, nullptr, 0, -1.0, sample);
    result = sample->decode(decoder);
    if (result.failed())
        return result;
    out = sample.get();
    return NResult { kNResultOK };
}
