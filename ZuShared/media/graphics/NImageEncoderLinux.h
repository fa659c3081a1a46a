#pragma once

#include <cstdint>

#include "ZuShared/media/graphics/MImageEncoderQuality.h"
#include "ZuShared/media/graphics/MImageEncoderQuartz.h"
#include "ZuShared/media/graphics/NImageEncoder.h"

// The image encoder of this system: PNG through libpng (8-bit RGBA, or RGB
// when the image has no alpha) and JPEG through libjpeg-turbo (JFIF, alpha
// dropped), written straight into the output. A new encoder writes PNG;
// JPEG quality starts at 0.7. Registered under "NImageEncoder".
class NImageEncoderLinux : public NImageEncoder, public MImageEncoderQuality, public MImageEncoderQuartz {
    N_CLASS(NImageEncoderLinux, NImageEncoder, MImageEncoderQuality, MImageEncoderQuartz)
public:
    ~NImageEncoderLinux() override;

    NResult encode(NBitmap* bitmap, NMutableData* out) override;
    // PNG and JPEG.
    bool supportsType(NImageType type) override;
    NResult setType(NImageType type) override;
    void setQuality(float quality) override;
    NResult encodeCGImage(vmac::Image* image, NMutableData* out) override;

    NImageType type() const { return m_type; }
    float quality() const { return m_quality; }

private:
    NImageType m_type = kNImageTypePNG;
    float m_quality = 0.7f;
};
