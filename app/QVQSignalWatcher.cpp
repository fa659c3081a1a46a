#include "app/QVQSignalWatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/thread/NSelector.h"
#include "platform/machine/Threads.h"

#define kModule "AppDelegate"

namespace {

void watchedSignals(sigset_t& out)
{
    sigemptyset(&out);
    sigaddset(&out, SIGINT);
    sigaddset(&out, SIGTERM);
    sigaddset(&out, SIGHUP);
    sigaddset(&out, SIGUSR2);
}

} // namespace

bool QVQSignalWatcher::blockTerminationSignals()
{
    sigset_t set;
    watchedSignals(set);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

void QVQSignalWatcher::unblockTerminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

QVQSignalWatcher::QVQSignalWatcher(Handler handler)
    : m_handler(std::move(handler))
{
}

QVQSignalWatcher::~QVQSignalWatcher()
{
    stop();
}

bool QVQSignalWatcher::start()
{
    if (m_thread.joinable())
        return true;
    sigset_t set;
    watchedSignals(set);
    m_signalFd = signalfd(-1, &set, SFD_CLOEXEC);
    if (m_signalFd < 0 || pipe2(m_stopPipe, O_CLOEXEC) != 0) {
        NLog(kModule, this, 1, "termination signals cannot be watched: %d", errno);
        stop();
        return false;
    }
    // The thread's reference, given back by stop() after the join.
    retain();
    if (vmac::startThread("app.signalThread", "watching termination signals", [this] { readLoop(); }, m_thread)
            .failed()) {
        release();
        stop();
        return false;
    }
    return true;
}

void QVQSignalWatcher::stop()
{
    if (m_thread.joinable()) {
        char byte = 0;
        (void)::write(m_stopPipe[1], &byte, 1);
        m_thread.join();
        release();
    }
    for (int* fd : { &m_signalFd, &m_stopPipe[0], &m_stopPipe[1] }) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void QVQSignalWatcher::readLoop()
{
    for (;;) {
        pollfd fds[2] = { { m_signalFd, POLLIN, 0 }, { m_stopPipe[0], POLLIN, 0 } };
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (fds[1].revents & POLLIN))
            return;
        signalfd_siginfo info {};
        ssize_t got = read(m_signalFd, &info, sizeof info);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got != ssize_t(sizeof info))
            return;
        NMainRunLoop::shared()->perform(
            NSelectorWithTarget::create(this, &QVQSignalWatcher::deliver, int(info.ssi_signo)), false);
    }
}

void QVQSignalWatcher::deliver(int signalNumber)
{
    NLog(kModule, this, 2, "signal %d", signalNumber);
    if (m_handler)
        m_handler(signalNumber);
}
