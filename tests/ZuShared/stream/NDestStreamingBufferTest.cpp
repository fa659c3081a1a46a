#include "ZuShared/stream/NDestStreamingBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "tests/support/NLogCapture.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// A destination driven by the test: it records what arrives and in which
// pieces, can hold writes at a gate, and can fail. close() releases held
// writes, which then answer -3.
class TestDestination : public NOutputStream {
    N_CLASS(TestDestination, NOutputStream)
public:
    NResult write(const void* buffer, uint64_t length) override
    {
        std::unique_lock<std::mutex> lock(m_lock);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open || m_closeCalled; });
        --m_waiting;
        if (m_closeCalled)
            return NResult { kNResultCancelled };
        if (m_failure < 0)
            return NResult { m_failure };
        const uint8_t* p = static_cast<const uint8_t*>(buffer);
        m_bytes.insert(m_bytes.end(), p, p + length);
        m_pieces.push_back(length);
        m_changed.notify_all();
        return NResult { kNResultOK };
    }
    void close() override
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_closeCalled = true;
        }
        m_changed.notify_all();
        NOutputStream::close();
    }

    void setOpen(bool open)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_open = open;
        }
        m_changed.notify_all();
    }
    void setFailure(int32_t code)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_failure = code;
    }
    // Waits (at most a second) until a write is held at the gate.
    bool waitForHeldWrite()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(1), [this] { return m_waiting > 0; });
    }
    bool closeCalled()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_closeCalled;
    }
    Bytes bytes()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_bytes;
    }
    std::vector<uint64_t> pieces()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_pieces;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = true;
    bool m_closeCalled = false;
    int32_t m_failure = 0;
    int m_waiting = 0;
    Bytes m_bytes;
    std::vector<uint64_t> m_pieces;
};

// Records the write-error calls. While called it checks from another thread
// that the buffer's mutex is free, and notes its own retain count.
class ErrorListener : public NObject {
    N_CLASS(ErrorListener, NObject)
public:
    void onError(NDestStreamingBuffer* buffer, int32_t code)
    {
        m_retainCountDuringCall = retainCount();
        m_bufferRetainCountDuringCall = buffer->retainCount();
        // Another thread asks the buffer for its fill level, which takes the
        // buffer's mutex: it finishes only if the caller does not hold it.
        auto done = std::make_shared<std::atomic<bool>>(false);
        NSmartPtr<NDestStreamingBuffer> held(buffer);
        std::thread([held, done] {
            (void)held->fillPercent();
            done->store(true);
        }).detach();
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
        while (!done->load() && Clock::now() < deadline)
            std::this_thread::yield();
        m_mutexFreeDuringCall = done->load();
        std::lock_guard<std::mutex> lock(m_lock);
        m_codes.push_back(code);
        m_called.notify_all();
    }
    bool waitForCall()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_called.wait_for(lock, std::chrono::seconds(3), [this] { return !m_codes.empty(); });
    }
    std::vector<int32_t> codes()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_codes;
    }

    std::atomic<int32_t> m_retainCountDuringCall { 0 };
    std::atomic<int32_t> m_bufferRetainCountDuringCall { 0 };
    std::atomic<bool> m_mutexFreeDuringCall { false };

private:
    std::mutex m_lock;
    std::condition_variable m_called;
    std::vector<int32_t> m_codes;
};

