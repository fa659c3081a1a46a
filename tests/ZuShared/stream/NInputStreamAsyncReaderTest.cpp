#include "ZuShared/stream/NInputStreamAsyncReader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <thread>
#include <string>
#include <vector>

#include "ZuShared/stream/NDataInputStream.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/support/NScriptedInputStream.h"

namespace {

// Turns the loop in short runs until the condition holds or two seconds pass.
bool pumpUntil(NRunLoop* loop, const std::function<bool()>& done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        (void)loop->run(0.005);
    }
    return true;
}

// Records the completions it gets and the thread they ran on.
class ReadRecorder : public NObject {
    N_CLASS(ReadRecorder, NObject)
public:
    void done(int32_t code)
    {
        m_codes.push_back(code);
        m_thread = std::this_thread::get_id();
    }
    std::vector<int32_t> m_codes;
    std::thread::id m_thread;
};

struct AsyncFixture : testing::Test {
    void SetUp() override
    {
        NIOLoop::create(loop);
        ASSERT_TRUE(loop);
        stream = NMakeObject<NScriptedInputStream>();
        recorder = NMakeObject<ReadRecorder>();
        reader = NMakeObject<NInputStreamAsyncReader>();
    }
    NSmartPtr<NInputStreamReadCompletion> completion()
    {
        return NInputStreamReadCompletion::create(recorder.get(), &ReadRecorder::done);
    }

    NSmartPtr<NIOLoop> loop;
    NSmartPtr<NScriptedInputStream> stream;
    NSmartPtr<ReadRecorder> recorder;
    NSmartPtr<NInputStreamAsyncReader> reader;
};

TEST_F(AsyncFixture, DataAlreadyThereCompletesWithoutASource)
{
    stream->feed(std::vector<uint8_t> { 1, 2, 3 });
    uint8_t buffer[8] = {};
    uint64_t count = 0;
    reader->read(stream, loop, buffer, sizeof buffer, &count, completion());
    EXPECT_EQ(loop->sourceCount(), 0);
    EXPECT_TRUE(recorder->m_codes.empty()); // not before the loop turns
    ASSERT_TRUE(pumpUntil(loop, [&] { return !recorder->m_codes.empty(); }));
    EXPECT_EQ(recorder->m_codes, std::vector<int32_t> { 0 });
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(buffer[2], 3);
    EXPECT_EQ(recorder->m_thread, std::this_thread::get_id());
}

TEST_F(AsyncFixture, WaitsForDataOnTheStreamsSource)
{
    uint8_t buffer[8] = {};
    uint64_t count = 0;
    reader->read(stream, loop, buffer, sizeof buffer, &count, completion());
    EXPECT_EQ(loop->sourceCount(), 1);
    (void)loop->run(0.02);
    EXPECT_TRUE(recorder->m_codes.empty());
    std::thread feeder([&] { stream->feed(std::vector<uint8_t> { 9, 8 }); });
    ASSERT_TRUE(pumpUntil(loop, [&] { return !recorder->m_codes.empty(); }));
    feeder.join();
    EXPECT_EQ(recorder->m_codes, std::vector<int32_t> { 0 });
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(buffer[0], 9);
    EXPECT_EQ(loop->sourceCount(), 0);
}

TEST_F(AsyncFixture, ErrorAndEndEventsComplete)
{
    struct Case {
        bool fail;
        int32_t expected;
    };
    const Case cases[] = { { true, kNResultFail }, { false, kNResultEOF } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        NSmartPtr<NScriptedInputStream> watched = NMakeObject<NScriptedInputStream>();
        NSmartPtr<ReadRecorder> results = NMakeObject<ReadRecorder>();
        uint8_t buffer[4];
        reader->read(watched, loop, buffer, 4, nullptr, NInputStreamReadCompletion::create(results.get(), &ReadRecorder::done));
        EXPECT_EQ(loop->sourceCount(), 1);
        if (c.fail)
            watched->fail(kNResultSocketResetByPeer);
        else
            watched->end();
        ASSERT_TRUE(pumpUntil(loop, [&] { return !results->m_codes.empty(); }));
        EXPECT_EQ(results->m_codes, std::vector<int32_t> { c.expected });
        EXPECT_EQ(loop->sourceCount(), 0);
    }
}

