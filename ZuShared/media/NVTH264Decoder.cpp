#include "ZuShared/media/NVTH264Decoder.h"

#include "ZuShared/collections/NData.h"
#include "ZuShared/media/NMediaHelpersApple.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NVTH264Encoder.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"
#include "platform/media/FormatDescription.h"

#define kModule "NVTH264Decoder"

N_REGISTER_CLASS(NVTH264Decoder, NVideoDecoder, 1);

NVTH264Decoder::NVTH264Decoder() = default;
NVTH264Decoder::~NVTH264Decoder() = default;

void NVTH264Decoder::copyName(NSmartPtr<NString>& out)
{
    NString::withUTF8String("Apple H264", out);
}

int32_t NVTH264Decoder::extradataKey()
{
    return kNMediaTypeExtraDataAVCC;
}

bool NVTH264Decoder::acceptsInputType(NMediaType* type)
{
    return type && type->majorType() == NMediaMajorTypeVideo && type->subType() == kNMediaTypeAVCC
        && type->hasKey(kNMediaTypeExtraDataAVCC);
}

void NVTH264Decoder::createFormatDescription(NData* extradata, NSmartPtr<vmac::FormatDescription>& out)
{
    out = nullptr;
    if (extradata)
        NMediaHelpersApple::formatDescriptionFromAVCC(extradata->bytes(), extradata->length(), out);
}

NResult NVTH264Decoder::getProfileLevel(int32_t* profile, int32_t* level)
{
    if (profile)
        *profile = 2;
    if (level)
        *level = NVTH264Encoder::isThisMac4KCapable() ? 52 : 42;
    return NResult { kNResultOK };
}

NResult NVTH264Decoder::maxSize(int32_t* width, int32_t* height)
{
    int32_t level = 0;
    NResult result = getProfileLevel(nullptr, &level);
    if (result.failed())
        return result;
    int32_t w = 0;
    int32_t h = 0;
    H264Level::maxSize(level, w, h);
    if (width)
        *width = w;
    if (height)
        *height = h;
    return result;
}

NResult NVTH264Decoder::maxMacroblocks(int32_t* count)
{
    int32_t level = 0;
    NResult result = getProfileLevel(nullptr, &level);
    if (result.failed())
        return result;
    if (count)
        *count = H264Level::maxMacroblocks(level);
    return result;
}