Bytes queuedSequence(size_t n, uint8_t first = 1)
{
    Bytes bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

TEST(NDestStreamingBuffer, EightByteBufferPassesTwentyBytesInOrder)
{
    NSmartPtr<TestDestination> destination = NMakeObject<TestDestination>();
    NSmartPtr<NDestStreamingBuffer> buffer;
    NDestStreamingBuffer::create(destination, 8, buffer);
    ASSERT_EQ(buffer->capacity(), 8u);
    Bytes bytes = queuedSequence(20);
    ASSERT_EQ(buffer->write(bytes.data(), bytes.size()).m_code, 0);
    // All 20 are queued and at most 8 still wait in the ring.
    EXPECT_GE(destination->bytes().size(), 12u);
    ASSERT_EQ(buffer->flush().m_code, 0);
    EXPECT_EQ(destination->bytes(), bytes);
    for (uint64_t piece : destination->pieces())
        EXPECT_LE(piece, 8u);
    EXPECT_EQ(buffer->fillPercent(), 0u);
    buffer->close();
    EXPECT_TRUE(destination->closeCalled());
}

TEST(NDestStreamingBuffer, RoundsTheSizeUpToAPowerOfTwo)
{
    NSmartPtr<TestDestination> destination = NMakeObject<TestDestination>();
    const std::pair<uint64_t, uint64_t> sizes[] = { { 0, 8 }, { 9, 16 }, { 32768, 32768 }, { 100000, 131072 } };
    for (const auto& size : sizes) {
        NSmartPtr<NDestStreamingBuffer> buffer;
        NDestStreamingBuffer::create(destination, size.first, buffer);
        EXPECT_EQ(buffer->capacity(), size.second);
        EXPECT_EQ(buffer->freeSpace(), size.second);
        buffer->close();
    }
    // A ring that cannot exist leaves the buffer closed.
    NLogCapture log;
    NSmartPtr<NDestStreamingBuffer> impossible;
    NDestStreamingBuffer::create(destination, UINT64_MAX, impossible);
    EXPECT_EQ(impossible->write("x", 1).m_code, kNResultOverflow);
    EXPECT_EQ(impossible->waitForSpace(1, 0).m_code, kNResultOverflow);
}

// A wrapped ring is handed to the destination in two contiguous pieces.
TEST(NDestStreamingBuffer, WrappedRingDrainsInTwoPieces)
{
    NSmartPtr<TestDestination> destination = NMakeObject<TestDestination>();
    NSmartPtr<NDestStreamingBuffer> buffer;
    NDestStreamingBuffer::create(destination, 8, buffer);
    Bytes first = queuedSequence(6);
    Bytes second = queuedSequence(6, 50);
    ASSERT_EQ(buffer->write(first.data(), 6).m_code, 0);
    ASSERT_EQ(buffer->flush().m_code, 0);
    ASSERT_EQ(buffer->write(second.data(), 6).m_code, 0);
    ASSERT_EQ(buffer->flush().m_code, 0);
    EXPECT_EQ(destination->pieces(), (std::vector<uint64_t> { 6, 2, 4 }));
    Bytes all = first;
    all.insert(all.end(), second.begin(), second.end());
    EXPECT_EQ(destination->bytes(), all);
    buffer->close();
}

// The failing code is kept and answered from then on; the listeners hear of
// it once, without the buffer's mutex held and with their target retained.
TEST(NDestStreamingBuffer, DestinationFailureIsKeptAndReportedOnce)
{
    NSmartPtr<TestDestination> destination = NMakeObject<TestDestination>();
    destination->setFailure(kNResultFail);
    NSmartPtr<ErrorListener> first = NMakeObject<ErrorListener>();
    NSmartPtr<ErrorListener> second = NMakeObject<ErrorListener>();
    NSmartPtr<NDestStreamingBuffer> buffer;
    NDestStreamingBuffer::create(destination, 64, buffer);
    buffer->addWriteErrorListener(first.get(), &ErrorListener::onError);
    buffer->addWriteErrorListener(second.get(), &ErrorListener::onError);
    int32_t baseline = first->retainCount();

    NLogCapture log;
    ASSERT_EQ(buffer->write("abcd", 4).m_code, 0); // queued before the failure is known
    ASSERT_TRUE(first->waitForCall());
    ASSERT_TRUE(second->waitForCall());
    EXPECT_EQ(buffer->write("efgh", 4).m_code, kNResultFail);
    EXPECT_EQ(buffer->waitForSpace(1, 0.5).m_code, kNResultFail);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(buffer->flush().m_code, 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    buffer->close(); // no second report, and the code stays
    EXPECT_EQ(buffer->write("x", 1).m_code, kNResultFail);

    EXPECT_EQ(first->codes(), (std::vector<int32_t> { kNResultFail }));
    EXPECT_EQ(second->codes(), (std::vector<int32_t> { kNResultFail }));
    EXPECT_TRUE(first->m_mutexFreeDuringCall.load());
    EXPECT_GT(first->m_retainCountDuringCall.load(), baseline);
    EXPECT_GT(first->m_bufferRetainCountDuringCall.load(), 1);
    EXPECT_TRUE(destination->bytes().empty());
}

// The owner's listener lets go of the buffer from inside the call: the
// buffer then ends on its own writer thread, after the call (the sanitizer
// watches for a use after free).
class DroppingOwner : public NObject {
    N_CLASS(DroppingOwner, NObject)
public:
    void onError(NDestStreamingBuffer*, int32_t code)
    {
        m_buffer = nullptr;
        std::lock_guard<std::mutex> lock(m_lock);
        m_code = code;
        m_called.notify_all();
    }
    bool waitForCall()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_called.wait_for(lock, std::chrono::seconds(3), [this] { return m_code != 0; });
    }
    NSmartPtr<NDestStreamingBuffer> m_buffer;
    std::mutex m_lock;
    std::condition_variable m_called;
    int32_t m_code = 0;
};

TEST(NDestStreamingBuffer, ListenerMayDropTheLastReference)
{
    NSmartPtr<TestDestination> destination = NMakeObject<TestDestination>();
    destination->setFailure(kNResultSocketResetByPeer);
    destination->setOpen(false);
    NSmartPtr<DroppingOwner> owner = NMakeObject<DroppingOwner>();
    NDestStreamingBuffer::create(destination, 16, owner->m_buffer);
    owner->m_buffer->addWriteErrorListener(owner.get(), &DroppingOwner::onError);
    NLogCapture log;
    ASSERT_EQ(owner->m_buffer->write("abc", 3).m_code, 0);
    ASSERT_TRUE(destination->waitForHeldWrite());
    destination->setOpen(true);
    ASSERT_TRUE(owner->waitForCall());
    EXPECT_EQ(owner->m_code, kNResultSocketResetByPeer);
    // The buffer's last reference goes on its writer thread, which then
    // ends; give it the moment it needs before the test's objects go.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
    while (destination->retainCount() > 1 && Clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(destination->retainCount(), 1);
    // The destructor ran on the writer thread and did not try to join it.
    EXPECT_FALSE(log.contains("join")) << log.text();
}

TEST(NDestStreamingBuffer, RemovedListenerIsNotCalled)
{
    NSmartPtr<TestDestination> destination = NMakeObject<TestDestination>();
    destination->setFailure(kNResultSocketBrokenPipe);
    destination->setOpen(false);
    NSmartPtr<ErrorListener> kept = NMakeObject<ErrorListener>();
    NSmartPtr<ErrorListener> removed = NMakeObject<ErrorListener>();
    NSmartPtr<NDestStreamingBuffer> buffer;
    NDestStreamingBuffer::create(destination, 64, buffer);
    buffer->addWriteErrorListener(removed.get(), &ErrorListener::onError);
    buffer->addWriteErrorListener(kept.get(), &ErrorListener::onError);
    buffer->removeWriteErrorListeners(removed.get());
    NLogCapture log;
    ASSERT_EQ(buffer->write("abcd", 4).m_code, 0);
    ASSERT_TRUE(destination->waitForHeldWrite());
    destination->setOpen(true);
    ASSERT_TRUE(kept->waitForCall());
    EXPECT_EQ(kept->codes(), (std::vector<int32_t> { kNResultSocketBrokenPipe }));
    EXPECT_TRUE(removed->codes().empty());
    buffer->close();
}

TEST(NDestStreamingBuffer, WaitForSpaceOnAFullBuffer)
{
    NSmartPtr<TestDestination> destination = NMakeObject<TestDestination>();
    destination->setOpen(false);
    NSmartPtr<ErrorListener> listener = NMakeObject<ErrorListener>();
    NSmartPtr<NDestStreamingBuffer> buffer;
    NDestStreamingBuffer::create(destination, 8, buffer);
    buffer->addWriteErrorListener(listener.get(), &ErrorListener::onError);
    Bytes bytes = queuedSequence(8);
    ASSERT_EQ(buffer->write(bytes.data(), 8).m_code, 0);
    ASSERT_TRUE(destination->waitForHeldWrite());
    EXPECT_EQ(buffer->fillPercent(), 100u);

    Clock::time_point start = Clock::now();
    EXPECT_EQ(buffer->waitForSpace(100, 0).m_code, kNResultSocketInProgress);
    EXPECT_EQ(buffer->waitForSpace(1, -1).m_code, kNResultSocketInProgress);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));
    start = Clock::now();
    EXPECT_EQ(buffer->waitForSpace(1, 0.05).m_code, kNResultSocketInProgress);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
    EXPECT_EQ(buffer->waitForSpace(0, 0).m_code, 0);

    buffer->close();
    EXPECT_EQ(buffer->waitForSpace(100, 0).m_code, kNResultCancelled);
    EXPECT_EQ(buffer->write("x", 1).m_code, kNResultCancelled);
    // The destination's -3 after close() is not a failure to report.
    EXPECT_TRUE(listener->codes().empty());
}

