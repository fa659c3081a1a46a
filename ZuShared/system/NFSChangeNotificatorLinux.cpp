#include "ZuShared/system/NFSChangeNotificatorLinux.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "NFSChangeNotificator"

namespace {

// What counts as a write: new data in a file; for a directory, an entry
// added, removed or renamed (the writes to its list of names).
constexpr uint32_t kChangeFileEvents = IN_MODIFY;
constexpr uint32_t kChangeDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

} // namespace

NFSChangeNotificatorLinux::~NFSChangeNotificatorLinux()
{
    // A running watcher is held by its loop, so only a stopped one gets
    // here; the descriptors are closed in any case.
    closeDescriptors();
}

void NFSChangeNotificatorLinux::create(NSmartPtr<NFSChangeNotificatorLinux>& out)
{
    out = NMakeObject<NFSChangeNotificatorLinux>();
}

void NFSChangeNotificatorLinux::setRunLoop(NRunLoop* runLoop)
{
    m_runLoop = runLoop;
}

void NFSChangeNotificatorLinux::closeDescriptors()
{
    // Closing the inotify descriptor removes its watch as well.
    if (m_inotify >= 0)
        ::close(m_inotify);
    m_inotify = -1;
}

NResult NFSChangeNotificatorLinux::start()
{
    if (m_running)
        return NResult { kNResultOK };
    if (!m_runLoop) {
        NLog(kModule, this, 1, "no run loop to deliver changes on");
        return NResult { kNResultNotReady };
    }
    const char* path = m_path ? m_path->fileSystemRepresentation() : nullptr;
    if (!path)
        return NResult { kNResultInvalidArguments };
    struct stat status;
    if (stat(path, &status) != 0)
        return NResult { NResultFromLastErrno() };
    m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0)
        return NResult { NResultFromLastErrno() };
    uint32_t mask = S_ISDIR(status.st_mode) ? kChangeDirectoryEvents : kChangeFileEvents;
    if (inotify_add_watch(m_inotify, path, mask) < 0) {
        NResult result { NResultFromLastErrno() };
        closeDescriptors();
        return result;
    }
    m_activeRunLoop = m_runLoop;
    m_activePath = m_path;
    NResult result = m_activeRunLoop->addSource(this,
        NRunLoopSourceCallback::create(this, &NFSChangeNotificatorLinux::sourceReady), kNPollEventRead,
        "NFSChangeNotificator");
    if (result.m_code != 0) {
        NLog(kModule, this, 1, "the run loop refused the watch: %d", result.m_code);
        closeDescriptors();
        m_activeRunLoop = nullptr;
        m_activePath = nullptr;
        return NResult { kNResultFail };
    }
    m_running = true;
    return NResult { kNResultOK };
}

void NFSChangeNotificatorLinux::stop()
{
    if (!m_running)
        return;
    m_running = false;
    // The loop may hold the last reference.
    NSmartPtr<NFSChangeNotificatorLinux> protectedThis(this);
    NSmartPtr<NRunLoop> runLoop = std::move(m_activeRunLoop);
    (void)runLoop->removeSource(this, kNPollEventRead);
    closeDescriptors();
    m_activePath = nullptr;
}

void NFSChangeNotificatorLinux::sourceReady(MRunLoopSource* source, uint32_t events)
{
    if (!m_running || m_inotify < 0)
        return;
    // Everything pending counts as one change.
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
        ssize_t got = ::read(m_inotify, buffer, sizeof buffer);
        if (got > 0) {
            changed = true;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        break;
    }
    if (!changed || m_listeners.isEmpty())
        return;
    NSmartPtr<NFSChangeNotificator> self(this);
    NSmartPtr<NString> path = m_activePath;
    m_listeners.invoke(self, path);
}
