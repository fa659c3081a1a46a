#include "ZuShared/media/graphics/NFontFreeType.h"

#include <strings.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/graphics/FontFiles.h"
#include "platform/graphics/LibFreeType.h"

#define kModule "NFont"

N_REGISTER_CLASS(NFontFreeType, NFont, 1);

namespace {

// The desktop's sizes stop well below this; larger ones are mistakes.
constexpr float kLargestFontSize = 10000;
// What the desktop's text system uses for a size of 0.
constexpr float kSizeForZero = 12;

// One FreeType library for the process. Opening and closing faces goes
// through this lock; each face is then used under its font's own lock.
std::mutex& freeTypeLock()
{
    static std::mutex lock;
    return lock;
}

// FreeType's calls, for a font that holds a face (so that they were loaded).
const vmac::LibFreeType& fontFT()
{
    return vmac::LibFreeType::loaded();
}

FT_Library freeTypeLibrary()
{
    static FT_Library library = [] {
        const vmac::LibFreeType* ft = vmac::LazyLibrarySharedOrLog<vmac::LibFreeType>(kModule, nullptr, "no fonts");
        FT_Library made = nullptr;
        if (!ft)
            return FT_Library(nullptr);
        if (ft->FT_Init_FreeType(&made) != 0) {
            NLog(kModule, nullptr, 1, "FreeType failed to start");
            return FT_Library(nullptr);
        }
        return made;
    }();
    return library;
}

struct FontFamily {
    const char* file; // the face files are <file>-<Regular|Bold|Italic|BoldItalic>.ttf
    const char* names[10];
};

const FontFamily kFontFamilies[] = {
    { "LiberationSans",
        { "Helvetica", "Helvetica Neue", "HelveticaNeue", "Arial", "ArialMT", "Liberation Sans", "LiberationSans",
            "Lucida Grande", ".AppleSystemUIFont", nullptr } },
    { "LiberationSerif",
        { "Times", "Times New Roman", "TimesNewRomanPSMT", "Times-Roman", "Liberation Serif", "LiberationSerif",
            nullptr } },
    { "LiberationMono",
        { "Courier", "Courier New", "CourierNewPSMT", "Menlo", "Monaco", "Liberation Mono", "LiberationMono",
            nullptr } },
};

// The family a name stands for, and the styles its suffix names
// ("Helvetica-Bold", "Arial-BoldItalicMT"); null for an unknown family.
const FontFamily* findFontFamily(const std::string& name, int* nameStyle)
{
    *nameStyle = 0;
    std::string base = name;
    size_t dash = name.rfind('-');
    if (dash != std::string::npos && dash > 0) {
        std::string suffix = name.substr(dash + 1);
        if (suffix.size() > 2 && suffix.compare(suffix.size() - 2, 2, "MT") == 0)
            suffix.resize(suffix.size() - 2);
        int style = 0;
        if (strcasestr(suffix.c_str(), "bold"))
            style |= kNFontStyleBold;
        if (strcasestr(suffix.c_str(), "italic") || strcasestr(suffix.c_str(), "oblique"))
            style |= kNFontStyleItalic;
        if (style || strcasecmp(suffix.c_str(), "Regular") == 0 || strcasecmp(suffix.c_str(), "Roman") == 0) {
            base = name.substr(0, dash);
            *nameStyle = style;
        }
    }
    for (const FontFamily& family : kFontFamilies) {
        for (const char* const* known = family.names; *known; ++known) {
            if (strcasecmp(*known, base.c_str()) == 0 || strcasecmp(*known, name.c_str()) == 0)
                return &family;
        }
    }
    *nameStyle = 0;
    return nullptr;
}

// The face file of a family in a style, from the first folder holding it;
// empty when none does.
std::string fontFacePath(const FontFamily& family, int style)
{
    static const char* const kSuffixes[] = { "Regular", "Bold", "Italic", "BoldItalic" };
    return vmac::fontFilePath(std::string(family.file) + "-" + kSuffixes[style & 3] + ".ttf");
}

// The traits a style adds to a face: bold, italic, both or none.
int fontStyleTraits(NFontStyle style)
{
    return style >= kNFontStyleBold && style <= kNFontStyleBoldItalic ? style : 0;
}

// Collects a glyph outline (26.6 pixels, y up) as a path in points.
struct OutlineSink {
    NRasterPath path;
    static constexpr double kScale = 1.0 / 64;

