#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NMediaSample;
class NMediaType;

// Copies and re-packs uncompressed pictures: planar 4:2:0 (YV12), packed
// 4:2:2 ('2vuy', bytes Cb Y0 Cr Y1), bi-planar 4:2:0 and RGB. Chroma rows
// serve two picture rows: the chroma pointers advance after every odd row.
// The pointer operations trust their arguments (the planes must hold the
// rows the sizes name); convert() checks a sample's bytes against its type
// first. No state but the types: one thread at a time.
class NRawVideoConverter : public NObject {
    N_CLASS(NRawVideoConverter, NObject)
public:
    NRawVideoConverter();
    ~NRawVideoConverter() override;

    // The class factory's "NRawVideoConverter" implementation when one is
    // registered, otherwise this plain converter.
    static void create(NSmartPtr<NRawVideoConverter>& out);

    virtual void planarToPacked422(int32_t width, int32_t height, const uint8_t* y, int32_t yPitch, const uint8_t* u,
        const uint8_t* v, int32_t chromaPitch, uint8_t* destination, int32_t destinationPitch);
    // Into one buffer whose planes start at the offsets; of the two rows
    // sharing a chroma row, the odd one's chroma is kept.
    virtual void packed422ToPlanar(const uint8_t* source, int32_t sourcePitch, int32_t width, int32_t height,
        int32_t yOffset, int32_t yPitch, int32_t uOffset, int32_t vOffset, int32_t chromaPitch, uint8_t* destination);
    // Splits the interleaved CbCr plane of a bi-planar frame.
    virtual void splitChromaPlanes(const uint8_t* source, int32_t sourcePitch, int32_t width, int32_t height,
        uint8_t* uDestination, uint8_t* vDestination, int32_t destinationPitch);
    // YV12 in one buffer to RGB (fixed point, 8 fractional bits), `width`
    // pixels a row: RGB565, then 32-bit B | G << 8 | R << 16, then
    // R | G << 8 | B << 16 (the fourth byte 0).
    virtual void planarToRGB565(const uint8_t* source, int32_t width, int32_t height, int32_t yOffset, int32_t yPitch,
        int32_t uOffset, int32_t vOffset, int32_t chromaPitch, uint16_t* destination);
    virtual void planarToBGRX(const uint8_t* source, int32_t width, int32_t height, int32_t yOffset, int32_t yPitch,
        int32_t uOffset, int32_t vOffset, int32_t chromaPitch, uint32_t* destination);
    virtual void planarToRGBX(const uint8_t* source, int32_t width, int32_t height, int32_t yOffset, int32_t yPitch,
        int32_t uOffset, int32_t vOffset, int32_t chromaPitch, uint32_t* destination);

    // YV12 gives a video type of 2VUY and the reverse (the input type is
    // kept); any other sub type gives null.
    virtual void setInputType(NMediaType* type, NSmartPtr<NMediaType>& out);

    // Converts a sample between the kept types; null for other sub types
    // and for a sample whose bytes do not hold the picture its type names.
    void convert(NMediaSample* sample, NSmartPtr<NMediaSample>& out);

    // The rows of a YV12 picture made from 2VUY: Y pitch = width rounded up
    // to 4, chroma pitch = width / 2 rounded up to 4.
    static int32_t planarLumaPitch(int32_t width) { return (width + 3) & ~3; }
    static int32_t planarChromaPitch(int32_t width) { return (width / 2 + 3) & ~3; }

    // Where the planes of a YV12 picture made from 2VUY start, and the bytes
    // its buffer takes (the chroma planes of a narrow picture reach beyond
    // one and a half luma planes).
    struct PlanarLayout {
        int32_t lumaPitch = 0;
        int32_t chromaPitch = 0;
        int32_t uOffset = 0;
        int32_t vOffset = 0;
        int64_t size = 0;
    };
    // False for negative sizes, or sizes whose plane offsets a media type's
    // 32-bit fields cannot hold; computed in 64 bits, so nothing wraps.
    static bool planarLayout(int32_t width, int32_t height, PlanarLayout& out);

private:
    void convertPackedToPlanar(NMediaSample* sample, NSmartPtr<NMediaSample>& out);
    void convertPlanarToPacked(NMediaSample* sample, NSmartPtr<NMediaSample>& out);

    NSmartPtr<NMediaType> m_inputType;
    NSmartPtr<NMediaType> m_outputType;
};
