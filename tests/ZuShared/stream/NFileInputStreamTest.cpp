#include "ZuShared/stream/NFileInputStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/system/NFileHandle.h"
#include "ZuShared/system/NPipePosix.h"
#include "ZuShared/thread/MRunLoopSource.h"
#include "tests/ZuShared/system/FileTestSupport.h"

using filetest::TemporaryDirectory;

TEST(NFileInputStream, ReadsSeeksAndEnds)
{
    TemporaryDirectory directory;
    std::string bytes;
    for (int i = 0; i < 5000; ++i)
        bytes += char('A' + i % 23);
    ASSERT_TRUE(filetest::writeBytes(directory.join("f"), bytes));

    NSmartPtr<NFileInputStream> stream;
    NFileInputStream::withPath(directory.string("f"), stream);
    ASSERT_TRUE(stream);
    EXPECT_NE(NCast<MStreamSeeking>(stream), nullptr);
    EXPECT_NE(NCast<NInputStream>(stream), nullptr);
    EXPECT_NE(NCast<MRunLoopSourcePoll>(stream), nullptr);

    NSmartPtr<NMutableData> all;
    stream->readToEnd(all);
    ASSERT_TRUE(all);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(all->bytes()), all->length()), bytes);
    char buffer[16];
    uint64_t got = 9;
    EXPECT_EQ(stream->read(buffer, sizeof buffer, &got).m_code, kNResultEOF);
    EXPECT_EQ(got, 0u);

    EXPECT_EQ(stream->seek(4990).m_code, 0);
    EXPECT_EQ(stream->tell(), 4990u);
    EXPECT_EQ(stream->readFully(buffer, 16, &got).m_code, kNResultEOF);
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(stream->seekToEnd(), 5000u);
    EXPECT_EQ(stream->seek(uint64_t(1) << 63).m_code, kNResultFail);
    EXPECT_EQ(stream->wait(0).m_code, 0) << "a regular file is always readable";

    // Native run-loop source: the handle's descriptor.
    NSmartPtr<MRunLoopSource> source;
    stream->runLoopSource(source);
    MRunLoopSourceNative* native = NCast<MRunLoopSourceNative>(source.get());
    ASSERT_NE(native, nullptr);
    NSmartPtr<NFileHandle> handle;
    stream->fileHandle(handle);
    EXPECT_EQ(native->descriptor(), handle->descriptor());

    // Closing closes the handle as well.
    stream->close();
    EXPECT_TRUE(stream->isClosed());
    EXPECT_EQ(handle->descriptor(), -1);
    EXPECT_EQ(stream->tell(), UINT64_MAX);
}

TEST(NFileInputStream, CreationForms)
{
    TemporaryDirectory directory;
    ASSERT_TRUE(filetest::writeBytes(directory.join("f"), "x"));
    NSmartPtr<NFileInputStream> stream;
    NFileInputStream::withPath(directory.string("missing"), stream);
    EXPECT_FALSE(stream);
    NFileInputStream::createWithPath(directory.string("missing"), stream);
    EXPECT_FALSE(stream);
    EXPECT_EQ(NFileInputStream::open(directory.string("missing"), stream).m_code, kNResultFail);
    EXPECT_FALSE(stream);
    EXPECT_EQ(NFileInputStream::open(directory.string("f"), stream).m_code, 0);
    EXPECT_TRUE(stream);
    NFileInputStream::createWithPath(directory.string("f"), stream);
    EXPECT_TRUE(stream);
    NFileInputStream::withFileHandle(nullptr, stream);
    EXPECT_FALSE(stream);

    // Without a handle.
    NFileInputStream::create(stream);
    ASSERT_TRUE(stream);
    char byte;
    uint64_t got = 0;
    EXPECT_EQ(stream->read(&byte, 1, &got).m_code, kNResultNotReady);
    EXPECT_EQ(stream->wait(0).m_code, kNResultNotReady);
    EXPECT_EQ(stream->tell(), UINT64_MAX);
    NSmartPtr<MRunLoopSource> source;
    stream->runLoopSource(source);
    EXPECT_FALSE(source);
    stream->close();
    EXPECT_EQ(stream->setFileHandle(nullptr).m_code, kNResultFail);
    EXPECT_EQ(stream->openPath(directory.string("missing")).m_code, kNResultFail);
    EXPECT_EQ(stream->openPath(directory.string("f")).m_code, 0);
    EXPECT_EQ(stream->read(&byte, 1, &got).m_code, 0);
    EXPECT_EQ(byte, 'x');
}

TEST(NFileInputStream, WaitsOnAPipeAndACloseEndsTheWait)
{
    NSmartPtr<NPipePosix> pipe;
    NPipePosix::create(pipe);
    ASSERT_TRUE(pipe);
    NSmartPtr<NFileHandle> reader;
    NSmartPtr<NFileHandle> writer;
    pipe->readEnd(reader);
    pipe->writeEnd(writer);
    NSmartPtr<NFileInputStream> stream;
    NFileInputStream::withFileHandle(reader, stream);
    EXPECT_EQ(stream->wait(0.05).m_code, kNResultSocketEmpty);
    EXPECT_EQ(stream->pollEvents(kNPollEventRead), 0u);

    std::atomic<int32_t> answer { 1 };
    std::thread waiter([&] { answer = stream->wait(10).m_code; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto start = std::chrono::steady_clock::now();
    stream->cancel();
    waiter.join();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.75);
    EXPECT_EQ(answer.load(), kNResultCancelled);
    EXPECT_TRUE(stream->isClosed());
}
