#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "ZuShared/object/NMutex.h"

namespace vmac {

// The registrations of plain callbacks (a function with its user data, and
// whatever else tells them apart) that a service calls on the main thread.
// `Registration` compares with ==.
//
// A delivery calls the registrations that match when it begins, minus those
// removed by an earlier call of the same delivery. Removal waits for a
// delivery under way on another thread (not for the remover's own), so once
// it returns the removed callback's user data is no longer used.
template<typename Registration>
class CallbackRegistry {
public:
    // False when the same registration is there already.
    bool add(const Registration& registration)
    {
        NMutexLocker locker(m_mutex);
        if (std::find(m_registrations.begin(), m_registrations.end(), registration) != m_registrations.end())
            return false;
        m_registrations.push_back(registration);
        return true;
    }

    // Removes every registration the predicate accepts; how many went.
    template<typename Predicate>
    size_t removeIf(Predicate predicate)
    {
        NMutexLocker delivering(m_deliveryMutex);
        NMutexLocker locker(m_mutex);
        size_t before = m_registrations.size();
        m_registrations.erase(std::remove_if(m_registrations.begin(), m_registrations.end(), predicate),
            m_registrations.end());
        return before - m_registrations.size();
    }

    template<typename Predicate>
    size_t countIf(Predicate predicate)
    {
        NMutexLocker locker(m_mutex);
        return size_t(std::count_if(m_registrations.begin(), m_registrations.end(), predicate));
    }

    // Calls `call(registration)` for each registration the predicate
    // accepts, without the registry's lock.
    template<typename Predicate, typename Call>
    void deliver(Predicate predicate, Call call)
    {
        NMutexLocker delivering(m_deliveryMutex);
        std::vector<Registration> registrations;
        {
            NMutexLocker locker(m_mutex);
            registrations = m_registrations;
        }
        for (const Registration& registration : registrations) {
            if (!predicate(registration))
                continue;
            bool stillRegistered;
            {
                NMutexLocker locker(m_mutex);
                stillRegistered = std::find(m_registrations.begin(), m_registrations.end(), registration)
                    != m_registrations.end();
            }
            if (stillRegistered)
                call(registration);
        }
    }

private:
    NMutexInlineRec m_mutex;
    // Held while callbacks run, so that removal can wait for a running one.
    NMutexInlineRec m_deliveryMutex;
    std::vector<Registration> m_registrations;
};

} // namespace vmac
