#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ZuShared/object/NObject.h"

namespace vmac {

// A serial queue: blocks run one after another, in the order they were
// queued, on the queue's own thread (named after the label). The thread
// ends when the queue goes; blocks still queued then run first. A queue
// whose thread could not be made (no memory for its stack, too many
// threads; fault point "dispatch.thread") is never handed out by create():
// the operation that wanted it fails instead of the process.
//
// Any thread may queue. A block must not wait for a later block of its own
// queue.
class DispatchQueue : public NObject {
    N_CLASS_NAMED(DispatchQueue, "vmac::DispatchQueue", NObject)
public:
    explicit DispatchQueue(const char* label);
    ~DispatchQueue() override;

    // Null (and said in the log) when the queue's thread cannot be made.
    static void create(const char* label, NSmartPtr<DispatchQueue>& out);
    bool hasThread() const { return m_started; }

    const std::string& label() const { return m_label; }
    void async(std::function<void()> block);
    // Waits until every block queued before this call has run (from the
    // queue's own thread it returns at once).
    void drain();
    // Waits until the queue has nothing left to run, blocks queued meanwhile
    // (by its own blocks too) included: where a block queues its follow-up,
    // drain() can return before the follow-up runs. Never returns while
    // something keeps queueing.
    void drainUntilIdle();
    bool isCurrent() const { return m_started && m_thread.get_id() == std::this_thread::get_id(); }

    // The process's queue for completion handlers of asynchronous calls.
    static DispatchQueue* completions();

private:
    // Shared with the thread, which may outlive the queue object when the
    // last reference goes inside one of its own blocks.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable idle;
        std::deque<std::function<void()>> blocks;
        uint64_t queued = 0;
        uint64_t done = 0;
        bool stopping = false;
    };
    static void run(std::shared_ptr<State> state, std::string label);

    std::string m_label;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
    bool m_started = false;
};

} // namespace vmac
