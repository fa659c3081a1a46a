#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NBitmap;
class NMutableData;

// Encoded image types.
typedef int32_t NImageType;
enum : int32_t {
    kNImageTypePNG = 0,
    kNImageTypeJPEG = 1,
};

// Turns a bitmap into encoded image data. Implementations are registered
// with the class factory under this name; an encoder keeps its settings
// between calls and belongs to the one thread that made it.
class NImageEncoder : public NObject {
    N_CLASS(NImageEncoder, NObject)
public:
    ~NImageEncoder() override;

    // The first registered encoder that supports the type, already set to
    // it; null when none does.
    static void createForType(NImageType type, NSmartPtr<NImageEncoder>& out);
    // Encodes with each registered encoder that supports the type, in
    // order, until one succeeds: 0 then; else the last failure, or -1 when
    // no encoder supports the type.
    static NResult encodeWithType(NBitmap* bitmap, NMutableData* out, NImageType type);

    // Appends the encoded picture to `out`; on failure `out` is as it was.
    virtual NResult encode(NBitmap* bitmap, NMutableData* out) = 0;
    virtual bool supportsType(NImageType type) = 0;
    // Fails and keeps the current type for a type the encoder cannot write.
    virtual NResult setType(NImageType type) = 0;
};
