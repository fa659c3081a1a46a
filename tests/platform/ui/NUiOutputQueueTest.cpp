#include "platform/ui/NUiOutputQueue.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "tests/support/TestTemporaryPath.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A blocking pipe, as a shell gives a program whose output goes to another
// program: the test reads it only when it chooses.
struct OutputPipe {
    OutputPipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~OutputPipe()
    {
        for (int fd : fds) {
            if (fd >= 0)
                close(fd);
        }
    }
    // Everything written so far, reading until nothing comes for 200 ms.
    std::string drain()
    {
        std::string all;
        char buffer[65536];
        for (;;) {
            pollfd ready { fds[0], POLLIN, 0 };
            if (poll(&ready, 1, 200) <= 0)
                return all;
            ssize_t n = read(fds[0], buffer, sizeof(buffer));
            if (n <= 0)
                return all;
            all.append(buffer, size_t(n));
        }
    }
    int fds[2] = { -1, -1 };
};

std::string outputLine(int number)
{
    char line[64];
    std::snprintf(line, sizeof(line), "[ui] line %08d of a reader that went away\n", number);
    return line;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// Nobody reads: 20 MB of lines never block the writer; what arrives later
// is whole lines in order, with a note where lines were left out, and the
// newest lines are there.
TEST(NUiOutputQueue, AnUnreadOutputNeverBlocksAndLosesOnlyWholeLines)
{
    OutputPipe pipe;
    NUiOutputQueue queue(pipe.fds[1], NUiOutputQueue::Kind::Lines, 64 * 1024);
    const int count = 400000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        queue.write(outputLine(i));
    EXPECT_LT(secondsSince(start), 30.0);
    EXPECT_GT(queue.droppedLines(), 0u);

    std::string all;
    for (int round = 0; round < 50; ++round) {
        all += pipe.drain();
        if (queue.flush(0.05))
            break;
    }
    all += pipe.drain();
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(all.back(), '\n');
    int last = -1;
    int notes = 0;
    size_t begin = 0;
    while (begin < all.size()) {
        size_t end = all.find('\n', begin);
        std::string line = all.substr(begin, end + 1 - begin);
        begin = end + 1;
        if (line.rfind("[ui] error: the output was not read; ", 0) == 0) {
            ++notes;
            continue;
        }
        int number = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "[ui] line %08d", &number), 1) << line;
        ASSERT_EQ(line, outputLine(number));
        EXPECT_GT(number, last);
        last = number;
    }
    EXPECT_GT(notes, 0);
    EXPECT_EQ(last, count - 1);
}

// While no writer thread can be made, what the output does not take at once
// waits (within the limit); once one can, it goes out whole and in order.
TEST(NUiOutputQueue, LinesWaitForAWriterThatCannotBeMadeYet)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("ui.outputThread", -1, -1); // until cleared
    std::string expected;
    {
        OutputPipe pipe;
        NUiOutputQueue queue(pipe.fds[1], NUiOutputQueue::Kind::Lines);
        // Until the pipe is full and a writer is wanted, then 64 KiB more,
        // well within the queue's limit.
        int i = 0;
        for (; faults->failures("ui.outputThread") == 0 && i < 1000000; ++i) {
            expected += outputLine(i);
            queue.write(outputLine(i));
        }
        ASSERT_GT(faults->failures("ui.outputThread"), 0u);
        for (size_t full = expected.size(); expected.size() < full + 64 * 1024; ++i) {
            expected += outputLine(i);
            queue.write(outputLine(i));
        }
        EXPECT_FALSE(queue.flush(0.05));
        std::string all = pipe.drain();
        EXPECT_LT(all.size(), expected.size());

        faults->clear("ui.outputThread");
        queue.write(outputLine(-1));
        expected += outputLine(-1);
        for (int round = 0; round < 50 && all.size() < expected.size(); ++round) {
            all += pipe.drain();
            (void)queue.flush(0.05);
        }
        all += pipe.drain();
        EXPECT_EQ(all, expected);
        EXPECT_EQ(queue.droppedLines(), 0u);
    }
    EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
}

// Screens replace one another while nobody reads: the reader finds the
// newest screen whole at the end.
TEST(NUiOutputQueue, UnreadScreensLeaveTheNewestWhole)
{
    OutputPipe pipe;
    NUiOutputQueue queue(pipe.fds[1], NUiOutputQueue::Kind::Screens, 64 * 1024);
    std::string screen;
    for (int i = 0; i < 2000; ++i) {
        screen = "\x1b[H\x1b[2J screen " + std::to_string(i) + " " + std::string(8000, char('a' + i % 26)) + " end\r\n";
        queue.write(screen);
    }
    std::string all;
    for (int round = 0; round < 50; ++round) {
        all += pipe.drain();
        if (queue.flush(0.05))
            break;
    }
    all += pipe.drain();
    ASSERT_GE(all.size(), screen.size());
    EXPECT_EQ(all.substr(all.size() - screen.size()), screen);
    EXPECT_LT(all.size(), 2000u * screen.size() / 4) << "old screens were written out one after another";
}

// A file takes everything, in order; a closed reader ends the writing
// without blocking or a signal.
TEST(NUiOutputQueue, FilesTakeEverythingAndAGoneReaderStopsTheWriting)
{
    std::string path = testpath::temporaryPattern("zu-output");
    int file = mkstemp(path.data());
    ASSERT_GE(file, 0);
    {
        NUiOutputQueue queue(file, NUiOutputQueue::Kind::Lines, 1024);
        for (int i = 0; i < 5000; ++i)
            queue.write(outputLine(i));
        EXPECT_TRUE(queue.flush(5.0));
        EXPECT_EQ(queue.droppedLines(), 0u);
    }
    off_t size = lseek(file, 0, SEEK_END);
    EXPECT_EQ(size, off_t(5000 * outputLine(0).size()));
    close(file);
    unlink(path.c_str());

    OutputPipe pipe;
    close(pipe.fds[0]);
    pipe.fds[0] = -1;
    NUiOutputQueue queue(pipe.fds[1], NUiOutputQueue::Kind::Lines);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i)
        queue.write(outputLine(i));
    EXPECT_TRUE(queue.flush(1.0));
    EXPECT_LT(secondsSince(start), 2.0);
}

// Stopping with a reader that never reads waits only as long as asked.
TEST(NUiOutputQueue, StopWaitsOnlyAsLongAsAsked)
{
    OutputPipe pipe;
    NUiOutputQueue queue(pipe.fds[1], NUiOutputQueue::Kind::Lines);
    for (int i = 0; i < 100000; ++i)
        queue.write(outputLine(i));
    auto start = std::chrono::steady_clock::now();
    queue.stop(0.2);
    double took = secondsSince(start);
    EXPECT_GE(took, 0.15);
    EXPECT_LT(took, 1.5);
    queue.write(outputLine(1));
}
