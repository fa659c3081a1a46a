#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "ZuShared/thread/NSocketPoll.h"

// The readiness poller on Linux's epoll, registered as "NSocketPoll".
//
// epoll keeps one registration per descriptor; this poller keeps the read
// and write directions apart (each with the source that asked for it) and
// reports them as separate items, the way a per-direction kernel filter
// would. End of stream is reported only once the buffered bytes are read.
// epoll refuses regular files; those are reported ready on every wait.
// Events are matched to registrations by descriptor and a generation
// number, never through the caller's pointer, so an event that raced a
// remove() is dropped instead of delivered to a source that has gone.
//
// Each source's descriptor is remembered when it is added, and modify and
// remove go by that number: a source whose descriptor was closed before it
// was removed answers -1 by then, and its registration must still go (a
// regular file's would keep every wait from sleeping, a socket's would
// come back to life when the number is reused).
class NSocketPollEpoll : public NSocketPoll {
    N_CLASS(NSocketPollEpoll, NSocketPoll)
public:
    NSocketPollEpoll();
    ~NSocketPollEpoll() override;

    // A new poller, or null when the kernel refused the epoll or the wake
    // descriptor.
    static void create(NSmartPtr<NSocketPollEpoll>& out);
    // The class factory's creator: a new poller with count 0, or null.
    static NObject* createForFactory();

    bool canHandle(MRunLoopSource* source) override;
    NResult add(MRunLoopSourceNative* source, uint32_t events) override;
    NResult modify(MRunLoopSourceNative* source, uint32_t events) override;
    NResult remove(MRunLoopSourceNative* source) override;
    NResult wait(NSocketPollItem* items, uint32_t maximum, uint32_t* count, int64_t timeoutMicroseconds) override;
    bool canBlock() override { return true; }
    void wake() override;
    bool supportsTimers() override { return true; }
    NResult addTimer(int64_t* id, bool repeats, void* userValue, double intervalSeconds) override;
    NResult removeTimer(int64_t id) override;

private:
    enum class State : uint8_t { None, Epoll, AlwaysReady };
    struct Registration {
        void* readSource;
        void* writeSource;
        uint32_t generation;
        State state;
    };
    struct KernelTimer {
        int64_t id;
        int descriptor;
        void* userValue;
        bool repeats;
    };

    bool isOpen() const { return m_epoll >= 0 && m_wakeDescriptor >= 0; }
    Registration& registrationFor(int descriptor);
    NResult apply(int descriptor, void* readSource, void* writeSource, void* caller);
    // The descriptor `source` was added on, or its current one when it has
    // none registered.
    int descriptorOf(MRunLoopSourceNative* source);
    NResult applyDirections(int descriptor, void* readSource, void* writeSource, void* caller);
    void forgetAlwaysReady(int descriptor);
    uint32_t itemsForEvent(uint64_t key, uint32_t kernelEvents, NSocketPollItem* items, uint32_t room);
    uint32_t itemsForAlwaysReady(NSocketPollItem* items, uint32_t room);
    void closeTimer(size_t index);

    int m_epoll = -1;
    int m_wakeDescriptor = -1;
    std::atomic<bool> m_wakePending { false };
    uint32_t m_nextGeneration = 0;
    int64_t m_nextTimerId = 1;
    std::vector<Registration> m_registrations;
    std::vector<int> m_alwaysReady;
    std::vector<KernelTimer> m_timers;
    std::unordered_map<void*, int> m_descriptors; // each registered source's
};
