#pragma once

#include <vector>

#include "ZuShared/object/NObject.h"
#include "platform/ui/NUiGeometry.h"

// The main window's background: the body, a 38-point footer strip and the
// line between them. Colours are greys (white level 0..1); the light
// theme's values until the application follows the desktop's appearance.
class QVQBackgroundView : public NObject {
    N_CLASS(QVQBackgroundView, NObject)
public:
    static constexpr double kFooterHeight = 38;

    struct Fill {
        NUiRect rect;
        double white;
        bool isLine; // a line from (x, y) to (x + width, y)
    };
    ~QVQBackgroundView() override;
    // What drawing the view's bounds of width w and height h paints, in
    // order, in view coordinates with the origin at the bottom left.
    void drawRect(double w, double h, std::vector<Fill>& out);
};
