#include "ZuShared/media/graphics/NBitmapRaster.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/media/graphics/NColor.h"
#include "ZuShared/media/graphics/NFontFreeType.h"
#include "ZuShared/media/graphics/NRasterizer.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NAttributedString.h"
#include "ZuShared/text/NString.h"
#include "platform/graphics/Image.h"

#define kModule "NBitmapRaster"

N_REGISTER_CLASS(NBitmapRaster, NBitmapPlatform, 1);

namespace {

constexpr double kRasterPi = 3.141592653589793;

// Half-way cases away from zero.
double roundAway(double value)
{
    return std::round(value);
}

void premultipliedComponents(NColor* color, float out[4])
{
    float straight[4];
    color->getComponents(straight);
    for (int i = 0; i < 3; ++i)
        out[i] = straight[i] * straight[3];
    out[3] = straight[3];
}

// The y-up rectangle of a top-left one.
NRect flippedRect(NRect rect, double height)
{
    return NRect { rect.x, height - rect.y - rect.height, rect.width, rect.height };
}

// The smallest rectangle of whole numbers holding the rectangle.
NRect integralRect(NRect rect)
{
    double left = std::floor(rect.x);
    double bottom = std::floor(rect.y);
    double right = std::ceil(rect.x + rect.width);
    double top = std::ceil(rect.y + rect.height);
    return NRect { left, bottom, right - left, top - bottom };
}

// The font inside an NFont argument; null (and a log line) for a font of
// another implementation.
NFontFreeType* rasterFont(NFont* font, const void* owner)
{
    NFontFreeType* face = NCast<NFontFreeType>(font);
    if (!face)
        NLog(kModule, owner, 1, "text without a usable font");
    return face;
}

NSmartPtr<NString> attributeKey(const char* name)
{
    NSmartPtr<NString> key;
    NString::withUTF8String(name, key);
    return key;
}

} // namespace

NBitmapRaster::NBitmapRaster() = default;

NBitmapRaster::~NBitmapRaster()
{
    NFree(m_pixels);
}

void NBitmapRaster::createCopyOf(NBitmap* source, NSmartPtr<NBitmapRaster>& out)
{
    out = nullptr;
    if (!source)
        return;
    NSmartPtr<NBitmapRaster> bitmap = NMakeObject<NBitmapRaster>();
    bitmap->setFormat(source->format());
    NIntSize pixels = source->size();
    if (!bitmap->setSize(pixels.width, pixels.height).ok())
        return;
    bitmap->setBottomUp(source->isBottomUp());
    int64_t rowLength = std::min(pixels.width * source->bytesPerPixel(), bitmap->m_bytesPerRow);
    for (int64_t y = 0; y < bitmap->m_height && rowLength > 0; ++y) {
        const uint8_t* from = source->rowAddress(y);
        if (from)
            std::memcpy(bitmap->rowAddress(y), from, size_t(rowLength));
    }
    out = bitmap;
}

void NBitmapRaster::setUp(int32_t)
{
}

void NBitmapRaster::setFormat(NBitmapFormat format)
{
    NBitmap::setFormat(format);
    m_bytesPerPixel = NBitmapBytesPerPixel(format);
}

NResult NBitmapRaster::setSize(int64_t width, int64_t height)
{
    int64_t rowLength = 0;
    int64_t length = 0;
    if (width < 0 || height < 0 || __builtin_mul_overflow(width, m_bytesPerPixel, &rowLength)
        || __builtin_mul_overflow(rowLength, height, &length) || uint64_t(length) > uint64_t(PTRDIFF_MAX)) {
        NLog(kModule, this, 1, "size %lldx%lld refused", (long long)width, (long long)height);
        return NResult { kNResultInvalidArguments };
    }
    if (format() == kNBitmapFormatRGBA32)
        NLog(kModule, this, 2, "unsupported format");
    uint8_t* pixels = nullptr;
    if (length > 0) {
        pixels = static_cast<uint8_t*>(NCalloc(size_t(length)));
        if (!pixels) {
            NLog(kModule, this, 1, "no memory for a %lldx%lld bitmap", (long long)width, (long long)height);
            return NResult { kNResultFail };
        }
    }
    NFree(m_pixels);
    m_pixels = pixels;
    m_width = width;
    m_height = height;
    m_bytesPerRow = rowLength;
    m_path.clear();
    return NResult { kNResultOK };
}

