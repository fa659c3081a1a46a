#pragma once

#include <cstdint>

#include "ZuShared/media/graphics/NBitmap.h"

// The bitmap that can also be drawn on, provided by the platform and
// registered with the class factory under this name; NBitmap::create asks
// for it first.
class NBitmapPlatform : public NBitmap {
    N_CLASS(NBitmapPlatform, NBitmap)
public:
    ~NBitmapPlatform() override;

    // Prepares a new platform bitmap before its format is set; what
    // `option` selects is the platform's.
    virtual void setUp(int32_t option) = 0;
};