    static int moveTo(const FT_Vector* to, void* user)
    {
        OutlineSink* sink = static_cast<OutlineSink*>(user);
        sink->path.closeSubpath();
        sink->path.moveTo(to->x * kScale, to->y * kScale);
        return 0;
    }
    static int lineTo(const FT_Vector* to, void* user)
    {
        static_cast<OutlineSink*>(user)->path.lineTo(to->x * kScale, to->y * kScale);
        return 0;
    }
    static int conicTo(const FT_Vector* control, const FT_Vector* to, void* user)
    {
        static_cast<OutlineSink*>(user)->path.quadTo(control->x * kScale, control->y * kScale, to->x * kScale,
            to->y * kScale);
        return 0;
    }
    static int cubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user)
    {
        static_cast<OutlineSink*>(user)->path.cubicTo(c1->x * kScale, c1->y * kScale, c2->x * kScale,
            c2->y * kScale, to->x * kScale, to->y * kScale);
        return 0;
    }
};

} // namespace

struct NFontFreeType::Face {
    FT_Face face = nullptr;
    std::string path;
    int64_t index = 0;
    double scale = 0; // points per font unit

    ~Face()
    {
        std::lock_guard<std::mutex> hold(freeTypeLock());
        if (face)
            fontFT().FT_Done_Face(face);
    }
};

NFontDescriptorFreeType::NFontDescriptorFreeType(std::string path, int64_t faceIndex, std::string postScriptName)
    : m_path(std::move(path))
    , m_faceIndex(faceIndex)
    , m_postScriptName(std::move(postScriptName))
{
}

NFontDescriptorFreeType::~NFontDescriptorFreeType() = default;

bool NFontDescriptorFreeType::isEqual(NObject* other)
{
    NFontDescriptorFreeType* descriptor = NCast<NFontDescriptorFreeType>(other);
    return descriptor && descriptor->m_path == m_path && descriptor->m_faceIndex == m_faceIndex;
}

uint64_t NFontDescriptorFreeType::hash()
{
    return std::hash<std::string>()(m_path) ^ uint64_t(m_faceIndex);
}

NFontFreeType::NFontFreeType() = default;

NFontFreeType::~NFontFreeType() = default;

const char* const* NFontFreeType::fontFolders()
{
    return vmac::fontFolders();
}

NResult NFontFreeType::setFont(NString* name, NFontStyle style, bool cellMetrics, float size)
{
    std::string text = name ? name->stdString() : std::string();
    int nameStyle = 0;
    const FontFamily* family = findFontFamily(text, &nameStyle);
    if (!family) {
        NLog(kModule, this, 2, "no font \"%s\"; using %s", text.c_str(), kFontFamilies[0].file);
        family = &kFontFamilies[0];
    }
    std::string path = fontFacePath(*family, nameStyle | fontStyleTraits(style));
    if (path.empty()) {
        NLog(kModule, this, 1, "no face file of %s in style %d (is the font package installed?)", family->file,
            nameStyle | fontStyleTraits(style));
        m_name = name;
        m_size = size;
        m_style = style;
        m_cellMetrics = cellMetrics;
        return NResult { kNResultFail };
    }
    return configure(path, 0, name, style, cellMetrics, size);
}

NResult NFontFreeType::setFontWithDescriptor(NObject* descriptor, float size)
{
    NFontDescriptorFreeType* face = NCast<NFontDescriptorFreeType>(descriptor);
    if (!face) {
        NLog(kModule, this, 1, "not a font descriptor");
        return NResult { kNResultInvalidArguments };
    }
    return configure(face->path(), face->faceIndex(), nullptr, kNFontStyleRegular, false, size);
}

NResult NFontFreeType::configure(const std::string& path, int64_t faceIndex, NString* name, NFontStyle style,
    bool cellMetrics, float size)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_size = size;
    m_style = style;
    m_cellMetrics = cellMetrics;
    m_name = name;
    if (!(size >= 0) || size > kLargestFontSize) {
        NLog(kModule, this, 1, "font size %f refused", double(size));
        return NResult { kNResultInvalidArguments };
    }
    std::unique_ptr<Face> face = std::make_unique<Face>();
    face->path = path;
    face->index = faceIndex;
    {
        std::lock_guard<std::mutex> library(freeTypeLock());
        FT_Library freeType = freeTypeLibrary();
        if (!freeType || fontFT().FT_New_Face(freeType, path.c_str(), FT_Long(faceIndex), &face->face) != 0) {
            face->face = nullptr;
            NLog(kModule, this, 1, "cannot open the face %s", path.c_str());
            return NResult { kNResultFail };
        }
    }
    float pixels = size == 0 ? kSizeForZero : size;
    if (!FT_IS_SCALABLE(face->face) || fontFT().FT_Set_Char_Size(face->face, FT_F26Dot6(pixels * 64), 0, 72, 72) != 0) {
        NLog(kModule, this, 1, "cannot size the face %s to %f", path.c_str(), double(pixels));
        return NResult { kNResultFail };
    }
    face->scale = double(pixels) / double(face->face->units_per_EM);
    m_face = std::move(face);
    m_descriptor = nullptr;
    m_outlines.clear();
    m_advances.clear();
    if (!m_name) {
        const char* postScript = fontFT().FT_Get_Postscript_Name(m_face->face);
        NString::withUTF8String(postScript ? postScript : "", m_name);
    }
    m_cellWidth = 0;
    m_cellHeight = 0;
    if (m_cellMetrics) {
        FT_UInt glyph = fontFT().FT_Get_Char_Index(m_face->face, 'w');
        if (fontFT().FT_Load_Glyph(m_face->face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0)
            m_cellWidth = double(m_face->face->glyph->linearHoriAdvance) / 65536.0;
        float ascender = float(m_face->face->ascender * m_face->scale);
        float descender = float(-m_face->face->descender * m_face->scale);
        m_cellHeight = cellHeightFor(ascender, descender);
    }
    return NResult { kNResultOK };
}

