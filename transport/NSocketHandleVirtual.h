#pragma once

#include <pthread.h>

#include <array>
#include <cstdint>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/stream/NRingBuffer.h"

class NData;
class NMutableArray;

// The state of one virtual connection or listener: what the dispatcher's
// reader thread fills in and the socket's users read. Every member is
// guarded by m_mutex; waits on the two conditions hold only that mutex.
class NSocketHandleVirtual : public NObject {
    N_CLASS(NSocketHandleVirtual, NObject)
public:
    enum State : int32_t { New = 0, Connecting = 1, Connected = 2, Closed = 3, Listening = 4, Failed = 5 };
    static constexpr uint64_t kBufferSize = 0x20000;

    NSocketHandleVirtual();
    ~NSocketHandleVirtual() override;

    // Connecting only from new; connected from new or connecting; listening
    // only from new; closed and failed from anywhere (failed keeps `code`).
    // A refused change logs "fail state" and answers -1. Wakes the waiters.
    NResult setState(int32_t state, int32_t code = 0);
    int32_t state();

    // Received bytes: failed → its error; bytes waiting → up to `size` of
    // them (0); none → -103 once closed, else -102. Bytes that arrived
    // before a close can still be read.
    NResult read(void* buffer, uint64_t size, uint64_t* count);
    // Readiness to read (or, listening, a pending connection), waiting up to
    // `seconds` (a negative time without limit): 0, -102 on time-out, -103
    // closed and empty, the error once failed, -1 in state new or
    // connecting. A cancel ends the wait with -102.
    NResult pollRead(double seconds);
    // A connect's outcome, waiting up to `seconds` while connecting: 0
    // connected, -101 still connecting, the error once failed, -1 in any
    // other state.
    NResult pollConnect(double seconds);
    // Stops the delivery of bytes and wakes every waiter.
    void cancel();
    bool isCancelled();

    // Queues a connect request for accept: -1 when the backlog is reached.
    NResult queueIncoming(const uint8_t* header, NData* payload);
    // Takes the id of the oldest queued request: -1 when none is queued or
    // the handle does not listen.
    NResult takeIncoming(uint16_t* id);
    // Connect requests queued for accept.
    uint64_t pendingCount();
    // Puts received bytes into the buffer, waiting for room while it is
    // full, until all are in: 0; -3 once cancelled, -103 once closed, the
    // error once failed (the rest is then not delivered).
    NResult deliver(const uint8_t* bytes, uint64_t length);
    void setBacklog(int64_t backlog);
    // A listener's most connections open (accepted and not closed on this
    // side) or waiting for accept at once; -1 (the default) for no limit.
    void setConnectionLimit(int64_t limit);
    int64_t connectionLimit();

    // Set by the dispatcher, which owns the numbering.
    uint16_t port();
    uint16_t remotePort();
    uint16_t id();
    void setPort(uint16_t port);
    void setRemotePort(uint16_t port);
    void setId(uint16_t id);

private:
    NMutexInlineRec m_mutex;
    pthread_cond_t m_stateCondition;
    pthread_cond_t m_spaceCondition;
    int32_t m_state = New;
    int32_t m_error = 0;
    NRingBuffer m_buffer;
    std::vector<std::array<uint8_t, 5>> m_pendingIds;
    NSmartPtr<NMutableArray> m_pendingPayloads;
    int64_t m_backlog = -1;
    int64_t m_connectionLimit = -1;
    uint16_t m_port = 0;
    uint16_t m_remotePort = 0;
    bool m_cancelled = false;
    uint16_t m_id = 0;
};
