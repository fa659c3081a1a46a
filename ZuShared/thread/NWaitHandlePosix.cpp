#include "ZuShared/thread/NWaitHandlePosix.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cmath>

#include "ZuShared/system/NLog.h"

#define kModule "NWaitHandlePosix"

namespace {

// Writing to a pipe whose reader has gone must fail with EPIPE rather than
// kill the process; Linux has no per-descriptor switch for that.
void waitHandleIgnoreBrokenPipes()
{
    static const bool ignored = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
}

} // namespace

NWaitHandlePosix::NWaitHandlePosix() = default;

NWaitHandlePosix::~NWaitHandlePosix()
{
    if (m_readDescriptor >= 0)
        close(m_readDescriptor);
    if (m_writeDescriptor >= 0)
        close(m_writeDescriptor);
}

void NWaitHandlePosix::create(NSmartPtr<NWaitHandlePosix>& out)
{
    NSmartPtr<NWaitHandlePosix> handle = NMakeObject<NWaitHandlePosix>();
    NResult result = handle->open();
    out = result.m_code == 0 ? handle.get() : nullptr;
}

NResult NWaitHandlePosix::open()
{
    NMutexLocker locker(m_mutex);
    waitHandleIgnoreBrokenPipes();
    if (m_readDescriptor >= 0)
        return NResult { kNResultOK };
    int descriptors[2];
    if (pipe2(descriptors, O_CLOEXEC | O_NONBLOCK) != 0)
        return NResult { NResultFromLastErrno() };
    m_readDescriptor = descriptors[0];
    m_writeDescriptor = descriptors[1];
    return NResult { kNResultOK };
}

int NWaitHandlePosix::readDescriptor()
{
    NMutexLocker locker(m_mutex);
    return m_readDescriptor;
}

void NWaitHandlePosix::signal()
{
    NMutexLocker locker(m_mutex);
    if (m_signalled)
        return;
    m_signalled = true;
    char zero = 0;
    ssize_t written = write(m_writeDescriptor, &zero, 1);
    if (written != 1)
        NLog(kModule, this, 3, "wait handle signal fail %d", int(written));
}

void NWaitHandlePosix::reset()
{
    NMutexLocker locker(m_mutex);
    if (!m_signalled)
        return;
    m_signalled = false;
    char byte;
    ssize_t got = read(m_readDescriptor, &byte, 1);
    (void)got;
}

NResult NWaitHandlePosix::wait(double seconds)
{
    int timeout = -1;
    if (std::isnan(seconds))
        timeout = 0;
    else if (seconds >= 0)
        timeout = seconds * 1000.0 > double(INT_MAX) ? INT_MAX : int(seconds * 1000.0);
    pollfd entry { readDescriptor(), POLLIN, 0 };
    int ready = poll(&entry, 1, timeout);
    if (ready <= 0)
        return NResult { kNResultTimeout };
    return NResult { (entry.revents & POLLIN) ? kNResultOK : kNResultFail };
}
