#include "transport/NSocketHandleVirtual.h"

#include <cstring>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/system/NLog.h"

#define kModule "NSocketHandleVirtual"

namespace {

// A wait without limit still wakes now and then to look at the flags.
constexpr double kHandleWaitSlice = 1.0;

// The seconds left until `deadline` (monotonic microseconds; 0 means no
// limit), cut to one slice.
double handleWaitSeconds(int64_t deadline)
{
    if (!deadline)
        return kHandleWaitSlice;
    double left = double(deadline - NTime::now()) / 1e6;
    return left < kHandleWaitSlice ? left : kHandleWaitSlice;
}

int64_t handleDeadline(double seconds)
{
    if (seconds < 0)
        return 0;
    return NTime::now() + int64_t(seconds * 1e6) + 1;
}

} // namespace

NSocketHandleVirtual::NSocketHandleVirtual()
    : m_buffer(kBufferSize)
{
    NConditionInitMonotonic(&m_stateCondition);
    NConditionInitMonotonic(&m_spaceCondition);
    NMutableArray::create(m_pendingPayloads);
}

NSocketHandleVirtual::~NSocketHandleVirtual()
{
    pthread_cond_destroy(&m_stateCondition);
    pthread_cond_destroy(&m_spaceCondition);
}

NResult NSocketHandleVirtual::setState(int32_t state, int32_t code)
{
    NMutexLocker locker(m_mutex);
    bool allowed = false;
    switch (state) {
    case Connecting:
    case Listening:
        allowed = m_state == New;
        break;
    case Connected:
        allowed = m_state == New || m_state == Connecting;
        break;
    case Closed:
    case Failed:
        allowed = true;
        break;
    default:
        break;
    }
    pthread_cond_broadcast(&m_stateCondition);
    if (!allowed) {
        NLog(kModule, this, 3, "fail state %d -> %d", int(m_state), int(state));
        return NResult { kNResultFail };
    }
    m_state = state;
    if (state == Failed)
        m_error = code;
    // A writer waiting for room must see the end too.
    pthread_cond_broadcast(&m_spaceCondition);
    return NResult { kNResultOK };
}

int32_t NSocketHandleVirtual::state()
{
    NMutexLocker locker(m_mutex);
    return m_state;
}

NResult NSocketHandleVirtual::read(void* buffer, uint64_t size, uint64_t* count)
{
    NMutexLocker locker(m_mutex);
    if (count)
        *count = 0;
    if (m_state == Failed)
        return NResult { m_error };
    if (m_buffer.size()) {
        uint64_t got = m_buffer.read(buffer, size);
        if (count)
            *count = got;
        pthread_cond_broadcast(&m_spaceCondition);
        return NResult { kNResultOK };
    }
    return NResult { m_state == Closed ? kNResultEOF : kNResultSocketEmpty };
}

NResult NSocketHandleVirtual::pollRead(double seconds)
{
    NMutexLocker locker(m_mutex);
    int64_t deadline = handleDeadline(seconds);
    for (;;) {
        switch (m_state) {
        case Connected:
            if (m_buffer.size())
                return NResult { kNResultOK };
            break;
        case Listening:
            if (!m_pendingIds.empty())
                return NResult { kNResultOK };
            break;
        case Closed:
            return NResult { m_buffer.size() ? kNResultOK : kNResultEOF };
        case Failed:
            return NResult { m_error };
        default:
            NLog(kModule, this, 3, "wrong state for pollRead - %d", int(m_state));
            return NResult { kNResultFail };
        }
        if (m_cancelled || seconds == 0 || (deadline && NTime::now() >= deadline))
            return NResult { kNResultSocketEmpty };
        NConditionWaitSeconds(&m_stateCondition, &m_mutex.m_mutex, handleWaitSeconds(deadline));
    }
}

NResult NSocketHandleVirtual::pollConnect(double seconds)
{
    NMutexLocker locker(m_mutex);
    int64_t deadline = handleDeadline(seconds);
    while (m_state == Connecting && !m_cancelled && seconds != 0 && !(deadline && NTime::now() >= deadline))
        NConditionWaitSeconds(&m_stateCondition, &m_mutex.m_mutex, handleWaitSeconds(deadline));
    switch (m_state) {
    case Connecting:
        return NResult { kNResultSocketInProgress };
    case Failed:
        return NResult { m_error };
    case Connected:
        return NResult { kNResultOK };
    default:
        NLog(kModule, this, 3, "wrong state for poll connect %d", int(m_state));
        return NResult { kNResultFail };
    }
}

