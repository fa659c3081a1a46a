#include "ZuShared/stream/NFileOutputStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/stream/MStreamSeeking.h"
#include "ZuShared/system/NFileHandle.h"
#include "ZuShared/system/NPipePosix.h"
#include "tests/ZuShared/system/FileTestSupport.h"

using filetest::TemporaryDirectory;

TEST(NFileOutputStream, WritesSeeksAndFlushes)
{
    TemporaryDirectory directory;
    filetest::ScopedUmask mask(022);
    ASSERT_TRUE(filetest::writeBytes(directory.join("f"), "old contents", 0600));
    NSmartPtr<NFileOutputStream> stream;
    NFileOutputStream::withPath(directory.string("f"), stream);
    ASSERT_TRUE(stream);
    EXPECT_EQ(filetest::readBytes(directory.join("f")), "") << "opening truncates";
    EXPECT_NE(NCast<MOutputStreamFlush>(stream), nullptr);
    EXPECT_EQ(NCast<MStreamSeeking>(stream), nullptr);

    EXPECT_EQ(stream->write("hello world", 11).m_code, 0);
    EXPECT_EQ(stream->tell(), 11);
    EXPECT_EQ(stream->seek(-1).m_code, kNResultFail);
    EXPECT_EQ(stream->tell(), 11) << "a negative seek does not touch the file";
    EXPECT_EQ(stream->seek(6).m_code, 0);
    EXPECT_EQ(stream->write("WORLD", 5).m_code, 0);
    EXPECT_EQ(stream->seekToEnd(), 11);
    EXPECT_EQ(stream->flush().m_code, 0);
    EXPECT_EQ(stream->sync().m_code, 0);
    EXPECT_EQ(filetest::readBytes(directory.join("f")), "hello WORLD");
    EXPECT_EQ(stream->totalBytesWritten(), 0u) << "file streams keep no statistics";

    // close() sets the flag only: the stream still writes.
    stream->close();
    EXPECT_TRUE(stream->isClosed());
    EXPECT_EQ(stream->write("!", 1).m_code, 0);
    EXPECT_EQ(filetest::readBytes(directory.join("f")), "hello WORLD!");

    NFileOutputStream::withPath(directory.string("new"), stream);
    ASSERT_TRUE(stream);
    struct stat status;
    ASSERT_EQ(stat(directory.join("new").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST(NFileOutputStream, CreationFormsAndFailures)
{
    TemporaryDirectory directory;
    NSmartPtr<NFileOutputStream> stream;
    NFileOutputStream::withPath(directory.string("no/such/file"), stream);
    EXPECT_FALSE(stream);
    EXPECT_EQ(NFileOutputStream::open(directory.string("no/such/file"), stream).m_code, kNResultFail);
    EXPECT_FALSE(stream);
    EXPECT_EQ(NFileOutputStream::open(directory.string("ok"), stream).m_code, 0);
    EXPECT_TRUE(stream);
    NFileOutputStream::withFileHandle(nullptr, stream);
    EXPECT_FALSE(stream);

    NFileOutputStream::create(stream);
    EXPECT_EQ(stream->write("x", 1).m_code, kNResultNotReady);
    EXPECT_EQ(stream->sync().m_code, kNResultNotReady);
    EXPECT_EQ(stream->tell(), -1);
    EXPECT_EQ(stream->seek(0).m_code, kNResultFail);
    EXPECT_EQ(stream->setFileHandle(nullptr).m_code, kNResultFail);

    NFileOutputStream::standardOutput(stream);
    ASSERT_TRUE(stream);
    NSmartPtr<NFileHandle> handle;
    stream->fileHandle(handle);
    EXPECT_EQ(handle->descriptor(), 1);
}

// A non-blocking pipe with room for less than the write takes only part of
// it: the stream reports -103. Into a pipe without a reader, the handle's
// -1.
TEST(NFileOutputStream, ShortAndFailedWrites)
{
    NSmartPtr<NPipePosix> pipe;
    NPipePosix::create(pipe);
    ASSERT_TRUE(pipe);
    NSmartPtr<NFileHandle> reader;
    NSmartPtr<NFileHandle> writer;
    pipe->readEnd(reader);
    pipe->writeEnd(writer);
    int descriptor = writer->descriptor();
    int capacity = fcntl(descriptor, F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    ASSERT_EQ(fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK), 0);
    NSmartPtr<NFileOutputStream> stream;
    NFileOutputStream::withFileHandle(writer, stream);
    std::string big(size_t(capacity) * 2, 'p');
    EXPECT_EQ(stream->write(big.data(), big.size()).m_code, kNResultEOF);
    // Full: the next write fails outright.
    EXPECT_EQ(stream->write("x", 1).m_code, kNResultFail);
    ASSERT_EQ(reader->close().m_code, 0);
    EXPECT_EQ(stream->write("x", 1).m_code, kNResultFail);
}
