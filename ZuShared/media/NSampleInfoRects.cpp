#include "ZuShared/media/NSampleInfoRects.h"

#include "ZuShared/coding/MDataDecoder.h"
#include "ZuShared/coding/MDataEncoder.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/object/NMemory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"

#define kModule "NSampleInfoRects"

namespace {

constexpr uint64_t kCodedRectSize = 32;

void putLittle64(uint8_t* out, int64_t value)
{
    uint64_t bits = uint64_t(value);
    for (int i = 0; i < 8; ++i)
        out[i] = uint8_t(bits >> (8 * i));
}

int64_t getLittle64(const uint8_t* in)
{
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= uint64_t(in[i]) << (8 * i);
    return int64_t(bits);
}

} // namespace

NSampleInfoRects::NSampleInfoRects()
    : m_rects(NGrowableArray<NIntRect>::make(NGrowableArray<NIntRect>::kGrowable))
{
}

NSampleInfoRects::~NSampleInfoRects()
{
    m_rects.freeStorage();
}

NResult NSampleInfoRects::encode(MDataEncoder* encoder)
{
    if (m_rects.count > uint64_t(INT32_MAX) / kCodedRectSize)
        return NResult { kNResultOverflow };
    NResult result = encoder->encodeInt32(int32_t(m_rects.count), 0);
    if (result.failed())
        return result;
    uint64_t length = m_rects.count * kCodedRectSize;
    uint8_t* bytes = static_cast<uint8_t*>(NMalloc(length ? length : 1));
    for (uint64_t i = 0; i < m_rects.count; ++i) {
        const NIntRect& rect = m_rects.items[i];
        uint8_t* out = bytes + i * kCodedRectSize;
        putLittle64(out, rect.x);
        putLittle64(out + 8, rect.y);
        putLittle64(out + 16, rect.width);
        putLittle64(out + 24, rect.height);
    }
    result = encoder->encodeBytes(bytes, length, 1);
    NFree(bytes);
    return result;
}

NResult NSampleInfoRects::decode(MDataDecoder* decoder)
{
    int32_t count = 0;
    NResult result = decoder->decodeInt32(count, 0, 0);
    if (result.failed())
        return result;
    NSmartPtr<NData> data;
    result = decoder->decodeData(data, 1, 0);
    if (result.failed())
        return result;
    if (count < 0 || data->length() != uint64_t(count) * kCodedRectSize) {
        NLog(kModule, this, 1, "%d rectangles announced over %llu bytes", count, (unsigned long long)data->length());
        return NResult { kNResultFail };
    }
    m_rects.resize(uint64_t(count));
    const uint8_t* in = data->bytes();
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* record = in + uint64_t(i) * kCodedRectSize;
        m_rects.items[i] = NIntRect { getLittle64(record), getLittle64(record + 8), getLittle64(record + 16),
            getLittle64(record + 24) };
    }
    return NResult { kNResultOK };
}

void NSampleInfoRects::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    for (uint64_t i = 0; i < m_rects.count; ++i) {
        const NIntRect& rect = m_rects.items[i];
        text->appendCFormat("NSampleInfoRects[%llu] %lld:%lld %lld:%lld\n", (unsigned long long)i,
            (long long)rect.x, (long long)rect.y, (long long)rect.width, (long long)rect.height);
    }
    out = text.get();
}