void NBitmapRaster::createCGImage(NSmartPtr<vmac::Image>& out)
{
    if (format() != kNBitmapFormatBGRA32 || isBottomUp() || !m_pixels) {
        NBitmap::createCGImage(out);
        return;
    }
    out = nullptr;
    int64_t length = m_bytesPerRow * m_height;
    uint8_t* copy = static_cast<uint8_t*>(NMalloc(size_t(length)));
    if (!copy) {
        NLog(kModule, this, 1, "no memory for an image of %lld bytes", (long long)length);
        return;
    }
    std::memcpy(copy, m_pixels, size_t(length));
    vmac::ImageLayout layout;
    layout.width = m_width;
    layout.height = m_height;
    layout.bitsPerComponent = 8;
    layout.bitsPerPixel = 32;
    layout.bytesPerRow = m_bytesPerRow;
    layout.bitmapInfo = vmac::kImageByteOrder32Little | vmac::kImageAlphaPremultipliedFirst;
    vmac::Image::withOwnedBuffer(layout, copy, uint64_t(length), out);
}

void NBitmapRaster::copy(NSmartPtr<NObject>& out)
{
    NSmartPtr<NBitmapRaster> copied;
    createCopyOf(this, copied);
    out = copied.get();
}

// ---- Drawing state ----

void NBitmapRaster::setFillColor(NColor* color)
{
    if (color)
        premultipliedComponents(color, m_fillColor);
}

void NBitmapRaster::setStrokeColor(NColor* color)
{
    if (color)
        premultipliedComponents(color, m_strokeColor);
}

void NBitmapRaster::setTextColor(NColor* color)
{
    if (!color)
        return;
    premultipliedComponents(color, m_textColor);
    m_hasTextColor = true;
}

void NBitmapRaster::setLineWidth(float width)
{
    m_lineWidth = width;
    m_strokeWidth = std::isfinite(width) ? std::fabs(double(width)) : 1;
}

void NBitmapRaster::setLineDash(const float* lengths, int64_t count)
{
    m_dashes.clear();
    if (!lengths || count <= 0)
        return;
    for (int64_t i = 0; i < count; ++i)
        m_dashes.push_back(double(lengths[i]));
}

void NBitmapRaster::setTransform(NMatrix4 transform)
{
    m_transform = transform;
    m_hasTransform = transform != NMatrix4::identity();
}

NAffine NBitmapRaster::deviceMap(Shape shape) const
{
    NAffine flip { 1, 0, 0, -1, 0, double(m_height) };
    if (shape == Shape::Plain || !m_hasTransform)
        return flip;
    const float* m = m_transform.m;
    NAffine transform { m[0], m[1], m[4], m[5], m[12], m[13] };
    return flip.after(transform);
}

void NBitmapRaster::paint(const NRasterPath& devicePath, const float color[4], NIntRect clip)
{
    NRasterizer::Target target { m_pixels, m_width, m_height, m_bytesPerRow };
    NRasterizer::fill(target, devicePath, clip, color);
}

void NBitmapRaster::fillFigure(const NRasterPath& figure, Shape shape)
{
    if (!canDraw())
        return;
    paint(figure.transformed(deviceMap(shape)), m_fillColor, wholeBitmap());
}

void NBitmapRaster::strokeFigure(const NRasterPath& figure, Shape shape)
{
    if (!canDraw())
        return;
    // A width of 0 draws the thinnest visible line.
    double width = m_strokeWidth > 0 ? m_strokeWidth : 1;
    NRasterPath outline = figure.strokeOutline(width, m_dashes);
    paint(outline.transformed(deviceMap(shape)), m_strokeColor, wholeBitmap());
}

// ---- Shapes ----

void NBitmapRaster::drawCircle(float cx, float cy, float radius)
{
    NRasterPath figure;
    figure.addArc(cx, double(m_height) - cy, radius, 0, 2 * kRasterPi, false);
    fillFigure(figure, Shape::Transformed);
    strokeFigure(figure, Shape::Transformed);
}

