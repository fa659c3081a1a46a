#include "ZuShared/system/NFSChangeNotificatorLinux.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/MRunLoopSource.h"
#include "ZuShared/text/NString.h"

#define kModule "NFSChangeNotificator"

namespace {

// What counts as a write: new data in a file; for a directory, an entry
// added, removed or renamed (the writes to its list of names).
constexpr uint32_t kChangeFileEvents = IN_MODIFY;
constexpr uint32_t kChangeDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// The inotify descriptor as the run loop watches it. The loop holds this
// and a weak callback, never the watcher.
class FSChangeSource final : public NObject, public MRunLoopSourceNative {
    N_CLASS(FSChangeSource, NObject, MRunLoopSourceNative)
public:
    explicit FSChangeSource(int descriptor)
        : m_descriptor(descriptor)
    {
    }
    int descriptor() override { return m_descriptor; }

private:
    const int m_descriptor;
};

} // namespace

NFSChangeNotificatorLinux::~NFSChangeNotificatorLinux()
{
    // A watcher let go while it runs stops here: its source leaves the
    // loop and its descriptor closes.
    stop();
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
    NSmartPtr<FSChangeSource> source = NMakeObject<FSChangeSource>(m_inotify);
    NResult result = m_activeRunLoop->addSource(source.get(),
        NRunLoopSourceCallback::createWeak(this, &NFSChangeNotificatorLinux::sourceReady), kNPollEventRead,
        "NFSChangeNotificator");
    if (result.m_code != 0) {
        NLog(kModule, this, 1, "the run loop refused the watch: %d", result.m_code);
        closeDescriptors();
        m_activeRunLoop = nullptr;
        m_activePath = nullptr;
        return NResult { kNResultFail };
    }
    m_source = source.get();
    m_running = true;
    return NResult { kNResultOK };
}

void NFSChangeNotificatorLinux::stop()
{
    if (!m_running)
        return;
    m_running = false;
    // Out of the loop before the descriptor closes, so that the poller
    // never watches a number that may be reused.
    NSmartPtr<NRunLoop> runLoop = std::move(m_activeRunLoop);
    NSmartPtr<NObject> source = std::move(m_source);
    (void)runLoop->removeSource(NCast<MRunLoopSourceNative>(source.get()), kNPollEventRead);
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
