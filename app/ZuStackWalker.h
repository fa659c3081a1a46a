#pragma once

#include <ucontext.h>

#include <cstddef>
#include <cstdint>

// The answers of ZuStackWalker::step and registerValue.
constexpr int32_t kZuStackWalkerSuccess = 0;
constexpr int32_t kZuStackWalkerNoMoreFrames = 2;  // the chain ended with a zero frame pointer
constexpr int32_t kZuStackWalkerBadFrame = 3;      // unreadable memory, or a chain that does not climb
constexpr int32_t kZuStackWalkerNotSupported = 4;  // a register other than the instruction pointer after the first frame
constexpr int32_t kZuStackWalkerInternalError = 6; // no thread state to walk from

// Copies `length` bytes at `address` of this process to `out` without
// faulting (process_vm_readv on the process itself): false when any of them
// cannot be read. Async-signal-safe.
bool ZuSafeRead(uint64_t address, void* out, size_t length);

// Walks one thread's frames along the frame-pointer chain (the programs are
// built with frame pointers). The first step reports the context's own
// instruction pointer; each later step reads the saved frame pointer and
// the return address at the current frame with ZuSafeRead, so a broken
// chain ends the walk with kZuStackWalkerBadFrame instead of a second
// fault. A chain must climb: a next frame at or below the current one is a
// bad frame, and so is a walk longer than kMaxFrames, so that no chain can
// loop.
//
// Not an NObject: one lives on a signal handler's stack per backtrace.
// Async-signal-safe; one thread.
class ZuStackWalker {
public:
    static constexpr int32_t kMaxFrames = 512;

    // From a machine context: the signal's, or one a thread took of itself.
    // The registers are copied, so the context may go away.
    explicit ZuStackWalker(const mcontext_t& context);
    // A walker without a thread state: every step answers
    // kZuStackWalkerInternalError.
    ZuStackWalker();

    // Moves to the next frame: kZuStackWalkerSuccess, or the code that ended
    // the walk.
    int32_t step();
    // The current frame's value of a register (REG_RIP, REG_RBP, ... of
    // <sys/ucontext.h>): the context's own on the first frame; after it
    // only the instruction pointer, which is the frame's return address.
    int32_t registerValue(int index, uint64_t& out) const;
    // The number of the frame last reported, from 0.
    int32_t frameIndex() const { return m_frameIndex; }

private:
    bool m_first = true;
    bool m_hasState = false;
    uint64_t m_framePointer = 0;
    uint64_t m_returnAddress = 0;
    int32_t m_frameIndex = 0;
    gregset_t m_threadState {};
};
