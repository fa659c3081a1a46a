#include "ZuShared/media/graphics/NImageEncoder.h"

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"

#define kModule "NImageEncoder"

NImageEncoder::~NImageEncoder() = default;

namespace {

// The n-th registered implementation, made through the factory.
void imageEncoderAt(NClassFactory* factory, int32_t n, NSmartPtr<NImageEncoder>& out)
{
    NSmartPtr<NObject> object;
    factory->createInstance(NNameMatch::ByPointer, NImageEncoder::kClassName, n, object);
    out = NCast<NImageEncoder>(object.get());
}

} // namespace

void NImageEncoder::createForType(NImageType type, NSmartPtr<NImageEncoder>& out)
{
    out = nullptr;
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    int32_t count = factory->implementationCount(NNameMatch::ByPointer, kClassName);
    for (int32_t i = 0; i < count; ++i) {
        NSmartPtr<NImageEncoder> encoder;
        imageEncoderAt(factory.get(), i, encoder);
        if (!encoder || !encoder->supportsType(type))
            continue;
        if (encoder->setType(type).failed())
            continue;
        out = encoder;
        return;
    }
    NLog(kModule, nullptr, kNLogLevelDebug, "no image encoder for type %d", type);
}

NResult NImageEncoder::encodeWithType(NBitmap* bitmap, NMutableData* out, NImageType type)
{
    NResult result { -1 };
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    int32_t count = factory->implementationCount(NNameMatch::ByPointer, kClassName);
    for (int32_t i = 0; i < count; ++i) {
        NSmartPtr<NImageEncoder> encoder;
        imageEncoderAt(factory.get(), i, encoder);
        if (!encoder || !encoder->supportsType(type))
            continue;
        (void)encoder->setType(type);
        result = encoder->encode(bitmap, out);
        if (result.ok())
            return NResult { kNResultOK };
    }
    return result;
}
