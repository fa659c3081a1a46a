#include "ZuShared/media/NMediaTransform.h"

#include <algorithm>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/media/MCodecParams.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"

#define kModule "NMediaTransform"

namespace {

struct H264LevelLimits {
    int32_t levelIdc;
    int32_t maxMacroblocks;
    int32_t width;
    int32_t height;
};

const H264LevelLimits kH264Levels[] = {
    { 13, 396, 352, 288 },
    { 30, 1620, 720, 576 },
    { 31, 3600, 1280, 720 },
    { 32, 5120, 1280, 1024 },
    { 40, 8192, 1920, 1080 },
    { 41, 8192, 1920, 1080 },
    { 42, 8704, 1920, 1080 },
    { 50, 22080, 3680, 1536 },
    { 51, 36864, 4096, 2160 },
    { 52, 36864, 4096, 2160 },
};

const H264LevelLimits* findLevel(int32_t levelIdc)
{
    for (const H264LevelLimits& entry : kH264Levels) {
        if (entry.levelIdc == levelIdc)
            return &entry;
    }
    return nullptr;
}

} // namespace

NMediaTransform::~NMediaTransform() = default;

NResult NMediaTransform::flush()
{
    return NResult { kNResultNotImplemented };
}

NVideoEncoder::~NVideoEncoder() = default;

void NVideoEncoder::copyName(NSmartPtr<NString>& out)
{
    out = nullptr;
}

int64_t NVideoEncoder::estimateBitrate(bool hevc, int32_t width, int32_t height, double quality)
{
    int64_t macroblocks = ((int64_t(width) + 15) / 16) * ((int64_t(height) + 15) / 16);
    if (macroblocks < 2700)
        return 307200;
    double estimate = (double(macroblocks) / 2700.0) * 200000.0 * 0.6 * (1.0 + 2.0 * 0.7 * (std::max(quality, 0.5) - 0.5));
    return int64_t(estimate);
}

NAudioEncoder::~NAudioEncoder() = default;

uint64_t NAudioEncoder::inputBytesUntilOutput()
{
    return 0;
}

void NAudioEncoder::copyName(NSmartPtr<NString>& out)
{
    out = nullptr;
}

NVideoDecoder::~NVideoDecoder() = default;

void NVideoDecoder::copyName(NSmartPtr<NString>& out)
{
    out = nullptr;
}

int64_t NVideoDecoder::queryValue()
{
    return 0;
}

NAudioDecoder::~NAudioDecoder() = default;

void NAudioDecoder::copyName(NSmartPtr<NString>& out)
{
    out = nullptr;
}

NAudioOut::~NAudioOut() = default;

void NAudioOut::newInstance(NSmartPtr<NAudioOut>& out)
{
    NClassFactory::newInstanceOf(out);
}

void NAudioOut::copySupportedTypes(NSmartPtr<NArray>& out)
{
    NSmartPtr<NMediaType> type;
    NMediaType::createPCM(2, 44100, 16, type);
    NArray::withObject(type, out);
}

NVideoOut::~NVideoOut() = default;

int32_t H264Level::maxMacroblocks(int32_t levelIdc)
{
    const H264LevelLimits* entry = findLevel(levelIdc);
    return entry ? entry->maxMacroblocks : 0;
}

void H264Level::maxSize(int32_t levelIdc, int32_t& width, int32_t& height)
{
    const H264LevelLimits* entry = findLevel(levelIdc);
    width = entry ? entry->width : 0;
    height = entry ? entry->height : 0;
}
