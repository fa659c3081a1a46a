#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NRunLoop.h"

class NArray;
class NMutableArray;
class QVGSConnection;
class QVGSMessage;

// Tells the gateway which viewer sessions the agent holds: the agent server
// hands it the session descriptions after every change; a changed list is
// sent as "connection_state", and repeated at the gateway's
// "conninfo_timeout" period while sessions exist.
//
// update(), send(), stop() and the repeat timer belong to the agent
// server's run loop. The gateway client is used on the main thread only:
// every request is made, sent and cancelled there, and a completion that
// arrives after stop() is dropped.
class QVAgentConnNotifier : public NObject {
    N_CLASS(QVAgentConnNotifier, NObject)
public:
    explicit QVAgentConnNotifier(NRunLoop* runLoop);
    ~QVAgentConnNotifier() override;

    // A list equal to the last one changes nothing.
    void update(NArray* sessions);
    void send(NArray* sessions);
    void stop();

    // Main thread: whether the gateway has had the last word, that is no
    // request is in flight and the last one made told of no session (or
    // none was ever made). The host's ending waits for this once its
    // sessions have stopped, so that the gateway is told they ended before
    // the process goes: at exit a request still in flight is cancelled.
    bool isGatewayUpToDate() const;

    // Tests: the monotonic clock in microseconds, and the gateway client
    // used instead of the process's shared one.
    using Clock = std::function<int64_t()>;
    void setClockForTesting(Clock clock) { m_clock = std::move(clock); }
    void setGatewayForTesting(QVGSConnection* gateway);
    bool isTimerRunningForTesting() const { return m_repeatTimer.id() >= 0; }
    // Main thread.
    bool isRequestInFlightForTesting() const { return m_pendingMessage; }

private:
    int64_t now() const;
    // "authTS" replaced by "durationNew" in each entry.
    void connections(NArray* sessions, NSmartPtr<NMutableArray>& out);
    void sendOnMainThread(NArray* connections, bool sessionsExist);
    void cancelOnMainThread();
    void applyTimer(bool wanted, double period);
    void onRepeatTimer(NRunLoop* runLoop, int32_t id);
    void onCompleted(QVGSMessage* message);
    void gateway(NSmartPtr<QVGSConnection>& out);

    NSmartPtr<NRunLoop> m_runLoop;
    // Main thread only.
    NSmartPtr<QVGSMessage> m_pendingMessage;
    // Main thread only: the last request made listed sessions.
    bool m_reportedSessions = false;
    NRunLoopTimerHandle m_repeatTimer;
    std::atomic<bool> m_stopped { false };
    NSmartPtr<NArray> m_sessions;
    int64_t m_lastSendTime = 0;
    int64_t m_lastChangeTime = 0;
    Clock m_clock;
    NMutexInlineRec m_gatewayMutex;
    NSmartPtr<QVGSConnection> m_gatewayForTesting;
};
