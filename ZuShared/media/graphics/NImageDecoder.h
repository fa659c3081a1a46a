#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NBitmap;
class NData;

// Turns encoded image data (PNG, JPEG) into a bitmap. Implementations are
// registered with the class factory under this name and made per call; they
// hold no state, so any thread may decode.
class NImageDecoder : public NObject {
    N_CLASS(NImageDecoder, NObject)
public:
    ~NImageDecoder() override;

    // Decodes `data` into `bitmap`, sizing it to the image. The preferred
    // decoders are tried first, in registration order; a preferred one that
    // fails is not asked again. Then the others in order. The first success
    // ends the search; otherwise the last failure (or -1 when no decoder was
    // tried, or an argument is null).
    static NResult decode(NData* data, NBitmap* bitmap);

    virtual bool isPreferred() = 0;
    virtual NResult decodeData(NData* data, NBitmap* bitmap) = 0;
};
