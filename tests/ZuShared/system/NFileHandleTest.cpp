#include "ZuShared/system/NFileHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/system/NFileHandlePosix.h"
#include "ZuShared/system/NPipePosix.h"
#include "ZuShared/thread/MRunLoopSource.h"
#include "tests/ZuShared/system/FileTestSupport.h"

using filetest::TemporaryDirectory;

namespace {

double handleSecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool handleIsCloseOnExec(int descriptor)
{
    int flags = fcntl(descriptor, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC);
}

bool handleDescriptorIsOpen(int descriptor)
{
    return fcntl(descriptor, F_GETFD) >= 0;
}

} // namespace

TEST(NFileHandle, OpenFormsAndTheirResults)
{
    TemporaryDirectory directory;
    filetest::ScopedUmask mask(022);
    std::string existing = directory.join("existing");
    ASSERT_TRUE(filetest::writeBytes(existing, "abc"));

    NSmartPtr<NFileHandle> handle;
    // Appending never creates.
    NFileHandle::handleForAppending(directory.string("missing"), handle);
    EXPECT_FALSE(handle);
    EXPECT_FALSE(filetest::exists(directory.join("missing")));
    EXPECT_EQ(NFileHandle::openForAppending(directory.string("missing"), handle).m_code, kNResultFileNotFound);
    EXPECT_EQ(NFileHandle::openForReading(directory.string("missing"), handle).m_code, kNResultFileNotFound);
    EXPECT_FALSE(handle) << "a failed open leaves the out handle alone";
    EXPECT_EQ(NFileHandle::openForReading(nullptr, handle).m_code, kNResultInvalidArguments);
    // A path through a regular file.
    EXPECT_LT(NFileHandle::openForReading(filetest::str(existing + "/x"), handle).m_code, 0);

    // Writing creates with 0644 and truncates.
    ASSERT_EQ(NFileHandle::openForWriting(directory.string("new"), handle).m_code, 0);
    struct stat status;
    ASSERT_EQ(stat(directory.join("new").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_TRUE(handleIsCloseOnExec(handle->descriptor()));
    NFileHandle::handleForWriting(filetest::str(existing), handle);
    ASSERT_TRUE(handle);
    EXPECT_EQ(filetest::readBytes(existing), "");

    // Appending adds at the end whatever the offset.
    ASSERT_TRUE(filetest::writeBytes(existing, "abc"));
    NFileHandle::handleForAppending(filetest::str(existing), handle);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->seek(0).m_code, 0);
    uint64_t count = 0;
    EXPECT_EQ(handle->write("de", 2, &count).m_code, 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(filetest::readBytes(existing), "abcde");

    if (geteuid() != 0) {
        chmod(existing.c_str(), 0);
        EXPECT_EQ(NFileHandle::openForReading(filetest::str(existing), handle).m_code, kNResultFileAccessDenied);
    }
}

TEST(NFileHandle, ReadWriteSeekAndEnd)
{
    TemporaryDirectory directory;
    NSmartPtr<NFileHandle> handle;
    ASSERT_EQ(NFileHandle::openForWriting(directory.string("f"), handle).m_code, 0);
    uint64_t count = 0;
    ASSERT_EQ(handle->write("0123456789", 10, &count).m_code, 0);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(handle->offset(), 10);
    // Writing to a write-only handle works; reading from it fails with a code.
    char buffer[16];
    EXPECT_LT(handle->read(buffer, sizeof buffer, &count).m_code, 0);
    EXPECT_EQ(handle->sync().m_code, 0);

    ASSERT_EQ(NFileHandle::openForReading(directory.string("f"), handle).m_code, 0);
    EXPECT_EQ(handle->seekToEnd(), 10);
    EXPECT_EQ(handle->read(buffer, sizeof buffer, &count).m_code, kNResultEOF);
    EXPECT_EQ(count, 0u);
    NSmartPtr<NMutableData> rest;
    handle->readToEnd(rest);
    EXPECT_FALSE(rest) << "at the end readToEnd answers null, not empty data";

    EXPECT_EQ(handle->seek(4).m_code, 0);
    EXPECT_EQ(handle->offset(), 4);
    handle->readToEnd(rest);
    ASSERT_TRUE(rest);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rest->bytes()), rest->length()), "456789");
    EXPECT_EQ(handle->seek(-1).m_code, kNResultFail);
    EXPECT_EQ(handle->write("x", 1, &count).m_code, kNResultFail) << "a read-only handle refuses writes with -1";

    // Positioned past the end: nothing to read.
    EXPECT_EQ(handle->seek(100).m_code, 0);
    handle->readToEnd(rest);
    EXPECT_FALSE(rest);
}

