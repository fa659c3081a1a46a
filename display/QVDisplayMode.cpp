#include "display/QVDisplayMode.h"

#include <cmath>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NString.h"
#include "platform/display/DisplayMode.h"

#define kModule "QVDisplayMode"

namespace {

constexpr double kScaleTolerance = 1e-7;

NSmartPtr<NNumber> numberOf(NDictionary* dictionary, const char* key)
{
    NSmartPtr<NString> name;
    NString::withUTF8String(key, name);
    NSmartPtr<NNumber> number;
    dictionary->numberForKey(name, number);
    return number;
}

int32_t int32Of(NDictionary* dictionary, const char* key)
{
    NSmartPtr<NNumber> number = numberOf(dictionary, key);
    return number ? int32_t(number->int64Value()) : 0;
}

double doubleOf(NDictionary* dictionary, const char* key)
{
    NSmartPtr<NNumber> number = numberOf(dictionary, key);
    return number ? number->doubleValue() : 0;
}

} // namespace

QVDisplayMode::QVDisplayMode(int32_t modeId, int64_t pixelWidth, int64_t pixelHeight, int64_t width, int64_t height,
    double refreshRate, uint32_t bitsPerPixel, double scale, bool interlaced)
    : m_modeId(modeId)
    , m_pixelWidth(pixelWidth)
    , m_pixelHeight(pixelHeight)
    , m_width(width)
    , m_height(height)
    , m_refreshRate(refreshRate)
    , m_bitsPerPixel(bitsPerPixel)
    , m_scale(scale)
    , m_interlaced(interlaced)
{
}

QVDisplayMode::~QVDisplayMode() = default;

void QVDisplayMode::withModeDictionary(NDictionary* dictionary, NSmartPtr<QVDisplayMode>& out, bool* usable)
{
    out = nullptr;
    if (usable)
        *usable = false;
    if (!dictionary)
        return;
    auto flags = uint32_t(int32Of(dictionary, "IOFlags"));
    out = NMakeObject<QVDisplayMode>(int32Of(dictionary, "Mode"), int32Of(dictionary, "kCGDisplayPixelsWide"),
        int32Of(dictionary, "kCGDisplayPixelsHigh"), int32Of(dictionary, "Width"), int32Of(dictionary, "Height"),
        doubleOf(dictionary, "RefreshRate"), 0, doubleOf(dictionary, "kCGDisplayResolution"),
        (flags & kInterlacedFlag) != 0);
    if (usable) {
        NSmartPtr<NNumber> flag = numberOf(dictionary, "UsableForDesktopGUI");
        *usable = flag && flag->boolValue();
    }
}

void QVDisplayMode::withCGDisplayMode(vmac::DisplayMode* mode, NSmartPtr<QVDisplayMode>& out)
{
    out = nullptr;
    if (!mode)
        return;
    double scale = mode->width() ? double(mode->pixelWidth()) / double(mode->width()) : 0;
    out = NMakeObject<QVDisplayMode>(mode->ioDisplayModeID(), mode->pixelWidth(), mode->pixelHeight(), mode->width(),
        mode->height(), mode->refreshRate(), 0, scale, (mode->ioFlags() & kInterlacedFlag) != 0);
}

bool QVDisplayMode::matchesIgnoringId(const QVDisplayMode* other) const
{
    return other && m_width == other->m_width && m_height == other->m_height && m_pixelWidth == other->m_pixelWidth
        && m_pixelHeight == other->m_pixelHeight && m_refreshRate == other->m_refreshRate
        && m_bitsPerPixel == other->m_bitsPerPixel && std::fabs(m_scale - other->m_scale) <= kScaleTolerance
        && m_interlaced == other->m_interlaced;
}

bool QVDisplayMode::isEqual(NObject* other)
{
    auto* mode = NCast<QVDisplayMode>(other);
    return mode && mode->className() == className() && m_modeId == mode->m_modeId && matchesIgnoringId(mode);
}

void QVDisplayMode::description(NSmartPtr<NString>& out)
{
    NString::withFormat(out, "{%x: logical %lldx%lld, physical %lldx%lld, %0.2f Hz, %u bpp, scale %0.4f i %d}\n",
        uint32_t(m_modeId), (long long)m_width, (long long)m_height, (long long)m_pixelWidth, (long long)m_pixelHeight,
        m_refreshRate, m_bitsPerPixel, m_scale, int(m_interlaced));
}