void NBitmapRaster::fillCircle(float cx, float cy, float radius)
{
    NRasterPath figure;
    figure.addArc(cx, double(m_height) - cy, radius, 0, 2 * kRasterPi, false);
    fillFigure(figure, Shape::Transformed);
}

void NBitmapRaster::strokeCircle(float cx, float cy, float radius)
{
    NRasterPath figure;
    figure.addArc(cx, double(m_height) - cy, radius, 0, 2 * kRasterPi, false);
    strokeFigure(figure, Shape::Transformed);
}

void NBitmapRaster::drawLine(float x0, float y0, float x1, float y1)
{
    NRasterPath figure;
    figure.moveTo(x0, double(m_height) - y0);
    figure.lineTo(x1, double(m_height) - y1);
    strokeFigure(figure, Shape::Transformed);
}

void NBitmapRaster::strokeArc(bool clockwise, float cx, float cy, float radius, float start, float end)
{
    NRasterPath figure;
    figure.addArc(cx, double(m_height) - cy, radius, start, end, clockwise);
    strokeFigure(figure, Shape::Transformed);
}

void NBitmapRaster::drawRect(NRect rect)
{
    fillRect(rect);
    strokeRect(rect);
}

void NBitmapRaster::fillRect(NRect rect)
{
    NRasterPath figure;
    figure.addRect(flippedRect(rect, double(m_height)));
    fillFigure(figure, Shape::Transformed);
}

void NBitmapRaster::strokeRect(NRect rect)
{
    NRasterPath figure;
    figure.addRect(flippedRect(rect, double(m_height)));
    strokeFigure(figure, Shape::Transformed);
}

void NBitmapRaster::roundedRectFigure(NRect rect, float radius, double height, float lineWidth, NRasterPath& out)
{
    NRect box = flippedRect(rect, height);
    if (radius == 0) {
        out.addRect(box);
        return;
    }
    double x = box.x;
    double y0 = box.y;
    double w = box.width;
    double h = box.height;
    double r = radius;
    double big = roundAway(r);
    // An odd whole line width puts the outline on pixel centres.
    double f = std::isfinite(lineWidth) && std::fabs(lineWidth) < 1e9 && int64_t(lineWidth) % 2 != 0 ? 0.5 : 0;
    auto at = [f](double value) { return roundAway(value) + f; };
    out.moveTo(at(x), at(y0 + r));
    out.lineTo(at(x), at(y0 + h - r));
    out.addArc(at(x + r), at(y0 + h - r), big, -kRasterPi, kRasterPi / 2, true);
    out.lineTo(at(x + w - r), at(y0 + h));
    out.addArc(at(x + w - r), at(y0 + h - r), big, kRasterPi / 2, 0, true);
    out.lineTo(at(x + w), at(y0 + r));
    out.addArc(at(x + w - r), at(y0 + r), big, 0, -kRasterPi / 2, true);
    out.lineTo(at(x + r), at(y0));
    out.addArc(at(x + r), at(y0 + r), big, -kRasterPi / 2, kRasterPi, true);
    out.closeSubpath();
}

void NBitmapRaster::fillRoundedRect(NRect rect, float radius)
{
    NRasterPath figure;
    roundedRectFigure(rect, radius, double(m_height), m_lineWidth, figure);
    fillFigure(figure, Shape::Transformed);
}

void NBitmapRaster::strokeRoundedRect(NRect rect, float radius)
{
    NRasterPath figure;
    roundedRectFigure(rect, radius, double(m_height), m_lineWidth, figure);
    strokeFigure(figure, Shape::Transformed);
}

// ---- The current path ----

void NBitmapRaster::moveTo(float x, float y)
{
    m_path.moveTo(x, double(m_height) - y);
}

void NBitmapRaster::lineTo(float x, float y)
{
    m_path.lineTo(x, double(m_height) - y);
}

void NBitmapRaster::addCircle(float cx, float cy, float radius)
{
    m_path.addEllipse(NRect { double(cx) - radius, double(m_height) - cy - radius, 2.0 * radius, 2.0 * radius });
}

void NBitmapRaster::addRect(NRect rect)
{
    m_path.addRect(flippedRect(rect, double(m_height)));
}

void NBitmapRaster::addRoundedRect(NRect rect, float radius)
{
    roundedRectFigure(rect, radius, double(m_height), m_lineWidth, m_path);
}

