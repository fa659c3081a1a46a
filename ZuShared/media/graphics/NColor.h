#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NString;

// A colour in hue, saturation, value and alpha: hue in degrees, the others
// 0-1.
struct NColorHSV {
    float hue;
    float saturation;
    float value;
    float alpha;
};

// A colour as one packed 32-bit value: R in bits 0-7, G in 8-15, B in 16-23,
// A in 24-31, alpha straight. In memory that is the byte order R, G, B, A, so
// the value is an RGBA32 pixel as it stands. Immutable except through
// setHSV; not locked (a colour is shared only once made).
class NColor : public NObject {
    N_CLASS(NColor, NObject)
public:
    explicit NColor(uint32_t value = 0)
        : m_value(value)
    {
    }
    // The components are combined with bitwise or, unmasked.
    NColor(uint32_t r, uint32_t g, uint32_t b, uint32_t a)
        : m_value(r | (g << 8) | (b << 16) | (a << 24))
    {
    }
    ~NColor() override;

    static void withValue(uint32_t value, NSmartPtr<NColor>& out);
    // (r + (g << 8)) | (b << 16) | (a << 24), unmasked.
    static void withComponents(uint32_t r, uint32_t g, uint32_t b, uint32_t a, NSmartPtr<NColor>& out);
    // Each component times 255, truncated toward zero, kept to 8 bits.
    static void withFloatComponents(float r, float g, float b, float a, NSmartPtr<NColor>& out);
    // Hexadecimal digits R, G, B, A after an optional "#" (see NColor.cpp);
    // null for a null text.
    static void withHexString(NString* text, NSmartPtr<NColor>& out);
    static void black(NSmartPtr<NColor>& out);
    static void white(NSmartPtr<NColor>& out);
    static void clear(NSmartPtr<NColor>& out);

    uint32_t value() const { return m_value; }
    uint32_t red() const { return m_value & 0xFF; }
    uint32_t green() const { return (m_value >> 8) & 0xFF; }
    uint32_t blue() const { return (m_value >> 16) & 0xFF; }
    uint32_t alpha() const { return m_value >> 24; }

    // R, G, B, A each divided by 255.
    void getComponents(float out[4]) const;
    // R, G and B multiplied by alpha, then A, each 0-1.
    void getPremultipliedComponents(float out[4]) const;
    void getHSV(NColorHSV* out) const;
    // Rewrites the value from the HSV record.
    void setHSV(const NColorHSV& hsv);
    // "#rrggbbaa" in lower case.
    void hexString(NSmartPtr<NString>& out) const;

    bool isEqual(NObject* other) override;
    uint64_t hash() override { return m_value; }
    // "<NColor: R G B a:A>".
    void description(NSmartPtr<NString>& out) override;
    void copy(NSmartPtr<NObject>& out) override;

private:
    uint32_t m_value;
};
