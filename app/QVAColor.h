#pragma once

#include "ZuShared/object/NSmartPtr.h"

class NUiColor;

// The theme: whether the dark appearance is in use, and the fixed colours
// of the main window and the connections informer. Every answer is worked
// out anew from the appearance at the call; nothing is cached, so a window
// that asks again after an appearance change gets the new colours. Main
// thread only (it reads the user interface's appearance).
class QVAColor final {
public:
    QVAColor() = delete;

    // The dark appearance is in use; never on systems before 10.14, which
    // have no dark appearance.
    static bool isDarkTheme();

    static void mainBodyColor(NSmartPtr<NUiColor>& out);
    static void mainFooterColor(NSmartPtr<NUiColor>& out);
    static void mainInfoBoxColor(NSmartPtr<NUiColor>& out);
    static void mainInfoBoxButtonsColor(NSmartPtr<NUiColor>& out);
    static void mainInfoBoxFrameColor(NSmartPtr<NUiColor>& out);
    static void informerSeparatorColor(NSmartPtr<NUiColor>& out);
    static void informerSecondLineLabelColor(NSmartPtr<NUiColor>& out);
};
