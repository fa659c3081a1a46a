#include "ZuShared/thread/NSocketPollEpoll.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"

#define kModule "NSocketPollEpoll"

N_REGISTER_CLASS_CREATOR(NSocketPollEpoll, NSocketPoll, 1, &NSocketPollEpoll::createForFactory);

namespace {

// epoll data keys: the wake descriptor, a kernel timer (top bit and its id),
// or a descriptor with the generation of its registration.
constexpr uint64_t kEpollWakeKey = ~uint64_t(0);
constexpr uint64_t kEpollTimerBit = uint64_t(1) << 63;
constexpr uint32_t kEpollGenerationMask = 0x7fffffffu;

uint64_t epollKeyFor(int descriptor, uint32_t generation)
{
    return (uint64_t(generation & kEpollGenerationMask) << 32) | uint32_t(descriptor);
}

uint32_t epollMaskFor(bool read, bool write)
{
    return (read ? EPOLLIN | EPOLLRDHUP : 0u) | (write ? EPOLLOUT : 0u);
}

// Bytes that can be read without blocking; 0 when the descriptor cannot say.
int epollBytesAvailable(int descriptor)
{
    int available = 0;
    if (ioctl(descriptor, FIONREAD, &available) < 0)
        return 0;
    return available;
}

// Microseconds to whole milliseconds for epoll_wait, rounding up so that a
// short wait never becomes a busy poll; negative waits without limit.
int epollTimeoutMilliseconds(int64_t microseconds)
{
    if (microseconds < 0)
        return -1;
    int64_t milliseconds = (microseconds + 999) / 1000;
    return milliseconds > INT_MAX ? INT_MAX : int(milliseconds);
}

} // namespace

NSocketPollEpoll::NSocketPollEpoll()
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) {
        NLog(kModule, this, 1, "epoll_create1 failed with code %d", NResultFromLastErrno());
        return;
    }
    m_wakeDescriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeDescriptor < 0) {
        NLog(kModule, this, 1, "eventfd failed with code %d", NResultFromLastErrno());
        return;
    }
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.u64 = kEpollWakeKey;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeDescriptor, &event) < 0) {
        NLog(kModule, this, 1, "failed to watch the wake descriptor with code %d", NResultFromLastErrno());
        close(m_wakeDescriptor);
        m_wakeDescriptor = -1;
    }
}

NSocketPollEpoll::~NSocketPollEpoll()
{
    while (!m_timers.empty())
        closeTimer(m_timers.size() - 1);
    if (m_wakeDescriptor >= 0)
        close(m_wakeDescriptor);
    if (m_epoll >= 0)
        close(m_epoll);
}

void NSocketPollEpoll::create(NSmartPtr<NSocketPollEpoll>& out)
{
    NSmartPtr<NSocketPollEpoll> poller = NMakeObject<NSocketPollEpoll>();
    out = poller->isOpen() ? poller.get() : nullptr;
}

NObject* NSocketPollEpoll::createForFactory()
{
    NSocketPollEpoll* poller = new NSocketPollEpoll;
    if (poller->isOpen())
        return poller;
    delete poller;
    return nullptr;
}

bool NSocketPollEpoll::canHandle(MRunLoopSource* source)
{
    // Sockets are what this poller is for; other descriptors work as well,
    // but the run loop asks only about sockets.
    MRunLoopSourceNative* native = NCast<MRunLoopSourceNative>(source);
    if (!native)
        return false;
    struct stat status;
    return fstat(native->descriptor(), &status) == 0 && S_ISSOCK(status.st_mode);
}

NSocketPollEpoll::Registration& NSocketPollEpoll::registrationFor(int descriptor)
{
    if (size_t(descriptor) >= m_registrations.size())
        m_registrations.resize(size_t(descriptor) + 1, Registration { nullptr, nullptr, 0, State::None });
    return m_registrations[size_t(descriptor)];
}

void NSocketPollEpoll::forgetAlwaysReady(int descriptor)
{
    for (size_t i = 0; i < m_alwaysReady.size(); ++i) {
        if (m_alwaysReady[i] == descriptor) {
            m_alwaysReady.erase(m_alwaysReady.begin() + long(i));
            return;
        }
    }
}

int NSocketPollEpoll::descriptorOf(MRunLoopSourceNative* source)
{
    auto found = m_descriptors.find(source);
    if (found != m_descriptors.end())
        return found->second;
    return source->descriptor();
}

