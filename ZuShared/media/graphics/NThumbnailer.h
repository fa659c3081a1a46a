#pragma once

#include <cstdint>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NObject.h"

class NBitmap;
class NBitmapGeneric;
class NImageEncoder;
class NMutableData;

// How a picture is fitted into the thumbnail box.
typedef int32_t NThumbnailMode;
enum : int32_t {
    kNThumbnailFill = 0,      // cropped, centred, to the box's aspect, then scaled to the whole box
    kNThumbnailLetterbox = 1, // fitted inside a box-sized thumbnail, centred, bars in the background colour
    kNThumbnailStretch = 2,   // the whole picture scaled to the whole box
    kNThumbnailFit = 3,       // fitted inside the box; the thumbnail takes the fitted size
};

// Turns bitmaps into encoded thumbnails of a fixed box size. The work
// bitmap is kept between calls while the sources keep one format. Belongs
// to one thread at a time.
class NThumbnailer : public NObject {
    N_CLASS(NThumbnailer, NObject)
public:
    ~NThumbnailer() override;

    static void create(int64_t width, int64_t height, NImageEncoder* encoder, NSmartPtr<NThumbnailer>& out);

    // The encoded thumbnail, or null when the source is empty or encoding
    // fails. Any mode other than fill, stretch and fit letterboxes;
    // `background` is an RGBA32 colour word.
    void makeThumbnail(NBitmap* source, NThumbnailMode mode, uint32_t background, NSmartPtr<NMutableData>& out);

    // The largest size of the picture's aspect inside the box (divisions
    // truncate); 0 x 0 for a picture without area.
    static NIntSize fitSize(int64_t width, int64_t height, int64_t boxWidth, int64_t boxHeight);

    // The bitmap the last thumbnail was drawn in.
    NBitmapGeneric* workBitmap() const { return m_work.get(); }

private:
    NThumbnailer(int64_t width, int64_t height, NImageEncoder* encoder);
    // False when the work bitmap cannot take the thumbnail's size.
    bool drawFitted(NBitmap* source, NThumbnailMode mode, uint32_t background);

    NSmartPtr<NImageEncoder> m_encoder;
    int64_t m_width;
    int64_t m_height;
    NSmartPtr<NBitmapGeneric> m_work;
};
