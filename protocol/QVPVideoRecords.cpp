#include "protocol/QVPVideoRecords.h"

#include "ZuShared/coding/MDataDecoder.h"
#include "ZuShared/coding/MDataEncoder.h"

#define kModule "QVPVideoRecords"

namespace {

// Writes `count` signed 32-bit fields numbered from 0 into a nested record.
NResult writeVideoRecord(MDataEncoder* encoder, const int64_t* values, int32_t count, int32_t field)
{
    NSmartPtr<MDataEncoder> sub;
    encoder->createSubEncoder(sub);
    for (int32_t i = 0; i < count; ++i) {
        NResult result = sub->encodeInt32(int32_t(uint32_t(uint64_t(values[i]))), i);
        if (result.failed())
            return result;
    }
    return encoder->encodeSubEncoder(sub.get(), field);
}

// Reads the `count` required fields of a nested record, each widened.
NResult readVideoRecord(MDataDecoder* decoder, int32_t field, int64_t* values, int32_t count)
{
    NSmartPtr<MDataDecoder> sub;
    NResult result = decoder->decodeSubDecoder(sub, field, 0);
    if (result.failed())
        return result;
    for (int32_t i = 0; i < count; ++i) {
        int32_t value = 0;
        result = sub->decodeInt32(value, i, 0);
        if (result.failed())
            return result;
        values[i] = value;
    }
    return NResult { kNResultOK };
}

} // namespace

NResult QVPVideoEncodeRect(MDataEncoder* encoder, const NIntRect& rect, int32_t field)
{
    const int64_t values[] = { rect.x, rect.y, rect.width, rect.height };
    return writeVideoRecord(encoder, values, 4, field);
}

NResult QVPVideoDecodeRect(MDataDecoder* decoder, int32_t field, NIntRect& rect)
{
    int64_t values[4] = {};
    NResult result = readVideoRecord(decoder, field, values, 4);
    if (result.ok())
        rect = NIntRect { values[0], values[1], values[2], values[3] };
    return result;
}

NResult QVPVideoEncodeSize(MDataEncoder* encoder, const NIntSize& size, int32_t field)
{
    const int64_t values[] = { size.width, size.height };
    return writeVideoRecord(encoder, values, 2, field);
}

NResult QVPVideoDecodeSize(MDataDecoder* decoder, int32_t field, NIntSize& size)
{
    int64_t values[2] = {};
    NResult result = readVideoRecord(decoder, field, values, 2);
    if (result.ok())
        size = NIntSize { values[0], values[1] };
    return result;
}

NResult QVPVideoEncodeList(MDataEncoder* encoder, const NGrowableArray<int64_t>& list, int32_t field)
{
    for (uint64_t i = 0; i < list.count; ++i) {
        NResult result = encoder->encodeInt64(list.items[i], field);
        if (result.failed())
            return result;
    }
    return NResult { kNResultOK };
}

NResult QVPVideoDecodeList(MDataDecoder* decoder, int32_t field, NGrowableArray<int64_t>& list)
{
    uint64_t count = decoder->countOfField(field);
    for (uint64_t i = 0; i < count && i <= uint64_t(INT32_MAX); ++i) {
        int64_t value = 0;
        NResult result = decoder->decodeInt64(value, field, int32_t(i));
        if (result.failed())
            return result;
        list.append(value);
    }
    return NResult { kNResultOK };
}

bool QVPVideoListContains(const NGrowableArray<int64_t>& list, int64_t value)
{
    for (uint64_t i = 0; i < list.count; ++i) {
        if (list.items[i] == value)
            return true;
    }
    return false;
}

NGrowableArray<int64_t> QVPVideoMakeList()
{
    return NGrowableArray<int64_t>::make(NGrowableArray<int64_t>::kGrowable);
}

NGrowableArray<int64_t> QVPVideoMakeList(const int64_t* values, uint64_t count)
{
    NGrowableArray<int64_t> list = QVPVideoMakeList();
    for (uint64_t i = 0; i < count; ++i)
        list.append(values[i]);
    return list;
}
