#include "protocol/QVPConnectionAllowance.h"

#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/NSelectorListSnapshot.h"

#define kModule "QVPConnectionAllowance"

namespace {

constexpr uint64_t kLimits[QVPConnectionAllowance::kKindCount] = {
    QVPConnectionAllowance::kReceiveSessions,
    QVPConnectionAllowance::kOpenFiles,
    QVPConnectionAllowance::kOpenListings,
    QVPConnectionAllowance::kWaitingTasks,
    QVPConnectionAllowance::kWaitingTaskPaths,
    QVPConnectionAllowance::kWaitingTaskBytes,
    QVPConnectionAllowance::kTaskThreads,
    QVPConnectionAllowance::kShortTaskThreads,
    QVPConnectionAllowance::kClipboardWaiting,
    QVPConnectionAllowance::kClipboardWaitingBytes,
    QVPConnectionAllowance::kClipboardReaders,
    QVPConnectionAllowance::kClipboardReadingThreads,
    QVPConnectionAllowance::kSendContracts,
    QVPConnectionAllowance::kHeldRequestBytes,
};

constexpr const char* kNames[QVPConnectionAllowance::kKindCount] = {
    "receive sessions",
    "open files",
    "open listings",
    "waiting tasks",
    "paths of waiting tasks",
    "bytes of waiting tasks",
    "task threads",
    "short task threads",
    "messages waiting behind clipboard reads",
    "bytes waiting behind clipboard reads",
    "clipboard reads",
    "clipboard reading threads",
    "sending file contracts",
    "bytes of requests held back",
};

} // namespace

QVPConnectionAllowance::QVPConnectionAllowance()
{
    for (size_t i = 0; i < kKindCount; ++i)
        m_limit[i] = kLimits[i];
}

QVPConnectionAllowance::~QVPConnectionAllowance() = default;

bool QVPConnectionAllowance::take(Kind kind, uint64_t amount, bool beyondWhenEmpty)
{
    size_t index = size_t(kind);
    NMutexLocker locker(m_mutex);
    uint64_t held = m_held[index];
    bool fits = amount <= m_limit[index] && held <= m_limit[index] - amount;
    if (!fits && !(beyondWhenEmpty && held == 0)) {
        m_refused[index] = true;
        return false;
    }
    m_held[index] = held + amount;
    return true;
}

void QVPConnectionAllowance::give(Kind kind, uint64_t amount)
{
    size_t index = size_t(kind);
    NSelectorListSnapshot<void(Kind)> listeners;
    {
        NMutexLocker locker(m_mutex);
        // Never below zero: a count gone wrong would refuse for good.
        if (amount > m_held[index]) {
            NLog(kModule, this, kNLogLevelWarn, "%s: %llu given back, %llu held", kNames[index],
                (unsigned long long)amount, (unsigned long long)m_held[index]);
            amount = m_held[index];
        }
        m_held[index] -= amount;
        if (!m_refused[index] || amount == 0)
            return;
        m_refused[index] = false;
        listeners.take(m_roomListeners);
    }
    // Delivered on the listeners' run loops: no lock of this object is held.
    listeners.invoke(kind);
}

uint64_t QVPConnectionAllowance::held(Kind kind)
{
    NMutexLocker locker(m_mutex);
    return m_held[size_t(kind)];
}

void QVPConnectionAllowance::addRoomListener(NSmartPtr<NSelectorBase<void(Kind)>> listener)
{
    NMutexLocker locker(m_mutex);
    m_roomListeners.add(listener);
}

void QVPConnectionAllowance::removeRoomListeners(const void* target)
{
    NMutexLocker locker(m_mutex);
    m_roomListeners.removeTarget(target);
}

void QVPConnectionAllowance::sharedObject(const char* name, const std::function<void(NSmartPtr<NObject>&)>& make,
    NSmartPtr<NObject>& out)
{
    NMutexLocker locker(m_mutex);
    for (const auto& [kept, object] : m_shared) {
        if (kept == name) {
            out = object;
            return;
        }
    }
    NSmartPtr<NObject> made;
    make(made);
    if (made)
        m_shared.emplace_back(name, made);
    out = made;
}
