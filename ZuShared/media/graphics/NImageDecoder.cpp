#include "ZuShared/media/graphics/NImageDecoder.h"

#include <vector>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"

#define kModule "NImageDecoder"

NImageDecoder::~NImageDecoder() = default;

NResult NImageDecoder::decode(NData* data, NBitmap* bitmap)
{
    if (!data || !bitmap)
        return NResult { kNResultFail };
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    int32_t count = factory->implementationCount(NNameMatch::ByPointer, kClassName);
    std::vector<NSmartPtr<NImageDecoder>> waiting;
    NResult last { kNResultFail };
    for (int32_t n = 0; n < count; ++n) {
        NSmartPtr<NObject> object;
        factory->createInstance(NNameMatch::ByPointer, kClassName, n, object);
        NSmartPtr<NImageDecoder> decoder = NCast<NImageDecoder>(object);
        if (!decoder)
            continue;
        if (!decoder->isPreferred()) {
            waiting.push_back(decoder);
            continue;
        }
        last = decoder->decodeData(data, bitmap);
        if (last.ok())
            return last;
    }
    for (NSmartPtr<NImageDecoder>& decoder : waiting) {
        last = decoder->decodeData(data, bitmap);
        if (last.ok())
            return last;
    }
    NLog(kModule, nullptr, 3, "no decoder took the data (%d)", last.m_code);
    return last;
}
