#include "ZuShared/system/NFileHandlePosix.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "ZuShared/collections/NTime.h"
#include "ZuShared/text/NString.h"

#define kModule "NFileHandlePosix"

namespace {

// Writing into a pipe or socket whose reader has gone must fail with EPIPE
// rather than kill the process, and Linux has no per-descriptor switch for
// that: the signal is ignored once, before main runs.
const bool gFileHandleIgnoresBrokenPipes = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// A waiter sleeps at most this long at a time, so that it notices a close
// from another thread within half a second.
constexpr double kFileHandleWaitSlice = 0.5;

} // namespace

NFileHandlePosix::NFileHandlePosix() = default;

NFileHandlePosix::~NFileHandlePosix()
{
    // Nobody can be waiting any more: a waiter holds a reference.
    if (m_ownsDescriptor && m_descriptor >= 0)
        ::close(m_descriptor);
    if (m_deferredClose >= 0)
        ::close(m_deferredClose);
}

int NFileHandlePosix::releaseDescriptorLocked()
{
    int descriptor = m_descriptor;
    m_descriptor = -1;
    ++m_closeCount;
    if (m_waiters > 0) {
        // The waiters still poll this number; the last one closes it.
        m_deferredClose = descriptor;
        return 0;
    }
    return ::close(descriptor) == 0 ? 0 : errno;
}

NResult NFileHandlePosix::openPath(NString* path, int flags)
{
    const char* bytes = path ? path->fileSystemRepresentation() : nullptr;
    if (!bytes)
        return NResult { kNResultInvalidArguments };
    int descriptor;
    do {
        descriptor = ::open(bytes, flags | O_CLOEXEC, 0644);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return NResult { NResultFromLastErrno() };
    return setDescriptor(descriptor, true);
}

NResult NFileHandlePosix::setDescriptor(int descriptor, bool owns)
{
    NMutexLocker locker(m_mutex);
    if (m_descriptor >= 0) {
        if (m_ownsDescriptor)
            (void)releaseDescriptorLocked();
        else
            ++m_closeCount;
    }
    m_descriptor = descriptor;
    m_ownsDescriptor = owns;
    return NResult { kNResultOK };
}

NResult NFileHandlePosix::waitForData(double seconds)
{
    NMutexLocker locker(m_mutex);
    if (m_descriptor < 0)
        return NResult { kNResultNotReady };
    if (seconds != seconds)
        seconds = 0;
    int descriptor = m_descriptor;
    uint64_t closeCount = m_closeCount;
    bool unlimited = seconds < 0;
    int64_t start = NTime::now();
    int polled = 0;
    short events = 0;
    int pollError = 0;
    ++m_waiters;
    for (;;) {
        double elapsed = double(NTime::now() - start) / 1e6;
        double slice = kFileHandleWaitSlice;
        if (!unlimited && seconds - elapsed < slice)
            slice = seconds - elapsed;
        if (slice < 0)
            slice = 0;
        pollfd entry { descriptor, POLLIN, 0 };
        locker.unlock();
        polled = ::poll(&entry, 1, int(slice * 1000.0));
        pollError = polled < 0 ? errno : 0;
        locker.relock();
        events = entry.revents;
        if (m_closeCount != closeCount)
            break;
        if (polled < 0 && pollError == EINTR)
            polled = 0;
        else if (polled != 0)
            break;
        if (!unlimited && double(NTime::now() - start) / 1e6 >= seconds)
            break;
    }
    if (--m_waiters == 0 && m_deferredClose >= 0) {
        ::close(m_deferredClose);
        m_deferredClose = -1;
    }
    if (m_closeCount != closeCount)
        return NResult { kNResultCancelled };
    if (polled == 0)
        return NResult { kNResultSocketEmpty };
    if (polled < 0)
        return NResult { NResultFromErrno(pollError) };
    if (events & POLLIN)
        return NResult { kNResultOK };
    if (events & (POLLERR | POLLNVAL))
        return NResult { kNResultFail };
    if (events & POLLHUP)
        return NResult { kNResultEOF };
    return NResult { kNResultOK };
}

NResult NFileHandlePosix::read(void* buffer, uint64_t size, uint64_t* count)
{
    NMutexLocker locker(m_mutex);
    if (count)
        *count = 0;
    if (m_descriptor < 0)
        return NResult { kNResultFail };
    ssize_t got;
    do {
        got = ::read(m_descriptor, buffer, size_t(size));
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return NResult { NResultFromLastErrno() };
    if (count)
        *count = uint64_t(got);
    return NResult { got == 0 ? kNResultEOF : kNResultOK };
}

NResult NFileHandlePosix::write(const void* bytes, uint64_t length, uint64_t* count)
{
    NMutexLocker locker(m_mutex);
    if (m_descriptor < 0)
        return NResult { kNResultFail };
    ssize_t written;
    do {
        written = ::write(m_descriptor, bytes, size_t(length));
    } while (written < 0 && errno == EINTR);
    if (written < 0)
        return NResult { kNResultFail };
    if (count)
        *count = uint64_t(written);
    return NResult { kNResultOK };
}

int64_t NFileHandlePosix::seekToEnd()
{
    NMutexLocker locker(m_mutex);
    if (m_descriptor < 0)
        return -1;
    return int64_t(::lseek(m_descriptor, 0, SEEK_END));
}

NResult NFileHandlePosix::seek(int64_t offset)
{
    NMutexLocker locker(m_mutex);
    if (m_descriptor < 0)
        return NResult { kNResultFail };
    if (::lseek(m_descriptor, off_t(offset), SEEK_SET) < 0)
        return NResult { kNResultFail };
    return NResult { kNResultOK };
}

int64_t NFileHandlePosix::offset()
{
    NMutexLocker locker(m_mutex);
    if (m_descriptor < 0)
        return -1;
    return int64_t(::lseek(m_descriptor, 0, SEEK_CUR));
}

NResult NFileHandlePosix::sync()
{
    NMutexLocker locker(m_mutex);
    if (m_descriptor < 0)
        return NResult { kNResultFail };
    if (::fsync(m_descriptor) != 0)
        return NResult { NResultFromLastErrno() };
    return NResult { kNResultOK };
}

NResult NFileHandlePosix::close()
{
    NMutexLocker locker(m_mutex);
    if (m_descriptor < 0)
        return NResult { kNResultFail };
    // Linux frees the descriptor even when close reports a failure, so the
    // handle lets go of it in every case: keeping the number would let a
    // later close hit a file opened meanwhile.
    int error = releaseDescriptorLocked();
    if (error != 0)
        return NResult { NResultFromErrno(error) };
    return NResult { kNResultOK };
}

int NFileHandlePosix::descriptor()
{
    NMutexLocker locker(m_mutex);
    return m_descriptor;
}
