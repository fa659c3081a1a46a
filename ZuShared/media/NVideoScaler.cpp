#include "ZuShared/media/NVideoScaler.h"

#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"

#define kModule "NVideoScaler"

NVideoScaler::~NVideoScaler() = default;

void NVideoScaler::setInputType(NMediaType* type, NSmartPtr<NMediaType>& out)
{
    out = nullptr;
    if (!type || type->majorType() != NMediaMajorTypeVideo || type->subType() != kNMediaTypeRGB565LE)
        return;
    int32_t width = 0;
    int32_t height = 0;
    if (!computeOutputSize(type->intForKey(kNMediaTypeWidth), type->intForKey(kNMediaTypeHeight), &width, &height))
        return;
    NSmartPtr<NMutableMediaType> output;
    NMutableMediaType::createVideo(kNMediaTypeRGB565LE, output);
    output->setIntForKey(kNMediaTypeWidth, width);
    output->setIntForKey(kNMediaTypeHeight, height);
    int32_t size = output->dataSize();
    NSmartPtr<NMutableMediaSample> sample;
    NMutableMediaSample::create(output, nullptr, 0, -1.0, sample);
    sample->setLength(size > 0 ? uint64_t(size) : 0);
    m_outputSample = sample;
    out = output.get();
}

void NVideoScaler::copyOutputSample(NSmartPtr<NMutableMediaSample>& out)
{
    out = m_outputSample;
}
