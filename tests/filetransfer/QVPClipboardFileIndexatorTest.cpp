#include "filetransfer/QVPClipboardFileIndexator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/system/NLoggerOutputMemory.h"
#include "ZuShared/thread/NThread.h"
#include "filetransfer/MQVClipboardStateAlert.h"
#include "filetransfer/QVClipboard.h"
#include "filetransfer/QVFileContract.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestProcess.h"
#include "tests/support/NTestRealServers.h"

namespace {

constexpr auto kIndexWait = std::chrono::seconds(20);

// Records every report of an indexer, with the thread it came on.
class RecordingAlert : public NObject, public MQVClipboardStateAlert {
    N_CLASS(RecordingAlert, NObject, MQVClipboardStateAlert)
public:
    struct Report {
        NSmartPtr<NData> index;
        int32_t result;
        std::string thread;
    };

    void indexingFinished(NData* index, int32_t result) override
    {
        NSmartPtr<QVPClipboardFileIndexator> dropped;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reports.push_back({ index, result, NThread::currentThreadName() });
            dropped = std::move(m_releaseOnReport);
        }
        // Letting go here makes the report the indexer's last reference.
        dropped = nullptr;
        m_condition.notify_all();
    }

    bool waitForReport()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_condition.wait_for(lock, kIndexWait, [this] { return !m_reports.empty(); });
    }

    std::vector<Report> reports()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }

    void releaseOnReport(NSmartPtr<QVPClipboardFileIndexator> indexer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_releaseOnReport = std::move(indexer);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::vector<Report> m_reports;
    NSmartPtr<QVPClipboardFileIndexator> m_releaseOnReport;
};

NSmartPtr<NString> offerFile(const std::string& path)
{
    return filetest::str(path);
}

NSmartPtr<NMutableDictionary> offerFolder(const std::string& path)
{
    NSmartPtr<NMutableDictionary> folder;
    NMutableDictionary::withObjectForKey(filetest::str(path), NSTR("path"), folder);
    folder->setBoolForKey(true, NSTR("is_dir"));
    return folder;
}

NSmartPtr<QVClipboard> offering(const std::vector<NSmartPtr<NObject>>& items)
{
    NSmartPtr<NMutableArray> proposal;
    NMutableArray::create(proposal);
    for (const NSmartPtr<NObject>& item : items)
        proposal->addObject(item);
    NSmartPtr<QVClipboard> clipboard;
    QVClipboard::create(clipboard);
    EXPECT_EQ(clipboard->setFileContractProposal(proposal).m_code, 0);
    return clipboard;
}

struct IndexRun {
    int32_t result = 1;
    NSmartPtr<NData> data;
    NSmartPtr<NDictionary> index;
    std::string thread;
    size_t reports = 0;
};

// Indexes the clipboard, waits for the report and releases the indexer.
IndexRun indexClipboard(QVClipboard* clipboard)
{
    IndexRun run;
    NSmartPtr<RecordingAlert> alert = NMakeObject<RecordingAlert>();
    NSmartPtr<QVPClipboardFileIndexator> indexer;
    QVPClipboardFileIndexator::create(alert.get(), clipboard, indexer);
    EXPECT_TRUE(alert->waitForReport());
    indexer->cancel(); // after the report: changes nothing
    indexer = nullptr;
    std::vector<RecordingAlert::Report> reports = alert->reports();
    run.reports = reports.size();
    if (reports.empty())
        return run;
    run.result = reports[0].result;
    run.data = reports[0].index;
    run.thread = reports[0].thread;
    if (run.data) {
        NSmartPtr<NObject> list;
        NPropertyList::withBinaryData(run.data, list);
        run.index = NCast<NDictionary>(list.get());
    }
    return run;
}

std::string indexString(NDictionary* dictionary, NString* key)
{
    NSmartPtr<NString> value;
    dictionary->getString(key, value);
    return value ? value->stdString() : "<none>";
}

// One line per entry: "dir PATH", "sym PATH -> DEST" or "file PATH SIZE".
std::vector<std::string> entryLines(NDictionary* index)
{
    std::vector<std::string> lines;
    NSmartPtr<NArray> paths;
    index->getArray(kQVFileContractPaths, paths);
    for (uint64_t i = 0; paths && i < paths->count(); ++i) {
        NDictionary* entry = NCast<NDictionary>(paths->objectAtIndexNoRetain(i));
        if (!entry) {
            lines.push_back("<not a dictionary>");
            continue;
        }
        std::string path = indexString(entry, kQVFileContractPath);
        if (entry->boolForKey(kQVFileContractIsDirectory))
            lines.push_back("dir " + path);
        else if (entry->boolForKey(kQVFileContractIsSymbolicLink))
            lines.push_back("sym " + path + " -> " + indexString(entry, kQVFileContractDestination));
        else
            lines.push_back("file " + path + " " + std::to_string(entry->int64ForKey(kQVFileContractSize)));
    }
    return lines;
}

