#include "ZuShared/media/graphics/NBitmapCanvas.h"

#include <cmath>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/media/graphics/MBitmapDrawing.h"
#include "ZuShared/media/graphics/NColor.h"
#include "ZuShared/media/graphics/NFont.h"
#include "ZuShared/text/NAttributedString.h"
#include "ZuShared/text/NAttributedStringEnumerator.h"
#include "ZuShared/text/NString.h"

#define kModule "NBitmapCanvas"

namespace {

// The unbounded size measureTextUnbounded asks for.
constexpr double kCanvasUnboundedSide = 1000000;

template<typename T>
T* drawingAttribute(NDictionary* attributes, const char* name)
{
    NSmartPtr<NString> key;
    NString::withUTF8String(name, key);
    NSmartPtr<NObject> value;
    attributes->objectForKey(key.get(), value);
    return NCast<T>(value.get());
}

} // namespace

void NBitmapCanvas::setFillColor(NColor* color)
{
    if (m_drawing)
        m_drawing->setFillColor(color);
}

void NBitmapCanvas::setStrokeColor(NColor* color)
{
    if (m_drawing)
        m_drawing->setStrokeColor(color);
}

void NBitmapCanvas::setTextColor(NColor* color)
{
    if (m_drawing)
        m_drawing->setTextColor(color);
}

void NBitmapCanvas::setDrawingFlag(bool flag)
{
    if (m_drawing)
        m_drawing->setDrawingFlag(flag);
}

void NBitmapCanvas::setLineWidth(float width)
{
    if (m_drawing)
        m_drawing->setLineWidth(width);
}

void NBitmapCanvas::setLineDash(const float* lengths, int64_t count)
{
    if (m_drawing)
        m_drawing->setLineDash(lengths, count);
}

void NBitmapCanvas::setTransform(NMatrix4 transform)
{
    if (m_drawing)
        m_drawing->setTransform(transform);
}

void NBitmapCanvas::drawCircle(float cx, float cy, float radius)
{
    if (m_drawing)
        m_drawing->drawCircle(cx, cy, radius);
}

void NBitmapCanvas::fillCircle(float cx, float cy, float radius)
{
    if (m_drawing)
        m_drawing->fillCircle(cx, cy, radius);
}

void NBitmapCanvas::strokeCircle(float cx, float cy, float radius)
{
    if (m_drawing)
        m_drawing->strokeCircle(cx, cy, radius);
}

void NBitmapCanvas::drawLine(float x0, float y0, float x1, float y1)
{
    if (m_drawing)
        m_drawing->drawLine(x0, y0, x1, y1);
}

void NBitmapCanvas::strokeArc(bool clockwise, float cx, float cy, float radius, float start, float end)
{
    if (m_drawing)
        m_drawing->strokeArc(clockwise, cx, cy, radius, start, end);
}

void NBitmapCanvas::drawRect(NRect rect)
{
    if (m_drawing)
        m_drawing->drawRect(rect);
}

void NBitmapCanvas::fillRect(NRect rect)
{
    if (m_drawing)
        m_drawing->fillRect(rect);
}

void NBitmapCanvas::strokeRect(NRect rect)
{
    if (m_drawing)
        m_drawing->strokeRect(rect);
}

void NBitmapCanvas::fillRoundedRect(NRect rect, float radius)
{
    if (m_drawing)
        m_drawing->fillRoundedRect(rect, radius);
}

void NBitmapCanvas::strokeRoundedRect(NRect rect, float radius)
{
    if (m_drawing)
        m_drawing->strokeRoundedRect(rect, radius);
}

void NBitmapCanvas::moveTo(float x, float y)
{
    if (m_drawing)
        m_drawing->moveTo(x, y);
}

void NBitmapCanvas::lineTo(float x, float y)
{
    if (m_drawing)
        m_drawing->lineTo(x, y);
}

void NBitmapCanvas::addCircle(float cx, float cy, float radius)
{
    if (m_drawing)
        m_drawing->addCircle(cx, cy, radius);
}

void NBitmapCanvas::addRect(NRect rect)
{
    if (m_drawing)
        m_drawing->addRect(rect);
}

void NBitmapCanvas::addRoundedRect(NRect rect, float radius)
{
    if (m_drawing)
        m_drawing->addRoundedRect(rect, radius);
}

