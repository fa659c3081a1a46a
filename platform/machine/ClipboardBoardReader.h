#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vmac {

// The thread that reads the board for other programs' requests, one at a
// time: a promised flavour may keep it waiting for the viewer. Its state is
// shared with the thread, which outlives stop() when a read still waits.
// add() and stop() may be called from any thread.
class ClipboardBoardReader {
public:
    // Null when its thread cannot be made. `point` is the thread's fault
    // point, `what` says what it is for in the log, `threadName` names it
    // for the system (at most 15 characters).
    static std::shared_ptr<ClipboardBoardReader> start(const char* point, const std::string& what,
        const char* threadName);

    // Runs `task` on the thread after the tasks before it; nothing once
    // stopping.
    void add(std::function<void()> task);

    // Drops the tasks not begun. A read that waits for a promise ends on its
    // own (by the promise timeout): the caller does not wait for it.
    void stop();

private:
    void run(const char* threadName);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    bool m_busy = false;
    std::thread m_thread;
};

} // namespace vmac