std::vector<std::string> sorted(std::vector<std::string> lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

class QVPClipboardFileIndexatorTest : public testing::Test {
protected:
    std::string at(const std::string& name) const { return m_folder.join(name); }
    void makeFolder(const std::string& name) { ASSERT_EQ(mkdir(at(name).c_str(), 0755), 0) << name; }
    void makeFile(const std::string& name, const std::string& bytes) { ASSERT_TRUE(filetest::writeBytes(at(name), bytes)) << name; }
    void makeLink(const std::string& name, const std::string& target)
    {
        ASSERT_EQ(symlink(target.c_str(), at(name).c_str()), 0) << name;
    }

    filetest::TemporaryDirectory m_folder;
};

// One offered folder: the folder, every folder and file below it, and its
// parent as the root.
TEST_F(QVPClipboardFileIndexatorTest, OneFolderWithItsParentAsRoot)
{
    makeFolder("a");
    makeFolder("a/b");
    makeFile("a/b/c.txt", "hello");
    IndexRun run = indexClipboard(offering({ offerFolder(at("a")).get() }));
    ASSERT_EQ(run.result, 0);
    ASSERT_TRUE(run.index);
    EXPECT_EQ(run.reports, 1u);
    EXPECT_EQ(run.thread, "FileIndexatorThread");
    EXPECT_EQ(indexString(run.index, kQVFileContractNativeRoot), m_folder.path());
    EXPECT_EQ(entryLines(run.index), (std::vector<std::string> { "dir /a", "dir /a/b", "file /a/b/c.txt 5" }));
    EXPECT_EQ(indexString(run.index, kQVFileContractRoot), "<none>") << "the indexer writes no root of its own";
}

// A file and a folder of one parent: the offer's order first, then what the
// folder holds.
TEST_F(QVPClipboardFileIndexatorTest, FileAndFolderOfOneParent)
{
    makeFile("x.txt", "12");
    makeFolder("d");
    makeFile("d/e.txt", "");
    IndexRun run = indexClipboard(offering({ offerFile(at("x.txt")).get(), offerFolder(at("d/")).get() }));
    ASSERT_EQ(run.result, 0);
    EXPECT_EQ(indexString(run.index, kQVFileContractNativeRoot), m_folder.path());
    EXPECT_EQ(entryLines(run.index), (std::vector<std::string> { "file /x.txt 2", "dir /d", "file /d/e.txt 0" }));
}

// Items of different parents keep their whole path below the deepest folder
// that holds them all, instead of being cut at another parent's length.
TEST_F(QVPClipboardFileIndexatorTest, ItemsOfDifferentParentsShareTheCommonAncestor)
{
    makeFolder("p");
    makeFolder("q");
    makeFolder("q/r");
    makeFile("p/x.txt", "x");
    makeFile("q/r/longer-name.txt", "yy");
    IndexRun run = indexClipboard(offering({ offerFile(at("q/r/longer-name.txt")).get(), offerFile(at("p/x.txt")).get() }));
    ASSERT_EQ(run.result, 0);
    EXPECT_EQ(indexString(run.index, kQVFileContractNativeRoot), m_folder.path());
    EXPECT_EQ(entryLines(run.index), (std::vector<std::string> { "file /q/r/longer-name.txt 2", "file /p/x.txt 1" }));
}

TEST_F(QVPClipboardFileIndexatorTest, SymbolicLinks)
{
    makeFolder("top");
    makeFolder("top/real");
    makeFile("top/real/g.txt", "abc");
    makeLink("top/lf", "real/g.txt");
    makeLink("top/ldir", "real");
    makeLink("top/broken", "nowhere");
    IndexRun run = indexClipboard(offering({ offerFolder(at("top")).get(), offerFile(at("top/broken")).get() }));
    ASSERT_EQ(run.result, 0);
    std::vector<std::string> lines = entryLines(run.index);
    EXPECT_EQ(lines.front(), "dir /top");
    // The folder and the link to it are the same folder: whichever is listed
    // first holds g.txt, the other stays empty.
    std::vector<std::string> expected { "dir /top", "dir /top/ldir", "dir /top/real", "sym /top/lf -> real/g.txt" };
    std::vector<std::string> got = sorted(lines);
    auto file = std::find_if(got.begin(), got.end(), [](const std::string& l) { return l.rfind("file ", 0) == 0; });
    ASSERT_NE(file, got.end());
    EXPECT_TRUE(*file == "file /top/real/g.txt 3" || *file == "file /top/ldir/g.txt 3") << *file;
    got.erase(file);
    EXPECT_EQ(got, expected) << "a broken link gives no entry";
}

// A link to its own folder and one to the folder above: every folder is
// listed once and the walk ends.
TEST_F(QVPClipboardFileIndexatorTest, LinkCyclesEnd)
{
    makeFolder("w");
    makeFolder("w/c");
    makeFile("w/c/f", "1");
    makeLink("w/c/loop", ".");
    makeLink("w/c/up", "..");
    IndexRun run = indexClipboard(offering({ offerFolder(at("w/c")).get() }));
    ASSERT_EQ(run.result, 0);
    EXPECT_EQ(indexString(run.index, kQVFileContractNativeRoot), at("w"));
    std::vector<std::string> lines = sorted(entryLines(run.index));
    // "up" reaches w, whose only child is c again, reached once more as /c/up/c.
    EXPECT_EQ(lines, (std::vector<std::string> { "dir /c", "dir /c/loop", "dir /c/up", "dir /c/up/c", "file /c/f 1" }));
}

// Special files are left out: opening a pipe for reading would wait for a
// writer forever.
TEST_F(QVPClipboardFileIndexatorTest, PipesAreLeftOut)
{
    makeFolder("s");
    makeFile("s/plain", "p");
    ASSERT_EQ(mkfifo(at("s/pipe").c_str(), 0644), 0);
    IndexRun run = indexClipboard(offering({ offerFolder(at("s")).get(), offerFile(at("s/pipe")).get() }));
    ASSERT_EQ(run.result, 0);
    EXPECT_EQ(sorted(entryLines(run.index)), (std::vector<std::string> { "dir /s", "file /s/plain 1" }));
}

// Set in the child that runs a test again without root's rights to files.
constexpr char kWithoutFileRights[] = "ZU_TEST_WITHOUT_FILE_RIGHTS";

bool canOpen(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

// Runs the current test again in a child of this program whose bounding set
// lacks the two capabilities by which root reads any file
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH): still root, so its own folders
// stay open to it, but a file's mode counts. Answers the child's exit
// status (-1 when it did not end) and puts what it printed in `output`.
int runAgainWithoutFileRights(const std::string& outputPath, std::string& output)
{
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return -1;
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    // Through a shell only to keep setpriv's own errors in the output.
    NTestProcess child({ "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", "setpriv",
                           "--bounding-set=-dac_override,-dac_read_search", "--", self, "--gtest_filter=" + name,
                           "--gtest_brief=0" },
        { std::string(kWithoutFileRights) + "=1", "GTEST_TOTAL_SHARDS=1", "GTEST_SHARD_INDEX=0" }, {}, outputPath);
    int status = child.wait(120); // a hang bound
    output = child.output();
    return status;
}

TEST_F(QVPClipboardFileIndexatorTest, UnreadableFilesAreLeftOut)
{
    makeFile("secret", "s");
    makeFile("open", "o");
    ASSERT_EQ(chmod(at("secret").c_str(), 0), 0);
    if (canOpen(at("secret"))) {
        // Root (as in CI) reads every file: the same test in a child that cannot.
        ASSERT_EQ(std::getenv(kWithoutFileRights), nullptr) << "the child still reads a file of mode 0";
        std::string output;
        EXPECT_EQ(runAgainWithoutFileRights(at("child-output"), output), 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
        EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
        return;
    }
    IndexRun run = indexClipboard(offering({ offerFile(at("secret")).get(), offerFile(at("open")).get() }));
    ASSERT_EQ(run.result, 0);
    EXPECT_EQ(entryLines(run.index), (std::vector<std::string> { "file /open 1" }));
}

TEST_F(QVPClipboardFileIndexatorTest, ResultCodesWithoutAnIndex)
{
    NSmartPtr<QVClipboard> noProposal;
    QVClipboard::create(noProposal);
    noProposal->setDataForType(kQVClipboardTypePNG, nullptr);
    NSmartPtr<QVClipboard> nullProposal;
    QVClipboard::create(nullProposal);
    ASSERT_EQ(nullProposal->setFileContractProposal(nullptr).m_code, 0);
    NSmartPtr<QVClipboard> vanished = offering({ offerFile(at("gone")).get(), offerFolder(at("gone-too")).get() });

    struct Case {
        const char* name;
        QVClipboard* clipboard;
        int32_t result;
    };
    const Case cases[] = {
        { "every path vanished", vanished, -1 },
        { "empty proposal (null given)", nullProposal, -1 },
        { "no proposal", noProposal, -5 },
        { "no clipboard", nullptr, -5 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexRun run = indexClipboard(c.clipboard);
        EXPECT_EQ(run.reports, 1u);
        EXPECT_EQ(run.result, c.result);
        EXPECT_FALSE(run.data);
    }
}

// The written index read back by Python's plistlib, every entry checked
// against what os.stat and os.readlink say of the file.
TEST_F(QVPClipboardFileIndexatorTest, IndexReadBackByPython)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    makeFolder("tree");
    makeFolder("tree/sub");
    makeFile("tree/a.bin", std::string(3000, 'a'));
    makeFile("tree/sub/b.txt", "bee");
    makeLink("tree/sub/to-a", "../a.bin");
    ASSERT_EQ(chmod(at("tree/a.bin").c_str(), 0640), 0);
    ASSERT_EQ(chmod(at("tree/sub/b.txt").c_str(), 0755), 0);
    struct timespec times[2] = { { 1700000000, 250000000 }, { 1600000000, 500000000 } };
    ASSERT_EQ(utimensat(AT_FDCWD, at("tree/a.bin").c_str(), times, 0), 0);

    IndexRun run = indexClipboard(offering({ offerFolder(at("tree")).get() }));
    ASSERT_EQ(run.result, 0);
    ASSERT_TRUE(run.data);
    std::string output;
    ASSERT_TRUE(NOracle::python("import sys, os, plistlib, datetime\n"
                                "d = plistlib.load(sys.stdin.buffer, fmt=plistlib.FMT_BINARY)\n"
                                "root = d['native_root']\n"
                                "epoch = datetime.datetime(1970, 1, 1)\n"
                                "out = []\n"
                                "for e in d['paths']:\n"
                                "    p = root + e['path']\n"
                                "    if e.get('is_dir'):\n"
                                "        out.append('dir %s %s' % (e['path'], os.path.isdir(p)))\n"
                                "    elif e.get('is_sym'):\n"
                                "        out.append('sym %s %s' % (e['path'], os.readlink(p) == e['dest']))\n"
                                "    else:\n"
                                "        st = os.lstat(p)\n"
                                "        m = (e['kNFileManagerFileModificationDate'] - epoch).total_seconds()\n"
                                "        c = e['kNFileManagerFileCreationDate']\n"
                                "        out.append('file %s size=%s mode=%s mtime=%s created=%s' % (e['path'],\n"
                                "            e['size'] == st.st_size, e['kNFilePosixPermissions'] == st.st_mode,\n"
                                "            abs(m - st.st_mtime) < 0.001, isinstance(c, datetime.datetime)))\n"
                                "print('\\n'.join(sorted(out)))\n",
        std::vector<uint8_t>(run.data->bytes(), run.data->bytes() + run.data->length()), output));
    EXPECT_EQ(output,
        "dir /tree True\n"
        "dir /tree/sub True\n"
        "file /tree/a.bin size=True mode=True mtime=True created=True\n"
        "file /tree/sub/b.txt size=True mode=True mtime=True created=True\n"
        "sym /tree/sub/to-a True\n");
}

// Holds the indexing thread at its first "processing path" line until the
// thread has been cancelled, so a test can cancel in the middle of a walk.
class PausingLogOutput : public NLoggerOutputMemory {
    N_CLASS(PausingLogOutput, NLoggerOutputMemory)
public:
    PausingLogOutput()
        : NLoggerOutputMemory(0)
    {
    }

    void writeLine(const NLogRecord& record, const char* line, size_t length) override
    {
        if (std::strcmp(NThread::currentThreadName(), "FileIndexatorThread") != 0
            || !std::strstr(line, "processing path"))
            return;
        int seen;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            seen = ++m_processed;
        }
        m_condition.notify_all();
        if (seen != 1)
            return;
        auto deadline = std::chrono::steady_clock::now() + kIndexWait;
        while (!NThread::isCurrentThreadCancelled() && std::chrono::steady_clock::now() < deadline)
            NThread::sleep(0.001);
    }

    bool waitForFirst()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_condition.wait_for(lock, kIndexWait, [this] { return m_processed > 0; });
    }

    int processed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_processed;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    int m_processed = 0;
};

