#include "platform/machine/Threads.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "ZuShared/system/NLog.h"
#include "platform/machine/Faults.h"

#define kModule "vmac"

namespace vmac {

NResult startThread(const char* point, const std::string& what, std::function<void()> body, std::thread& out)
{
    NResult fault = Faults::check(point);
    std::string reason;
    if (fault.failed()) {
        reason = std::strerror(EAGAIN);
    } else {
        // std::thread reports a failed pthread_create only by throwing; this
        // is the one place that turns it into an answer.
        try {
            out = std::thread(std::move(body));
            return NResult {};
        } catch (const std::system_error& error) {
            reason = std::strerror(error.code().value());
        } catch (const std::bad_alloc&) {
            reason = std::strerror(ENOMEM);
        }
    }
    NLog(kModule, nullptr, kNLogLevelWarn, "no thread for %s: %s", what.c_str(), reason.c_str());
    return NResult { fault.failed() ? fault.m_code : kNResultFail };
}

} // namespace vmac
