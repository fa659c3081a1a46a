#include "app/ZuCrashThreads.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "app/ZuCrashReport.h"
#include "app/ZuStackWalker.h"

#define kModule "CrashHandler"

namespace {

constexpr size_t kCrashMaxThreads = 1024;
constexpr size_t kCrashRequestSlots = 4;

struct CrashFrame {
    uint64_t address;
    int32_t index;
    bool readable;
};

struct CrashFrames {
    int32_t count;
    int32_t endCode;
    CrashFrame frames[ZuStackWalker::kMaxFrames];
};

// A request to one thread for its backtrace. The state word holds the
// thread's id in its high half and the phase in its low half, so that a late
// signal can never take a request meant for another thread.
enum CrashRequestPhase : uint64_t { kCrashRequestIdle = 0, kCrashRequested = 1, kCrashWriting = 2, kCrashDone = 3 };
constexpr uint64_t kCrashRequestAbandoned = 4;

struct CrashThreadRequest {
    std::atomic<uint64_t> state { 0 };
    CrashFrames frames;
};

uint64_t crashRequestState(pid_t thread, uint64_t phase)
{
    return (uint64_t(uint32_t(thread)) << 32) | phase;
}

// The signal other threads are asked with; 0 when they cannot be asked.
int s_crashThreadsSignal = 0;
CrashFrames s_crashedFrames;
CrashThreadRequest s_crashRequests[kCrashRequestSlots];
pid_t s_crashThreadIds[kCrashMaxThreads];

int64_t crashThreadsNow()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void crashThreadsPause(int64_t nanoseconds)
{
    timespec pause { time_t(nanoseconds / 1'000'000'000), long(nanoseconds % 1'000'000'000) };
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// The threads of the process in /proc's order (the main thread first), read
// with getdents64 because opendir allocates. -1 when the list cannot be read.
int crashListThreads(pid_t* threads, size_t capacity)
{
    int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct CrashDirent {
        uint64_t inode;
        int64_t offset;
        unsigned short length;
        unsigned char type;
        char name[1];
    };
    alignas(8) char buffer[4096];
    size_t count = 0;
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0)
            break;
        for (long at = 0; at < n;) {
            const CrashDirent* entry = reinterpret_cast<const CrashDirent*>(buffer + at);
            if (!entry->length)
                break;
            at += entry->length;
            long value = 0;
            const char* c = entry->name;
            for (; *c >= '0' && *c <= '9' && value < 0x7FFFFFFF; ++c)
                value = value * 10 + (*c - '0');
            if (*c || c == entry->name || value <= 0 || value > 0x7FFFFFFF)
                continue;
            if (count < capacity)
                threads[count++] = pid_t(value);
        }
    }
    close(fd);
    return int(count);
}

// Walks a thread's frames from a context into `out`.
void crashCollectFrames(const mcontext_t& context, CrashFrames& out)
{
    ZuStackWalker walker(context);
    out.count = 0;
    int32_t code;
    while ((code = walker.step()) == kZuStackWalkerSuccess) {
        if (out.count >= ZuStackWalker::kMaxFrames) {
            code = kZuStackWalkerBadFrame;
            break;
        }
        CrashFrame& frame = out.frames[out.count++];
        frame.index = walker.frameIndex();
        frame.readable = walker.registerValue(REG_RIP, frame.address) == kZuStackWalkerSuccess;
    }
    out.endCode = code;
}

void crashAppendFrames(ZuCrashReport& report, const CrashFrames& frames)
{
    for (int32_t i = 0; i < frames.count; ++i) {
        const CrashFrame& frame = frames.frames[i];
        if (frame.readable)
            report.appendFrame(frame.index, frame.address);
        else
            report.append("error: bad IP/PC.\n");
    }
    // The end of the chain is the quiet way to finish.
    if (frames.endCode != kZuStackWalkerNoMoreFrames)
        report.append("error: bad frame\n");
}