TEST_F(QVPClipboardFileIndexatorTest, CancelStopsBeforeTheNextEntry)
{
    makeFolder("big");
    for (int i = 0; i < 50; ++i)
        makeFile("big/f" + std::to_string(i), "x");
    NSmartPtr<NLogger> logger;
    NLogger::instance(logger);
    NSmartPtr<PausingLogOutput> output = NMakeObject<PausingLogOutput>();
    ASSERT_EQ(logger->addOutput(output).m_code, 0);

    NSmartPtr<RecordingAlert> alert = NMakeObject<RecordingAlert>();
    NSmartPtr<QVClipboard> clipboard = offering({ offerFolder(at("big")).get() });
    NSmartPtr<QVPClipboardFileIndexator> indexer;
    QVPClipboardFileIndexator::create(alert.get(), clipboard, indexer);
    ASSERT_TRUE(output->waitForFirst());
    indexer->cancel(); // returns once the walk has reported
    (void)logger->removeOutput(output);

    std::vector<RecordingAlert::Report> reports = alert->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].result, -3);
    EXPECT_FALSE(reports[0].index);
    EXPECT_EQ(output->processed(), 1) << "no entry after the cancel";

    indexer->cancel();
    indexer = nullptr;
    EXPECT_EQ(alert->reports().size(), 1u) << "one report, whatever follows";
}

