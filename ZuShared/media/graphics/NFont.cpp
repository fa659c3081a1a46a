#include "ZuShared/media/graphics/NFont.h"

#include <cmath>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "NFont"

NFont::~NFont() = default;

namespace {

// A fresh, unconfigured implementation; null when the factory has none.
NSmartPtr<NFont> newFontObject()
{
    NSmartPtr<NFont> font;
    NClassFactory::newInstanceOf(font);
    if (!font)
        NLog(kModule, nullptr, 1, "no font implementation");
    return font;
}

} // namespace

void NFont::createDefault(float size, NSmartPtr<NFont>& out)
{
    out = nullptr;
    NSmartPtr<NFont> font = newFontObject();
    if (!font)
        return;
    NSmartPtr<NString> name;
    font->copyDefaultFontName(name);
    if (font->setFont(name.get(), kNFontStyleRegular, false, size).ok())
        out = font;
}

void NFont::createDefaultBold(float size, NSmartPtr<NFont>& out)
{
    out = nullptr;
    NSmartPtr<NFont> font = newFontObject();
    if (!font)
        return;
    NSmartPtr<NString> name;
    font->copyDefaultBoldFontName(name);
    if (font->setFont(name.get(), kNFontStyleBold, false, size).ok())
        out = font;
}

void NFont::create(NString* name, float size, NSmartPtr<NFont>& out)
{
    create(name, kNFontStyleRegular, false, size, out);
}

void NFont::create(NString* name, NFontStyle style, bool cellMetrics, float size, NSmartPtr<NFont>& out)
{
    out = nullptr;
    NSmartPtr<NFont> font = newFontObject();
    if (font && font->setFont(name, style, cellMetrics, size).ok())
        out = font;
}

void NFont::createWithDescriptor(NObject* descriptor, float size, NSmartPtr<NFont>& out)
{
    out = nullptr;
    NSmartPtr<NFont> font = newFontObject();
    if (font && font->setFontWithDescriptor(descriptor, size).ok())
        out = font;
}

void NFont::createWithFont(NFont* font, float size, NSmartPtr<NFont>& out)
{
    out = nullptr;
    if (!font)
        return;
    if (NObject* descriptor = font->copyFontDescriptor()) {
        createWithDescriptor(descriptor, size, out);
        return;
    }
    NSmartPtr<NString> name;
    font->copyName(name);
    create(name.get(), font->style(), font->hasCellMetrics(), size, out);
}

double NFont::cellHeightFor(float ascent, float descent)
{
    float sum = ascent + descent + 1.0f;
    return double(std::round(sum));
}

NResult NFont::setFontWithDescriptor(NObject*, float)
{
    return NResult { kNResultNotImplemented };
}

void NFont::setName(NString* name)
{
    m_name = name;
}

bool NFont::isEqual(NObject* other)
{
    NFont* font = NCast<NFont>(other);
    if (!font)
        return false;
    NSmartPtr<NString> otherName;
    font->copyName(otherName);
    return NIsEqual(m_name.get(), otherName.get()) && font->size() == m_size;
}

uint64_t NFont::hash()
{
    uint64_t nameHash = m_name ? m_name->hash() : 0;
    float scaled = m_size * 100.0f;
    uint64_t sizeBits = scaled > 0 && scaled < 1.8e19f ? uint64_t(scaled) : 0;
    return nameHash ^ uint64_t(int64_t(m_style)) ^ sizeBits;
}
