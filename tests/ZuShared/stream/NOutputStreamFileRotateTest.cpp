#include "ZuShared/stream/NOutputStreamFileRotate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/ZuShared/system/FileTestSupport.h"

using filetest::TemporaryDirectory;

namespace {

// The contents of the log and its numbered backups: "" for the log itself,
// ".1" and so on for the backups; missing files are left out.
std::map<std::string, std::string> rotateFiles(const std::string& path, int highest = 7)
{
    std::map<std::string, std::string> files;
    if (filetest::exists(path))
        files[""] = filetest::readBytes(path);
    for (int i = 1; i <= highest; ++i) {
        std::string name = path + "." + std::to_string(i);
        if (filetest::exists(name))
            files["." + std::to_string(i)] = filetest::readBytes(name);
    }
    return files;
}

NSmartPtr<NOutputStreamFileRotate> rotateOpen(const std::string& path, int64_t maximumSize, int64_t maximumCount,
    int32_t expected = 0)
{
    NSmartPtr<NOutputStreamFileRotate> stream = NMakeObject<NOutputStreamFileRotate>();
    EXPECT_EQ(stream->setFile(filetest::str(path), maximumSize, maximumCount).m_code, expected);
    return stream;
}

} // namespace

TEST(NOutputStreamFileRotate, RotatesOnlyWhenStrictlyAboveTheMaximum)
{
    TemporaryDirectory directory;
    std::string path = directory.join("agentQC.log");
    NSmartPtr<NOutputStreamFileRotate> stream = rotateOpen(path, 100, 5);
    EXPECT_TRUE(stream->hasOpenFile());
    EXPECT_TRUE(filetest::exists(path)) << "the file is created at once";

    // Exactly the maximum stays.
    std::string hundred(100, 'h');
    EXPECT_EQ(stream->write(hundred.data(), hundred.size()).m_code, 0);
    EXPECT_EQ(rotateFiles(path), (std::map<std::string, std::string> { { "", hundred } }));

    // 60 + 60: the 120-byte file becomes ".1", a new empty one starts.
    TemporaryDirectory second;
    path = second.join("agentQC.log");
    stream = rotateOpen(path, 100, 5);
    std::string a(60, 'a');
    std::string b(60, 'b');
    EXPECT_EQ(stream->write(a.data(), a.size()).m_code, 0);
    EXPECT_EQ(stream->write(b.data(), b.size()).m_code, 0);
    EXPECT_EQ(rotateFiles(path), (std::map<std::string, std::string> { { "", "" }, { ".1", a + b } }));
    EXPECT_EQ(stream->currentSize(), 0);
    EXPECT_EQ(stream->write("next", 4).m_code, 0);
    EXPECT_EQ(filetest::readBytes(path), "next");
    EXPECT_EQ(stream->currentSize(), 4);
}

TEST(NOutputStreamFileRotate, ExistingFilesAreAppendedToOrRotatedAtOpen)
{
    TemporaryDirectory directory;
    std::string path = directory.join("log");
    ASSERT_TRUE(filetest::writeBytes(path, std::string(50, 'o')));
    NSmartPtr<NOutputStreamFileRotate> stream = rotateOpen(path, 100, 5);
    EXPECT_EQ(stream->currentSize(), 50);
    EXPECT_EQ(stream->write("+", 1).m_code, 0);
    EXPECT_EQ(filetest::readBytes(path), std::string(50, 'o') + "+");

    std::string big(150, 'x');
    ASSERT_TRUE(filetest::writeBytes(path, big));
    stream = rotateOpen(path, 100, 5);
    EXPECT_EQ(rotateFiles(path), (std::map<std::string, std::string> { { "", "" }, { ".1", big } }));
}

