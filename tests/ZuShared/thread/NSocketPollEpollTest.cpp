#include "ZuShared/thread/NSocketPollEpoll.h"
#include "tests/support/TestTemporaryPath.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double pollSecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A native source over a descriptor it does not own.
class PollTestDescriptor : public NObject, public MRunLoopSourceNative {
    N_CLASS(PollTestDescriptor, NObject, MRunLoopSourceNative)
public:
    explicit PollTestDescriptor(int descriptor)
        : m_descriptor(descriptor)
    {
    }
    int descriptor() override { return m_descriptor; }
    int m_descriptor;
};

struct SocketPair {
    SocketPair()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    }
    ~SocketPair()
    {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int i)
    {
        if (fds[i] >= 0)
            close(fds[i]);
        fds[i] = -1;
    }
    int fds[2] { -1, -1 };
};

class SocketPollEpollTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NSocketPollEpoll::create(m_poller);
        ASSERT_TRUE(m_poller);
    }

    std::vector<NSocketPollItem> waitItems(int64_t timeoutMicroseconds, NResult* result = nullptr, uint32_t maximum = 64)
    {
        std::vector<NSocketPollItem> items(maximum);
        uint32_t count = 99;
        NResult got = m_poller->wait(items.data(), maximum, &count, timeoutMicroseconds);
        if (result)
            *result = got;
        EXPECT_EQ(got.m_code == 0, count > 0);
        items.resize(count);
        return items;
    }

    NSmartPtr<NSocketPollEpoll> m_poller;
};

TEST_F(SocketPollEpollTest, ZeroTimeoutWithNothingReadyAnswersEmptyAtOnce)
{
    NResult result;
    Clock::time_point start = Clock::now();
    EXPECT_TRUE(waitItems(0, &result).empty());
    EXPECT_EQ(result.m_code, kNResultSocketEmpty);
    EXPECT_LT(pollSecondsSince(start), 0.25);
}

TEST_F(SocketPollEpollTest, WakeFromAnotherThreadEndsBlockedWaitWithoutItems)
{
    std::thread waker([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_poller->wake();
    });
    NResult result;
    Clock::time_point start = Clock::now();
    EXPECT_TRUE(waitItems(5000000, &result).empty());
    EXPECT_EQ(result.m_code, kNResultSocketEmpty);
    EXPECT_LT(pollSecondsSince(start), 2.0);
    waker.join();
}

TEST_F(SocketPollEpollTest, SeveralWakesCostOneWaitReturn)
{
    m_poller->wake();
    m_poller->wake();
    m_poller->wake();
    EXPECT_TRUE(waitItems(1000000).empty()); // returns at once: a wake is pending
    Clock::time_point start = Clock::now();
    EXPECT_TRUE(waitItems(150000).empty()); // nothing left: waits the full time
    EXPECT_GE(pollSecondsSince(start), 0.12);
}

TEST_F(SocketPollEpollTest, PeerClosedAfterSendingReportsDataFirstThenEnd)
{
    SocketPair pair;
    ASSERT_EQ(write(pair.fds[1], "abc", 3), 3);
    pair.closeEnd(1);
    NSmartPtr<PollTestDescriptor> source = NMakeObject<PollTestDescriptor>(pair.fds[0]);
    ASSERT_EQ(m_poller->add(source, kNPollEventRead).m_code, 0);

    for (int round = 0; round < 2; ++round) { // level-triggered: stays readable until read
        std::vector<NSocketPollItem> items = waitItems(1000000);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].source, static_cast<void*>(static_cast<MRunLoopSourceNative*>(source.get())));
        EXPECT_EQ(items[0].events, kNPollEventRead);
    }
    char buffer[8];
    ASSERT_EQ(read(pair.fds[0], buffer, sizeof buffer), 3);
    std::vector<NSocketPollItem> items = waitItems(1000000);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].events, kNPollEventRead | kNPollEventEnd);
}

TEST_F(SocketPollEpollTest, BothDirectionsComeAsSeparateItems)
{
    SocketPair pair;
    ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
    NSmartPtr<PollTestDescriptor> source = NMakeObject<PollTestDescriptor>(pair.fds[0]);
    MRunLoopSourceNative* native = source.get();
    ASSERT_EQ(m_poller->add(native, kNPollEventRead).m_code, 0);
    ASSERT_EQ(m_poller->add(native, kNPollEventWrite).m_code, 0); // adds, keeps read

    std::vector<NSocketPollItem> items = waitItems(1000000);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].events, kNPollEventRead);
    EXPECT_EQ(items[1].events, kNPollEventWrite);

    // modify makes the directions exactly the given ones.
    ASSERT_EQ(m_poller->modify(native, kNPollEventWrite).m_code, 0);
    items = waitItems(1000000);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].events, kNPollEventWrite);
    ASSERT_EQ(m_poller->modify(native, kNPollEventRead).m_code, 0);
    items = waitItems(1000000);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].events, kNPollEventRead);
}

