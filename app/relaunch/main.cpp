// relaunch PID PROGRAM [ARGUMENT...]: waits until the process PID has ended,
// then runs PROGRAM with the arguments (PROGRAM is its argv[0]). The host
// starts it before it quits to restart itself; the new instance starts only
// once the old one, with its single-instance lock, is gone.
//
// The wait uses a process descriptor (pidfd), so the end of the process is
// seen at once and a later process given the same id is never waited for;
// without pidfd support it looks every 100 ms. Exit status: the program's
// own once started, 2 for bad arguments, 127 when it cannot be started.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool parsePid(const char* text, pid_t& out)
{
    if (!text || !*text)
        return false;
    long value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + (*c - '0');
        if (value > INT_MAX)
            return false;
    }
    if (value <= 0)
        return false;
    out = pid_t(value);
    return true;
}

void waitByPolling(pid_t pid)
{
    const timespec step { 0, 100 * 1000 * 1000 };
    while (kill(pid, 0) == 0 || errno == EPERM)
        nanosleep(&step, nullptr);
}

void waitForEnd(pid_t pid)
{
    // Started by the process it waits for, the tool sees that process end
    // as its own parent changing: a pidfd opened after the parent has gone
    // might name a newcomer with the recycled id.
    bool parentIsTarget = getppid() == pid;
    int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        if (errno == ESRCH)
            return;
        waitByPolling(pid);
        return;
    }
    if (parentIsTarget && getppid() != pid) {
        close(fd);
        return;
    }
    pollfd entry { fd, POLLIN, 0 };
    while (poll(&entry, 1, -1) < 0 && errno == EINTR) { }
    close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    pid_t pid = 0;
    if (argc < 3 || !parsePid(argv[1], pid) || !argv[2][0]) {
        std::fprintf(stderr, "usage: relaunch PID PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    waitForEnd(pid);
    execv(argv[2], argv + 2);
    std::fprintf(stderr, "relaunch: cannot start %s: %s\n", argv[2], std::strerror(errno));
    return 127;
}
