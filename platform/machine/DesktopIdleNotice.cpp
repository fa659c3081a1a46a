#include "platform/machine/DesktopIdleNotice.h"

#include <atomic>

#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelector.h"
#include "platform/ui/NUiApplication.h"

namespace vmac {

namespace {

std::atomic<bool> s_told { false };

} // namespace

void tellDesktopIdleTimersNotHeld(const std::string& why)
{
    if (s_told.exchange(true))
        return;
    std::string text = "The screen may blank or lock while a viewer watches: " + why;
    NSmartPtr<NString> notice;
    NString::withUTF8String(text.c_str(), notice);
    NMainRunLoop::shared()->perform(
        NSelectorWithTarget::create(NUiApplication::shared(), &NUiApplication::postNotice, notice.get()), false);
}

void resetDesktopIdleNoticeForTesting()
{
    s_told = false;
}

} // namespace vmac
