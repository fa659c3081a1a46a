#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NDictionary;

namespace vmac {

// Bit 6 of a mode's I/O flags: the mode is interlaced.
constexpr uint32_t kDisplayModeInterlacedFlag = 0x40;

// The numbers that describe one display mode.
struct DisplayModeSpec {
    int32_t ioModeID = 0;
    int64_t width = 0;       // points
    int64_t height = 0;      // points
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    double refreshRate = 0;  // Hz
    uint32_t ioFlags = 0;
    bool usableForDesktop = true;
};

// One mode a display offers, in its object form. Immutable; any thread may
// read it. The legacy form of the same mode is a dictionary
// (copyLegacyDictionary) with the keys below.
class DisplayMode : public NObject {
    N_CLASS_NAMED(DisplayMode, "vmac::DisplayMode", NObject)
public:
    explicit DisplayMode(const DisplayModeSpec& spec);
    ~DisplayMode() override;

    static void create(const DisplayModeSpec& spec, NSmartPtr<DisplayMode>& out);

    const DisplayModeSpec& spec() const { return m_spec; }
    int32_t ioDisplayModeID() const { return m_spec.ioModeID; }
    int64_t width() const { return m_spec.width; }
    int64_t height() const { return m_spec.height; }
    int64_t pixelWidth() const { return m_spec.pixelWidth; }
    int64_t pixelHeight() const { return m_spec.pixelHeight; }
    double refreshRate() const { return m_spec.refreshRate; }
    uint32_t ioFlags() const { return m_spec.ioFlags; }
    bool isUsableForDesktopGUI() const { return m_spec.usableForDesktop; }
    // Pixels per point (horizontally).
    double scale() const { return m_spec.width > 0 ? double(m_spec.pixelWidth) / double(m_spec.width) : 0; }

    // The legacy dictionary: "Mode", "Width", "Height", "kCGDisplayPixelsWide",
    // "kCGDisplayPixelsHigh" (integers), "kCGDisplayResolution" (the scale),
    // "RefreshRate" (numbers), "IOFlags" (integer), "UsableForDesktopGUI"
    // (boolean).
    void copyLegacyDictionary(NSmartPtr<NDictionary>& out) const;

    void description(NSmartPtr<NString>& out) override;

private:
    DisplayModeSpec m_spec;
};

} // namespace vmac
