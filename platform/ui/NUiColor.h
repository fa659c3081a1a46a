#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"

class NString;

// A colour of the user interface: either one of the desktop's named colours
// ("windowBackgroundColor", "darkGrayColor", ...), whose value the desktop
// decides and which the model keeps by name, or a colour given by its
// components (red, green, blue and alpha, 0-1; a grey has three equal
// components). Immutable; made anew wherever one is asked for.
class NUiColor : public NObject {
    N_CLASS(NUiColor, NObject)
public:
    ~NUiColor() override;

    // A grey of that white level; components outside 0-1 are clamped.
    static void colorWithWhite(double white, double alpha, NSmartPtr<NUiColor>& out);
    static void colorWithRGBA(double red, double green, double blue, double alpha, NSmartPtr<NUiColor>& out);
    // A named colour; null for a null or empty name.
    static void namedColor(NString* name, NSmartPtr<NUiColor>& out);

    bool isNamed() const { return m_name.get() != nullptr; }
    // The name of a named colour, else null.
    NString* name() const { return m_name.get(); }
    // The components of a colour made from them; 0 for a named colour.
    double red() const { return m_red; }
    double green() const { return m_green; }
    double blue() const { return m_blue; }
    double alpha() const { return m_alpha; }

    // How controls of the model hold a colour: the name, or "#rrggbb" of
    // the components rounded to 8 bits ("#rrggbbaa" when not opaque).
    void modelText(NSmartPtr<NString>& out);

    // Equal names, or equal components.
    bool isEqual(NObject* other) override;
    uint64_t hash() override;
    // The model text.
    void description(NSmartPtr<NString>& out) override;

private:
    NUiColor() = default;

    NSmartPtr<NString> m_name;
    double m_red = 0;
    double m_green = 0;
    double m_blue = 0;
    double m_alpha = 1;
};