TEST_F(AsyncFixture, CancelBeforeDataNeverCompletes)
{
    uint8_t buffer[4];
    reader->read(stream, loop, buffer, 4, nullptr, completion());
    EXPECT_EQ(loop->sourceCount(), 1);
    reader->cancel();
    EXPECT_EQ(loop->sourceCount(), 0);
    stream->feed(std::vector<uint8_t> { 1 });
    (void)loop->run(0.03);
    EXPECT_TRUE(recorder->m_codes.empty());
    // The completion's target was let go.
    EXPECT_EQ(recorder->retainCount(), 1);
}

TEST_F(AsyncFixture, CancelDropsAQueuedRead)
{
    stream->feed(std::vector<uint8_t> { 1 });
    uint8_t buffer[4];
    reader->read(stream, loop, buffer, 4, nullptr, completion());
    reader->cancel();
    (void)loop->run(0.03);
    EXPECT_TRUE(recorder->m_codes.empty());
}

TEST_F(AsyncFixture, ReadFullyGathersPieces)
{
    stream->setChunkLimit(3);
    std::vector<uint8_t> bytes(20);
    std::iota(bytes.begin(), bytes.end(), uint8_t(1));
    stream->feed(bytes.data(), 7);
    std::vector<uint8_t> out(20);
    reader->readFully(stream, loop, out.data(), 20, completion());
    (void)loop->run(0.02);
    EXPECT_TRUE(recorder->m_codes.empty());
    stream->feed(bytes.data() + 7, 13);
    ASSERT_TRUE(pumpUntil(loop, [&] { return !recorder->m_codes.empty(); }));
    EXPECT_EQ(recorder->m_codes, std::vector<int32_t> { 0 });
    EXPECT_EQ(out, bytes);
}

TEST_F(AsyncFixture, ReadFullyReportsAnEarlyEnd)
{
    stream->feed(std::vector<uint8_t> { 1, 2, 3 });
    stream->end();
    std::vector<uint8_t> out(8);
    reader->readFully(stream, loop, out.data(), 8, completion());
    ASSERT_TRUE(pumpUntil(loop, [&] { return !recorder->m_codes.empty(); }));
    EXPECT_EQ(recorder->m_codes, std::vector<int32_t> { kNResultEOF });
}

TEST_F(AsyncFixture, ReadFullyOfNothingCompletesOnTheLoop)
{
    reader->readFully(stream, loop, nullptr, 0, completion());
    EXPECT_TRUE(recorder->m_codes.empty());
    ASSERT_TRUE(pumpUntil(loop, [&] { return !recorder->m_codes.empty(); }));
    EXPECT_EQ(recorder->m_codes, std::vector<int32_t> { 0 });
}

// The caller may let go of the reader right after starting it: the reader
// lives until its completion has run, and then goes away.
TEST_F(AsyncFixture, ReaderLivesThroughItsRead)
{
    uint8_t buffer[4];
    reader->read(stream, loop, buffer, 4, nullptr, completion());
    reader = nullptr;
    stream->feed(std::vector<uint8_t> { 5 });
    ASSERT_TRUE(pumpUntil(loop, [&] { return !recorder->m_codes.empty(); }));
    EXPECT_EQ(recorder->m_codes, std::vector<int32_t> { 0 });
    EXPECT_EQ(loop->sourceCount(), 0);
}

