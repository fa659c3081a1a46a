#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/text/NString.h"

// Font styles.
typedef int32_t NFontStyle;
enum : int32_t {
    kNFontStyleRegular = 0,
    kNFontStyleBold = 1,
    kNFontStyleItalic = 2,
    kNFontStyleBoldItalic = 3,
};

// The drawing layer's font: a name, a size in points, a style and, on
// request, the metrics of a fixed cell for cell-based text. The platform
// provides the implementation under this name through the class factory;
// callers make fonts with the static creators. A font is configured once,
// right after it is made, and then only read; reading may happen on any
// thread.
class NFont : public NObject {
    N_CLASS(NFont, NObject)
public:
    ~NFont() override;

    // Each makes the first implementation of "NFont", configures it and
    // answers it; null when there is no implementation or configuration
    // fails.
    static void createDefault(float size, NSmartPtr<NFont>& out);
    static void createDefaultBold(float size, NSmartPtr<NFont>& out);
    static void create(NString* name, float size, NSmartPtr<NFont>& out);
    static void create(NString* name, NFontStyle style, bool cellMetrics, float size, NSmartPtr<NFont>& out);
    static void createWithDescriptor(NObject* descriptor, float size, NSmartPtr<NFont>& out);
    // The same face at another size: through its descriptor when it has one,
    // else by name, style and cell-metrics flag. Null for a null font.
    static void createWithFont(NFont* font, float size, NSmartPtr<NFont>& out);

    // ascent + descent + 1 in single precision, rounded half away from zero.
    static double cellHeightFor(float ascent, float descent);

    // Configuration: 0 on success, a failure code otherwise.
    virtual NResult setFont(NString* name, NFontStyle style, bool cellMetrics, float size) = 0;
    // Not supported by the base.
    virtual NResult setFontWithDescriptor(NObject* descriptor, float size);
    // The font's descriptor, owned by the font (no reference for the
    // caller); null in the base.
    virtual NObject* copyFontDescriptor() { return nullptr; }
    virtual void copyDefaultFontName(NSmartPtr<NString>& out) = 0;
    virtual void copyDefaultBoldFontName(NSmartPtr<NString>& out) = 0;
    virtual void copyName(NSmartPtr<NString>& out) { out = m_name; }
    virtual void setName(NString* name);
    virtual float size() { return m_size; }
    virtual NFontStyle style() { return m_style; }
    // Typographic metrics in points; 0 in the base.
    virtual double descent() { return 0; }
    virtual double capHeight() { return 0; }
    virtual double xHeight() { return 0; }

    bool hasCellMetrics() const { return m_cellMetrics; }
    // The advance of "w" and the rounded line cell height; 0 without cell
    // metrics.
    double cellWidth() const { return m_cellWidth; }
    double cellHeight() const { return m_cellHeight; }

    // Another font with an equal name and the same size (the style is not
    // compared).
    bool isEqual(NObject* other) override;
    // The name's hash ^ the style ^ (size x 100 as an unsigned integer).
    uint64_t hash() override;

protected:
    NFont() = default;

    NSmartPtr<NString> m_name;
    float m_size = 0;
    NFontStyle m_style = kNFontStyleRegular;
    bool m_cellMetrics = false;
    double m_cellWidth = 0;
    double m_cellHeight = 0;
};
