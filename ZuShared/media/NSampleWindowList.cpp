#include "ZuShared/media/NSampleWindowList.h"

#include "ZuShared/coding/MDataDecoder.h"
#include "ZuShared/coding/MDataEncoder.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/text/NString.h"

#define kModule "NSampleWindowList"

NSampleWindowInfo::NSampleWindowInfo() = default;

NSampleWindowInfo::~NSampleWindowInfo() = default;

NResult NSampleWindowInfo::encode(MDataEncoder* encoder)
{
    NResult result = encoder->encodeUInt32(windowNumber, 0);
    if (result.ok())
        result = encoder->encodeUInt8(storeTypeFlag, 1);
    if (result.ok())
        result = encoder->encodeUInt32(layer, 2);
    if (result.ok())
        result = encoder->encodeFloat(float(bounds.x), 3);
    if (result.ok())
        result = encoder->encodeFloat(float(bounds.y), 4);
    if (result.ok())
        result = encoder->encodeFloat(float(bounds.width), 5);
    if (result.ok())
        result = encoder->encodeFloat(float(bounds.height), 6);
    if (result.ok())
        result = encoder->encodeUInt32(ownerPID, 7);
    if (result.ok() && name)
        result = encoder->encodeString(name, 8);
    return result;
}

NResult NSampleWindowInfo::decode(MDataDecoder* decoder)
{
    NResult result = decoder->decodeUInt32(windowNumber, 0, 0);
    if (result.ok())
        result = decoder->decodeUInt8(storeTypeFlag, 1, 0);
    if (result.ok())
        result = decoder->decodeUInt32(layer, 2, 0);
    float x = 0, y = 0, width = 0, height = 0;
    if (result.ok())
        result = decoder->decodeFloat(x, 3, 0);
    if (result.ok())
        result = decoder->decodeFloat(y, 4, 0);
    if (result.ok())
        result = decoder->decodeFloat(width, 5, 0);
    if (result.ok())
        result = decoder->decodeFloat(height, 6, 0);
    if (result.failed())
        return result;
    bounds = NRect { x, y, width, height };
    result = decoder->decodeUInt32(ownerPID, 7, 0);
    if (result.failed())
        return result;
    if (decoder->countOfField(8))
        return decoder->decodeString(name, 8, 0);
    return result;
}

NSampleWindowList::NSampleWindowList() = default;

NSampleWindowList::NSampleWindowList(NArray* windows)
{
    NMutableArray::withArray(windows, m_windows);
}

NSampleWindowList::~NSampleWindowList() = default;

NResult NSampleWindowList::encode(MDataEncoder* encoder)
{
    if (!m_windows || m_windows->count() == 0)
        return NResult { kNResultFail };
    uint64_t count = m_windows->count();
    for (uint64_t i = 0; i < count; ++i) {
        NResult result = encoder->encodeObject(m_windows->objectAtIndexNoRetain(i), 0);
        if (result.failed())
            return result;
    }
    return NResult { kNResultOK };
}

NResult NSampleWindowList::decode(MDataDecoder* decoder)
{
    uint64_t count = decoder->countOfField(0);
    if (count == 0)
        return NResult { kNResultFail };
    if (count > INT32_MAX)
        return NResult { kNResultOverflow };
    NSmartPtr<NMutableArray> windows;
    NMutableArray::create(windows);
    for (uint64_t i = 0; i < count; ++i) {
        NSmartPtr<MDataDecoder> record;
        NResult result = decoder->decodeSubDecoder(record, 0, int32_t(i));
        if (result.failed())
            return result;
        NSmartPtr<NSampleWindowInfo> window = NMakeObject<NSampleWindowInfo>();
        result = window->decode(record);
        if (result.failed())
            return result;
        windows->addObject(window);
    }
    m_windows = windows;
    return NResult { kNResultOK };
}
