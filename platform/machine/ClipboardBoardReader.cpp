#include "platform/machine/ClipboardBoardReader.h"

#include <pthread.h>

#include "ZuShared/object/NResult.h"
#include "platform/machine/Threads.h"

namespace vmac {

std::shared_ptr<ClipboardBoardReader> ClipboardBoardReader::start(const char* point, const std::string& what,
    const char* threadName)
{
    auto reader = std::make_shared<ClipboardBoardReader>();
    NResult started = startThread(point, what, [reader, threadName] { reader->run(threadName); }, reader->m_thread);
    return started.ok() ? reader : nullptr;
}

void ClipboardBoardReader::add(std::function<void()> task)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping)
        return;
    m_tasks.push_back(std::move(task));
    m_wake.notify_all();
}

void ClipboardBoardReader::stop()
{
    bool busy;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_tasks.clear();
        busy = m_busy;
        m_wake.notify_all();
    }
    if (busy)
        m_thread.detach();
    else if (m_thread.joinable())
        m_thread.join();
}

void ClipboardBoardReader::run(const char* threadName)
{
    pthread_setname_np(pthread_self(), threadName);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
        if (m_stopping)
            return;
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        m_busy = true;
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        m_busy = false;
    }
}

} // namespace vmac
