#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/media/NMatrix4.h"
#include "ZuShared/object/NObject.h"

class NArray;
class NAttributedString;
class NColor;
class NFont;
class NString;

// Text alignment arguments; any other value aligns left.
enum : int32_t {
    kNTextAlignmentLeft = 0,
    kNTextAlignmentRight = 1,
    kNTextAlignmentCenter = 2,
    kNTextAlignmentJustified = 3,
};

// Line-break arguments; 6 and 7 truncate the tail too, and any value above 7
// wraps at words.
enum : int32_t {
    kNLineBreakClipping = 0,
    kNLineBreakCharacterWrap = 1,
    kNLineBreakWordWrap = 2,
    kNLineBreakTruncateHead = 3,
    kNLineBreakTruncateTail = 4,
    kNLineBreakTruncateMiddle = 5,
};

// Drawing on a bitmap. Coordinates have their origin at the top-left corner
// with y growing downwards; sizes and coordinates are points, one point per
// pixel; angles are radians. Shapes are filled with the fill colour and
// outlined with the stroke colour, line width and dash pattern; text takes
// the text colour. The current path collects moveTo, lineTo and the add
// operations until beginPath starts a new one.
class MBitmapDrawing : public MObject {
    N_INTERFACE(MBitmapDrawing, MObject)
public:
    virtual void setFillColor(NColor* color) = 0;
    virtual void setStrokeColor(NColor* color) = 0;
    virtual void setTextColor(NColor* color) = 0;
    // A switch that this system's bitmap ignores.
    virtual void setDrawingFlag(bool flag) = 0;
    virtual void setLineWidth(float width) = 0;
    // Lengths alternately drawn and skipped, from the start of each line.
    virtual void setLineDash(const float* lengths, int64_t count) = 0;
    // The transform that shape drawing and drawString apply (its x, y
    // scale, shear and translation).
    virtual void setTransform(NMatrix4 transform) = 0;

    virtual void drawCircle(float cx, float cy, float radius) = 0;
    virtual void fillCircle(float cx, float cy, float radius) = 0;
    virtual void strokeCircle(float cx, float cy, float radius) = 0;
    virtual void drawLine(float x0, float y0, float x1, float y1) = 0;
    virtual void strokeArc(bool clockwise, float cx, float cy, float radius, float start, float end) = 0;
    virtual void drawRect(NRect rect) = 0;
    virtual void fillRect(NRect rect) = 0;
    virtual void strokeRect(NRect rect) = 0;
    virtual void fillRoundedRect(NRect rect, float radius) = 0;
    virtual void strokeRoundedRect(NRect rect, float radius) = 0;

    virtual void moveTo(float x, float y) = 0;
    virtual void lineTo(float x, float y) = 0;
    virtual void addCircle(float cx, float cy, float radius) = 0;
    virtual void addRect(NRect rect) = 0;
    virtual void addRoundedRect(NRect rect, float radius) = 0;
    virtual void addArc(bool clockwise, float cx, float cy, float radius, float start, float end) = 0;
    virtual void closePath() = 0;
    virtual void fillPath() = 0;
    // An axial gradient clipped to the current path. The ends are fractions
    // of the path's bounds; `locations` holds one value 0-1 per colour (null
    // spreads the colours evenly).
    virtual void fillPathWithGradient(NPoint start, NPoint end, NArray* colors, const float* locations) = 0;
    virtual void strokePath() = 0;
    virtual void beginPath() = 0;

    // The text laid out in the rectangle with the alignment and line-break
    // arguments above.
    virtual void drawTextInRect(NString* text, NFont* font, int32_t alignment, int32_t lineBreak, NRect rect) = 0;
    // One line with its baseline starting at (x, y).
    virtual void drawString(NString* text, NFont* font, float x, float y) = 0;
    // One line with the fonts and colours of the string's runs.
    virtual void drawAttributedString(NAttributedString* text, float x, float y) = 0;
    // The size the text needs under the constraints, never above them.
    virtual NSize measureText(NString* text, NFont* font, int32_t lineBreak, double maxWidth, double maxHeight) = 0;
    // The ink bounds of the text as one line, y growing upwards from the
    // baseline.
    virtual NRect textBounds(NString* text, NFont* font) = 0;
    // The advance of every glyph of the text as one line.
    virtual void glyphAdvances(NString* text, NFont* font, std::vector<double>* advances) = 0;
    // The ink width of one character into `width`; 0 into the other two.
    virtual void characterWidth(uint16_t character, NFont* font, double* first, double* width, double* third) = 0;
};
