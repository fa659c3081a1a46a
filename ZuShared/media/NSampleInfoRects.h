#pragma once

#include "ZuShared/coding/MDataCoding.h"
#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NObject.h"

// The "rects" attachment of a screen frame: the areas that changed since the
// previous frame, in pixels of the frame. Filled by its producer through
// rects(), then read-only.
class NSampleInfoRects : public NObject, public MDataCoding {
    N_CLASS(NSampleInfoRects, NObject, MDataCoding)
public:
    NSampleInfoRects();
    ~NSampleInfoRects() override;

    // The array itself, so that the producer appends to it.
    virtual NGrowableArray<NIntRect>& rects() { return m_rects; }

    // Field 0: the count (signed 32-bit); field 1: per rectangle x, y,
    // width, height as little-endian signed 64-bit integers.
    NResult encode(MDataEncoder* encoder) override;
    // Field 1 must hold exactly count x 32 bytes; it is checked before the
    // array is sized, so a count from the wire allocates nothing it lacks
    // the bytes for.
    NResult decode(MDataDecoder* decoder) override;

    void description(NSmartPtr<NString>& out) override;

private:
    NGrowableArray<NIntRect> m_rects;
};
