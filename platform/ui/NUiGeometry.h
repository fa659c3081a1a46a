#pragma once

// Points, sizes and rectangles of the headless user interface, in points,
// origin at the bottom left of the screen as on the desktop it stands for.
struct NUiRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const NUiRect&) const = default;
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
};
