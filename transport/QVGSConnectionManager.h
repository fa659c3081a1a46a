#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "transport/QVGSConnection.h"

class NMutableDictionary;
class NString;
class NTimer;

// One cached connection and how many users hold it.
class QVGSConnManagerEntry : public NObject {
    N_CLASS(QVGSConnManagerEntry, NObject)
public:
    NSmartPtr<QVGSConnection> connection;
    int64_t useCount = 0;
    int64_t created = 0; // monotonic microseconds
};

// A process-wide cache of gateway connections keyed by a token, with use
// counts; a sweep every 60 seconds drops entries nobody uses that are older
// than five minutes. Any thread; the sweep runs on the main thread.
class QVGSConnectionManager : public NObject {
    N_CLASS(QVGSConnectionManager, NObject)
public:
    static constexpr double kSweepInterval = 60.0;
    static constexpr int64_t kUnusedLifetime = 300000000; // microseconds

    QVGSConnectionManager();
    ~QVGSConnectionManager() override;

    static void sharedInstance(NSmartPtr<QVGSConnectionManager>& out);

    void acquire(NString* token, bool* created, NSmartPtr<QVGSConnection>& out);
    void release(NString* token);
    void stopAll();
    // The timer's work; public so that tests can run it with their clock.
    void sweep();
    int64_t useCount(NString* token);

    // Monotonic microseconds; tests replace it.
    using Clock = int64_t (*)();
    static void setClock(Clock clock);

private:
    void timerFired(NTimer* timer);

    NMutexInlineRec m_mutex;
    NSmartPtr<NMutableDictionary> m_entries;
    NSmartPtr<NTimer> m_sweepTimer;
};
