#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ZuShared/media/graphics/NFont.h"
#include "ZuShared/media/graphics/NRasterPath.h"

// Which face file a font uses: enough to open the same face again at
// another size.
class NFontDescriptorFreeType : public NObject {
    N_CLASS(NFontDescriptorFreeType, NObject)
public:
    NFontDescriptorFreeType(std::string path, int64_t faceIndex, std::string postScriptName);
    ~NFontDescriptorFreeType() override;

    const std::string& path() const { return m_path; }
    int64_t faceIndex() const { return m_faceIndex; }
    const std::string& postScriptName() const { return m_postScriptName; }

    // The same file and face.
    bool isEqual(NObject* other) override;
    uint64_t hash() override;

private:
    std::string m_path;
    int64_t m_faceIndex;
    std::string m_postScriptName;
};

// The font of this system, over a FreeType face from the installed
// metric-compatible families: "Helvetica" (and Arial) take Liberation Sans,
// "Times" Liberation Serif, "Courier" Liberation Mono; bold and italic
// styles take the family's bold and italic faces. An unknown name falls
// back to the default family, as the desktop's text system does. Sizes are
// in points, and one point is one pixel of a bitmap. Registered under
// "NFont". Any thread may use a configured font: the face is guarded by a
// mutex.
class NFontFreeType : public NFont {
    N_CLASS(NFontFreeType, NFont)
public:
    NFontFreeType();
    ~NFontFreeType() override;

    // The folders searched for the face files, in order.
    static const char* const* fontFolders();

    NResult setFont(NString* name, NFontStyle style, bool cellMetrics, float size) override;
    NResult setFontWithDescriptor(NObject* descriptor, float size) override;
    NObject* copyFontDescriptor() override;
    // Both "Helvetica": boldness comes from the style.
    void copyDefaultFontName(NSmartPtr<NString>& out) override;
    void copyDefaultBoldFontName(NSmartPtr<NString>& out) override;
    double descent() override;
    double capHeight() override;
    double xHeight() override;

    // Layout services for the drawing bitmap, in points with y growing
    // upwards from the baseline.
    double ascent();
    // The gap the face asks for between lines.
    double leading();
    // The glyph of a Unicode character; 0 (the missing-glyph box) when the
    // face has none.
    uint32_t glyphForCharacter(uint32_t character);
    // The unhinted advance width of a glyph.
    double glyphAdvance(uint32_t glyph);
    // The glyph's outline with its origin on the baseline; shared, never
    // changed. Empty for a glyph without ink (a space).
    std::shared_ptr<const NRasterPath> glyphOutline(uint32_t glyph);
    // The face's PostScript name.
    std::string postScriptName();

private:
    struct Face;

    // Opens the face and applies the common set-up; the name is kept when
    // given, otherwise the face's PostScript name.
    NResult configure(const std::string& path, int64_t faceIndex, NString* name, NFontStyle style, bool cellMetrics,
        float size);

    std::mutex m_mutex;
    std::unique_ptr<Face> m_face;
    NSmartPtr<NFontDescriptorFreeType> m_descriptor;
    std::unordered_map<uint32_t, std::shared_ptr<const NRasterPath>> m_outlines;
    std::unordered_map<uint32_t, double> m_advances;
};
