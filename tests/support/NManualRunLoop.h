#pragma once

// A run loop that a test turns by hand, on a clock of its own: work queued
// from any thread waits for the next runDue(), timers fire when runDue()
// finds the clock at or past their due time. Nothing runs by itself and no
// call waits for real time, so a test or a fuzz target steps what would
// otherwise take minutes (time-outs, slow-downs) in microseconds.
//
// Queued work keeps its target retained until it runs or is dropped;
// timers hold their callbacks as every run loop does (targets not
// retained). clear() drops everything, breaking the cycles a target that
// keeps a timer handle of this loop would otherwise make.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NRunLoop.h"

class NManualRunLoop : public NRunLoop {
    N_CLASS(NManualRunLoop, NRunLoop)
public:
    // Monotonic microseconds.
    using Clock = std::function<int64_t()>;

    explicit NManualRunLoop(Clock clock)
        : m_clock(std::move(clock))
    {
    }
    ~NManualRunLoop() override { clear(); }

    // Runs the queued work (and work queued meanwhile), then every timer due
    // at the clock's present, earliest first; answers the calls made. A
    // repeating timer fires at most once a call, so a zero interval cannot
    // hold the caller.
    int runDue()
    {
        int calls = 0;
        std::vector<int64_t> fired;
        for (;;) {
            calls += runQueued();
            Timer timer;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                int64_t now = m_clock();
                auto due = m_timers.end();
                for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
                    if (it->due > now || std::find(fired.begin(), fired.end(), it->id) != fired.end())
                        continue;
                    if (due == m_timers.end() || it->due < due->due)
                        due = it;
                }
                if (due == m_timers.end())
                    return calls;
                timer = *due;
                fired.push_back(timer.id);
                if (timer.repeats)
                    due->due = now + std::max<int64_t>(timer.interval, 1);
                else
                    m_timers.erase(due);
            }
            ++calls;
            if (timer.delayed) {
                timer.delayed->invoke();
                timer.delayed->releaseTarget();
                continue;
            }
            NObject* held = timer.callback->retainTargetUnlessReleased();
            if (!held)
                continue;
            timer.callback->invoke(this, int32_t(timer.id));
            timer.callback->releaseTarget();
        }
    }

    // The due time of the earliest timer; the largest value without one.
    int64_t nextDue()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        int64_t earliest = std::numeric_limits<int64_t>::max();
        for (const Timer& timer : m_timers)
            earliest = std::min(earliest, timer.due);
        return earliest;
    }

    // Drops every queued call and every timer.
    void clear()
    {
        std::vector<NSmartPtr<NSelector>> queued;
        std::vector<Timer> timers;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            queued.swap(m_queue);
            timers.swap(m_timers);
        }
        for (const NSmartPtr<NSelector>& work : queued)
            work->releaseTarget();
        for (const Timer& timer : timers) {
            if (timer.delayed)
                timer.delayed->releaseTarget();
        }
    }

    NResult run(double) override
    {
        (void)runDue();
        return NResult { kNResultOK };
    }
    void stop() override { clear(); }
    void performSelector(NSmartPtr<NSelector> callback, bool) override
    {
        if (!callback)
            return;
        callback->retainTarget();
        std::lock_guard<std::mutex> lock(m_lock);
        m_queue.push_back(callback);
    }
    void performSelectorAfterDelay(NSmartPtr<NSelector> callback, double seconds) override
    {
        if (!callback)
            return;
        callback->retainTarget();
        std::lock_guard<std::mutex> lock(m_lock);
        Timer timer;
        timer.id = m_nextId++;
        timer.delayed = callback;
        timer.due = m_clock() + int64_t(std::max(seconds, 0.0) * 1e6);
        m_timers.push_back(timer);
    }
    void cancelPerformSelectors(const void* target) override
    {
        std::vector<NSmartPtr<NSelector>> dropped;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            auto moved = std::stable_partition(m_queue.begin(), m_queue.end(),
                [target](const NSmartPtr<NSelector>& work) { return !work->isTarget(target); });
            dropped.assign(moved, m_queue.end());
            m_queue.erase(moved, m_queue.end());
            for (auto it = m_timers.begin(); it != m_timers.end();) {
                if (it->delayed && it->delayed->isTarget(target)) {
                    dropped.push_back(it->delayed);
                    it = m_timers.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const NSmartPtr<NSelector>& work : dropped)
            work->releaseTarget();
    }
    int64_t sourceCount() override { return 0; }
    NResult addSource(MRunLoopSource*, NSmartPtr<NRunLoopSourceCallback>, uint32_t, const char*) override
    {
        return NResult { kNResultNotImplemented };
    }
    NResult removeSource(MRunLoopSource*, uint32_t) override { return NResult { kNResultNotFound }; }
    int64_t timerCount() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return int64_t(m_timers.size());
    }
    NRunLoopTimerHandle addTimer(NSmartPtr<NRunLoopTimerCallback> callback, bool repeats, const char*,
        double interval) override
    {
        if (!callback)
            return NRunLoopTimerHandle();
        std::lock_guard<std::mutex> lock(m_lock);
        Timer timer;
        timer.id = m_nextId++;
        timer.callback = callback;
        timer.repeats = repeats;
        timer.interval = int64_t(std::max(interval, 0.0) * 1e6);
        timer.due = m_clock() + timer.interval;
        m_timers.push_back(timer);
        return NRunLoopTimerHandle(this, timer.id);
    }
    void removeTimer(int64_t id) override
    {
        NSmartPtr<NSelector> delayed;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
                if (it->id == id) {
                    delayed = it->delayed;
                    m_timers.erase(it);
                    break;
                }
            }
        }
        if (delayed)
            delayed->releaseTarget();
    }
    int64_t addResolve(NString*, NSmartPtr<NRunLoopResolveCallback>, const char*) override
    {
        return kNResultNotImplemented;
    }
    void removeResolve(int64_t) override { }
    void dumpDebugInfo() override { }

private:
    struct Timer {
        int64_t id = -1;
        NSmartPtr<NRunLoopTimerCallback> callback;
        NSmartPtr<NSelector> delayed;
        bool repeats = false;
        int64_t interval = 0;
        int64_t due = 0;
    };

    int runQueued()
    {
        int calls = 0;
        for (;;) {
            std::vector<NSmartPtr<NSelector>> queued;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                queued.swap(m_queue);
            }
            if (queued.empty())
                return calls;
            for (const NSmartPtr<NSelector>& work : queued) {
                work->invoke();
                work->releaseTarget();
                ++calls;
            }
        }
    }

    Clock m_clock;
    std::mutex m_lock;
    std::vector<NSmartPtr<NSelector>> m_queue;
    std::vector<Timer> m_timers;
    int64_t m_nextId = 1;
};