// Makes the kernel registration of `descriptor` match the two directions;
// `caller` is the source whose add, modify or remove this is. Keeps the
// remembered descriptors in step with the registration.
NResult NSocketPollEpoll::apply(int descriptor, void* readSource, void* writeSource, void* caller)
{
    const Registration before = registrationFor(descriptor);
    NResult result = applyDirections(descriptor, readSource, writeSource, caller);
    const Registration& after = m_registrations[size_t(descriptor)];
    for (void* source : { before.readSource, before.writeSource, caller }) {
        if (!source)
            continue;
        if (after.readSource == source || after.writeSource == source) {
            m_descriptors[source] = descriptor;
            continue;
        }
        auto found = m_descriptors.find(source);
        if (found != m_descriptors.end() && found->second == descriptor)
            m_descriptors.erase(found);
    }
    return result;
}

NResult NSocketPollEpoll::applyDirections(int descriptor, void* readSource, void* writeSource, void* caller)
{
    Registration& registration = registrationFor(descriptor);
    if (!readSource && !writeSource) {
        // The descriptor may be closed already (EBADF) or its number taken
        // by another file not watched here (ENOENT); either way the kernel
        // holds nothing of it any more.
        if (registration.state == State::Epoll)
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, descriptor, nullptr);
        else if (registration.state == State::AlwaysReady)
            forgetAlwaysReady(descriptor);
        registration = Registration { nullptr, nullptr, 0, State::None };
        return NResult { kNResultOK };
    }

    epoll_event event {};
    event.events = epollMaskFor(readSource != nullptr, writeSource != nullptr);
    if (registration.state == State::Epoll) {
        event.data.u64 = epollKeyFor(descriptor, registration.generation);
        if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, descriptor, &event) == 0) {
            registration.readSource = readSource;
            registration.writeSource = writeSource;
            return NResult { kNResultOK };
        }
        if (errno != ENOENT) {
            NLog(kModule, this, 3, "failed to modify epoll event with code %d", NResultFromLastErrno());
            return NResult { kNResultFail };
        }
        // The descriptor was closed and its number reused without a remove:
        // the kernel dropped the old registration, and the directions other
        // sources held belong to the closed file. Only the caller's survive.
        registration = Registration { nullptr, nullptr, 0, State::None };
        if (readSource != caller)
            readSource = nullptr;
        if (writeSource != caller)
            writeSource = nullptr;
        if (!readSource && !writeSource)
            return NResult { kNResultOK };
        event.events = epollMaskFor(readSource != nullptr, writeSource != nullptr);
    }
    if (registration.state == State::AlwaysReady) {
        registration.readSource = readSource;
        registration.writeSource = writeSource;
        return NResult { kNResultOK };
    }

    uint32_t generation = ++m_nextGeneration & kEpollGenerationMask;
    event.data.u64 = epollKeyFor(descriptor, generation);
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, descriptor, &event) == 0) {
        registration = Registration { readSource, writeSource, generation, State::Epoll };
        return NResult { kNResultOK };
    }
    if (errno == EPERM) {
        // A regular file or directory: never blocks, so it is always ready.
        registration = Registration { readSource, writeSource, generation, State::AlwaysReady };
        m_alwaysReady.push_back(descriptor);
        return NResult { kNResultOK };
    }
    NLog(kModule, this, 3, "failed to add epoll event with code %d", NResultFromLastErrno());
    return NResult { kNResultFail };
}

NResult NSocketPollEpoll::add(MRunLoopSourceNative* source, uint32_t events)
{
    NMutexLocker locker(m_mutex);
    int descriptor = source ? source->descriptor() : -1;
    if (descriptor < 0 || !isOpen()) {
        NLog(kModule, this, 3, "failed to add epoll event with code %d", kNResultBadDescriptor);
        return NResult { kNResultFail };
    }
    if (!(events & (kNPollEventRead | kNPollEventWrite)))
        return NResult { kNResultOK };
    // Added again on another descriptor: what it held on the old one goes.
    auto known = m_descriptors.find(static_cast<void*>(source));
    if (known != m_descriptors.end() && known->second != descriptor) {
        int old = known->second;
        Registration& stale = registrationFor(old);
        (void)apply(old, stale.readSource == source ? nullptr : stale.readSource,
            stale.writeSource == source ? nullptr : stale.writeSource, source);
    }
    Registration& registration = registrationFor(descriptor);
    void* readSource = (events & kNPollEventRead) ? source : registration.readSource;
    void* writeSource = (events & kNPollEventWrite) ? source : registration.writeSource;
    return apply(descriptor, readSource, writeSource, source);
}