void NBitmapRaster::addArc(bool clockwise, float cx, float cy, float radius, float start, float end)
{
    m_path.addArc(cx, double(m_height) - cy, radius, start, end, clockwise);
}

void NBitmapRaster::closePath()
{
    m_path.closeSubpath();
}

void NBitmapRaster::fillPath()
{
    fillFigure(m_path, Shape::Transformed);
}

void NBitmapRaster::strokePath()
{
    strokeFigure(m_path, Shape::Transformed);
}

void NBitmapRaster::beginPath()
{
    m_path.clear();
}

void NBitmapRaster::fillPathWithGradient(NPoint start, NPoint end, NArray* colors, const float* locations)
{
    if (!canDraw() || m_path.isEmpty())
        return;
    uint64_t count = colors ? colors->count() : 0;
    if (count == 0) {
        NLog(kModule, this, 1, "gradient without colours");
        return;
    }
    NRasterizer::Gradient gradient;
    for (uint64_t i = 0; i < count; ++i) {
        NColor* color = NCast<NColor>(colors->objectAtIndexNoRetain(i));
        if (!color) {
            NLog(kModule, this, 1, "gradient colour %llu is not a colour", (unsigned long long)i);
            return;
        }
        float components[4];
        color->getComponents(components);
        gradient.colors.insert(gradient.colors.end(), components, components + 4);
        gradient.locations.push_back(locations ? locations[i] : (count > 1 ? float(i) / float(count - 1) : 0.0f));
    }
    NRect bounds = m_path.bounds();
    NAffine flip = deviceMap(Shape::Plain);
    gradient.start = flip.apply(NPoint { bounds.x + start.x * bounds.width, bounds.y + start.y * bounds.height });
    gradient.end = flip.apply(NPoint { bounds.x + end.x * bounds.width, bounds.y + end.y * bounds.height });
    NRasterizer::Target target { m_pixels, m_width, m_height, m_bytesPerRow };
    NRasterizer::fillGradient(target, m_path.transformed(flip), wholeBitmap(), gradient);
}

// ---- Text ----

void NBitmapRaster::textColor(float out[4]) const
{
    // Text drawn before any colour is set is opaque black.
    std::copy(m_textColor, m_textColor + 4, out);
}

void NBitmapRaster::shapeLine(NString* text, NFontFreeType* font, std::vector<NTextLayout::Glyph>& glyphs)
{
    glyphs.clear();
    if (!text)
        return;
    NTextLayout::shape(font, text, 0, text->length(), glyphs);
    NTextLayout::place(glyphs, 0);
}

void NBitmapRaster::drawGlyphs(const std::vector<NTextLayout::Glyph>& glyphs, const NAffine& lineToSpace,
    const float color[4], NIntRect clip)
{
    NRasterPath outlines;
    NTextLayout::appendOutlines(glyphs, 0, 0, outlines);
    if (outlines.isEmpty())
        return;
    paint(outlines.transformed(deviceMap(Shape::Plain).after(lineToSpace)), color, clip);
}

void NBitmapRaster::drawString(NString* text, NFont* font, float x, float y)
{
    NFontFreeType* face = rasterFont(font, this);
    if (!face || !canDraw())
        return;
    std::vector<NTextLayout::Glyph> glyphs;
    shapeLine(text, face, glyphs);
    NAffine lineToSpace;
    if (m_hasTransform) {
        const float* m = m_transform.m;
        lineToSpace = NAffine { m[0], m[1], m[4], m[5], double(x) + m[12], double(m_height) - m[13] - y };
        // The text matrix goes back to the identity after drawing.
        m_textPosition = NPoint { 0, 0 };
    } else {
        lineToSpace.tx = x;
        lineToSpace.ty = double(m_height) - y;
        m_textPosition = NPoint { lineToSpace.tx, lineToSpace.ty };
    }
    float color[4];
    textColor(color);
    drawGlyphs(glyphs, lineToSpace, color, wholeBitmap());
}

NTextLayout::Align NBitmapRaster::textAlignment(int32_t alignment)
{
    switch (alignment) {
    case kNTextAlignmentRight:
        return NTextLayout::Align::Right;
    case kNTextAlignmentCenter:
        return NTextLayout::Align::Center;
    case kNTextAlignmentJustified:
        return NTextLayout::Align::Justified;
    default:
        return NTextLayout::Align::Left;
    }
}