TEST(NFileHandle, ClosedHandleAnswersItsNotOpenValues)
{
    TemporaryDirectory directory;
    ASSERT_TRUE(filetest::writeBytes(directory.join("f"), "x"));
    NSmartPtr<NFileHandle> handle;
    ASSERT_EQ(NFileHandle::openForReading(directory.string("f"), handle).m_code, 0);
    int descriptor = handle->descriptor();
    EXPECT_EQ(handle->close().m_code, 0);
    EXPECT_FALSE(handleDescriptorIsOpen(descriptor));
    EXPECT_EQ(handle->close().m_code, kNResultFail);
    char byte;
    uint64_t count = 7;
    EXPECT_EQ(handle->read(&byte, 1, &count).m_code, kNResultFail);
    EXPECT_EQ(handle->write("x", 1, &count).m_code, kNResultFail);
    EXPECT_EQ(handle->seek(0).m_code, kNResultFail);
    EXPECT_EQ(handle->offset(), -1);
    EXPECT_EQ(handle->seekToEnd(), -1);
    EXPECT_EQ(handle->sync().m_code, kNResultFail);
    EXPECT_EQ(handle->descriptor(), -1);
    EXPECT_EQ(handle->waitForData(1).m_code, kNResultNotReady);
}

TEST(NFileHandle, OwnershipOfHandedInDescriptors)
{
    // Destroying a handle that does not own its descriptor leaves it open.
    int copy = dup(2);
    ASSERT_GE(copy, 0);
    {
        NSmartPtr<NFileHandle> handle;
        NFileHandle::withFileDescriptor(copy, false, handle);
        EXPECT_EQ(handle->descriptor(), copy);
    }
    EXPECT_TRUE(handleDescriptorIsOpen(copy));
    {
        NSmartPtr<NFileHandle> handle;
        NFileHandle::standardError(handle);
        EXPECT_EQ(handle->descriptor(), 2);
    }
    EXPECT_TRUE(handleDescriptorIsOpen(2));
    // close() closes even a descriptor it does not own.
    {
        NSmartPtr<NFileHandle> handle;
        NFileHandle::withFileDescriptor(copy, false, handle);
        EXPECT_EQ(handle->close().m_code, 0);
        EXPECT_FALSE(handleDescriptorIsOpen(copy));
    }
    // An owned one goes with the handle.
    copy = dup(2);
    {
        NSmartPtr<NFileHandle> handle;
        EXPECT_EQ(NFileHandle::openWithFileDescriptor(copy, handle, true).m_code, 0);
    }
    EXPECT_FALSE(handleDescriptorIsOpen(copy));

    NSmartPtr<NFileHandle> input;
    NFileHandle::standardInput(input);
    EXPECT_EQ(input->descriptor(), 0);
    NSmartPtr<NFileHandle> output;
    NFileHandle::standardOutput(output);
    EXPECT_EQ(output->descriptor(), 1);
    // The handle is a native run-loop source on its descriptor.
    MRunLoopSourceNative* source = NCast<MRunLoopSourceNative>(output);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->descriptor(), 1);
    EXPECT_NE(NCast<MRunLoopSource>(output), nullptr);
    EXPECT_NE(NCast<NFileHandlePosix>(output), nullptr);
}

TEST(NFileHandle, WaitForDataOnPipes)
{
    NSmartPtr<NPipePosix> pipe;
    NPipePosix::create(pipe);
    ASSERT_TRUE(pipe);
    NSmartPtr<NFileHandle> reader;
    NSmartPtr<NFileHandle> writer;
    pipe->readEnd(reader);
    pipe->writeEnd(writer);
    EXPECT_TRUE(handleIsCloseOnExec(reader->descriptor()));
    EXPECT_TRUE(handleIsCloseOnExec(writer->descriptor()));

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reader->waitForData(0.2).m_code, kNResultSocketEmpty);
    double waited = handleSecondsSince(start);
    EXPECT_GE(waited, 0.19);
    EXPECT_LT(waited, 0.6);

    uint64_t count = 0;
    ASSERT_EQ(writer->write("hi", 2, &count).m_code, 0);
    EXPECT_EQ(reader->waitForData(1).m_code, 0);
    char buffer[8];
    EXPECT_EQ(reader->read(buffer, sizeof buffer, &count).m_code, 0);
    EXPECT_EQ(count, 2u);

    EXPECT_EQ(writer->close().m_code, 0);
    EXPECT_EQ(reader->waitForData(1).m_code, kNResultEOF);
    EXPECT_EQ(reader->read(buffer, sizeof buffer, &count).m_code, kNResultEOF);
}

