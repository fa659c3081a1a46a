#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "ZuShared/stream/NInputStream.h"

// An input stream driven by a test: bytes and the end are fed from any
// thread, wait() blocks on a condition until something arrives, the end is
// set, a failure is set or the stream is closed (then it answers -3). It
// wakes the run loops that poll it whenever its readiness changes.
class NScriptedInputStream : public NInputStream {
    N_CLASS(NScriptedInputStream, NInputStream)
public:
    void feed(const void* bytes, size_t length)
    {
        {
            std::lock_guard<std::mutex> lock(m_scriptMutex);
            const uint8_t* p = static_cast<const uint8_t*>(bytes);
            m_pending.insert(m_pending.end(), p, p + length);
        }
        m_changed.notify_all();
        wakeRunLoops();
    }
    void feed(const std::vector<uint8_t>& bytes) { feed(bytes.data(), bytes.size()); }
    void end()
    {
        {
            std::lock_guard<std::mutex> lock(m_scriptMutex);
            m_ended = true;
        }
        m_changed.notify_all();
        wakeRunLoops();
    }
    void fail(int32_t code)
    {
        {
            std::lock_guard<std::mutex> lock(m_scriptMutex);
            m_failure = code;
        }
        m_changed.notify_all();
        wakeRunLoops();
    }
    // Every read hands out at most this many bytes.
    void setChunkLimit(size_t limit) { m_chunkLimit = limit; }
    // A misbehaving stream: reads answer 0 with no bytes, waits answer 0.
    void setStuck(bool stuck) { m_stuck = stuck; }

    int readCalls() const { return m_readCalls; }
    int waitCalls() const { return m_waitCalls; }

    NResult wait(double seconds) override
    {
        ++m_waitCalls;
        std::unique_lock<std::mutex> lock(m_scriptMutex);
        auto ready = [this] { return m_stuck || !m_pending.empty() || m_ended || m_failure || isClosed(); };
        if (seconds > 0)
            m_changed.wait_for(lock, std::chrono::duration<double>(seconds), ready);
        if (isClosed())
            return NResult { kNResultCancelled };
        if (m_failure)
            return NResult { m_failure };
        if (m_stuck || !m_pending.empty())
            return NResult { kNResultOK };
        if (m_ended)
            return NResult { kNResultEOF };
        return NResult { kNResultSocketEmpty };
    }

    NResult read(void* buffer, uint64_t length, uint64_t* got) override
    {
        ++m_readCalls;
        std::lock_guard<std::mutex> lock(m_scriptMutex);
        if (m_failure)
            return NResult { m_failure };
        if (m_stuck) {
            *got = 0;
            return NResult { kNResultOK };
        }
        if (m_pending.empty()) {
            if (m_ended) {
                *got = 0;
                return NResult { kNResultEOF };
            }
            return NResult { kNResultSocketEmpty };
        }
        size_t count = std::min<size_t>({ size_t(length), m_pending.size(), m_chunkLimit });
        std::copy(m_pending.begin(), m_pending.begin() + long(count), static_cast<uint8_t*>(buffer));
        m_pending.erase(m_pending.begin(), m_pending.begin() + long(count));
        *got = count;
        return NResult { kNResultOK };
    }

    void close() override
    {
        NInputStream::close();
        // Take the script lock so a waiter is either before its check or
        // already waiting when the notification comes.
        { std::lock_guard<std::mutex> lock(m_scriptMutex); }
        m_changed.notify_all();
        wakeRunLoops();
    }

private:
    std::mutex m_scriptMutex;
    std::condition_variable m_changed;
    std::deque<uint8_t> m_pending;
    bool m_ended = false;
    int32_t m_failure = 0;
    size_t m_chunkLimit = SIZE_MAX;
    bool m_stuck = false;
    std::atomic<int> m_readCalls { 0 };
    std::atomic<int> m_waitCalls { 0 };
};