// Another thread's answer to the real-time signal: it walks its own stack
// from the context the signal interrupted and hands the frames over.
void crashThreadSignalHandler(int, siginfo_t*, void* context)
{
    int savedErrno = errno;
    pid_t self = pid_t(syscall(SYS_gettid));
    for (CrashThreadRequest& request : s_crashRequests) {
        uint64_t expected = crashRequestState(self, kCrashRequested);
        if (!request.state.compare_exchange_strong(expected, crashRequestState(self, kCrashWriting)))
            continue;
        crashCollectFrames(static_cast<ucontext_t*>(context)->uc_mcontext, request.frames);
        expected = crashRequestState(self, kCrashWriting);
        // Fails only when the crashed thread gave up waiting: the slot is
        // then never read again.
        request.state.compare_exchange_strong(expected, crashRequestState(self, kCrashDone));
        break;
    }
    errno = savedErrno;
}

// Asks one thread for its backtrace and appends it; false when the thread
// did not answer in time (or cannot be asked).
bool crashTraceOtherThread(ZuCrashReport& report, uint32_t index, pid_t thread, int64_t deadline, bool* retired)
{
    size_t slot = 0;
    while (slot < kCrashRequestSlots && retired[slot])
        ++slot;
    if (slot == kCrashRequestSlots || !s_crashThreadsSignal)
        return false;
    CrashThreadRequest& request = s_crashRequests[slot];
    request.frames.count = 0;
    request.state.store(crashRequestState(thread, kCrashRequested));
    if (syscall(SYS_tgkill, getpid(), thread, s_crashThreadsSignal) != 0) {
        request.state.store(kCrashRequestIdle);
        return false;
    }
    int64_t until = crashThreadsNow() + ZuCrashThreads::kThreadWaitNanoseconds;
    if (until > deadline)
        until = deadline;
    for (;;) {
        if (request.state.load() == crashRequestState(thread, kCrashDone)) {
            report.appendThreadHeader(index, thread, false);
            crashAppendFrames(report, request.frames);
            request.state.store(kCrashRequestIdle);
            return true;
        }
        if (crashThreadsNow() >= until) {
            uint64_t expected = crashRequestState(thread, kCrashRequested);
            if (request.state.compare_exchange_strong(expected, kCrashRequestIdle))
                return false;
            expected = crashRequestState(thread, kCrashWriting);
            if (request.state.compare_exchange_strong(expected, kCrashRequestAbandoned)) {
                // Still writing: the slot is left to it for good.
                retired[slot] = true;
                return false;
            }
            continue; // it finished just now
        }
        crashThreadsPause(200'000);
    }
}

} // namespace

void ZuCrashThreads::appendBacktraces(ZuCrashReport& report, const mcontext_t& context, int signal, int64_t deadline)
{
    s_crashThreadsSignal = signal;
    pid_t self = pid_t(syscall(SYS_gettid));
    int count = crashListThreads(s_crashThreadIds, kCrashMaxThreads);
    if (count < 0) {
        report.append("\nerror: task_threads().\n");
        // The crashed thread's own backtrace needs no list.
        report.appendThreadHeader(0, self, true);
        crashCollectFrames(context, s_crashedFrames);
        crashAppendFrames(report, s_crashedFrames);
        return;
    }
    if (s_crashThreadsSignal) {
        struct sigaction action {};
        action.sa_sigaction = crashThreadSignalHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        if (sigaction(s_crashThreadsSignal, &action, nullptr) != 0)
            s_crashThreadsSignal = 0;
    }
    int64_t threadsDeadline = crashThreadsNow() + kAllThreadsWaitNanoseconds;
    if (threadsDeadline > deadline)
        threadsDeadline = deadline;
    bool retired[kCrashRequestSlots] = {};
    for (int i = 0; i < count; ++i) {
        pid_t thread = s_crashThreadIds[i];
        if (thread == self) {
            report.appendThreadHeader(uint32_t(i), thread, true);
            crashCollectFrames(context, s_crashedFrames);
            crashAppendFrames(report, s_crashedFrames);
            continue;
        }
        if (!crashTraceOtherThread(report, uint32_t(i), thread, threadsDeadline, retired))
            report.append("\nerror: thread not suspended.\n");
    }
}
