#include "app/QVAUserImageRenderer.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/media/graphics/NBitmapRaster.h"
#include "ZuShared/media/graphics/NColor.h"
#include "ZuShared/media/graphics/NFont.h"
#include "ZuShared/media/graphics/NFontFreeType.h"
#include "ZuShared/media/graphics/NImageDecoder.h"
#include "ZuShared/media/graphics/NRasterPath.h"
#include "ZuShared/media/graphics/NRasterizer.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

#define kModule "QVAUserImageRenderer"

namespace {

// The badge's blue.
constexpr double kBadgeRed = 0.149;
constexpr double kBadgeGreen = 0.408;
constexpr double kBadgeBlue = 0.773;

// Rows cut at a time: the coverage of a band is kept, never that of a
// whole (possibly very large) picture.
constexpr int64_t kEllipseBandRows = 64;

uint32_t rendererByte(double component)
{
    return uint32_t(std::lround(std::clamp(component, 0.0, 1.0) * 255));
}

// The first character of a word: one UTF-16 unit, or both halves of a
// surrogate pair, so that a name starting with a character outside the
// basic plane draws that character and not half of it.
void rendererFirstCharacter(NString* word, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!word || word->length() == 0)
        return;
    const NChar* units = word->characters();
    uint64_t length = 1;
    if (units[0] >= 0xD800 && units[0] < 0xDC00 && word->length() > 1 && units[1] >= 0xDC00 && units[1] < 0xE000)
        length = 2;
    word->substringWithRange(0, length, out);
}

NSmartPtr<NString> rendererWord(NMutableArray* words, uint64_t index)
{
    if (!words || index >= words->count())
        return nullptr;
    NSmartPtr<NObject> word;
    words->objectAtIndex(index, word);
    return NSmartPtr<NString>(NCast<NString>(word.get()));
}

} // namespace

void QVAUserImageRenderer::clipToInscribedEllipse(NBitmap* bitmap)
{
    if (!bitmap || bitmap->format() != kNBitmapFormatBGRA32)
        return;
    NIntSize size = bitmap->size();
    if (size.width <= 0 || size.height <= 0)
        return;
    NRasterPath ellipse;
    ellipse.addEllipse(NRect { 0, 0, double(size.width), double(size.height) });
    bitmap->lockPixels();
    std::vector<float> coverage;
    for (int64_t top = 0; top < size.height; top += kEllipseBandRows) {
        int64_t rows = std::min(kEllipseBandRows, size.height - top);
        NIntRect region {};
        NRasterizer::coverage(ellipse, NIntRect { 0, top, size.width, rows }, &region, &coverage);
        for (int64_t y = top; y < top + rows; ++y) {
            uint8_t* row = bitmap->rowAddress(y);
            if (!row)
                continue;
            bool rowInRegion = y >= region.y && y < region.y + region.height;
            for (int64_t x = 0; x < size.width; ++x) {
                float share = 0;
                if (rowInRegion && x >= region.x && x < region.x + region.width)
                    share = coverage[size_t((y - region.y) * region.width + (x - region.x))];
                if (share >= 1)
                    continue;
                // Premultiplied pixels: every component scales with the share.
                uint8_t* pixel = row + x * 4;
                for (int c = 0; c < 4; ++c)
                    pixel[c] = uint8_t(std::lround(pixel[c] * std::clamp(share, 0.0f, 1.0f)));
            }
        }
    }
    bitmap->unlockPixels();
}

void QVAUserImageRenderer::imageWithData(NData* data, NSmartPtr<NBitmap>& out)
{
    out = nullptr;
    if (!data)
        return;
    NSmartPtr<NBitmapRaster> picture = NMakeObject<NBitmapRaster>();
    picture->setFormat(kNBitmapFormatBGRA32);
    NResult decoded = NImageDecoder::decode(data, picture);
    NIntSize size = picture->size();
    if (decoded.m_code < 0 || size.width <= 0 || size.height <= 0 || !picture->pixelData()) {
        NLog(kModule, nullptr, 3, "no picture in %llu bytes (%d)", (unsigned long long)data->length(),
            decoded.m_code);
        return;
    }
    // The decoded picture is ours alone, so it is cut in place: the same
    // pixels as drawing it into a new picture of its size through the clip.
    clipToInscribedEllipse(picture);
    out = picture.get();
}

void QVAUserImageRenderer::initialsForUserName(NString* name, NSmartPtr<NString>& out)
{
    NString::emptyString(out);
    if (!name)
        return;
    NSmartPtr<NMutableArray> words;
    name->componentsSeparatedByString(NSTR(" "), words);
    NSmartPtr<NMutableString> initials;
    NMutableString::create(initials);
    uint64_t count = words ? std::min<uint64_t>(words->count(), 2) : 0;
    for (uint64_t i = 0; i < count; ++i) {
        NSmartPtr<NString> first;
        rendererFirstCharacter(rendererWord(words, i), first);
        if (first)
            initials->appendString(first);
    }
    NSmartPtr<NMutableString> upper;
    initials->uppercaseString(upper);
    if (upper)
        out = upper.get();
}

void QVAUserImageRenderer::imageWithUserName(NString* name, NSmartPtr<NBitmap>& out)
{
    out = nullptr;
    NSmartPtr<NBitmapRaster> badge = NMakeObject<NBitmapRaster>();
    badge->setFormat(kNBitmapFormatBGRA32);
    if (badge->setSize(kBadgeSide, kBadgeSide).m_code < 0) {
        NLog(kModule, nullptr, 1, "no memory for a badge");
        return;
    }
    NSmartPtr<NString> initials;
    initialsForUserName(name, initials);

    // The badge is filled whole and the ellipse cut afterwards, which is
    // the same as filling and drawing through the ellipse as a clip.
    NSmartPtr<NColor> blue = NMakeObject<NColor>(rendererByte(kBadgeRed), rendererByte(kBadgeGreen),
        rendererByte(kBadgeBlue), 255u);
    badge->setFillColor(blue);
    badge->fillRect(NRect { 0, 0, double(kBadgeSide), double(kBadgeSide) });

    NSmartPtr<NFont> font;
    NFont::createDefault(kBadgeFontSize, font);
    NFontFreeType* face = NCast<NFontFreeType>(font.get());
    if (face && initials->length() > 0) {
        NSmartPtr<NColor> white;
        NColor::white(white);
        badge->setTextColor(white);
        // Centred across on the advance width; down, the line of the text's
        // measured height is centred, its offset rounded half away from zero.
        std::vector<double> advances;
        badge->glyphAdvances(initials, font, &advances);
        double width = 0;
        for (double advance : advances)
            width += advance;
        double height = badge->measureText(initials, font, kNLineBreakWordWrap, 1.0e6, 1.0e6).height;
        double top = std::round((kBadgeSide - height) / 2);
        badge->drawString(initials, font, float((kBadgeSide - width) / 2), float(top + face->ascent()));
    } else if (!face) {
        NLog(kModule, nullptr, 1, "no font for the initials");
    }
    clipToInscribedEllipse(badge);
    out = badge.get();
}
