#pragma once

#include <vector>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"
#include "platform/ui/NUiGeometry.h"

class NUiColor;

// The main window's background: the body, a 38-point footer strip and the
// line between them, in the theme's colours of the moment (each drawing
// asks for them again, so an appearance change shows at the next one).
class QVQBackgroundView : public NObject {
    N_CLASS(QVQBackgroundView, NObject)
public:
    static constexpr double kFooterHeight = 38;

    struct Fill {
        NUiRect rect;
        NSmartPtr<NUiColor> color;
        bool isLine; // a line from (x, y) to (x + width, y)
    };
    ~QVQBackgroundView() override;
    // What drawing the view's bounds of width w and height h paints, in
    // order, in view coordinates with the origin at the bottom left.
    void drawRect(double w, double h, std::vector<Fill>& out);
};