NResult NSocketPollEpoll::modify(MRunLoopSourceNative* source, uint32_t events)
{
    NMutexLocker locker(m_mutex);
    int descriptor = source ? descriptorOf(source) : -1;
    if (descriptor < 0 || !isOpen()) {
        NLog(kModule, this, 3, "failed to modify epoll event with code %d", kNResultBadDescriptor);
        return NResult { kNResultFail };
    }
    // A direction not asked for is dropped when this source holds it; one
    // that another source holds on the same descriptor is left alone.
    Registration& registration = registrationFor(descriptor);
    void* readSource = (events & kNPollEventRead) ? source : (registration.readSource == source ? nullptr : registration.readSource);
    void* writeSource = (events & kNPollEventWrite) ? source : (registration.writeSource == source ? nullptr : registration.writeSource);
    return apply(descriptor, readSource, writeSource, source);
}

NResult NSocketPollEpoll::remove(MRunLoopSourceNative* source)
{
    NMutexLocker locker(m_mutex);
    int descriptor = source ? descriptorOf(source) : -1;
    if (descriptor < 0 || size_t(descriptor) >= m_registrations.size())
        return NResult { kNResultOK };
    Registration& registration = m_registrations[size_t(descriptor)];
    void* readSource = registration.readSource == source ? nullptr : registration.readSource;
    void* writeSource = registration.writeSource == source ? nullptr : registration.writeSource;
    NResult result = apply(descriptor, readSource, writeSource, source);
    (void)result;
    return NResult { kNResultOK };
}

uint32_t NSocketPollEpoll::itemsForEvent(uint64_t key, uint32_t kernelEvents, NSocketPollItem* items, uint32_t room)
{
    int descriptor = int(uint32_t(key));
    uint32_t generation = uint32_t(key >> 32);
    if (size_t(descriptor) >= m_registrations.size())
        return 0;
    const Registration& registration = m_registrations[size_t(descriptor)];
    if (registration.state != State::Epoll || registration.generation != generation)
        return 0; // removed or replaced while the wait ran
    uint32_t produced = 0;
    bool error = kernelEvents & EPOLLERR;
    bool hangUp = kernelEvents & EPOLLHUP;
    if (registration.readSource && produced < room
        && (kernelEvents & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))) {
        uint32_t bits = kNPollEventRead;
        if (error)
            bits |= kNPollEventError;
        // Bytes still buffered are reported first; the end comes once they are read.
        if ((hangUp || (kernelEvents & EPOLLRDHUP)) && epollBytesAvailable(descriptor) == 0)
            bits |= kNPollEventEnd;
        items[produced++] = NSocketPollItem { registration.readSource, bits };
    }
    if (registration.writeSource && produced < room && (kernelEvents & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        uint32_t bits = kNPollEventWrite;
        if (error)
            bits |= kNPollEventError;
        if (hangUp)
            bits |= kNPollEventEnd;
        items[produced++] = NSocketPollItem { registration.writeSource, bits };
    }
    return produced;
}

uint32_t NSocketPollEpoll::itemsForAlwaysReady(NSocketPollItem* items, uint32_t room)
{
    uint32_t produced = 0;
    for (int descriptor : m_alwaysReady) {
        const Registration& registration = m_registrations[size_t(descriptor)];
        if (registration.readSource && produced < room) {
            uint32_t bits = kNPollEventRead;
            if (epollBytesAvailable(descriptor) == 0)
                bits |= kNPollEventEnd;
            items[produced++] = NSocketPollItem { registration.readSource, bits };
        }
        if (registration.writeSource && produced < room)
            items[produced++] = NSocketPollItem { registration.writeSource, kNPollEventWrite };
    }
    return produced;
}