TEST_F(SocketPollEpollTest, TwoSourcesOnOneDescriptorKeepTheirOwnDirections)
{
    SocketPair pair;
    ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
    NSmartPtr<PollTestDescriptor> reader = NMakeObject<PollTestDescriptor>(pair.fds[0]);
    NSmartPtr<PollTestDescriptor> writer = NMakeObject<PollTestDescriptor>(pair.fds[0]);
    ASSERT_EQ(m_poller->add(reader, kNPollEventRead).m_code, 0);
    ASSERT_EQ(m_poller->add(writer, kNPollEventWrite).m_code, 0);
    std::vector<NSocketPollItem> items = waitItems(1000000);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].source, static_cast<void*>(static_cast<MRunLoopSourceNative*>(reader.get())));
    EXPECT_EQ(items[1].source, static_cast<void*>(static_cast<MRunLoopSourceNative*>(writer.get())));

    // Removing the writer leaves the reader watched.
    ASSERT_EQ(m_poller->remove(writer).m_code, 0);
    items = waitItems(1000000);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].source, static_cast<void*>(static_cast<MRunLoopSourceNative*>(reader.get())));
}

TEST_F(SocketPollEpollTest, RemoveStopsReportsAndAnswersZeroForUnknownSources)
{
    SocketPair pair;
    NSmartPtr<PollTestDescriptor> source = NMakeObject<PollTestDescriptor>(pair.fds[0]);
    NSmartPtr<PollTestDescriptor> never = NMakeObject<PollTestDescriptor>(pair.fds[1]);
    EXPECT_EQ(m_poller->remove(never).m_code, 0);
    ASSERT_EQ(m_poller->add(source, kNPollEventRead).m_code, 0);
    ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
    ASSERT_EQ(m_poller->remove(source).m_code, 0);
    EXPECT_TRUE(waitItems(0).empty());
    // Adding again after a remove works.
    ASSERT_EQ(m_poller->add(source, kNPollEventRead).m_code, 0);
    EXPECT_EQ(waitItems(1000000).size(), 1u);
}

TEST_F(SocketPollEpollTest, BadDescriptorIsRefused)
{
    NSmartPtr<PollTestDescriptor> closed = NMakeObject<PollTestDescriptor>(-1);
    EXPECT_EQ(m_poller->add(closed, kNPollEventRead).m_code, kNResultFail);
    int spare = dup(0);
    close(spare);
    NSmartPtr<PollTestDescriptor> stale = NMakeObject<PollTestDescriptor>(spare);
    EXPECT_EQ(m_poller->add(stale, kNPollEventRead).m_code, kNResultFail);
}

TEST_F(SocketPollEpollTest, RegularFilesAreAlwaysReadyAndEndAtTheirEnd)
{
    std::string path = testpath::temporaryPattern("zu-poll");
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    unlink(path.c_str());
    ASSERT_EQ(write(fd, "hello", 5), 5);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    NSmartPtr<PollTestDescriptor> source = NMakeObject<PollTestDescriptor>(fd);
    ASSERT_EQ(m_poller->add(source, kNPollEventRead).m_code, 0);
    EXPECT_FALSE(m_poller->canHandle(source.get()));

    Clock::time_point start = Clock::now();
    std::vector<NSocketPollItem> items = waitItems(5000000); // never blocks
    EXPECT_LT(pollSecondsSince(start), 1.0);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].events, kNPollEventRead);
    char buffer[8];
    ASSERT_EQ(read(fd, buffer, sizeof buffer), 5);
    items = waitItems(5000000);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].events, kNPollEventRead | kNPollEventEnd);
    ASSERT_EQ(m_poller->remove(source).m_code, 0);
    EXPECT_TRUE(waitItems(0).empty());
    close(fd);
}

// A descriptor of each kind a run-loop source may stand on.
int pollTestOpen(const std::string& kind, int* peer)
{
    *peer = -1;
    if (kind == "file") {
        std::string path = testpath::temporaryPattern("zu-poll");
        int fd = mkstemp(path.data());
        unlink(path.c_str());
        return fd;
    }
    int fds[2] = { -1, -1 };
    if (kind == "pipe") {
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
            return -1;
        *peer = fds[1];
        return fds[0];
    }
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return -1;
    *peer = fds[1];
    return fds[0];
}

