#pragma once

#include <ucontext.h>

#include <cstdint>

class ZuCrashReport;

// The backtraces of every thread of the process, written into a crash
// report from inside the crash signal handler. The threads are listed from
// /proc/self/task (the main thread first). The crashed thread, the caller,
// walks its stack from the signal's context. Every other thread is sent a
// real-time signal that makes it walk its own stack from the context the
// signal interrupted and hand the frames over; the caller waits for each
// within bounds, and a thread that does not answer (it blocks the signal,
// or sleeps in the kernel) is reported as not suspended. The frames' names
// are looked up by the caller.
//
// Not an NObject: static functions. Async-signal-safe; for one crash at a
// time.
class ZuCrashThreads {
public:
    // How long the caller waits for one thread, and for all of them.
    static constexpr int64_t kThreadWaitNanoseconds = 1'000'000'000;
    static constexpr int64_t kAllThreadsWaitNanoseconds = 2'000'000'000;

    // Appends one block per thread. `signal` is the real-time signal the
    // other threads are asked with (0: they are not asked); no wait runs
    // past `deadline` (CLOCK_MONOTONIC, in nanoseconds).
    static void appendBacktraces(ZuCrashReport& report, const mcontext_t& context, int signal, int64_t deadline);
};
