#pragma once

// Turning an I/O loop for a short time. NIOLoop::run(seconds) waits up to
// ten milliseconds a round while it has timers or polled sources, whatever
// `seconds` says, so that a target turning it for a tenth of a millisecond
// after each message spent ten on it. Work queued on the loop wakes its
// wait: a nudge that queues itself again until the time is up keeps every
// round short, and the loop still reads, fires its due timers and runs its
// queued work in each.

#include <chrono>

#include "ZuShared/thread/NIOLoop.h"
#include "ZuShared/thread/NSelector.h"

class FuzzLoopNudge : public NObject {
    N_CLASS(FuzzLoopNudge, NObject)
public:
    FuzzLoopNudge(NIOLoop* loop, std::chrono::steady_clock::time_point until)
        : m_loop(loop)
        , m_until(until)
    {
    }
    void nudge(int)
    {
        if (std::chrono::steady_clock::now() < m_until)
            m_loop->performSelector(NSelectorWithTarget::create(this, &FuzzLoopNudge::nudge, 0), false);
    }

private:
    NIOLoop* m_loop;
    std::chrono::steady_clock::time_point m_until;
};

// Runs `loop` for about `seconds` (on the calling thread, as run() does).
inline NResult fuzzRunLoop(NIOLoop* loop, double seconds)
{
    auto until = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    NSmartPtr<FuzzLoopNudge> nudge = NMakeObject<FuzzLoopNudge>(loop, until);
    nudge->nudge(0);
    return loop->run(seconds);
}