TEST_F(SocketPollEpollTest, SourceClosedBeforeItIsRemovedLeavesNothingBehind)
{
    // A stream closes its descriptor and then takes its source off the run
    // loop; by then the source answers -1 for its descriptor. Afterwards the
    // poller must sleep, and a new descriptor given the same number must not
    // report the old source's direction.
    struct Case {
        const char* kind;
        bool removed; // false: closed and never removed
    };
    const Case cases[] = { { "file", true }, { "pipe", true }, { "socket", true }, { "pipe", false }, { "socket", false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.removed ? " removed" : " never removed"));
        int peer = -1;
        int fd = pollTestOpen(c.kind, &peer);
        ASSERT_GE(fd, 0);
        if (peer >= 0)
            ASSERT_EQ(write(peer, "x", 1), 1);
        NSmartPtr<PollTestDescriptor> old = NMakeObject<PollTestDescriptor>(fd);
        ASSERT_EQ(m_poller->add(old, kNPollEventRead).m_code, 0);
        ASSERT_EQ(waitItems(1000000).size(), 1u);

        close(fd);
        old->m_descriptor = -1;
        if (peer >= 0)
            close(peer);
        if (c.removed) {
            EXPECT_EQ(m_poller->remove(old).m_code, 0);
            Clock::time_point start = Clock::now();
            EXPECT_TRUE(waitItems(100000).empty());
            EXPECT_GE(pollSecondsSince(start), 0.08); // slept: nothing is left to report
        }

        // A socket that takes the old number and is both readable and
        // writable, watched for writing only.
        SocketPair pair;
        if (pair.fds[1] == fd)
            std::swap(pair.fds[0], pair.fds[1]);
        if (pair.fds[0] != fd) {
            ASSERT_EQ(dup3(pair.fds[0], fd, O_CLOEXEC), fd);
            pair.closeEnd(0);
            pair.fds[0] = fd;
        }
        ASSERT_EQ(write(pair.fds[1], "y", 1), 1);
        NSmartPtr<PollTestDescriptor> fresh = NMakeObject<PollTestDescriptor>(fd);
        ASSERT_EQ(m_poller->add(fresh, kNPollEventWrite).m_code, 0);
        std::vector<NSocketPollItem> items = waitItems(1000000);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].source, static_cast<void*>(static_cast<MRunLoopSourceNative*>(fresh.get())));
        EXPECT_EQ(items[0].events, kNPollEventWrite);
        EXPECT_EQ(m_poller->remove(fresh).m_code, 0);
        EXPECT_EQ(m_poller->remove(old).m_code, 0);
        EXPECT_TRUE(waitItems(0).empty());
    }
}

TEST_F(SocketPollEpollTest, ResetConnectionCarriesTheErrorBit)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    NSmartPtr<PollTestDescriptor> source = NMakeObject<PollTestDescriptor>(client);
    EXPECT_TRUE(m_poller->canHandle(source.get()));
    ASSERT_EQ(m_poller->add(source, kNPollEventRead).m_code, 0);
    EXPECT_TRUE(waitItems(0).empty());

    linger abortive { 1, 0 }; // close with a reset
    ASSERT_EQ(setsockopt(server, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
    close(server);
    std::vector<NSocketPollItem> items = waitItems(1000000);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].events, kNPollEventRead | kNPollEventError | kNPollEventEnd);
    close(client);
    close(listener);
}

TEST_F(SocketPollEpollTest, AtMostSixtyFourEventsPerWaitAndNoneLost)
{
    std::vector<SocketPair> pairs(100);
    std::vector<NSmartPtr<PollTestDescriptor>> sources;
    for (SocketPair& pair : pairs) {
        ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
        sources.push_back(NMakeObject<PollTestDescriptor>(pair.fds[0]));
        ASSERT_EQ(m_poller->add(sources.back(), kNPollEventRead).m_code, 0);
    }
    std::vector<bool> seen(pairs.size());
    size_t seenCount = 0;
    for (int round = 0; round < 4 && seenCount < pairs.size(); ++round) {
        std::vector<NSocketPollItem> items = waitItems(1000000, nullptr, 200);
        EXPECT_LE(items.size(), 64u);
        for (const NSocketPollItem& item : items) {
            for (size_t i = 0; i < sources.size(); ++i) {
                if (item.source != static_cast<void*>(static_cast<MRunLoopSourceNative*>(sources[i].get())) || seen[i])
                    continue;
                seen[i] = true;
                ++seenCount;
                char c;
                EXPECT_EQ(read(pairs[i].fds[0], &c, 1), 1); // drained: not reported again
            }
        }
    }
    EXPECT_EQ(seenCount, pairs.size());
}

