#pragma once

#include <vector>

#include "ZuShared/thread/NSelector.h"

// The entries of a listener list, taken while its owner holds its lock, so
// that they can be called after the owner has let go of it: a listener may
// call back into the owner from any thread, remove itself or stop the whole
// connection. Each entry and its target stay retained until the snapshot
// goes away; entries whose target is already being destroyed are skipped.
template<typename Signature>
class NSelectorListSnapshot;

template<typename R, typename... Args>
class NSelectorListSnapshot<R(Args...)> {
public:
    using Callback = NSelectorBase<R(Args...)>;

    NSelectorListSnapshot() = default;
    // Takes the entries; the caller holds the lock that guards the list.
    explicit NSelectorListSnapshot(const NSelectorList<R(Args...)>& list) { take(list); }
    ~NSelectorListSnapshot() { clear(); }
    NSelectorListSnapshot(const NSelectorListSnapshot&) = delete;
    NSelectorListSnapshot& operator=(const NSelectorListSnapshot&) = delete;

    void take(const NSelectorList<R(Args...)>& list)
    {
        clear();
        m_entries.reserve(list.count());
        for (uint64_t i = 0; i < list.count(); ++i) {
            Callback* entry = list.at(i);
            // A target already on its way out (its last reference gone, its
            // destructor running) is left out rather than revived and
            // destroyed a second time when the snapshot lets go.
            if (!entry->retainTargetUnlessReleased())
                continue;
            m_entries.emplace_back(entry);
        }
    }

    // Calls every entry in the order of the list; the caller holds no lock.
    void invoke(Args... arguments)
    {
        for (const NSmartPtr<Callback>& entry : m_entries)
            entry->invoke(arguments...);
    }

    bool isEmpty() const { return m_entries.empty(); }

    void clear()
    {
        for (const NSmartPtr<Callback>& entry : m_entries)
            entry->releaseTarget();
        m_entries.clear();
    }

private:
    std::vector<NSmartPtr<Callback>> m_entries;
};
