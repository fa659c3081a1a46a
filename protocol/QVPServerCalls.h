#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/thread/NSelector.h"

// Listener calls that the protocol server decides on while it holds its
// mutex and makes after it has let go of it: a listener may call back into
// the server (terminate, stop, completeAuth) from the same or another
// thread. Each call is bound with its arguments (objects retained) and its
// target retained when it is queued, so neither can go away before the
// call has run.
//
// One queue lives on the stack of each entry into the server; the calls
// run on that entry's thread, in the order they were queued. A stop the
// handlers asked for runs after them.
class QVPServerCalls {
public:
    QVPServerCalls() = default;
    QVPServerCalls(const QVPServerCalls&) = delete;
    QVPServerCalls& operator=(const QVPServerCalls&) = delete;
    ~QVPServerCalls() { clear(); }

    // Queues a call of every entry of `list` with these arguments; the
    // owner's lock guards the list and is held.
    template<typename R, typename... Args, typename... Values>
    void add(const NSelectorList<R(Args...)>& list, Values... values)
    {
        for (uint64_t i = 0; i < list.count(); ++i) {
            NSelectorBase<R(Args...)>* entry = list.at(i);
            // A target already on its way out is not called.
            if (!entry->retainTargetUnlessReleased())
                continue;
            m_calls.push_back(Call { entry->bind(values...), NSmartPtr<NSelectorBaseRoot>(entry) });
        }
    }

    // Queues one bound call (a start that may fail at once and call back
    // into the server); its target is retained until the call has run.
    void addCall(NSmartPtr<NSelector> call)
    {
        if (!call || !call->retainTargetUnlessReleased())
            return;
        NSmartPtr<NSelectorBaseRoot> entry(call.get());
        m_calls.push_back(Call { std::move(call), std::move(entry) });
    }

    // Runs the queued calls; the owner's lock is not held.
    void invoke()
    {
        std::vector<Call> calls;
        calls.swap(m_calls);
        for (size_t i = 0; i < calls.size(); ++i) {
            calls[i].call->invoke();
            calls[i].entry->releaseTarget();
            calls[i].entry = nullptr;
        }
    }

    void requestStop(int32_t code)
    {
        if (m_stopRequested)
            return;
        m_stopRequested = true;
        m_stopCode = code;
    }
    bool stopRequested() const { return m_stopRequested; }
    int32_t stopCode() const { return m_stopCode; }
    bool isEmpty() const { return m_calls.empty(); }

private:
    struct Call {
        NSmartPtr<NSelector> call;
        NSmartPtr<NSelectorBaseRoot> entry; // its target retained until the call ran
    };

    void clear()
    {
        for (Call& call : m_calls) {
            if (call.entry)
                call.entry->releaseTarget();
        }
        m_calls.clear();
    }

    std::vector<Call> m_calls;
    bool m_stopRequested = false;
    int32_t m_stopCode = 0;
};
