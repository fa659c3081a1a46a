#include "ZuShared/system/NFSChangeNotificatorLinux.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/system/FileTestSupport.h"

using filetest::TemporaryDirectory;

namespace {

class ChangeRecorder : public NObject {
    N_CLASS(ChangeRecorder, NObject)
public:
    void changed(NFSChangeNotificator* watcher, NString* path)
    {
        m_watchers.push_back(watcher);
        m_paths.push_back(filetest::text(path));
        if (m_stopOnChange)
            watcher->stop();
    }
    std::vector<NFSChangeNotificator*> m_watchers;
    std::vector<std::string> m_paths;
    bool m_stopOnChange = false;
};

// Turns the loop until the recorder has `count` calls or the time is up,
// then a little longer to catch calls that should not come.
void changeTurnUntil(NIOLoop* loop, ChangeRecorder* recorder, size_t count, double seconds = 2.0)
{
    auto start = std::chrono::steady_clock::now();
    while (recorder->m_paths.size() < count
        && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds)
        (void)loop->run(0.02);
    (void)loop->run(0.05);
}

void changeAppend(const std::string& path, const char* bytes)
{
    int descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::write(descriptor, bytes, strlen(bytes)), ssize_t(strlen(bytes)));
    ::close(descriptor);
}

// The inotify descriptors open in this process.
size_t changeInotifyDescriptors()
{
    size_t count = 0;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder)
        return 0;
    while (dirent* entry = readdir(folder)) {
        char target[256] = {};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, size_t(length)) == "anon_inode:inotify")
            ++count;
    }
    closedir(folder);
    return count;
}

} // namespace

TEST(NFSChangeNotificator, FileWritesCoalesceIntoOneCallPerTurn)
{
    TemporaryDirectory directory;
    std::string path = directory.join("watched");
    ASSERT_TRUE(filetest::writeBytes(path, ""));
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    ASSERT_TRUE(loop);
    NSmartPtr<ChangeRecorder> recorder = NMakeObject<ChangeRecorder>();
    NSmartPtr<NFSChangeNotificatorLinux> watcher;
    NFSChangeNotificatorLinux::create(watcher);
    watcher->setPath(filetest::str(path));
    watcher->addListener(recorder.get(), &ChangeRecorder::changed);
    watcher->setRunLoop(loop);
    ASSERT_EQ(watcher->start().m_code, 0);
    EXPECT_EQ(watcher->start().m_code, 0) << "starting a running watcher changes nothing";
    EXPECT_EQ(loop->sourceCount(), 1);

    // Two writes before the loop turns: one call.
    changeAppend(path, "a");
    changeAppend(path, "b");
    changeTurnUntil(loop, recorder, 1);
    ASSERT_EQ(recorder->m_paths.size(), 1u);
    EXPECT_EQ(recorder->m_paths[0], path);
    EXPECT_EQ(recorder->m_watchers[0], watcher.get());

    changeAppend(path, "c");
    changeTurnUntil(loop, recorder, 2);
    EXPECT_EQ(recorder->m_paths.size(), 2u);

    // Reading or changing the mode is no write.
    EXPECT_EQ(filetest::readBytes(path), "abc");
    chmod(path.c_str(), 0600);
    changeTurnUntil(loop, recorder, 3, 0.1);
    EXPECT_EQ(recorder->m_paths.size(), 2u);

    watcher->stop();
    EXPECT_EQ(loop->sourceCount(), 0);
    EXPECT_EQ(watcher->descriptor(), -1);
    changeAppend(path, "d");
    changeTurnUntil(loop, recorder, 3, 0.1);
    EXPECT_EQ(recorder->m_paths.size(), 2u) << "no calls after stop";

    // Started again, it watches anew.
    ASSERT_EQ(watcher->start().m_code, 0);
    changeAppend(path, "e");
    changeTurnUntil(loop, recorder, 3);
    EXPECT_EQ(recorder->m_paths.size(), 3u);
    watcher->stop();
}

