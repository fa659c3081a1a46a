#include "ZuShared/media/graphics/NColor.h"

#include <cmath>

#include "ZuShared/text/NString.h"

#define kModule "NColor"

namespace {

// A float times 255, truncated toward zero. Values outside the 32-bit range
// (and NaN) have no defined conversion: they are clamped first so that the
// result is still some value.
uint32_t colorTimes255(float component)
{
    float scaled = component * 255.0f;
    if (!(scaled > -2147483648.0f))
        return uint32_t(INT32_MIN);
    if (scaled >= 2147483648.0f)
        return uint32_t(INT32_MAX);
    return uint32_t(int32_t(scaled));
}

int hexDigitValue(NChar unit)
{
    if (unit >= '0' && unit <= '9')
        return unit - '0';
    if (unit >= 'a' && unit <= 'f')
        return unit - 'a' + 10;
    if (unit >= 'A' && unit <= 'F')
        return unit - 'A' + 10;
    return -1;
}

} // namespace

NColor::~NColor() = default;

void NColor::withValue(uint32_t value, NSmartPtr<NColor>& out)
{
    out = NMakeObject<NColor>(value);
}

void NColor::withComponents(uint32_t r, uint32_t g, uint32_t b, uint32_t a, NSmartPtr<NColor>& out)
{
    out = NMakeObject<NColor>((r + (g << 8)) | (b << 16) | (a << 24));
}

void NColor::withFloatComponents(float r, float g, float b, float a, NSmartPtr<NColor>& out)
{
    uint32_t value = (colorTimes255(r) & 0xFF) | ((colorTimes255(g) & 0xFF) << 8)
        | ((colorTimes255(b) & 0xFF) << 16) | (colorTimes255(a) << 24);
    out = NMakeObject<NColor>(value);
}

// The digits fill the nibbles in reading order: R high, R low, G high, ...,
// A low. Reading stops at the first character that is not a digit; digits
// after the eighth change nothing. With six digits or fewer the colour is
// opaque, so "#F" is (240, 0, 0, 255).
void NColor::withHexString(NString* text, NSmartPtr<NColor>& out)
{
    out = nullptr;
    if (!text)
        return;
    static const int kShifts[8] = { 4, 0, 12, 8, 20, 16, 28, 24 };
    uint32_t value = 0;
    uint64_t length = text->length();
    uint64_t index = length && text->characterAtIndex(0) == '#' ? 1 : 0;
    int digits = 0;
    for (; index < length; ++index) {
        int digit = hexDigitValue(text->characterAtIndex(index));
        if (digit < 0)
            break;
        if (digits < 8)
            value |= uint32_t(digit) << kShifts[digits];
        ++digits;
    }
    if (digits <= 6)
        value |= 0xFF000000u;
    out = NMakeObject<NColor>(value);
}

void NColor::black(NSmartPtr<NColor>& out)
{
    out = NMakeObject<NColor>(0xFF000000u);
}

void NColor::white(NSmartPtr<NColor>& out)
{
    out = NMakeObject<NColor>(0xFFFFFFFFu);
}

void NColor::clear(NSmartPtr<NColor>& out)
{
    out = NMakeObject<NColor>(0u);
}

void NColor::getComponents(float out[4]) const
{
    out[0] = float(red()) / 255.0f;
    out[1] = float(green()) / 255.0f;
    out[2] = float(blue()) / 255.0f;
    out[3] = float(alpha()) / 255.0f;
}

void NColor::getPremultipliedComponents(float out[4]) const
{
    out[0] = float(red() * alpha()) / 65025.0f;
    out[1] = float(green() * alpha()) / 65025.0f;
    out[2] = float(blue() * alpha()) / 65025.0f;
    out[3] = float(alpha()) / 255.0f;
}

void NColor::getHSV(NColorHSV* out) const
{
    float r = float(red()) / 255.0f;
    float g = float(green()) / 255.0f;
    float b = float(blue()) / 255.0f;
    float max = std::fmax(r, std::fmax(g, b));
    float min = std::fmin(r, std::fmin(g, b));
    out->alpha = float(alpha()) / 255.0f;
    out->value = max;
    // A tie between red and another maximum takes the red rule.
    if (max == min)
        out->hue = 0.0f;
    else if (max == r)
        out->hue = (g - b) * 60.0f / (max - min) + (g < b ? 360.0f : 0.0f);
    else if (max == g)
        out->hue = (b - r) * 60.0f / (max - min) + 120.0f;
    else
        out->hue = (r - g) * 60.0f / (max - min) + 240.0f;
    out->saturation = max == 0.0f ? 0.0f : 1.0f - min / max;
}

// The sector is found by testing in order, so a negative hue lands in the
// second sector and a hue of 360 or more gives the grey (m, m, m).
void NColor::setHSV(const NColorHSV& hsv)
{
    float sector = hsv.hue / 60.0f;
    float chroma = hsv.saturation * hsv.value;
    float x = float(chroma * (1.0 - std::fabs(std::fmod(double(sector), 2.0) - 1.0)));
    float m = hsv.value - chroma;
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    if (sector >= 0.0f && sector < 1.0f) {
        r = chroma;
        g = x;
    } else if (sector < 2.0f) {
        r = x;
        g = chroma;
    } else if (sector < 3.0f) {
        g = chroma;
        b = x;
    } else if (sector < 4.0f) {
        g = x;
        b = chroma;
    } else if (sector < 5.0f) {
        r = x;
        b = chroma;
    } else if (sector < 6.0f) {
        r = chroma;
        b = x;
    }
    m_value = (colorTimes255(r + m) & 0xFF) | ((colorTimes255(g + m) & 0xFF) << 8)
        | ((colorTimes255(b + m) & 0xFF) << 16) | (colorTimes255(hsv.alpha) << 24);
}

void NColor::hexString(NSmartPtr<NString>& out) const
{
    NString::withFormat(out, "#%02x%02x%02x%02x", red(), green(), blue(), alpha());
}

bool NColor::isEqual(NObject* other)
{
    NColor* color = NCast<NColor>(other);
    return color && color->m_value == m_value;
}

void NColor::description(NSmartPtr<NString>& out)
{
    NString::withFormat(out, "<NColor: %u %u %u a:%u>", red(), green(), blue(), alpha());
}

void NColor::copy(NSmartPtr<NObject>& out)
{
    out = NMakeObject<NColor>(m_value).get();
}
