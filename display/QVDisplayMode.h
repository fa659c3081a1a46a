#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NDictionary;

namespace vmac {
class DisplayMode;
}

// One mode of a display: its system mode id, its size in pixels and in
// points, refresh rate, bits per pixel (0 for modes read from the system;
// a viewer's display description fills it in), scale (pixels per point) and
// whether it is interlaced. Immutable; any thread may read it.
class QVDisplayMode : public NObject {
    N_CLASS(QVDisplayMode, NObject)
public:
    // Bit 6 of a mode's I/O flags.
    static constexpr uint32_t kInterlacedFlag = 0x40;

    QVDisplayMode(int32_t modeId, int64_t pixelWidth, int64_t pixelHeight, int64_t width, int64_t height,
        double refreshRate, uint32_t bitsPerPixel, double scale, bool interlaced);
    ~QVDisplayMode() override;

    // From the legacy dictionary form ("Mode", "Width", "Height",
    // "kCGDisplayPixelsWide", "kCGDisplayPixelsHigh" as 32-bit integers,
    // "kCGDisplayResolution" and "RefreshRate" as doubles, bit 6 of
    // "IOFlags"); *usable takes "UsableForDesktopGUI" (may be null).
    static void withModeDictionary(NDictionary* dictionary, NSmartPtr<QVDisplayMode>& out, bool* usable = nullptr);
    // From the object form; the scale is pixel width / width.
    static void withCGDisplayMode(vmac::DisplayMode* mode, NSmartPtr<QVDisplayMode>& out);

    int32_t modeId() const { return m_modeId; }
    int64_t pixelWidth() const { return m_pixelWidth; }
    int64_t pixelHeight() const { return m_pixelHeight; }
    int64_t width() const { return m_width; }
    int64_t height() const { return m_height; }
    double refreshRate() const { return m_refreshRate; }
    uint32_t bitsPerPixel() const { return m_bitsPerPixel; }
    double scale() const { return m_scale; }
    bool isInterlaced() const { return m_interlaced; }

    // The same mode apart from its id: sizes, refresh, bits per pixel,
    // scales within 1e-7 and the interlaced flag.
    bool matchesIgnoringId(const QVDisplayMode* other) const;

    bool isEqual(NObject* other) override;
    void description(NSmartPtr<NString>& out) override;

private:
    int32_t m_modeId;
    int64_t m_pixelWidth;
    int64_t m_pixelHeight;
    int64_t m_width;
    int64_t m_height;
    double m_refreshRate;
    uint32_t m_bitsPerPixel;
    double m_scale;
    bool m_interlaced;
};