TEST_F(SocketPollEpollTest, ItemsNeverTouchTheSourcePointer)
{
    // The source object goes away while its descriptor stays registered: the
    // poller hands the pointer back without dereferencing it (the sanitizer
    // would report a use after free).
    SocketPair pair;
    void* stalePointer;
    {
        NSmartPtr<PollTestDescriptor> source = NMakeObject<PollTestDescriptor>(pair.fds[0]);
        ASSERT_EQ(m_poller->add(source, kNPollEventRead).m_code, 0);
        stalePointer = static_cast<MRunLoopSourceNative*>(source.get());
    }
    ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
    pair.closeEnd(1);
    std::vector<NSocketPollItem> items = waitItems(1000000);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].source, stalePointer);
}

TEST_F(SocketPollEpollTest, KernelTimersFireOnceOrRepeatUntilRemoved)
{
    int marker = 0;
    int64_t once = 0;
    int64_t repeating = 0;
    ASSERT_EQ(m_poller->addTimer(&once, false, &marker, 0.01).m_code, 0);
    ASSERT_EQ(m_poller->addTimer(&repeating, true, &marker + 1, 0.02).m_code, 0);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(repeating, 2);

    int onceFired = 0;
    int repeatFired = 0;
    Clock::time_point start = Clock::now();
    while ((onceFired < 1 || repeatFired < 3) && pollSecondsSince(start) < 2.0) {
        for (const NSocketPollItem& item : waitItems(100000)) {
            EXPECT_EQ(item.events, kNPollEventTimer);
            if (item.source == &marker)
                ++onceFired;
            else if (item.source == &marker + 1)
                ++repeatFired;
        }
    }
    EXPECT_EQ(onceFired, 1);
    EXPECT_GE(repeatFired, 3);
    EXPECT_EQ(m_poller->removeTimer(repeating).m_code, 0);
    EXPECT_EQ(m_poller->removeTimer(once).m_code, kNResultFail); // one-shot timers remove themselves
    EXPECT_EQ(m_poller->removeTimer(77).m_code, kNResultFail);
    EXPECT_TRUE(waitItems(60000).empty());
}

class BarePoll : public NSocketPoll {
    N_CLASS(BarePoll, NSocketPoll)
public:
    bool canHandle(MRunLoopSource*) override { return false; }
    NResult add(MRunLoopSourceNative*, uint32_t) override { return NResult {}; }
    NResult modify(MRunLoopSourceNative*, uint32_t) override { return NResult {}; }
    NResult remove(MRunLoopSourceNative*) override { return NResult {}; }
    NResult wait(NSocketPollItem*, uint32_t, uint32_t*, int64_t) override { return NResult { kNResultSocketEmpty }; }
};

TEST(NSocketPoll, BaseHasNoTimersAndCannotBlock)
{
    NSmartPtr<BarePoll> poll = NMakeObject<BarePoll>();
    int64_t id = 0;
    EXPECT_EQ(poll->addTimer(&id, false, nullptr, 1.0).m_code, kNResultNotImplemented);
    EXPECT_EQ(poll->removeTimer(1).m_code, kNResultNotImplemented);
    EXPECT_FALSE(poll->canBlock());
    EXPECT_FALSE(poll->supportsTimers());
    poll->wake(); // does nothing
}

TEST(NSocketPoll, NewInstanceIsTheEpollPoller)
{
    NSmartPtr<NSocketPoll> poll;
    NSocketPoll::newInstance(poll);
    ASSERT_TRUE(poll);
    EXPECT_NE(NCast<NSocketPollEpoll>(poll), nullptr);
    EXPECT_NE(NCast<NSocketPoll>(poll), nullptr);
    EXPECT_TRUE(poll->canBlock());
}

// A wake that lands between the poller noticing the wake descriptor and
// draining it must not leave the "wake pending" mark set with nothing left to
// read: every later wake would then be skipped and a blocked wait would sleep
// through them.
TEST_F(SocketPollEpollTest, WakesRacingTheDrainAreNeverLost)
{
    std::atomic<bool> done { false };
    std::thread waker([this, &done] {
        while (!done.load())
            m_poller->wake();
    });
    Clock::time_point start = Clock::now();
    while (pollSecondsSince(start) < 0.3)
        waitItems(20000);
    done = true;
    waker.join();

    // Quiet now: drain whatever is left, then one wake must end the next wait.
    waitItems(0);
    m_poller->wake();
    start = Clock::now();
    EXPECT_TRUE(waitItems(900000).empty());
    EXPECT_LT(pollSecondsSince(start), 0.8);
}

} // namespace
