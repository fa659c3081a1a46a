#include "platform/ui/NUiSupport.h"

#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"

#define kModule "NUi"

bool NUiCheckMainThread(const char* operation)
{
    if (NMainRunLoop::isMainThread())
        return true;
    NLog(kModule, nullptr, kNLogLevelWarn, "%s called outside the main thread", operation);
    return false;
}
