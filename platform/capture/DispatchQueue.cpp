#include "platform/capture/DispatchQueue.h"

#include <pthread.h>

#include "platform/machine/Threads.h"

namespace vmac {

DispatchQueue::DispatchQueue(const char* label)
    : m_label(label ? label : "")
    , m_state(std::make_shared<State>())
{
    NResult started = startThread("dispatch.thread", "queue " + m_label,
        [state = m_state, name = m_label]() mutable { run(std::move(state), std::move(name)); }, m_thread);
    m_started = started.ok();
}

DispatchQueue::~DispatchQueue()
{
    if (!m_started)
        return;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
    if (isCurrent()) {
        // The last reference went inside one of our own blocks: the thread
        // finishes on its own, with its share of the state.
        m_thread.detach();
        return;
    }
    m_thread.join();
}

void DispatchQueue::create(const char* label, NSmartPtr<DispatchQueue>& out)
{
    out = NMakeObject<DispatchQueue>(label);
    if (!out->hasThread())
        out = nullptr;
}

DispatchQueue* DispatchQueue::completions()
{
    // Made once, never destroyed, like the machine.
    static DispatchQueue* queue = [] {
        auto* made = new DispatchQueue("vmac.completion");
        made->retain();
        return made;
    }();
    return queue;
}

void DispatchQueue::async(std::function<void()> block)
{
    // Woken with the lock held: once it is let go, the block may run and
    // drop the last reference to this queue, and nothing of it may be
    // touched any more.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->blocks.push_back(std::move(block));
    ++m_state->queued;
    m_state->wake.notify_one();
}

void DispatchQueue::drain()
{
    // Without a thread nothing would ever run.
    if (isCurrent() || !m_started)
        return;
    std::unique_lock<std::mutex> lock(m_state->mutex);
    uint64_t target = m_state->queued;
    m_state->idle.wait(lock, [&] { return m_state->done >= target; });
}

void DispatchQueue::drainUntilIdle()
{
    if (isCurrent() || !m_started)
        return;
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->idle.wait(lock, [&] { return m_state->done >= m_state->queued; });
}

void DispatchQueue::run(std::shared_ptr<State> state, std::string label)
{
    // Linux keeps 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || !state->blocks.empty(); });
        if (state->blocks.empty())
            return;
        std::function<void()> block = std::move(state->blocks.front());
        state->blocks.pop_front();
        lock.unlock();
        block();
        // The block's captures go before the queue counts it as done.
        block = nullptr;
        lock.lock();
        ++state->done;
        state->idle.notify_all();
    }
}

} // namespace vmac