void NBitmapCanvas::addArc(bool clockwise, float cx, float cy, float radius, float start, float end)
{
    if (m_drawing)
        m_drawing->addArc(clockwise, cx, cy, radius, start, end);
}

void NBitmapCanvas::closePath()
{
    if (m_drawing)
        m_drawing->closePath();
}

void NBitmapCanvas::fillPath()
{
    if (m_drawing)
        m_drawing->fillPath();
}

void NBitmapCanvas::fillPathWithGradient(NPoint start, NPoint end, NArray* colors, const float* locations)
{
    if (m_drawing)
        m_drawing->fillPathWithGradient(start, end, colors, locations);
}

void NBitmapCanvas::strokePath()
{
    if (m_drawing)
        m_drawing->strokePath();
}

void NBitmapCanvas::beginPath()
{
    if (m_drawing)
        m_drawing->beginPath();
}

void NBitmapCanvas::drawTextInRect(NString* text, NFont* font, int32_t alignment, int32_t lineBreak, NRect rect)
{
    if (m_drawing)
        m_drawing->drawTextInRect(text, font, alignment, lineBreak, rect);
}

void NBitmapCanvas::drawString(NString* text, NFont* font, float x, float y)
{
    if (m_drawing)
        m_drawing->drawString(text, font, x, y);
}

NSize NBitmapCanvas::measureText(NString* text, NFont* font, int32_t lineBreak, double maxWidth, double maxHeight)
{
    if (!m_drawing)
        return NSize { 0, 0 };
    return m_drawing->measureText(text, font, lineBreak, maxWidth, maxHeight);
}

NSize NBitmapCanvas::measureTextUnbounded(NString* text, NFont* font)
{
    return measureText(text, font, 0, kCanvasUnboundedSide, kCanvasUnboundedSide);
}

NRect NBitmapCanvas::textBounds(NString* text, NFont* font)
{
    if (!m_drawing)
        return NRect { 0, 0, 0, 0 };
    return m_drawing->textBounds(text, font);
}

void NBitmapCanvas::glyphAdvances(NString* text, NFont* font, std::vector<double>* advances)
{
    if (m_drawing)
        m_drawing->glyphAdvances(text, font, advances);
}

void NBitmapCanvas::characterWidth(uint16_t character, NFont* font, double* first, double* width, double* third)
{
    if (m_drawing)
        m_drawing->characterWidth(character, font, first, width, third);
}

// Runs without a font or without text are skipped and take no room; a run
// without a foreground colour takes its room without drawing text.
void NBitmapCanvas::drawAttributedString(NAttributedString* text, float x, float y)
{
    if (!m_drawing || !text)
        return;
    NSmartPtr<NString> string;
    text->string(string);
    if (!string)
        return;
    NSmartPtr<NAttributedStringEnumerator> runs;
    text->runEnumerator(runs);
    std::vector<double> advances;
    for (;;) {
        NRange range { 0, 0 };
        NSmartPtr<NDictionary> attributes;
        runs->nextRun(&range, attributes);
        if (!attributes)
            break;
        NColor* foreground = drawingAttribute<NColor>(attributes.get(), "CTForegroundColor");
        NColor* background = drawingAttribute<NColor>(attributes.get(), "CTBackgroundColor");
        NFont* font = drawingAttribute<NFont>(attributes.get(), "NSFont");
        if (!font || range.length == 0 || range.location >= string->length()
            || range.length > string->length() - range.location)
            continue;
        NSmartPtr<NString> piece;
        string->substringWithRange(range.location, range.length, piece);
        if (!piece || piece->length() == 0)
            continue;
        double width = 0;
        double height = 0;
        if (font->hasCellMetrics()) {
            width = double(piece->length()) * font->cellWidth();
            height = font->cellHeight();
        } else {
            m_drawing->glyphAdvances(piece.get(), font, &advances);
            for (double advance : advances)
                width += advance;
            height = std::round(2 * font->descent() + font->capHeight());
        }
        if (background) {
            m_drawing->setFillColor(background);
            m_drawing->fillRect(NRect { std::round(double(x)), std::round(double(y) - std::ceil(font->capHeight())),
                std::ceil(width), std::round(height) });
        }
        if (foreground) {
            m_drawing->setTextColor(foreground);
            m_drawing->drawString(piece.get(), font, x, y);
        }
        x = float(double(x) + width);
    }
}