// The state alert may let go of the indexer in its report; the indexer then
// ends on its own thread without touching itself afterwards.
TEST_F(QVPClipboardFileIndexatorTest, ReportMayReleaseTheIndexer)
{
    makeFile("one", "1");
    NSmartPtr<RecordingAlert> alert = NMakeObject<RecordingAlert>();
    NSmartPtr<QVClipboard> clipboard = offering({ offerFile(at("one")).get() });
    {
        NSmartPtr<QVPClipboardFileIndexator> indexer;
        QVPClipboardFileIndexator::create(alert.get(), clipboard, indexer);
        alert->releaseOnReport(indexer);
    }
    ASSERT_TRUE(alert->waitForReport());
    EXPECT_EQ(alert->reports()[0].result, 0);
    // The thread may still be unwinding: wait until nothing but us holds the
    // clipboard, which the indexer gives up when it ends.
    auto deadline = std::chrono::steady_clock::now() + kIndexWait;
    while (clipboard->retainCount() > 1 && std::chrono::steady_clock::now() < deadline)
        NThread::sleep(0.001);
    EXPECT_EQ(clipboard->retainCount(), 1);
}

TEST(QVPClipboardFileIndexator, CommonRoot)
{
    struct Case {
        std::vector<const char*> paths;
        const char* root;
    };
    const Case cases[] = {
        { { "/a" }, "/" },
        { { "/a/b/x" }, "/a/b" },
        { { "/Users/me/x.txt", "/Users/me/d" }, "/Users/me" },
        { { "/a/b/x", "/a/c/y" }, "/a" },
        { { "/a/bc/x", "/a/b/y" }, "/a" },
        { { "/a/b/c/x", "/a/y", "/a/b/z" }, "/a" },
        { { "/x", "/a/b/y" }, "/" },
        { { "rel/x", "rel/y" }, "rel" },
        { {}, "" },
    };
    for (const Case& c : cases) {
        NSmartPtr<NMutableArray> paths;
        NMutableArray::create(paths);
        std::string trace;
        for (const char* path : c.paths) {
            paths->addObject(filetest::str(path));
            trace += std::string(path) + " ";
        }
        SCOPED_TRACE(trace);
        NSmartPtr<NString> root;
        QVPClipboardFileIndexator::commonRoot(paths, root);
        ASSERT_TRUE(root);
        EXPECT_EQ(root->stdString(), c.root);
    }
}

TEST(QVPClipboardFileIndexator, RelativePath)
{
    struct Case {
        const char* path;
        const char* root;
        const char* relative;
    };
    const Case cases[] = {
        { "/a", "/", "a" },
        { "/a/b", "/", "a/b" },
        { "/Users/me/x.txt", "/Users/me", "/x.txt" },
        { "/Users/me/photos/a.jpg", "/Users/me", "/photos/a.jpg" },
        { "/Users/me", "/Users/me", "/Users/me" },
        { "/r/a\\b", "/r", "/a/b" },
        { "/x", "", "/x" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        NSmartPtr<NString> relative;
        QVPClipboardFileIndexator::relativePath(filetest::str(c.path), filetest::str(c.root), relative);
        ASSERT_TRUE(relative);
        EXPECT_EQ(relative->stdString(), c.relative);
    }
}

} // namespace
