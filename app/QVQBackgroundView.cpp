#include "app/QVQBackgroundView.h"

#define kModule "MainWindow"

namespace {

// Light-theme greys, n/255.
constexpr double kMainBodyWhite = 229.0 / 255;
constexpr double kMainFooterWhite = 220.0 / 255;
constexpr double kMainInfoBoxFrameWhite = 203.0 / 255;

} // namespace

QVQBackgroundView::~QVQBackgroundView() = default;

void QVQBackgroundView::drawRect(double w, double h, std::vector<Fill>& out)
{
    out.clear();
    out.push_back({ { 0, kFooterHeight, w, h - kFooterHeight }, kMainBodyWhite, false });
    out.push_back({ { 0, 0, w, kFooterHeight }, kMainFooterWhite, false });
    out.push_back({ { 0, kFooterHeight, w, 0 }, kMainInfoBoxFrameWhite, true });
}