void NSocketHandleVirtual::cancel()
{
    NMutexLocker locker(m_mutex);
    m_cancelled = true;
    pthread_cond_broadcast(&m_stateCondition);
    pthread_cond_broadcast(&m_spaceCondition);
}

bool NSocketHandleVirtual::isCancelled()
{
    NMutexLocker locker(m_mutex);
    return m_cancelled;
}

NResult NSocketHandleVirtual::queueIncoming(const uint8_t* header, NData* payload)
{
    NMutexLocker locker(m_mutex);
    if (m_backlog >= 0 && int64_t(m_pendingIds.size()) >= m_backlog)
        return NResult { kNResultFail };
    std::array<uint8_t, 5> record;
    std::memcpy(record.data(), header, record.size());
    m_pendingIds.push_back(record);
    if (payload) {
        m_pendingPayloads->addObject(payload);
    } else {
        NSmartPtr<NNull> none;
        NNull::sharedInstance(none);
        m_pendingPayloads->addObject(none);
    }
    pthread_cond_broadcast(&m_stateCondition);
    return NResult { kNResultOK };
}

uint64_t NSocketHandleVirtual::pendingCount()
{
    NMutexLocker locker(m_mutex);
    return m_pendingIds.size();
}

NResult NSocketHandleVirtual::takeIncoming(uint16_t* id)
{
    NMutexLocker locker(m_mutex);
    if (m_state != Listening || m_pendingIds.empty())
        return NResult { kNResultFail };
    const std::array<uint8_t, 5>& header = m_pendingIds.front();
    *id = uint16_t(header[1] | header[2] << 8);
    m_pendingIds.erase(m_pendingIds.begin());
    if (m_pendingPayloads->count())
        m_pendingPayloads->removeObjectAtIndex(0);
    return NResult { kNResultOK };
}

NResult NSocketHandleVirtual::deliver(const uint8_t* bytes, uint64_t length)
{
    NMutexLocker locker(m_mutex);
    while (length) {
        if (m_cancelled)
            return NResult { kNResultCancelled };
        if (m_state == Closed)
            return NResult { kNResultEOF };
        if (m_state == Failed)
            return NResult { m_error };
        uint64_t room = m_buffer.freeSpace();
        if (!room) {
            // Only this connection's reader frees room; meanwhile the whole
            // dispatcher waits, which is the price of one stream underneath.
            NConditionWaitSeconds(&m_spaceCondition, &m_mutex.m_mutex, kHandleWaitSlice);
            continue;
        }
        uint64_t piece = length < room ? length : room;
        NResult written = m_buffer.write(bytes, piece);
        if (written.failed())
            return written;
        bytes += piece;
        length -= piece;
        pthread_cond_broadcast(&m_stateCondition);
    }
    return NResult { kNResultOK };
}

void NSocketHandleVirtual::setBacklog(int64_t backlog)
{
    NMutexLocker locker(m_mutex);
    m_backlog = backlog < 0 ? -1 : backlog;
}

void NSocketHandleVirtual::setConnectionLimit(int64_t limit)
{
    NMutexLocker locker(m_mutex);
    m_connectionLimit = limit < 0 ? -1 : limit;
}

int64_t NSocketHandleVirtual::connectionLimit()
{
    NMutexLocker locker(m_mutex);
    return m_connectionLimit;
}

uint16_t NSocketHandleVirtual::port()
{
    NMutexLocker locker(m_mutex);
    return m_port;
}

uint16_t NSocketHandleVirtual::remotePort()
{
    NMutexLocker locker(m_mutex);
    return m_remotePort;
}

uint16_t NSocketHandleVirtual::id()
{
    NMutexLocker locker(m_mutex);
    return m_id;
}

void NSocketHandleVirtual::setPort(uint16_t port)
{
    NMutexLocker locker(m_mutex);
    m_port = port;
}

void NSocketHandleVirtual::setRemotePort(uint16_t port)
{
    NMutexLocker locker(m_mutex);
    m_remotePort = port;
}

void NSocketHandleVirtual::setId(uint16_t id)
{
    NMutexLocker locker(m_mutex);
    m_id = id;
}