// space frees while waitForSpace waits: it answers 0 without running out
// its time.
TEST(NDestStreamingBuffer, WaitForSpaceWakesWhenSpaceFrees)
{
    NSmartPtr<TestDestination> destination = NMakeObject<TestDestination>();
    destination->setOpen(false);
    NSmartPtr<NDestStreamingBuffer> buffer;
    NDestStreamingBuffer::create(destination, 8, buffer);
    ASSERT_EQ(buffer->write("12345678", 8).m_code, 0);
    ASSERT_TRUE(destination->waitForHeldWrite());
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        destination->setOpen(true);
    });
    Clock::time_point start = Clock::now();
    EXPECT_EQ(buffer->waitForSpace(4, 0.9).m_code, 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(800));
    opener.join();
    buffer->close();
}

TEST(NDestStreamingBuffer, CloseReleasesABlockedWriter)
{
    NSmartPtr<TestDestination> destination = NMakeObject<TestDestination>();
    destination->setOpen(false);
    NSmartPtr<NDestStreamingBuffer> buffer;
    NDestStreamingBuffer::create(destination, 8, buffer);
    std::atomic<int32_t> result { 1 };
    std::thread writer([&] {
        Bytes bytes = queuedSequence(20);
        result = buffer->write(bytes.data(), bytes.size()).m_code;
    });
    ASSERT_TRUE(destination->waitForHeldWrite());
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
    while (buffer->fillPercent() < 100 && Clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(buffer->fillPercent(), 100u);
    EXPECT_EQ(result.load(), 1); // still blocked
    buffer->close();
    writer.join();
    EXPECT_EQ(result.load(), kNResultCancelled);
    EXPECT_TRUE(destination->closeCalled());
    EXPECT_TRUE(destination->bytes().empty());
}

// Queued bytes wait for a destination, and a replaced destination receives
// only what comes after it.
TEST(NDestStreamingBuffer, BytesWaitForADestination)
{
    NSmartPtr<NDestStreamingBuffer> buffer;
    NDestStreamingBuffer::create(nullptr, 16, buffer);
    ASSERT_EQ(buffer->write("hello", 5).m_code, 0);
    EXPECT_EQ(buffer->freeSpace(), 11u);
    NSmartPtr<TestDestination> first = NMakeObject<TestDestination>();
    buffer->setDestination(first);
    ASSERT_EQ(buffer->flush().m_code, 0);
    EXPECT_EQ(first->bytes(), (Bytes { 'h', 'e', 'l', 'l', 'o' }));

    NSmartPtr<TestDestination> second = NMakeObject<TestDestination>();
    buffer->setDestination(second);
    ASSERT_EQ(buffer->write("!", 1).m_code, 0);
    ASSERT_EQ(buffer->flush().m_code, 0);
    EXPECT_EQ(second->bytes(), (Bytes { '!' }));
    EXPECT_EQ(first->bytes().size(), 5u);
    buffer->close();
    EXPECT_TRUE(second->closeCalled());
    EXPECT_FALSE(first->closeCalled());
}

TEST(NDestStreamingBuffer, ManyWritersLoseNothing)
{
    NSmartPtr<TestDestination> destination = NMakeObject<TestDestination>();
    NSmartPtr<NDestStreamingBuffer> buffer;
    NDestStreamingBuffer::create(destination, 64, buffer);
    constexpr int kWriters = 4;
    constexpr int kRecords = 500;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&buffer, w] {
            Bytes record(37, uint8_t(w + 1));
            for (int i = 0; i < kRecords; ++i)
                ASSERT_EQ(buffer->write(record.data(), record.size()).m_code, 0);
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    ASSERT_EQ(buffer->flush().m_code, 0);
    Bytes bytes = destination->bytes();
    ASSERT_EQ(bytes.size(), size_t(kWriters) * kRecords * 37);
    std::vector<size_t> counts(kWriters + 1, 0);
    for (uint8_t byte : bytes)
        ++counts[byte];
    for (int w = 1; w <= kWriters; ++w)
        EXPECT_EQ(counts[size_t(w)], size_t(kRecords) * 37);
    buffer->close();
}

// Letting go of the buffer closes it: the destination is closed and the
// writer thread is gone before the memory is (the sanitizer watches).
TEST(NDestStreamingBuffer, DestructionClosesAndJoins)
{
    NSmartPtr<TestDestination> destination = NMakeObject<TestDestination>();
    {
        NSmartPtr<NDestStreamingBuffer> buffer;
        NDestStreamingBuffer::create(destination, 32, buffer);
        ASSERT_EQ(buffer->write("abc", 3).m_code, 0);
        ASSERT_EQ(buffer->flush().m_code, 0);
    }
    EXPECT_TRUE(destination->closeCalled());
    EXPECT_EQ(destination->bytes().size(), 3u);

    // The same while a destination write is held.
    NSmartPtr<TestDestination> held = NMakeObject<TestDestination>();
    held->setOpen(false);
    {
        NSmartPtr<NDestStreamingBuffer> buffer;
        NDestStreamingBuffer::create(held, 32, buffer);
        ASSERT_EQ(buffer->write("abc", 3).m_code, 0);
        ASSERT_TRUE(held->waitForHeldWrite());
    }
    EXPECT_TRUE(held->closeCalled());
}

TEST(NDestStreamingBuffer, AnswersItsInterfaces)
{
    NSmartPtr<TestDestination> destination = NMakeObject<TestDestination>();
    NSmartPtr<NDestStreamingBuffer> buffer;
    NDestStreamingBuffer::create(destination, 16, buffer);
    EXPECT_STREQ(buffer->className(), "NDestStreamingBuffer");
    EXPECT_NE(NCast<NOutputStream>(buffer), nullptr);
    MDestStreamBuffer* view = NCast<MDestStreamBuffer>(buffer);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->capacity(), 16u);
    MOutputStreamFlush* flushing = NCast<MOutputStreamFlush>(buffer);
    ASSERT_NE(flushing, nullptr);
    ASSERT_EQ(buffer->write("ab", 2).m_code, 0);
    EXPECT_EQ(flushing->flush().m_code, 0);
    EXPECT_EQ(view->freeSpace(), 16u);
    MCancellable* cancellable = NCast<MCancellable>(buffer);
    ASSERT_NE(cancellable, nullptr);
    cancellable->cancel();
    EXPECT_TRUE(buffer->isClosed());
    EXPECT_TRUE(destination->closeCalled());
}

} // namespace
