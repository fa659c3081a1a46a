#include "app/QVAColor.h"

#include <cstdint>

#include "ZuShared/text/NString.h"
#include "platform/device/DeviceFacts.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiColor.h"

#define kModule "QVAColor"

namespace {

// The theme's greys as white levels n/255, dark and light.
struct ThemeGrey {
    int dark;
    int light;
};
constexpr ThemeGrey kMainFooterGrey { 40, 220 };
constexpr ThemeGrey kMainInfoBoxGrey { 40, 237 };
constexpr ThemeGrey kMainInfoBoxButtonsGrey { 101, 250 };
constexpr ThemeGrey kMainInfoBoxFrameGrey { 68, 203 };
constexpr ThemeGrey kInformerSeparatorGrey { 99, 219 };
constexpr int kMainBodyLightGrey = 229;

// The system has a dark appearance from 10.14 on.
bool themeSystemHasDarkAppearance()
{
    NSmartPtr<vmac::DeviceFacts> facts;
    vmac::DeviceFacts::current(facts);
    if (!facts)
        return false;
    int32_t major = 0, minor = 0, patch = 0;
    facts->osVersion(&major, &minor, &patch);
    return major > 10 || (major == 10 && minor >= 14);
}

void themeGrey(const ThemeGrey& grey, NSmartPtr<NUiColor>& out)
{
    NUiColor::colorWithWhite((QVAColor::isDarkTheme() ? grey.dark : grey.light) / 255.0, 1.0, out);
}

} // namespace

bool QVAColor::isDarkTheme()
{
    if (!themeSystemHasDarkAppearance())
        return false;
    return NUiApplication::shared()->appearance() == NUiAppearance::Dark;
}

void QVAColor::mainBodyColor(NSmartPtr<NUiColor>& out)
{
    if (isDarkTheme())
        NUiColor::namedColor(NSTR("windowBackgroundColor"), out);
    else
        NUiColor::colorWithWhite(kMainBodyLightGrey / 255.0, 1.0, out);
}

void QVAColor::mainFooterColor(NSmartPtr<NUiColor>& out)
{
    themeGrey(kMainFooterGrey, out);
}

void QVAColor::mainInfoBoxColor(NSmartPtr<NUiColor>& out)
{
    themeGrey(kMainInfoBoxGrey, out);
}

void QVAColor::mainInfoBoxButtonsColor(NSmartPtr<NUiColor>& out)
{
    themeGrey(kMainInfoBoxButtonsGrey, out);
}

void QVAColor::mainInfoBoxFrameColor(NSmartPtr<NUiColor>& out)
{
    themeGrey(kMainInfoBoxFrameGrey, out);
}

void QVAColor::informerSeparatorColor(NSmartPtr<NUiColor>& out)
{
    themeGrey(kInformerSeparatorGrey, out);
}

void QVAColor::informerSecondLineLabelColor(NSmartPtr<NUiColor>& out)
{
    NUiColor::namedColor(isDarkTheme() ? NSTR("lightGrayColor") : NSTR("darkGrayColor"), out);
}