TEST(NFileHandle, WritingIntoABrokenPipeFailsInsteadOfKilling)
{
    NSmartPtr<NPipePosix> pipe;
    NPipePosix::create(pipe);
    ASSERT_TRUE(pipe);
    NSmartPtr<NFileHandle> reader;
    NSmartPtr<NFileHandle> writer;
    pipe->readEnd(reader);
    pipe->writeEnd(writer);
    ASSERT_EQ(reader->close().m_code, 0);
    uint64_t count = 0;
    EXPECT_EQ(writer->write("x", 1, &count).m_code, kNResultFail);
}

// A close from another thread ends a wait (within one half-second slice
// on an idle machine); the descriptor stays reserved while the waiter polls
// it, so a file opened in between cannot take its number. A close that the
// waiter does not notice leaves it waiting for its whole time, or for ever:
// the bound is half of that time, far above what a loaded machine or the
// thread sanitizer adds to the slice, and past it a byte written to the
// pipe ends such a wait, so that the test fails instead of hanging.
TEST(NFileHandle, CloseDuringWaitEndsItWithoutReusingTheDescriptor)
{
    constexpr double kWait = 20.0;
    for (double timeout : { kWait, -1.0 }) {
        SCOPED_TRACE(timeout);
        NSmartPtr<NPipePosix> pipe;
        NPipePosix::create(pipe);
        ASSERT_TRUE(pipe);
        NSmartPtr<NFileHandle> reader;
        NSmartPtr<NFileHandle> writer;
        pipe->readEnd(reader);
        pipe->writeEnd(writer);
        int number = reader->descriptor();

        std::atomic<int32_t> answer { 1 };
        std::atomic<bool> waiting { false };
        std::atomic<bool> ended { false };
        std::thread waiter([&] {
            waiting = true;
            answer = reader->waitForData(timeout).m_code;
            ended = true;
        });
        while (!waiting)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(reader->close().m_code, 0);
        EXPECT_EQ(reader->descriptor(), -1);
        int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        EXPECT_NE(opened, number) << "the waiter's descriptor was handed out again";
        while (!ended && handleSecondsSince(start) < kWait / 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        bool endedByTheClose = ended;
        if (!endedByTheClose) {
            uint64_t count = 0;
            (void)writer->write("x", 1, &count);
        }
        waiter.join();
        EXPECT_TRUE(endedByTheClose) << "the close did not end the wait within " << kWait / 2 << " s";
        EXPECT_EQ(answer.load(), kNResultCancelled);
        ::close(opened);
        EXPECT_FALSE(handleDescriptorIsOpen(number)) << "the last waiter closes the descriptor";
    }
}

TEST(NFileHandle, WholeFileIntoDataAndString)
{
    TemporaryDirectory directory;
    std::string bytes;
    for (int i = 0; i < 5000; ++i)
        bytes += char('a' + i % 26);
    ASSERT_TRUE(filetest::writeBytes(directory.join("big"), bytes));
    ASSERT_TRUE(filetest::writeBytes(directory.join("empty"), ""));
    ASSERT_TRUE(filetest::writeBytes(directory.join("text"), "gr\xC3\xBC\xC3\x9F"));
    ASSERT_TRUE(filetest::writeBytes(directory.join("bad"), "\xFF\xFE"));

    NSmartPtr<NMutableData> data;
    NData::withContentsOfFile(directory.string("big"), data);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()), bytes);
    NData::withContentsOfFile(directory.string("empty"), data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->length(), 0u);
    NData::withContentsOfFile(directory.string("missing"), data);
    EXPECT_FALSE(data);
    // A directory opens but cannot be read.
    NData::withContentsOfFile(filetest::str(directory.path()), data);
    EXPECT_FALSE(data);

    NSmartPtr<NString> string;
    NString::withContentsOfFile(directory.string("text"), kNStringEncodingUTF8, string);
    ASSERT_TRUE(string);
    EXPECT_EQ(string->length(), 4u);
    EXPECT_EQ(string->characterAtIndex(2), 0xFC);
    NString::withContentsOfFile(directory.string("bad"), kNStringEncodingUTF8, string);
    EXPECT_FALSE(string);
    NString::withContentsOfFile(directory.string("missing"), kNStringEncodingUTF8, string);
    EXPECT_FALSE(string);
}
