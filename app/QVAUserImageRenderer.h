#pragma once

#include "ZuShared/object/NSmartPtr.h"

class NBitmap;
class NData;
class NString;

// Pictures of connecting users for the windows: a user's own picture cut to
// a round one, and a badge with the initials of a name. The pictures are
// drawing bitmaps (BGRA, premultiplied), one point per pixel, that image
// views of the user interface show. Stateless; any thread.
class QVAUserImageRenderer final {
public:
    QVAUserImageRenderer() = delete;

    // Side of the initials badge, in points, and its type size.
    static constexpr int kBadgeSide = 64;
    static constexpr float kBadgeFontSize = 21;

    // The picture the bytes of an image file hold (PNG, JPEG, TIFF), cut to
    // the ellipse inscribed in its own bounds: a circle for a square
    // picture, the corners transparent. Null for null data, bytes that are
    // no picture the decoder takes (it refuses pictures larger than it
    // allows), or an empty picture.
    static void imageWithData(NData* data, NSmartPtr<NBitmap>& out);
    // A round badge of the name's initials, white on blue.
    static void imageWithUserName(NString* name, NSmartPtr<NBitmap>& out);
    // The initials the badge shows: the first characters of the first two
    // words (words are what lies between single blanks; an empty word gives
    // nothing), upper-cased. An empty text for a null name.
    static void initialsForUserName(NString* name, NSmartPtr<NString>& out);
    // Cuts a BGRA picture to the ellipse inscribed in its bounds: each
    // pixel keeps the share of it that lies inside.
    static void clipToInscribedEllipse(NBitmap* bitmap);
};
