// The run loop against a plain epoll loop written here: the latency of work
// handed to a loop thread from another thread, and descriptor events per
// second over 100 socket pairs. The poster and the loop thread are pinned
// to two different processors, so both sides measure the same hand-over
// and not the scheduler's choice of where to run them.

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ZuShared/thread/NIOLoop.h"

namespace {

constexpr int kRunLoopBenchPairs = 100;

// The first two processors this process may run on (-1 when there is only
// one): the poster takes the first, the loop thread the second.
int benchProcessor(int which)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return -1;
    for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed) && seen++ == which)
            return cpu;
    }
    return -1;
}

// Pins the calling thread for the life of the object and gives the former
// set back afterwards.
class PinnedThread {
public:
    explicit PinnedThread(int which)
    {
        m_restore = pthread_getaffinity_np(pthread_self(), sizeof m_former, &m_former) == 0;
        int cpu = benchProcessor(which);
        if (cpu < 0)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    ~PinnedThread()
    {
        if (m_restore)
            pthread_setaffinity_np(pthread_self(), sizeof m_former, &m_former);
    }

private:
    cpu_set_t m_former;
    bool m_restore = false;
};

void spinUntil(const std::atomic<uint64_t>& counter, uint64_t target)
{
    while (counter.load(std::memory_order_acquire) < target) {
    }
}

// The work and the readers of the run loop side.
class LoopBenchTarget : public NObject {
    N_CLASS(LoopBenchTarget, NObject)
public:
    void work() { m_done.fetch_add(1, std::memory_order_release); }
    void onReadable(MRunLoopSource* source, uint32_t events)
    {
        char buffer[64];
        ssize_t got = read(NCast<MRunLoopSourceNative>(source)->descriptor(), buffer, sizeof buffer);
        if (got > 0)
            m_done.fetch_add(uint64_t(got), std::memory_order_release);
    }
    std::atomic<uint64_t> m_done { 0 };
};

class LoopBenchSocket : public NObject, public MRunLoopSourceNative {
    N_CLASS(LoopBenchSocket, NObject, MRunLoopSourceNative)
public:
    explicit LoopBenchSocket(int descriptor)
        : m_descriptor(descriptor)
    {
    }
    int descriptor() override { return m_descriptor; }
    int m_descriptor;
};

// A run loop on a thread of its own for the length of one benchmark.
class LoopBenchThread {
public:
    LoopBenchThread()
    {
        NIOLoop::create(m_loop);
        m_target = NMakeObject<LoopBenchTarget>();
    }
    void start()
    {
        m_thread = std::thread([this] {
            PinnedThread pinned(1);
            NResult result = m_loop->runUntilStopped();
            (void)result;
        });
    }
    ~LoopBenchThread()
    {
        m_loop->stop();
        if (m_thread.joinable())
            m_thread.join();
    }
    NSmartPtr<NIOLoop> m_loop;
    NSmartPtr<LoopBenchTarget> m_target;
    std::thread m_thread;
};

// The anchor: one thread in epoll_wait over an eventfd (posted work) and the
// socket pairs, with no run loop in between.
class PlainEpollThread {
public:
    PlainEpollThread()
    {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        watch(m_wake);
    }
    ~PlainEpollThread()
    {
        m_stop = true;
        uint64_t one = 1;
        ssize_t written = write(m_wake, &one, sizeof one);
        (void)written;
        if (m_thread.joinable())
            m_thread.join();
        close(m_wake);
        close(m_epoll);
    }
    void watch(int descriptor)
    {
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.fd = descriptor;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, descriptor, &event);
    }
    void start()
    {
        m_thread = std::thread([this] {
            PinnedThread pinned(1);
            epoll_event events[64];
            while (!m_stop.load(std::memory_order_acquire)) {
                int count = epoll_wait(m_epoll, events, 64, 60000);
                for (int i = 0; i < count; ++i) {
                    int descriptor = events[i].data.fd;
                    if (descriptor == m_wake) {
                        uint64_t posted;
                        if (read(m_wake, &posted, sizeof posted) == ssize_t(sizeof posted))
                            m_done.fetch_add(posted, std::memory_order_release);
                        continue;
                    }
                    char buffer[64];
                    ssize_t got = read(descriptor, buffer, sizeof buffer);
                    if (got > 0)
                        m_done.fetch_add(uint64_t(got), std::memory_order_release);
                }
            }
        });
    }
    void post()
    {
        uint64_t one = 1;
        ssize_t written = write(m_wake, &one, sizeof one);
        (void)written;
    }
    int m_epoll;
    int m_wake;
    std::atomic<bool> m_stop { false };
    std::atomic<uint64_t> m_done { 0 };
    std::thread m_thread;
};

