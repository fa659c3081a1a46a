#include "app/QVQBackgroundView.h"

#include "app/QVAColor.h"
#include "platform/ui/NUiColor.h"

#define kModule "MainWindow"

QVQBackgroundView::~QVQBackgroundView() = default;

void QVQBackgroundView::drawRect(double w, double h, std::vector<Fill>& out)
{
    out.clear();
    NSmartPtr<NUiColor> body, footer, frame;
    QVAColor::mainBodyColor(body);
    QVAColor::mainFooterColor(footer);
    QVAColor::mainInfoBoxFrameColor(frame);
    out.push_back({ { 0, kFooterHeight, w, h - kFooterHeight }, body, false });
    out.push_back({ { 0, 0, w, kFooterHeight }, footer, false });
    // The frame colour is both stroke and fill of the line.
    out.push_back({ { 0, kFooterHeight, w, 0 }, frame, true });
}