NObject* NFontFreeType::copyFontDescriptor()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    if (!m_face)
        return nullptr;
    if (!m_descriptor) {
        const char* postScript = fontFT().FT_Get_Postscript_Name(m_face->face);
        m_descriptor = NMakeObject<NFontDescriptorFreeType>(m_face->path, m_face->index, postScript ? postScript : "");
    }
    return m_descriptor.get();
}

void NFontFreeType::copyDefaultFontName(NSmartPtr<NString>& out)
{
    NString::withUTF8String("Helvetica", out);
}

void NFontFreeType::copyDefaultBoldFontName(NSmartPtr<NString>& out)
{
    NString::withUTF8String("Helvetica", out);
}

double NFontFreeType::ascent()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_face ? double(m_face->face->ascender) * m_face->scale : 0;
}

double NFontFreeType::descent()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_face ? -double(m_face->face->descender) * m_face->scale : 0;
}

double NFontFreeType::leading()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    if (!m_face)
        return 0;
    FT_Face face = m_face->face;
    double gap = double(face->height - face->ascender + face->descender) * m_face->scale;
    return gap > 0 ? gap : 0;
}

namespace {

// A height from the OS/2 table, else the ink height of a letter.
double faceHeightMetric(FT_Face face, double scale, bool capital)
{
    TT_OS2* os2 = static_cast<TT_OS2*>(fontFT().FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    if (os2 && os2->version >= 2 && os2->version != 0xFFFF) {
        double value = capital ? os2->sCapHeight : os2->sxHeight;
        if (value > 0)
            return value * scale;
    }
    FT_UInt glyph = fontFT().FT_Get_Char_Index(face, capital ? 'H' : 'x');
    if (glyph == 0 || fontFT().FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP) != 0)
        return 0;
    FT_BBox box;
    fontFT().FT_Outline_Get_CBox(&face->glyph->outline, &box);
    return double(box.yMax) * scale;
}

} // namespace

double NFontFreeType::capHeight()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_face ? faceHeightMetric(m_face->face, m_face->scale, true) : 0;
}

double NFontFreeType::xHeight()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_face ? faceHeightMetric(m_face->face, m_face->scale, false) : 0;
}

uint32_t NFontFreeType::glyphForCharacter(uint32_t character)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_face ? fontFT().FT_Get_Char_Index(m_face->face, character) : 0;
}

double NFontFreeType::glyphAdvance(uint32_t glyph)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    if (!m_face)
        return 0;
    auto found = m_advances.find(glyph);
    if (found != m_advances.end())
        return found->second;
    double advance = 0;
    if (fontFT().FT_Load_Glyph(m_face->face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0)
        advance = double(m_face->face->glyph->linearHoriAdvance) / 65536.0;
    m_advances.emplace(glyph, advance);
    return advance;
}

std::shared_ptr<const NRasterPath> NFontFreeType::glyphOutline(uint32_t glyph)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    auto found = m_outlines.find(glyph);
    if (found != m_outlines.end())
        return found->second;
    OutlineSink sink;
    if (m_face && fontFT().FT_Load_Glyph(m_face->face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0
        && m_face->face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
        FT_Outline_Funcs funcs {};
        funcs.move_to = &OutlineSink::moveTo;
        funcs.line_to = &OutlineSink::lineTo;
        funcs.conic_to = &OutlineSink::conicTo;
        funcs.cubic_to = &OutlineSink::cubicTo;
        fontFT().FT_Outline_Decompose(&m_face->face->glyph->outline, &funcs, &sink);
        sink.path.closeSubpath();
    }
    auto outline = std::make_shared<const NRasterPath>(std::move(sink.path));
    m_outlines.emplace(glyph, outline);
    return outline;
}

std::string NFontFreeType::postScriptName()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    const char* name = m_face ? fontFT().FT_Get_Postscript_Name(m_face->face) : nullptr;
    return name ? name : "";
}