struct BenchSocketPairs {
    BenchSocketPairs()
    {
        for (int i = 0; i < kRunLoopBenchPairs; ++i) {
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
                readers.push_back(fds[0]);
                writers.push_back(fds[1]);
            }
        }
    }
    ~BenchSocketPairs()
    {
        for (int fd : readers)
            close(fd);
        for (int fd : writers)
            close(fd);
    }
    void writeAll()
    {
        for (int fd : writers) {
            ssize_t written = write(fd, "x", 1);
            (void)written;
        }
    }
    std::vector<int> readers;
    std::vector<int> writers;
};

void BM_RunLoopCrossThreadPerform(benchmark::State& state)
{
    PinnedThread pinned(0);
    LoopBenchThread loop;
    loop.start();
    NSmartPtr<NSelector> work = NSelectorWithTarget::create(loop.m_target.get(), &LoopBenchTarget::work);
    uint64_t sent = 0;
    for (auto _ : state) {
        loop.m_loop->performSelector(work, false);
        spinUntil(loop.m_target->m_done, ++sent);
    }
    state.SetItemsProcessed(int64_t(sent));
}
BENCHMARK(BM_RunLoopCrossThreadPerform)->UseRealTime();

void BM_PlainEpollCrossThreadPost(benchmark::State& state)
{
    PinnedThread pinned(0);
    PlainEpollThread loop;
    loop.start();
    uint64_t sent = 0;
    for (auto _ : state) {
        loop.post();
        spinUntil(loop.m_done, ++sent);
    }
    state.SetItemsProcessed(int64_t(sent));
}
BENCHMARK(BM_PlainEpollCrossThreadPost)->UseRealTime();

void BM_RunLoopSocketEvents(benchmark::State& state)
{
    BenchSocketPairs pairs;
    LoopBenchThread loop;
    std::vector<NSmartPtr<LoopBenchSocket>> sources;
    for (int fd : pairs.readers) {
        sources.push_back(NMakeObject<LoopBenchSocket>(fd));
        NResult result = loop.m_loop->addSource(sources.back().get(),
            NRunLoopSourceCallback::create(loop.m_target.get(), &LoopBenchTarget::onReadable), kNPollEventRead, "bench");
        (void)result;
    }
    loop.start();
    uint64_t expected = 0;
    for (auto _ : state) {
        pairs.writeAll();
        expected += pairs.writers.size();
        spinUntil(loop.m_target->m_done, expected);
    }
    state.SetItemsProcessed(int64_t(expected));
    loop.m_loop->stop();
    loop.m_thread.join();
    for (NSmartPtr<LoopBenchSocket>& source : sources) {
        NResult result = loop.m_loop->removeSource(source.get(), kNPollEventRead);
        (void)result;
    }
}
BENCHMARK(BM_RunLoopSocketEvents)->UseRealTime();

void BM_PlainEpollSocketEvents(benchmark::State& state)
{
    BenchSocketPairs pairs;
    PlainEpollThread loop;
    for (int fd : pairs.readers)
        loop.watch(fd);
    loop.start();
    uint64_t expected = 0;
    for (auto _ : state) {
        pairs.writeAll();
        expected += pairs.writers.size();
        spinUntil(loop.m_done, expected);
    }
    state.SetItemsProcessed(int64_t(expected));
}
BENCHMARK(BM_PlainEpollSocketEvents)->UseRealTime();

} // namespace