NTextLayout::Break NBitmapRaster::lineBreakMode(int32_t lineBreak)
{
    switch (lineBreak) {
    case kNLineBreakClipping:
        return NTextLayout::Break::Clipping;
    case kNLineBreakCharacterWrap:
        return NTextLayout::Break::CharacterWrap;
    case kNLineBreakTruncateHead:
        return NTextLayout::Break::TruncateHead;
    case kNLineBreakTruncateTail:
    case 6:
    case 7:
        return NTextLayout::Break::TruncateTail;
    case kNLineBreakTruncateMiddle:
        return NTextLayout::Break::TruncateMiddle;
    default:
        return NTextLayout::Break::WordWrap;
    }
}

void NBitmapRaster::drawTextInRect(NString* text, NFont* font, int32_t alignment, int32_t lineBreak, NRect rect)
{
    NFontFreeType* face = rasterFont(font, this);
    if (!face || !canDraw() || !text)
        return;
    double size = face->size();
    NRect frame = integralRect(
        NRect { rect.x + 1, double(m_height) - rect.y - rect.height - size, rect.width, rect.height + size });
    if (!(frame.width > 0) || !(frame.height > 0))
        return;
    std::vector<NTextLayout::Line> lines;
    double usedWidth = 0;
    double usedHeight = 0;
    NTextLayout::layoutFrame(face, text, textAlignment(alignment), lineBreakMode(lineBreak), frame.width,
        frame.height, lines, &usedWidth, &usedHeight);
    double top = frame.y + frame.height;
    // Pixels outside the frame stay untouched.
    double clipTop = std::clamp(double(m_height) - top, -1.0, double(m_height) + 1);
    double clipLeft = std::clamp(frame.x, -1.0, double(m_width) + 1);
    NIntRect clip { int64_t(clipLeft), int64_t(clipTop),
        int64_t(std::clamp(frame.width, 0.0, double(m_width) + 2)),
        int64_t(std::clamp(frame.height, 0.0, double(m_height) + 2)) };
    float color[4];
    textColor(color);
    for (const NTextLayout::Line& line : lines) {
        NAffine lineToSpace;
        lineToSpace.tx = frame.x + line.offset;
        lineToSpace.ty = top - line.baseline;
        drawGlyphs(line.glyphs, lineToSpace, color, clip);
    }
}

void NBitmapRaster::drawAttributedString(NAttributedString* text, float x, float y)
{
    if (!text || !canDraw())
        return;
    NSmartPtr<NFont> defaultFont;
    NFont::createDefault(12, defaultFont);
    NFontFreeType* fallback = NCast<NFontFreeType>(defaultFont);
    if (!fallback) {
        NLog(kModule, this, 1, "no default font for attributed text");
        return;
    }
    NSmartPtr<NString> string;
    text->string(string);
    NSmartPtr<NString> fontKey = attributeKey("NSFont");
    NSmartPtr<NString> foregroundKey = attributeKey("CTForegroundColor");
    NSmartPtr<NString> backgroundKey = attributeKey("CTBackgroundColor");
    struct Run {
        uint64_t start;
        uint64_t end;
        NFontFreeType* font;
        float color[4];
        bool hasBackground;
        float background[4];
    };
    std::vector<Run> runs;
    uint64_t length = string ? string->length() : 0;
    uint64_t at = 0;
    while (at < length) {
        NRange range { at, length - at };
        NSmartPtr<NDictionary> attributes;
        text->attributesAtIndex(at, &range, attributes);
        if (!attributes) {
            // A gap up to the next run takes the default font and black.
            uint64_t next = text->runIndexAtOrAfter(at);
            range = NRange { at, (next == NNotFound ? length : text->ranges().items[next].location) - at };
        }
        uint64_t end = std::min(length, range.location + range.length);
        if (end <= at)
            end = at + 1;
        Run run { at, end, fallback, { 0, 0, 0, 1 }, false, { 0, 0, 0, 0 } };
        if (attributes) {
            NSmartPtr<NObject> value;
            attributes->objectForKey(fontKey.get(), value);
            if (NFontFreeType* font = NCast<NFontFreeType>(value))
                run.font = font;
            attributes->objectForKey(foregroundKey.get(), value);
            if (NColor* color = NCast<NColor>(value))
                premultipliedComponents(color, run.color);
            attributes->objectForKey(backgroundKey.get(), value);
            if (NColor* color = NCast<NColor>(value)) {
                premultipliedComponents(color, run.background);
                run.hasBackground = true;
            }
        }
        runs.push_back(run);
        at = end;
    }
    NAffine lineToSpace;
    lineToSpace.tx = x;
    lineToSpace.ty = double(m_height) - y;
    double pen = 0;
    std::vector<std::vector<NTextLayout::Glyph>> runGlyphs(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        NTextLayout::shape(runs[i].font, string.get(), runs[i].start, runs[i].end, runGlyphs[i]);
        double runStart = pen;
        pen = NTextLayout::place(runGlyphs[i], pen);
        if (!runs[i].hasBackground || pen <= runStart)
            continue;
        NRasterPath box;
        double descent = runs[i].font->descent();
        box.addRect(NRect { runStart, -descent, pen - runStart, descent + runs[i].font->ascent() });
        paint(box.transformed(deviceMap(Shape::Plain).after(lineToSpace)), runs[i].background, wholeBitmap());
    }
    for (size_t i = 0; i < runs.size(); ++i)
        drawGlyphs(runGlyphs[i], lineToSpace, runs[i].color, wholeBitmap());
}

