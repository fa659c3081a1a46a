#include "app/ZuStackWalker.h"

#include <sys/uio.h>
#include <unistd.h>

#define kModule "CrashHandler"

bool ZuSafeRead(uint64_t address, void* out, size_t length)
{
    // The kernel copies the memory and answers EFAULT for an unmapped or
    // unreadable range, where a plain load would raise a second fault.
    iovec local { out, length };
    iovec remote { reinterpret_cast<void*>(uintptr_t(address)), length };
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(length);
}

ZuStackWalker::ZuStackWalker(const mcontext_t& context)
    : m_hasState(true)
{
    for (int i = 0; i < NGREG; ++i)
        m_threadState[i] = context.gregs[i];
}

ZuStackWalker::ZuStackWalker() = default;

int32_t ZuStackWalker::step()
{
    if (!m_hasState)
        return kZuStackWalkerInternalError;
    if (m_first) {
        m_first = false;
        return kZuStackWalkerSuccess;
    }
    uint64_t current = m_framePointer ? m_framePointer : uint64_t(m_threadState[REG_RBP]);
    // A frame holds the caller's frame pointer, then the return address.
    uint64_t frame[2];
    if (!ZuSafeRead(current, frame, sizeof frame))
        return kZuStackWalkerBadFrame;
    if (frame[0] == 0)
        return kZuStackWalkerNoMoreFrames;
    // Stacks grow downwards, so each caller's frame lies above its callee's.
    if (frame[0] <= current || m_frameIndex + 1 >= kMaxFrames)
        return kZuStackWalkerBadFrame;
    m_framePointer = frame[0];
    m_returnAddress = frame[1];
    ++m_frameIndex;
    return kZuStackWalkerSuccess;
}

int32_t ZuStackWalker::registerValue(int index, uint64_t& out) const
{
    out = 0;
    if (!m_hasState)
        return kZuStackWalkerInternalError;
    if (index < 0 || index >= NGREG)
        return kZuStackWalkerNotSupported;
    if (m_frameIndex == 0) {
        out = uint64_t(m_threadState[index]);
        return kZuStackWalkerSuccess;
    }
    if (index != REG_RIP)
        return kZuStackWalkerNotSupported;
    out = m_returnAddress;
    return kZuStackWalkerSuccess;
}
