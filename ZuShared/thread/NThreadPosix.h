#pragma once

#include <pthread.h>

#include "ZuShared/thread/NThread.h"

// An NThread on a POSIX thread.
//
// Priorities: 0 asks for the round-robin real-time policy at its highest
// priority (which needs the privilege to raise priorities; a refusal is
// logged and answered with -1); any other value the normal time-sharing
// policy, since Linux has no round-robin priority below 1.
class NThreadPosix : public NThread {
    N_CLASS(NThreadPosix, NThread)
public:
    NThreadPosix(const char* name, bool registered);
    ~NThreadPosix() override;

    void target(NSmartPtr<NSelector>& out) override;
    // Before start() the priority is only kept (and applied by start() unless
    // it is 1); after start() it applies at once.
    NResult setPriority(int32_t priority) override;
    void setTarget(NSmartPtr<NSelector> body) override;
    void start() override;
    void setName(const char* name) override;
    void join() override;

    // Linux names threads with at most 15 bytes; longer names are cut there,
    // never inside a UTF-8 sequence.
    static void osThreadName(const char* name, char (&out)[16]);

private:
    struct Launch;
    static void* threadEntry(void* launch);
    NResult applyPriority(int32_t priority);
    void detachUnlessJoined();

    pthread_t m_handle {};
    NSelector* m_body = nullptr; // retained
    bool m_registered;
    bool m_starting = false;
    bool m_started = false;
    bool m_joinedOrDetached = false;
    int32_t m_priority = 1;
    pthread_t m_joinedBy {};
};