TEST_F(AsyncFixture, AMemoryStreamReadsToItsEnd)
{
    const uint8_t bytes[5] = { 1, 2, 3, 4, 5 };
    NSmartPtr<NDataInputStream> memory;
    NDataInputStream::withBytes(bytes, 5, memory);
    uint8_t out[5] = {};
    reader->readFully(memory, loop, out, 5, completion());
    ASSERT_TRUE(pumpUntil(loop, [&] { return !recorder->m_codes.empty(); }));
    EXPECT_EQ(recorder->m_codes, std::vector<int32_t> { 0 });
    EXPECT_EQ(out[4], 5);
    uint64_t count = 9;
    reader->read(memory, loop, out, 5, &count, completion());
    ASSERT_TRUE(pumpUntil(loop, [&] { return recorder->m_codes.size() == 2; }));
    EXPECT_EQ(recorder->m_codes[1], kNResultEOF);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(loop->sourceCount(), 0);
}

} // namespace

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// The read end of a pipe as a run-loop source, the way socket streams hand
// out their descriptor.
class PipeReadSource : public NObject, public MRunLoopSourceNative {
    N_CLASS(PipeReadSource, NObject, MRunLoopSourceNative)
public:
    explicit PipeReadSource(int fd)
        : m_fd(fd)
    {
    }
    int descriptor() override { return m_fd; }
    int m_fd;
};

// An input stream over the read end of a non-blocking pipe.
class PipeInputStream : public NInputStream {
    N_CLASS(PipeInputStream, NInputStream)
public:
    explicit PipeInputStream(int fd)
        : m_fd(fd)
        , m_source(NMakeObject<PipeReadSource>(fd))
    {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~PipeInputStream() override { ::close(m_fd); }

    NResult wait(double seconds) override
    {
        pollfd item { m_fd, POLLIN, 0 };
        int ready = poll(&item, 1, int(seconds * 1000));
        if (ready < 0)
            return NResult { kNResultFail };
        if (!ready)
            return NResult { kNResultSocketEmpty };
        return NResult { kNResultOK }; // data or the end: a read tells which
    }
    NResult read(void* buffer, uint64_t length, uint64_t* got) override
    {
        ssize_t n = ::read(m_fd, buffer, size_t(length));
        if (n < 0)
            return NResult { errno == EAGAIN ? kNResultSocketEmpty : kNResultFail };
        *got = uint64_t(n);
        return NResult { n == 0 ? kNResultEOF : kNResultOK };
    }
    void runLoopSource(NSmartPtr<MRunLoopSource>& out) override { out = static_cast<MRunLoopSourceNative*>(m_source.get()); }

private:
    int m_fd;
    NSmartPtr<PipeReadSource> m_source;
};

struct PipeFixture : AsyncFixture {
    void SetUp() override
    {
        AsyncFixture::SetUp();
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        writeEnd = fds[1];
        pipeStream = NMakeObject<PipeInputStream>(fds[0]);
    }
    void TearDown() override
    {
        if (writeEnd >= 0)
            ::close(writeEnd);
    }
    int writeEnd = -1;
    NSmartPtr<PipeInputStream> pipeStream;
};

TEST_F(PipeFixture, WatchesTheStreamsDescriptor)
{
    uint8_t buffer[16] = {};
    uint64_t count = 0;
    reader->read(pipeStream, loop, buffer, sizeof buffer, &count, completion());
    EXPECT_EQ(loop->sourceCount(), 1);
    (void)loop->run(0.02);
    EXPECT_TRUE(recorder->m_codes.empty());
    ASSERT_EQ(write(writeEnd, "hello", 5), 5);
    ASSERT_TRUE(pumpUntil(loop, [&] { return !recorder->m_codes.empty(); }));
    EXPECT_EQ(recorder->m_codes, std::vector<int32_t> { 0 });
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "hello");
    EXPECT_EQ(loop->sourceCount(), 0);
}

TEST_F(PipeFixture, TheWriterClosingEndsTheRead)
{
    std::vector<uint8_t> out(32);
    reader->readFully(pipeStream, loop, out.data(), out.size(), completion());
    ASSERT_EQ(write(writeEnd, "abc", 3), 3);
    (void)loop->run(0.02);
    ::close(writeEnd);
    writeEnd = -1;
    ASSERT_TRUE(pumpUntil(loop, [&] { return !recorder->m_codes.empty(); }));
    EXPECT_EQ(recorder->m_codes, std::vector<int32_t> { kNResultEOF });
    EXPECT_EQ(loop->sourceCount(), 0);
}

} // namespace