TEST(NFSChangeNotificator, DirectoryEntriesAddedRemovedRenamed)
{
    TemporaryDirectory directory;
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    NSmartPtr<ChangeRecorder> recorder = NMakeObject<ChangeRecorder>();
    NSmartPtr<NFSChangeNotificatorLinux> watcher;
    NFSChangeNotificatorLinux::create(watcher);
    watcher->setPath(filetest::str(directory.path()));
    watcher->addListener(recorder.get(), &ChangeRecorder::changed);
    watcher->setRunLoop(loop);
    ASSERT_EQ(watcher->start().m_code, 0);

    size_t expected = 0;
    auto step = [&](const char* what, auto&& change) {
        SCOPED_TRACE(what);
        change();
        ++expected;
        changeTurnUntil(loop, recorder, expected);
        EXPECT_EQ(recorder->m_paths.size(), expected);
    };
    step("create", [&] { ASSERT_TRUE(filetest::writeBytes(directory.join("a"), "")); });
    step("rename", [&] { ASSERT_EQ(rename(directory.join("a").c_str(), directory.join("b").c_str()), 0); });
    step("remove", [&] { ASSERT_EQ(unlink(directory.join("b").c_str()), 0); });
    step("mkdir", [&] { ASSERT_EQ(mkdir(directory.join("d").c_str(), 0700), 0); });

    // A listener may stop the watcher from inside its call.
    recorder->m_stopOnChange = true;
    step("stopping call", [&] { ASSERT_TRUE(filetest::writeBytes(directory.join("c"), "")); });
    EXPECT_FALSE(watcher->isRunning());
    EXPECT_EQ(loop->sourceCount(), 0);
}

TEST(NFSChangeNotificator, StartFailures)
{
    TemporaryDirectory directory;
    NSmartPtr<NFSChangeNotificatorLinux> watcher;
    NFSChangeNotificatorLinux::create(watcher);
    EXPECT_FALSE(watcher->isRunning());
    watcher->setPath(filetest::str(directory.path()));
    EXPECT_EQ(watcher->start().m_code, kNResultNotReady) << "no run loop to deliver on";

    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    watcher->setRunLoop(loop);
    watcher->setPath(directory.string("missing"));
    EXPECT_EQ(watcher->start().m_code, kNResultFileNotFound);
    watcher->setPath(nullptr);
    EXPECT_EQ(watcher->start().m_code, kNResultInvalidArguments);
    EXPECT_FALSE(watcher->isRunning());
    EXPECT_EQ(loop->sourceCount(), 0);
    watcher->stop();
}

// Let go of while it runs, without stop(), a watcher stops: its source
// leaves the loop, its inotify descriptor closes and no change reaches its
// listeners. Once the loop held it as a source, so it went on watching for
// as long as the loop lived.
TEST(NFSChangeNotificator, LettingGoOfARunningWatcherStopsIt)
{
    TemporaryDirectory directory;
    std::string path = directory.join("watched");
    ASSERT_TRUE(filetest::writeBytes(path, ""));
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    NSmartPtr<ChangeRecorder> recorder = NMakeObject<ChangeRecorder>();
    const size_t before = changeInotifyDescriptors();
    for (const char* when : { "before any change", "after a change" }) {
        SCOPED_TRACE(when);
        recorder->m_paths.clear();
        NSmartPtr<NFSChangeNotificatorLinux> watcher;
        NFSChangeNotificatorLinux::create(watcher);
        watcher->setPath(filetest::str(path));
        watcher->addListener(recorder.get(), &ChangeRecorder::changed);
        watcher->setRunLoop(loop);
        ASSERT_EQ(watcher->start().m_code, 0);
        EXPECT_EQ(loop->sourceCount(), 1);
        EXPECT_EQ(changeInotifyDescriptors(), before + 1);
        if (std::string(when) == "after a change") {
            changeAppend(path, "a");
            changeTurnUntil(loop, recorder, 1);
            ASSERT_EQ(recorder->m_paths.size(), 1u);
            recorder->m_paths.clear();
        }

        watcher = nullptr;
        EXPECT_EQ(loop->sourceCount(), 0);
        EXPECT_EQ(changeInotifyDescriptors(), before);
        changeAppend(path, "b");
        changeTurnUntil(loop, recorder, 1, 0.1);
        EXPECT_TRUE(recorder->m_paths.empty()) << "a change reached a watcher let go of";
    }
}
