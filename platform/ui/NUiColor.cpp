#include "platform/ui/NUiColor.h"

#include <cmath>
#include <cstdio>

#include "ZuShared/text/NString.h"

#define kModule "NUiColor"

namespace {

double colorClamp(double component)
{
    // NaN counts as 0, like any component out of range is kept within it.
    if (!(component > 0))
        return 0;
    return component < 1 ? component : 1;
}

unsigned colorByte(double component)
{
    return unsigned(std::lround(colorClamp(component) * 255));
}

} // namespace

NUiColor::~NUiColor() = default;

void NUiColor::colorWithWhite(double white, double alpha, NSmartPtr<NUiColor>& out)
{
    colorWithRGBA(white, white, white, alpha, out);
}

void NUiColor::colorWithRGBA(double red, double green, double blue, double alpha, NSmartPtr<NUiColor>& out)
{
    NSmartPtr<NUiColor> color(new NUiColor());
    color->m_red = colorClamp(red);
    color->m_green = colorClamp(green);
    color->m_blue = colorClamp(blue);
    color->m_alpha = colorClamp(alpha);
    out = std::move(color);
}

void NUiColor::namedColor(NString* name, NSmartPtr<NUiColor>& out)
{
    out = nullptr;
    if (!name || name->length() == 0)
        return;
    NSmartPtr<NUiColor> color(new NUiColor());
    NSmartPtr<NObject> copy;
    name->copy(copy);
    color->m_name = NCast<NString>(copy.get());
    color->m_alpha = 0;
    out = std::move(color);
}

void NUiColor::modelText(NSmartPtr<NString>& out)
{
    if (m_name) {
        out = m_name;
        return;
    }
    char text[16];
    unsigned alpha = colorByte(m_alpha);
    if (alpha == 255)
        std::snprintf(text, sizeof text, "#%02x%02x%02x", colorByte(m_red), colorByte(m_green), colorByte(m_blue));
    else
        std::snprintf(text, sizeof text, "#%02x%02x%02x%02x", colorByte(m_red), colorByte(m_green), colorByte(m_blue),
            alpha);
    NString::withCString(text, out);
}

bool NUiColor::isEqual(NObject* other)
{
    NUiColor* color = NCast<NUiColor>(other);
    if (!color)
        return false;
    if (m_name || color->m_name)
        return m_name && color->m_name && m_name->isEqual(color->m_name);
    return m_red == color->m_red && m_green == color->m_green && m_blue == color->m_blue && m_alpha == color->m_alpha;
}

uint64_t NUiColor::hash()
{
    if (m_name)
        return m_name->hash();
    return uint64_t(colorByte(m_red)) | uint64_t(colorByte(m_green)) << 8 | uint64_t(colorByte(m_blue)) << 16
        | uint64_t(colorByte(m_alpha)) << 24;
}

void NUiColor::description(NSmartPtr<NString>& out)
{
    modelText(out);
}