TEST(NOutputStreamFileRotate, ShiftingStopsAtTheFirstGapAndDropsTheOldest)
{
    struct Case {
        const char* name;
        int64_t maximumCount;
        std::vector<int> present;
        std::map<std::string, std::string> after;
    };
    // Backup n holds "bn"; the rotated file holds "current".
    const Case cases[] = {
        { "gap at 3", 5, { 1, 2, 4, 5 },
            { { "", "" }, { ".1", "current" }, { ".2", "b1" }, { ".3", "b2" }, { ".4", "b4" }, { ".5", "b5" } } },
        { "all present", 5, { 1, 2, 3, 4, 5 },
            { { "", "" }, { ".1", "current" }, { ".2", "b1" }, { ".3", "b2" }, { ".4", "b3" }, { ".5", "b4" } } },
        { "none present", 5, {}, { { "", "" }, { ".1", "current" } } },
        { "beyond the count untouched", 2, { 1, 2, 3 },
            { { "", "" }, { ".1", "current" }, { ".2", "b1" }, { ".3", "b3" } } },
        { "count 0 is like 1", 0, { 1, 2 }, { { "", "" }, { ".1", "current" }, { ".2", "b2" } } },
        { "count 1", 1, { 1 }, { { "", "" }, { ".1", "current" } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory directory;
        std::string path = directory.join("agentQC.log");
        for (int number : c.present)
            ASSERT_TRUE(filetest::writeBytes(path + "." + std::to_string(number), "b" + std::to_string(number)));
        NSmartPtr<NOutputStreamFileRotate> stream = rotateOpen(path, 5, c.maximumCount);
        EXPECT_EQ(stream->write("current", 7).m_code, 0);
        EXPECT_EQ(rotateFiles(path), c.after);
    }
}

TEST(NOutputStreamFileRotate, OpenFailuresAreReportedOnEveryWrite)
{
    TemporaryDirectory directory;
    std::string path = directory.join("missing-folder/agentQC.log");
    NSmartPtr<NOutputStreamFileRotate> stream = rotateOpen(path, 100, 5, kNResultFail);
    EXPECT_FALSE(stream->hasOpenFile());
    testing::internal::CaptureStdout();
    EXPECT_EQ(stream->write("x", 1).m_code, kNResultFail);
    EXPECT_EQ(stream->write("x", 1).m_code, kNResultFail);
    std::string console = testing::internal::GetCapturedStdout();
    std::string expected = "Failed to open log file at " + path + "\n";
    size_t first = console.find(expected);
    ASSERT_NE(first, std::string::npos) << console;
    EXPECT_NE(console.find(expected, first + 1), std::string::npos) << "printed at each try";
    // A time-stamped console line: "HH:MM:SS.mmm " before the text.
    ASSERT_GE(first, 13u);
    EXPECT_EQ(console[first - 1], ' ');
    EXPECT_EQ(console[first - 5], '.');

    // Once the folder exists the next write opens the file.
    ASSERT_EQ(mkdir(directory.join("missing-folder").c_str(), 0755), 0);
    EXPECT_EQ(stream->write("ok", 2).m_code, 0);
    EXPECT_EQ(filetest::readBytes(path), "ok");
}

TEST(NOutputStreamFileRotate, FailedRotationLeavesNoFileAndIsRetried)
{
    // A log name one byte short of the longest a directory takes: its ".1"
    // cannot be made, so every rotation fails.
    TemporaryDirectory directory;
    std::string path = directory.join(std::string(254, 'n'));
    NSmartPtr<NOutputStreamFileRotate> stream = rotateOpen(path, 10, 5);
    EXPECT_EQ(stream->write("0123456789ab", 12).m_code, kNResultFail);
    EXPECT_FALSE(stream->hasOpenFile());
    testing::internal::CaptureStdout();
    EXPECT_EQ(stream->write("more", 4).m_code, kNResultFail) << "the reopened file is still too large";
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("Failed to open log file at"), std::string::npos);
    EXPECT_EQ(filetest::readBytes(path), "0123456789ab") << "the refused bytes are not written";
}

TEST(NOutputStreamFileRotate, FailedWriteClosesTheFileUntilTheNextWrite)
{
    TemporaryDirectory directory;
    std::string path = directory.join("full.log");
    ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
    NSmartPtr<NOutputStreamFileRotate> stream = rotateOpen(path, 1000, 5);
    ASSERT_TRUE(stream->hasOpenFile());
    EXPECT_EQ(stream->write("x", 1).m_code, kNResultFail);
    EXPECT_FALSE(stream->hasOpenFile());
    EXPECT_EQ(stream->currentSize(), int64_t(strlen("/dev/full"))) << "the failed bytes are not counted";
    EXPECT_EQ(stream->write("x", 1).m_code, kNResultFail);
    EXPECT_FALSE(stream->hasOpenFile());
}

TEST(NOutputStreamFileRotate, ClosedStreamKeepsWriting)
{
    TemporaryDirectory directory;
    std::string path = directory.join("log");
    NSmartPtr<NOutputStreamFileRotate> stream = rotateOpen(path, 100, 5);
    stream->close();
    EXPECT_EQ(stream->write("after", 5).m_code, 0);
    EXPECT_EQ(filetest::readBytes(path), "after");
}

// Lines written from several threads at once never mix inside a line, and
// none is lost across rotations.
TEST(NOutputStreamFileRotate, LinesFromManyThreadsStayWhole)
{
    TemporaryDirectory directory;
    std::string path = directory.join("log");
    NSmartPtr<NOutputStreamFileRotate> stream = rotateOpen(path, 1000, 30);
    constexpr int kThreads = 4;
    constexpr int kLines = 150;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                char line[32];
                int length = snprintf(line, sizeof line, "thread %d line %04d\n", t, i);
                EXPECT_EQ(stream->write(line, uint64_t(length)).m_code, 0);
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    std::map<std::string, std::string> files = rotateFiles(path, 40);
    EXPECT_GE(files.size(), 5u);
    std::string all;
    for (int i = 40; i >= 1; --i) {
        auto found = files.find("." + std::to_string(i));
        if (found != files.end()) {
            EXPECT_LE(found->second.size(), 1000u + 20u);
            EXPECT_GT(found->second.size(), 1000u);
            all += found->second;
        }
    }
    all += files[""];
    std::vector<int> next(kThreads, 0);
    size_t at = 0;
    int lines = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        int thread = -1;
        int number = -1;
        ASSERT_EQ(sscanf(all.substr(at, end - at).c_str(), "thread %d line %d", &thread, &number), 2)
            << all.substr(at, end - at);
        ASSERT_GE(thread, 0);
        ASSERT_LT(thread, kThreads);
        EXPECT_EQ(number, next[thread]++) << "each thread's lines in order";
        at = end + 1;
        ++lines;
    }
    EXPECT_EQ(lines, kThreads * kLines);
}

// The application's own configuration: "agentQC.log", 2 MiB, 5 backups.
// After seven rotations the log and exactly five backups exist, each backup
// just above 2 MiB.
TEST(NOutputStreamFileRotate, ApplicationLogConfiguration)
{
    TemporaryDirectory directory;
    std::string path = directory.join("agentQC.log");
    NSmartPtr<NOutputStreamFileRotate> stream = rotateOpen(path, 2097152, 5);
    std::string chunk(65536, 'L');
    int rotations = 0;
    int64_t previous = 0;
    while (rotations < 7) {
        ASSERT_EQ(stream->write(chunk.data(), chunk.size()).m_code, 0);
        int64_t size = stream->currentSize();
        if (size < previous)
            ++rotations;
        previous = size;
    }
    for (int i = 1; i <= 5; ++i) {
        struct stat status;
        ASSERT_EQ(stat((path + "." + std::to_string(i)).c_str(), &status), 0) << i;
        EXPECT_EQ(status.st_size, 2097152 + 65536);
    }
    EXPECT_FALSE(filetest::exists(path + ".6"));
    EXPECT_TRUE(filetest::exists(path));
}