NResult NSocketPollEpoll::wait(NSocketPollItem* items, uint32_t maximum, uint32_t* count, int64_t timeoutMicroseconds)
{
    if (count)
        *count = 0;
    if (!isOpen())
        return NResult { kNResultBadDescriptor };
    int timeout;
    {
        NMutexLocker locker(m_mutex);
        timeout = m_alwaysReady.empty() ? epollTimeoutMilliseconds(timeoutMicroseconds) : 0;
    }

    epoll_event events[kMaximumEvents];
    int wanted = int(maximum < kMaximumEvents ? (maximum ? maximum : 1) : kMaximumEvents);
    int got = epoll_wait(m_epoll, events, wanted, timeout);
    if (got < 0) {
        if (errno == EINTR)
            return NResult { kNResultSocketEmpty }; // a signal, not a failure
        return NResult { NResultFromLastErrno() };
    }

    NMutexLocker locker(m_mutex);
    uint32_t produced = 0;
    for (int i = 0; i < got; ++i) {
        uint64_t key = events[i].data.u64;
        if (key == kEpollWakeKey) {
            // Drained before the mark is cleared: a wake between the two finds
            // the mark still set and writes nothing, but this wait has woken
            // anyway and its caller looks at its work next. Clearing first
            // would let the drain swallow a wake that then leaves the mark
            // set with nothing to read, and every later wake would be skipped.
            uint64_t counter;
            ssize_t drained = read(m_wakeDescriptor, &counter, sizeof counter);
            (void)drained;
            m_wakePending.store(false, std::memory_order_seq_cst);
            continue;
        }
        if (produced >= maximum)
            continue; // level-triggered: it is reported again by the next wait
        if (key & kEpollTimerBit) {
            int64_t id = int64_t(key & ~kEpollTimerBit);
            for (size_t t = 0; t < m_timers.size(); ++t) {
                if (m_timers[t].id != id)
                    continue;
                uint64_t expirations;
                if (read(m_timers[t].descriptor, &expirations, sizeof expirations) == ssize_t(sizeof expirations)) {
                    items[produced++] = NSocketPollItem { m_timers[t].userValue, kNPollEventTimer };
                    if (!m_timers[t].repeats)
                        closeTimer(t);
                }
                break;
            }
            continue;
        }
        produced += itemsForEvent(key, events[i].events, items + produced, maximum - produced);
    }
    produced += itemsForAlwaysReady(items + produced, maximum - produced);
    if (count)
        *count = produced;
    return NResult { produced ? kNResultOK : kNResultSocketEmpty };
}

// Lock-free, so that the woken thread never finds the waker still holding the
// poller's lock.
void NSocketPollEpoll::wake()
{
    if (m_wakeDescriptor < 0 || m_wakePending.exchange(true, std::memory_order_seq_cst))
        return;
    uint64_t one = 1;
    if (write(m_wakeDescriptor, &one, sizeof one) != ssize_t(sizeof one))
        NLog(kModule, this, 3, "wake failed with code %d", NResultFromLastErrno());
}

NResult NSocketPollEpoll::addTimer(int64_t* id, bool repeats, void* userValue, double intervalSeconds)
{
    NMutexLocker locker(m_mutex);
    int descriptor = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (descriptor < 0) {
        NLog(kModule, this, 3, "failed to add timer event with code %d", NResultFromLastErrno());
        return NResult { kNResultFail };
    }
    // A zero it_value would disarm the timer; the shortest interval is 1 µs.
    int64_t microseconds = std::isfinite(intervalSeconds) ? int64_t(intervalSeconds * 1000000.0) : 0;
    if (microseconds < 1)
        microseconds = 1;
    itimerspec spec {};
    spec.it_value.tv_sec = time_t(microseconds / 1000000);
    spec.it_value.tv_nsec = long(microseconds % 1000000) * 1000;
    if (repeats)
        spec.it_interval = spec.it_value;
    int64_t timerId = m_nextTimerId;
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.u64 = kEpollTimerBit | uint64_t(timerId);
    if (timerfd_settime(descriptor, 0, &spec, nullptr) < 0 || epoll_ctl(m_epoll, EPOLL_CTL_ADD, descriptor, &event) < 0) {
        NLog(kModule, this, 3, "failed to add timer event with code %d", NResultFromLastErrno());
        close(descriptor);
        return NResult { kNResultFail };
    }
    m_timers.push_back(KernelTimer { timerId, descriptor, userValue, repeats });
    ++m_nextTimerId;
    if (id)
        *id = timerId;
    return NResult { kNResultOK };
}

NResult NSocketPollEpoll::removeTimer(int64_t id)
{
    NMutexLocker locker(m_mutex);
    for (size_t i = 0; i < m_timers.size(); ++i) {
        if (m_timers[i].id == id) {
            closeTimer(i);
            return NResult { kNResultOK };
        }
    }
    return NResult { kNResultFail };
}

void NSocketPollEpoll::closeTimer(size_t index)
{
    // Closing the descriptor also removes it from the epoll set.
    close(m_timers[index].descriptor);
    m_timers.erase(m_timers.begin() + long(index));
}
