#include "ZuShared/mac/NFileIconExtractorMac.h"

#include <cmath>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/media/graphics/MImageEncoderQuartz.h"
#include "ZuShared/media/graphics/NImageEncoder.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/graphics/Image.h"
#include "platform/workspace/Workspace.h"

#define kModule "NFileIconExtractor"

N_REGISTER_CLASS(NFileIconExtractorMac, NFileIconExtractor, 1);

namespace {

// A size in points to whole pixels; 0 when it cannot be drawn.
int64_t iconPixels(double points)
{
    if (!(points >= 1) || points > double(vmac::Workspace::kLargestIcon))
        return 0;
    return int64_t(std::lround(points));
}

} // namespace

NFileIconExtractorMac::NFileIconExtractorMac()
{
    NMutableDictionary::create(m_icons);
}

NFileIconExtractorMac::~NFileIconExtractorMac() = default;

void NFileIconExtractorMac::setIconSize(double width, double height)
{
    m_width = width;
    m_height = height;
}

void NFileIconExtractorMac::copyIconWithContext(NObject*, NString* path, NSmartPtr<NData>& out)
{
    copyIcon(path, out);
}

void NFileIconExtractorMac::copyIcon(NString* path, NSmartPtr<NData>& out)
{
    out = nullptr;
    if (!path)
        return;
    NSmartPtr<vmac::Workspace> workspace;
    vmac::Workspace::current(workspace);
    vmac::IconKind kind;
    if (!workspace || !workspace->iconKindForFile(path->utf8String(), &kind))
        return;
    double width = m_width, height = m_height;
    if (!(width > 0 && height > 0)) {
        width = vmac::Workspace::kIconSize;
        height = vmac::Workspace::kIconSize;
    }
    int64_t pixelsWide = iconPixels(width), pixelsHigh = iconPixels(height);
    if (!pixelsWide || !pixelsHigh) {
        NLog(kModule, this, kNLogLevelWarn, "no icon of %g x %g", width, height);
        return;
    }
    NSmartPtr<vmac::Image> image;
    vmac::Workspace::drawIcon(kind, pixelsWide, pixelsHigh, image);
    if (!image)
        return;
    NSmartPtr<NImageEncoder> encoder;
    NImageEncoder::createForType(kNImageTypePNG, encoder);
    auto* quartz = NCast<MImageEncoderQuartz>(encoder.get());
    NSmartPtr<NMutableData> png;
    NMutableData::create(png);
    if (!quartz || quartz->encodeCGImage(image, png).failed() || png->length() == 0)
        return;
    out = png.get();
}

void NFileIconExtractorMac::iconIndex(NString* path, bool* outKnown, uint32_t* outIndex, NSmartPtr<NData>& out)
{
    copyIcon(path, out);
    if (!out)
        return;
    NMutexLocker locker(m_mutex);
    NSmartPtr<NObject> stored;
    m_icons->objectForKey(out, stored);
    if (auto* number = NCast<NNumber>(stored)) {
        if (outKnown)
            *outKnown = true;
        if (outIndex)
            *outIndex = uint32_t(number->unsignedIntValue());
        return;
    }
    uint32_t index = m_nextIndex++;
    if (outKnown)
        *outKnown = false;
    if (outIndex)
        *outIndex = index;
    NSmartPtr<NNumber> number;
    NNumber::withUnsignedInt(index, number);
    m_icons->setObjectForKey(number, out);
}

uint32_t NFileIconExtractorMac::iconCount()
{
    NMutexLocker locker(m_mutex);
    return m_nextIndex;
}