void NBitmapRaster::prepareForMeasuring()
{
    if (!m_pixels) {
        (void)setSize(128, 128);
        float clear[4] = { 0, 0, 0, 0 };
        std::copy(clear, clear + 4, m_textColor);
        m_hasTextColor = true;
    }
    if (!m_hasTextColor) {
        float black[4] = { 0, 0, 0, 1 };
        std::copy(black, black + 4, m_textColor);
        m_hasTextColor = true;
    }
}

NSize NBitmapRaster::measureText(NString* text, NFont* font, int32_t lineBreak, double maxWidth, double maxHeight)
{
    prepareForMeasuring();
    NFontFreeType* face = rasterFont(font, this);
    if (!text || text->length() == 0 || !face)
        return NSize { 0, 0 };
    std::vector<NTextLayout::Line> lines;
    double width = 0;
    double height = 0;
    NTextLayout::layoutFrame(face, text, NTextLayout::Align::Left, lineBreakMode(lineBreak), maxWidth, maxHeight,
        lines, &width, &height);
    return NSize { std::min(maxWidth, std::ceil(width)), std::min(maxHeight, std::ceil(height)) };
}

NRect NBitmapRaster::textBounds(NString* text, NFont* font)
{
    prepareForMeasuring();
    NFontFreeType* face = rasterFont(font, this);
    if (!face)
        return NRect { 0, 0, 0, 0 };
    std::vector<NTextLayout::Glyph> glyphs;
    shapeLine(text, face, glyphs);
    NRect bounds = NTextLayout::inkBounds(glyphs);
    if (bounds.width == 0 && bounds.height == 0)
        return bounds;
    bounds.x += m_textPosition.x;
    bounds.y += m_textPosition.y;
    return bounds;
}

void NBitmapRaster::glyphAdvances(NString* text, NFont* font, std::vector<double>* advances)
{
    if (!advances)
        return;
    advances->clear();
    NFontFreeType* face = rasterFont(font, this);
    if (!face)
        return;
    std::vector<NTextLayout::Glyph> glyphs;
    shapeLine(text, face, glyphs);
    for (const NTextLayout::Glyph& glyph : glyphs)
        advances->push_back(glyph.advance);
}

void NBitmapRaster::characterWidth(uint16_t character, NFont* font, double* first, double* width, double* third)
{
    // A code below 128 is its own UTF-8 sequence; a larger one is taken as
    // the UTF-16 unit it names.
    NSmartPtr<NString> text;
    NChar unit = NChar(character);
    NString::withCharacters(&unit, character == 0 ? 0 : 1, text);
    NRect bounds = textBounds(text.get(), font);
    if (first)
        *first = 0;
    if (width)
        *width = bounds.width;
    if (third)
        *third = 0;
}
