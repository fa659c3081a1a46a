#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NDictionary;

namespace vmac {

// Bit 6 of a mode's I/O flags: the mode is interlaced.
constexpr uint32_t kDisplayModeInterlacedFlag = 0x40;

// The numbers that describe one display mode.
struct DisplayModeFacts {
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
    explicit DisplayMode(const DisplayModeFacts& facts);
    ~DisplayMode() override;

    static void create(const DisplayModeFacts& facts, NSmartPtr<DisplayMode>& out);

    const DisplayModeFacts& facts() const { return m_facts; }
    int32_t ioDisplayModeID() const { return m_facts.ioModeID; }
    int64_t width() const { return m_facts.width; }
    int64_t height() const { return m_facts.height; }
    int64_t pixelWidth() const { return m_facts.pixelWidth; }
    int64_t pixelHeight() const { return m_facts.pixelHeight; }
    double refreshRate() const { return m_facts.refreshRate; }
    uint32_t ioFlags() const { return m_facts.ioFlags; }
    bool isUsableForDesktopGUI() const { return m_facts.usableForDesktop; }
    // Pixels per point (horizontally).
    double scale() const { return m_facts.width > 0 ? double(m_facts.pixelWidth) / double(m_facts.width) : 0; }

    // The legacy dictionary: "Mode", "Width", "Height", "kCGDisplayPixelsWide",
    // "kCGDisplayPixelsHigh" (integers), "kCGDisplayResolution" (the scale),
    // "RefreshRate" (numbers), "IOFlags" (integer), "UsableForDesktopGUI"
    // (boolean).
    void copyLegacyDictionary(NSmartPtr<NDictionary>& out) const;

    void description(NSmartPtr<NString>& out) override;

private:
    DisplayModeFacts m_facts;
};

} // namespace vmac
