#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/system/NFileHandle.h"
#include "ZuShared/thread/MRunLoopSource.h"

// The file handle on a POSIX descriptor, opened with O_CLOEXEC. It is also a
// native run-loop source (its descriptor), so a run loop can watch it.
//
// A close that comes while another thread sleeps in waitForData takes the
// descriptor away from the handle at once (every later operation sees it
// closed) but leaves the real close to the last waiter on its way out: a
// waiter must never poll a number that the system has meanwhile handed to a
// newly opened file.
//
// Writing to a pipe whose reader has gone fails with -1 instead of killing
// the process: broken-pipe signals are ignored process-wide from start-up.
class NFileHandlePosix : public NFileHandle, public MRunLoopSourceNative {
    N_CLASS(NFileHandlePosix, NFileHandle, MRunLoopSourceNative)
public:
    // Not open (descriptor -1), owning whatever it is given later.
    NFileHandlePosix();
    ~NFileHandlePosix() override;

    // Opens the path with `flags` (O_CLOEXEC added) and, with O_CREAT, mode
    // 0644: 0, -5 for a null or unnameable path, or the errno's code. A
    // descriptor held before is closed first when owned.
    NResult openPath(NString* path, int flags);
    // Takes the descriptor; a descriptor held before is closed first when
    // owned. Answers 0.
    NResult setDescriptor(int descriptor, bool owns);

    NResult waitForData(double seconds) override;
    NResult read(void* buffer, uint64_t size, uint64_t* count) override;
    NResult write(const void* bytes, uint64_t length, uint64_t* count) override;
    int64_t seekToEnd() override;
    NResult seek(int64_t offset) override;
    int64_t offset() override;
    NResult sync() override;
    NResult close() override;
    int descriptor() override;

private:
    // Lets go of the current descriptor (closing it when owned, or leaving
    // that to the waiters). Caller holds m_mutex.
    int releaseDescriptorLocked();

    NMutexInlineRec m_mutex;
    bool m_ownsDescriptor = true;
    int m_descriptor = -1;
    // Threads inside waitForData's poll, and a descriptor closed while they
    // were there, which the last one to leave closes.
    int m_waiters = 0;
    int m_deferredClose = -1;
    // Counts closes, so that a waiter notices one even when a descriptor has
    // been set again meanwhile.
    uint64_t m_closeCount = 0;
};
