// The receiving file contract: the download driver against a recording data
// source, the save dialog's destination modes, hostile indexes, and the
// runner.
#include "filetransfer/QVFileContractMac.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "filetransfer/QVFileContractRunnerMac.h"
#include "filetransfer/QVFileSendContract.h"
#include "filetransfer/UIProgress.h"
#include "platform/machine/Machine.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiDriver.h"
#include "platform/ui/NUiFilePanel.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiProgressIndicator.h"
#include "platform/ui/NUiWindow.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/filetransfer/FileContractTestSupport.h"
#include "tests/platform/ui/NUiTestSupport.h"
#include "tests/support/NLogCapture.h"

namespace contractmactest {

using contracttest::Request;
using contracttest::RecordingSource;
using contracttest::utf8;
using contracttest::bytes;
using contracttest::Item;
using contracttest::fileItem;
using contracttest::folderItem;
using contracttest::linkItem;
using contracttest::makeIndex;
using contracttest::pump;
using contracttest::LaterSteps;
using contracttest::later;
using contracttest::PanelSeen;
using contracttest::answerSavePanel;

constexpr int64_t kMiB = 1048576;

// The remote file `id` of `size` bytes: a pattern that differs per file.
std::string remoteBytes(int32_t id, int64_t size)
{
    std::string out(size_t(size), '\0');
    for (int64_t i = 0; i < size; ++i)
        out[size_t(i)] = char((i * 31 + id * 7 + i / 4099) & 0xff);
    return out;
}

std::string labelText(const char* control)
{
    NUiDriver driver;
    NUiLabel* label = driver.controlAs<NUiLabel>("UIProgress", control);
    if (!label)
        return "<none>";
    NSmartPtr<NString> value;
    label->stringValue(value);
    return value ? value->stdString() : "<null>";
}

// Every name in a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(folder, error))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class QVFileContractMacTest : public uitest::UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        m_dest = m_jail.join("dest");
        ASSERT_EQ(mkdir(m_dest.c_str(), 0755), 0);
        m_source = NMakeObject<RecordingSource>();
        m_contract = NMakeObject<QVFileContractMac>();
        m_contract->setContractId(7);
        m_contract->setDataSource(m_source.get());
        m_contract->setClockForTesting([this] { return m_now; });
        NUiApplication::shared()->setAlertResponder([this](NUiAlert* alert) -> std::optional<NUiAlertAnswer> {
            NSmartPtr<NString> message;
            alert->messageText(message);
            NSmartPtr<NString> informative;
            alert->informativeText(informative);
            m_alerts.push_back(uitest::text(message) + " / " + uitest::text(informative));
            return NUiAlertAnswer { kNUiAlertFirstButtonReturn, 0 };
        });
    }
    void TearDown() override
    {
        if (m_contract)
            (void)m_contract->close();
        pump();
        m_contract = nullptr;
        UiTest::TearDown();
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }
    // A fresh contract, data source, window and empty jail for the next
    // case of a table.
    void reset()
    {
        TearDown();
        for (const std::string& name : namesIn(m_jail.path()))
            std::filesystem::remove_all(m_jail.join(name));
        m_answered = 0;
        m_alerts.clear();
        m_items.clear();
        SetUp();
    }

    // A download of `items` into the destination folder, as the save
    // dialog starts it for an index of several top-level items.
    NResult begin(const std::vector<Item>& items)
    {
        m_items = items;
        m_contract->setIndex(makeIndex(items));
        m_contract->setDestination(utf8(m_dest));
        return m_contract->step();
    }
    // Answers every request not answered yet, and those it brings, from
    // the remote files (the end of a file answers an empty block).
    void serve()
    {
        while (m_answered < m_source->requests().size()) {
            Request request = m_source->requests()[m_answered++];
            (void)deliver(request.file, request.offset, request.size);
        }
    }
    NResult deliver(int32_t file, int64_t offset, int64_t size)
    {
        int64_t total = file >= 0 && size_t(file) < m_items.size() ? m_items[size_t(file)].size : 0;
        std::string all = remoteBytes(file, total);
        std::string piece = offset < int64_t(all.size()) ? all.substr(size_t(offset), size_t(size)) : std::string();
        return m_contract->receiveBlock(0, file, offset, bytes(piece));
    }
    std::string localFile(const std::string& name) { return filetest::readBytes(m_dest + "/" + name); }
    bool windowVisible()
    {
        NUiDriver driver;
        NUiWindow* window = driver.window("UIProgress");
        return window && window->isVisible();
    }

    filetest::TemporaryDirectory m_jail;
    std::string m_dest;
    NSmartPtr<RecordingSource> m_source;
    NSmartPtr<QVFileContractMac> m_contract;
    std::vector<Item> m_items;
    size_t m_answered = 0;
    int64_t m_now = 1000;
    std::vector<std::string> m_alerts;
};

// Files come one at a time in id order, each in requests of at most 1 MiB
// at the running offset; folders and links are made without a request.
TEST_F(QVFileContractMacTest, FetchesFilesBlockByBlockInIdOrder)
{
    NLogCapture log;
    filetest::ScopedUmask mask(022);
    ASSERT_EQ(begin({ folderItem("/d"), fileItem("/d/big.bin", 2500000), linkItem("/d/l", "big.bin"), fileItem("/d/empty", 0),
                  fileItem("/e.txt", 5) })
                  .m_code,
        0);
    EXPECT_EQ(m_contract->state(), QVFileContractMac::kStateDownloading);
    pump();
    EXPECT_TRUE(windowVisible());
    serve();

    EXPECT_EQ(m_source->requests(), (std::vector<Request> { { 7, 1, 1, 0, kMiB }, { 7, 1, 1, kMiB, kMiB },
                                        { 7, 1, 1, 2 * kMiB, 402848 }, { 7, 4, 4, 0, 5 } }));
    EXPECT_EQ(localFile("d/big.bin"), remoteBytes(1, 2500000));
    EXPECT_EQ(localFile("e.txt"), remoteBytes(4, 5));
    EXPECT_TRUE(filetest::exists(m_dest + "/d/empty"));
    EXPECT_EQ(std::filesystem::read_symlink(m_dest + "/d/l").string(), "big.bin");
    struct stat status;
    ASSERT_EQ(stat((m_dest + "/e.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);

    EXPECT_EQ(m_contract->state(), QVFileContractMac::kStateFinished);
    EXPECT_TRUE(log.contains("Start file download."));
    EXPECT_TRUE(log.contains("Download is finish"));
    pump();
    EXPECT_FALSE(windowVisible());
    EXPECT_EQ(labelText("m_fileLabel"), "(4/5) - e.txt");
    // No rate was measured: the clock never moved.
    EXPECT_EQ(labelText("m_statusLabel"), "2.38 MB of 2.38 MB - ~ estimating time");
    NUiDriver driver;
    EXPECT_DOUBLE_EQ(driver.controlAs<NUiProgressIndicator>("UIProgress", "m_progressBar")->doubleValue(), 100);
    EXPECT_TRUE(m_alerts.empty());

    // A step after the end finds nothing to do.
    EXPECT_EQ(m_contract->step().m_code, -1);
    EXPECT_EQ(m_source->requests().size(), 4u);
}

// An index of one empty file: the file, no request, and the end at once.
TEST_F(QVFileContractMacTest, OneEmptyFileFinishesWithoutARequest)
{
    NLogCapture log;
    EXPECT_EQ(begin({ fileItem("/zero", 0) }).m_code, 0);
    EXPECT_TRUE(m_source->requests().empty());
    EXPECT_TRUE(filetest::exists(m_dest + "/zero"));
    EXPECT_EQ(localFile("zero"), "");
    EXPECT_EQ(m_contract->state(), QVFileContractMac::kStateFinished);
    EXPECT_TRUE(log.contains("Download is finish"));
    pump();
    EXPECT_FALSE(windowVisible());
}

// Blocks that do not continue the current file are dropped and the block
// the contract waits for is asked for again; an empty block ends a file
// early; a block longer than the file's remaining size is cut there.
TEST_F(QVFileContractMacTest, OnlyTheAwaitedBlockIsWritten)
{
    struct Case {
        const char* what;
        int32_t file;
        int64_t offset;
        std::string data;
        Request next;          // what the contract asks for then
        std::string firstFile; // once everything is served
    };
    const std::string remote = remoteBytes(0, 3 * kMiB);
    const Request again { 7, 0, 0, kMiB, kMiB };
    const Request second { 7, 1, 1, 0, 4 };
    const Case cases[] = {
        { "stale offset", 0, 0, remote.substr(0, kMiB), again, remote },
        { "future offset", 0, 2 * kMiB, remote.substr(2 * kMiB), again, remote },
        { "other file", 1, kMiB, remote.substr(kMiB, kMiB), again, remote },
        { "empty block", 0, kMiB, "", second, remote.substr(0, kMiB) },
        // The rest of the file and more: cut at the file's size.
        { "too long", 0, kMiB, remote.substr(kMiB) + "tail", second, remote },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        ASSERT_EQ(begin({ fileItem("/first", 3 * kMiB), fileItem("/second", 4) }).m_code, 0);
        ASSERT_EQ(deliver(0, 0, kMiB).m_code, 0);
        ASSERT_EQ(m_source->requests().size(), 2u);
        EXPECT_EQ(m_contract->receiveBlock(0, c.file, c.offset, bytes(c.data)).m_code, 0);
        ASSERT_EQ(m_source->requests().size(), 3u);
        EXPECT_EQ(m_source->requests()[2], c.next);
        m_answered = 2;
        serve();
        EXPECT_EQ(localFile("first"), c.firstFile);
        EXPECT_EQ(localFile("second"), remoteBytes(1, 4));
        EXPECT_EQ(m_contract->state(), QVFileContractMac::kStateFinished);
    }
}

// Steps that must not start or move a download.
TEST_F(QVFileContractMacTest, StepsThatDoNothing)
{
    m_contract->setIndex(makeIndex({ fileItem("/a", 10) }));
    m_contract->setDestination(utf8(m_dest));
    // A block before the start.
    EXPECT_EQ(m_contract->receiveBlock(0, 0, 0, bytes("0123456789")).m_code, 0);
    EXPECT_EQ(m_contract->state(), QVFileContractMac::kStateIdle);
    // Access granted to a reader before the start.
    EXPECT_EQ(m_contract->step(QVFileContractMac::StepCause::AccessGranted).m_code, 0);
    EXPECT_EQ(m_contract->state(), QVFileContractMac::kStateIdle);
    EXPECT_FALSE(filetest::exists(m_dest + "/a"));
    EXPECT_TRUE(m_source->requests().empty());

    // No destination chosen: nothing starts.
    NSmartPtr<QVFileContractMac> undecided = NMakeObject<QVFileContractMac>();
    undecided->setDataSource(m_source.get());
    undecided->setIndex(makeIndex({ fileItem("/a", 10) }));
    EXPECT_EQ(undecided->step().m_code, kNResultInvalidArguments);
    EXPECT_EQ(undecided->state(), QVFileContractMac::kStateIdle);

    // Without a data source every step answers -50.
    m_contract->setDataSource(nullptr);
    EXPECT_EQ(m_contract->step().m_code, kQVFileContractNoDataSource);
    EXPECT_EQ(m_contract->state(), QVFileContractMac::kStateIdle);

    // A reader's request while downloading changes nothing.
    m_contract->setDataSource(m_source.get());
    ASSERT_EQ(m_contract->step().m_code, 0);
    ASSERT_EQ(m_source->requests().size(), 1u);
    EXPECT_EQ(m_contract->step(QVFileContractMac::StepCause::ReaderRequest).m_code, 0);
    EXPECT_EQ(m_contract->step().m_code, 0);
    EXPECT_EQ(m_source->requests().size(), 1u) << "one request outstanding at a time";
    // A request that could not be sent may be asked again at the next step.
    m_source->setRequestAnswer(-1);
    ASSERT_EQ(m_contract->receiveBlock(0, 0, 5, bytes("x")).m_code, -1);
    EXPECT_EQ(m_source->requests().size(), 2u);
    m_source->setRequestAnswer(0);
    EXPECT_EQ(m_contract->step().m_code, 0);
    EXPECT_EQ(m_source->requests().size(), 3u);
}

// The rate is measured over windows of more than 3 s and shown with the
// time left.
TEST_F(QVFileContractMacTest, RateWindowFeedsTheStatusLine)
{
    ASSERT_EQ(begin({ fileItem("/f", 2000000) }).m_code, 0);
    pump();
    ASSERT_EQ(deliver(0, 0, kMiB).m_code, 0);
    pump();
    EXPECT_EQ(labelText("m_statusLabel"), "1.00 MB of 1.91 MB - ~ estimating time");
    m_now += 4000;
    ASSERT_EQ(deliver(0, kMiB, kMiB).m_code, 0);
    pump();
    // 2,000,000 bytes in 4 s: 4,000,000 bit/s.
    EXPECT_EQ(labelText("m_statusLabel"), "1.91 MB of 1.91 MB - 500.00 KB/s 0 seconds remaining");
}

// Cancel takes effect at the next block: the download stops, no further
// request leaves, files written whole stay, and the one cut short does not
// take the place of the file of its name the destination held; the next
// start shows the window with Cancel enabled again and begins anew.
TEST_F(QVFileContractMacTest, CancelStopsAtTheNextBlock)
{
    NLogCapture log;
    ASSERT_TRUE(filetest::writeBytes(m_dest + "/big", "the person's own big file"));
    ASSERT_EQ(begin({ fileItem("/done", 3), fileItem("/big", 3 * kMiB) }).m_code, 0);
    ASSERT_EQ(deliver(0, 0, 3).m_code, 0);
    ASSERT_EQ(m_source->requests().size(), 2u);
    pump();
    NUiDriver driver;
    ASSERT_TRUE(driver.click("UIProgress", "m_cancelButton"));
    NUiButton* cancel = driver.controlAs<NUiButton>("UIProgress", "m_cancelButton");
    EXPECT_FALSE(cancel->isEnabled());
    EXPECT_FALSE(driver.click("UIProgress", "m_cancelButton")) << "a disabled button takes no click";

    ASSERT_EQ(deliver(1, 0, kMiB).m_code, 0);
    EXPECT_EQ(m_contract->state(), QVFileContractMac::kStateStopped);
    EXPECT_EQ(m_source->requests().size(), 2u);
    EXPECT_TRUE(log.contains("Stop file download."));
    pump();
    EXPECT_FALSE(windowVisible());
    EXPECT_EQ(localFile("done"), remoteBytes(0, 3));
    EXPECT_EQ(localFile("big"), "the person's own big file");
    EXPECT_EQ(namesIn(m_dest), (std::vector<std::string> { "big", "done" }));
    // Late blocks change nothing while stopped.
    EXPECT_EQ(deliver(1, 0, kMiB).m_code, 0);
    EXPECT_EQ(m_contract->state(), QVFileContractMac::kStateStopped);

    // The next plain step returns to idle, the one after starts again.
    EXPECT_EQ(m_contract->step().m_code, 0);
    EXPECT_EQ(m_contract->state(), QVFileContractMac::kStateIdle);
    EXPECT_EQ(m_contract->step().m_code, 0);
    EXPECT_EQ(m_contract->state(), QVFileContractMac::kStateDownloading);
    pump();
    EXPECT_TRUE(windowVisible());
    EXPECT_TRUE(cancel->isEnabled());
    EXPECT_EQ(m_source->requests().back(), (Request { 7, 0, 0, 0, 3 }));
    m_answered = m_source->requests().size() - 1;
    serve();
    EXPECT_EQ(localFile("big"), remoteBytes(1, 3 * kMiB));
    EXPECT_EQ(m_contract->state(), QVFileContractMac::kStateFinished);
}

// A file that cannot be created ends the download with the error alert;
// later blocks and steps go no further.
TEST_F(QVFileContractMacTest, OpenFailureStopsWithTheAlert)
{
    NLogCapture log;
    ASSERT_EQ(mkdir((m_dest + "/taken").c_str(), 0755), 0);
    EXPECT_EQ(begin({ fileItem("/first", 2), fileItem("/taken", 5), fileItem("/after", 3) }).m_code, 0);
    serve();
    EXPECT_EQ(m_contract->state(), QVFileContractMac::kStateFinished);
    EXPECT_TRUE(log.contains("Failed to open file for write."));
    pump();
    EXPECT_EQ(m_alerts, (std::vector<std::string> { "File download failed / Error of create or write file data" }));
    EXPECT_FALSE(windowVisible());
    EXPECT_EQ(localFile("first"), remoteBytes(0, 2));
    EXPECT_EQ(m_contract->receiveBlock(0, 2, 0, bytes("abc")).m_code, -1);
    EXPECT_EQ(m_contract->step().m_code, -1);
    EXPECT_FALSE(filetest::exists(m_dest + "/after"));
    EXPECT_EQ(m_source->requests().size(), 1u);
}

// An index from a hostile machine: entries that climb out, have no name, or
// reach outside through links are refused and skipped, and nothing is
// written outside the destination.
TEST_F(QVFileContractMacTest, HostileIndexesWriteNothingOutside)
{
    struct Case {
        const char* what;
        std::vector<Item> items; // each list ends with "/ok" (2 bytes)
        bool okWritten;          // false: the download stopped with the alert
    };
    const std::string outside = m_jail.join("outside");
    const std::vector<Case> cases = {
        { "climbing path", { fileItem("/../x", 4), fileItem("/a/../../x", 4), fileItem("a\\..\\..\\x", 4), fileItem("/ok", 2) }, true },
        { "no name", { fileItem("", 4), fileItem("/", 4), fileItem("/./", 4), folderItem("//"), fileItem("/ok", 2) }, true },
        { "absolute link, then through it", { linkItem("/l", outside), fileItem("/l/passwd", 4), fileItem("/ok", 2) }, false },
        { "link to the parent, then through it", { linkItem("/u", ".."), fileItem("/u/x", 4), fileItem("/ok", 2) }, false },
        { "deep link climbing out", { folderItem("/d"), linkItem("/d/up", "../../x"), folderItem("/d/up/sub"), fileItem("/ok", 2) },
            true },
        { "link bent out by a later link",
            { linkItem("/a", "x/.."), linkItem("/x", "."), fileItem("/a/x", 4), folderItem("/a/y"), linkItem("/a/z", "x"),
                fileItem("/ok", 2) },
            true },
        { "links chained out", { linkItem("/s", "."), linkItem("/t", "s/.."), folderItem("/t/made"), fileItem("/ok", 2) }, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        m_alerts.clear();
        (void)begin(c.items);
        serve();
        pump();
        EXPECT_EQ(m_contract->state(), QVFileContractMac::kStateFinished);
        EXPECT_EQ(namesIn(m_jail.path()), (std::vector<std::string> { "dest", "outside" }));
        EXPECT_TRUE(namesIn(outside).empty());
        EXPECT_EQ(filetest::exists(m_dest + "/ok"), c.okWritten);
        EXPECT_EQ(m_alerts.size(), c.okWritten ? 0u : 1u);
    }
}

// A path with a zero character inside is refused whole: the part before
// the zero is not the entry's name (a check that looked only at that part
// wrote "/z" for "/z", a zero and "/../../x").
TEST_F(QVFileContractMacTest, EntryPathWithAZeroIsRefused)
{
    (void)begin({ fileItem(std::string("/z\0/../../x", 11), 4), folderItem(std::string("/f\0g", 4)), fileItem("/ok", 2) });
    serve();
    pump();
    EXPECT_EQ(m_contract->state(), QVFileContractMac::kStateFinished);
    EXPECT_EQ(namesIn(m_dest), (std::vector<std::string> { "ok" }));
    EXPECT_EQ(namesIn(m_jail.path()), (std::vector<std::string> { "dest" }));
}

// The well-known case of the system's own folder: a link "/l" to "/etc"
// and a file through it. The file is named so that a fault could not cost
// the machine a file of its own (the tests may run as root); "passwd"
// itself is tried only where writing it would fail anyway.
TEST_F(QVFileContractMacTest, LinkToSystemFolderIsRefused)
{
    std::vector<std::string> names { "zu-contract-test-" + std::to_string(getpid()) };
    if (geteuid() != 0)
        names.push_back("passwd");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        reset();
        NLogCapture log;
        (void)begin({ linkItem("/l", "/etc"), fileItem("/l/" + name, 4) });
        serve();
        EXPECT_FALSE(filetest::exists(m_dest + "/l"));
        EXPECT_TRUE(log.contains("leaves the destination"));
        EXPECT_EQ(m_contract->state(), QVFileContractMac::kStateFinished);
        if (name != "passwd") {
            EXPECT_FALSE(filetest::exists("/etc/" + name));
            ::unlink(("/etc/" + name).c_str());
        }
    }
}

// What the destination already holds is replaced, never written through:
// a link there stays a pointer to nothing we touch.
TEST_F(QVFileContractMacTest, ExistingLinksAreReplacedNotFollowed)
{
    const std::string outside = m_jail.join("precious");
    ASSERT_TRUE(filetest::writeBytes(outside, "keep"));
    ASSERT_EQ(symlink(outside.c_str(), (m_dest + "/x.txt").c_str()), 0);
    ASSERT_TRUE(filetest::writeBytes(m_dest + "/old.txt", "older and longer"));
    ASSERT_EQ(begin({ fileItem("/x.txt", 3), fileItem("/old.txt", 2) }).m_code, 0);
    serve();
    EXPECT_EQ(filetest::readBytes(outside), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(m_dest + "/x.txt"));
    EXPECT_EQ(localFile("x.txt"), remoteBytes(0, 3));
    EXPECT_EQ(localFile("old.txt"), remoteBytes(1, 2));
}

// The save dialog: the mode and suggested name an index gets, what the
// panel shows, and where the files land.
TEST_F(QVFileContractMacTest, SaveDialogChoosesTheDestination)
{
    struct Case {
        const char* what;
        std::vector<Item> items;
        int32_t mode;
        const char* title;
        const char* proposed;
        const char* chosen; // below the jail
        std::vector<std::pair<std::string, int32_t>> written; // path below the jail, remote file id
    };
    const Case cases[] = {
        { "single file", { fileItem("/Users/me/report.pdf", 1500) }, QVFileContractMac::kModeSingleFile,
            "Select file save destination", "report.pdf", "saved.pdf", { { "saved.pdf", 0 } } },
        { "one top folder", { folderItem("/Documents"), fileItem("/Documents/a.txt", 7), folderItem("/Documents/s"),
                                fileItem("/Documents/s/b.txt", 9) },
            QVFileContractMac::kModeTopFolder, "Select save destination", "Documents", "Docs",
            { { "Docs/a.txt", 1 }, { "Docs/s/b.txt", 3 } } },
        { "several top items", { fileItem("/a.txt", 3), folderItem("/b"), fileItem("/b/c.txt", 4) },
            QVFileContractMac::kModeFolder, "Select save destination", "Files From Clipboard", "Mixed",
            { { "Mixed/a.txt", 0 }, { "Mixed/b/c.txt", 2 } } },
        { "below the root folder", { folderItem("a"), fileItem("a/b.txt", 5) }, QVFileContractMac::kModeFolder,
            "Select save destination", "Files From Clipboard", "Rooted", { { "Rooted/a/b.txt", 1 } } },
        { "one folder only", { folderItem("/Empty") }, QVFileContractMac::kModeTopFolder, "Select save destination",
            "Empty", "E", {} },
    };
    NUiApplication::shared()->setInteractive(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        NUiApplication::shared()->setInteractive(true);
        m_items = c.items;
        m_contract->setIndex(makeIndex(c.items));
        PanelSeen seen;
        answerSavePanel(m_jail.join(c.chosen), &seen);
        ASSERT_EQ(m_contract->startDownload().m_code, 0);
        EXPECT_EQ(m_contract->destinationMode(), c.mode);
        ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return m_contract->state() != 0; }, 5));
        EXPECT_EQ(seen.title, c.title);
        EXPECT_EQ(seen.name, c.proposed);
        serve();
        EXPECT_EQ(m_contract->state(), QVFileContractMac::kStateFinished);
        EXPECT_TRUE(filetest::exists(m_jail.join(c.chosen)));
        for (const auto& [path, id] : c.written)
            EXPECT_EQ(filetest::readBytes(m_jail.join(path)), remoteBytes(id, c.items[size_t(id)].size)) << path;
    }
}

// Cancelling the save panel leaves the contract idle, with no window and
// no folder behind.
TEST_F(QVFileContractMacTest, CancelledSavePanelLeavesNothing)
{
    NUiApplication::shared()->setInteractive(true);
    m_contract->setIndex(makeIndex({ fileItem("/a.txt", 3), fileItem("/b.txt", 4) }));
    PanelSeen seen;
    answerSavePanel("", &seen);
    ASSERT_EQ(m_contract->startDownload().m_code, 0);
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return seen.shown && !NUiDriver().window("NSavePanel"); }, 5));
    pump();
    EXPECT_EQ(m_contract->state(), QVFileContractMac::kStateIdle);
    EXPECT_EQ(NUiDriver().window("UIProgress"), nullptr);
    EXPECT_EQ(namesIn(m_jail.path()), (std::vector<std::string> { "dest" }));
    EXPECT_TRUE(m_source->requests().empty());
}

// Closing tells the other side, takes the window away and lets the runner
// go even in the middle of a download.
TEST_F(QVFileContractMacTest, CloseEndsTheContract)
{
    NLogCapture log;
    ASSERT_EQ(begin({ fileItem("/a", 3 * kMiB) }).m_code, 0);
    pump();
    ASSERT_NE(NUiDriver().window("UIProgress"), nullptr);
    ASSERT_EQ(deliver(0, 0, kMiB).m_code, 0);
    // Written under a name of its own until it is whole.
    std::vector<std::string> writing = namesIn(m_dest);
    ASSERT_EQ(writing.size(), 1u);
    EXPECT_NE(writing[0], "a");
    EXPECT_EQ(std::filesystem::file_size(m_dest + "/" + writing[0]), uint64_t(kMiB));
    EXPECT_EQ(m_contract->close().m_code, 0);
    EXPECT_EQ(m_source->closed(), (std::vector<int32_t> { 7 }));
    EXPECT_EQ(m_contract->state(), QVFileContractMac::kStateFinished);
    pump();
    EXPECT_EQ(NUiDriver().window("UIProgress"), nullptr);
    // The download did not end: the person is told, and the file that got
    // a third of its bytes does not stay under its name.
    EXPECT_EQ(m_alerts, (std::vector<std::string> { "File download failed / Error of create or write file data" }));
    EXPECT_FALSE(filetest::exists(m_dest + "/a"));
    EXPECT_EQ(namesIn(m_dest), std::vector<std::string> {});
    EXPECT_TRUE(log.contains("QVFileContractMac::close"));
    EXPECT_TRUE(log.contains("UIProgress::destroy"));
    // Closed: later blocks find no data source.
    EXPECT_EQ(deliver(0, 0, kMiB).m_code, kQVFileContractNoDataSource);
    EXPECT_EQ(m_contract->close().m_code, 0);
    EXPECT_EQ(m_source->closed().size(), 1u);
    // A receiving contract serves zeros, never more than one block.
    NSmartPtr<NData> zeros;
    m_contract->readBlock(0, 0, 1LL << 40, zeros);
    ASSERT_TRUE(zeros);
    EXPECT_EQ(zeros->length(), uint64_t(kMiB));
    EXPECT_TRUE(std::all_of(zeros->bytes(), zeros->bytes() + zeros->length(), [](uint8_t b) { return b == 0; }));
}

// Offers that each ask for a save panel while one shows: the panels never
// nest (each would run the main loop inside the last one's); the newest
// offer waits for the open panel in place of older ones, and a contract
// that ends takes its panel, shown or waiting, with it.
TEST_F(QVFileContractMacTest, OneSavePanelShowsAtATime)
{
    NUiApplication::shared()->setInteractive(true);
    auto offer = [&](const std::string& name) {
        NSmartPtr<QVFileContractMac> contract = NMakeObject<QVFileContractMac>();
        contract->setDataSource(m_source.get());
        contract->setIndex(makeIndex({ fileItem("/" + name, 3) }));
        EXPECT_EQ(contract->startDownload().m_code, 0);
        return contract;
    };
    // The panels that show, and the name the one on top proposes.
    auto look = [](size_t& panels) {
        panels = 0;
        std::string proposed = "<none>";
        NUiApplication* application = NUiApplication::shared();
        for (uint64_t i = 0; i < application->windowCount(); ++i) {
            NUiWindow* window = application->windowAt(i);
            if (!window || window->isClosed() || !window->isVisible()
                || window->identifier()->stdString() != "NSavePanel")
                continue;
            ++panels;
            NSmartPtr<NObject> controller;
            window->controller(controller);
            NSmartPtr<NString> name;
            if (auto* panel = NCast<NUiFilePanel>(controller.get()))
                panel->nameFieldStringValue(name);
            proposed = name ? name->stdString() : "<null>";
        }
        return proposed;
    };
    NSmartPtr<QVFileContractMac> first = offer("first.txt");
    NSmartPtr<QVFileContractMac> second;
    NSmartPtr<QVFileContractMac> third;
    std::vector<std::string> shown;
    size_t mostPanels = 0;
    int stage = 0;
    int turns = 0;
    bool done = false;
    // Runs on the main loop's turns, inside whichever panel runs it.
    std::function<void()> step = [&] {
        size_t panels = 0;
        std::string proposed = look(panels);
        mostPanels = std::max(mostPanels, panels);
        if (proposed != "<none>" && (shown.empty() || shown.back() != proposed))
            shown.push_back(proposed);
        if (panels > 1 || stage == 4) {
            // Panels inside panels: the innermost run ends at each turn,
            // so that the runs they stack unwind and the test ends.
            stage = 4;
            if (panels == 0) {
                done = true;
                return;
            }
            NUiApplication::shared()->abortModal();
        } else if (stage == 0 && proposed == "first.txt") {
            second = offer("second.txt");
            third = offer("third.txt");
            stage = 1;
        } else if (stage == 1 && ++turns > 10) {
            (void)first->close();
            stage = 2;
        } else if (stage == 2 && proposed == "third.txt") {
            (void)third->close();
            stage = 3;
        } else if (stage == 3 && proposed == "<none>") {
            done = true;
            return;
        }
        later(0.01, step);
    };
    later(0.01, step);
    EXPECT_TRUE(NMainRunLoop::shared()->runUntil([&] { return done; }, 20)) << "stage " << stage;
    EXPECT_EQ(mostPanels, 1u);
    EXPECT_EQ(shown, (std::vector<std::string> { "first.txt", "third.txt" }));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->state(), QVFileContractMac::kStateIdle);
    (void)second->close();
    pump();
    EXPECT_TRUE(m_source->requests().empty());
}

// The class factory makes the desktop's contract and runner.
TEST_F(QVFileContractMacTest, RegisteredForTheInterfaces)
{
    NSmartPtr<QVFileContract> contract;
    QVFileContract::create(contract);
    EXPECT_TRUE(NCast<QVFileContractMac>(contract.get()));
    NSmartPtr<QVFileContractRunner> runner;
    QVFileContractRunner::create(runner);
    EXPECT_TRUE(NCast<QVFileContractRunnerMac>(runner.get()));
}

// A runner may go when it has no contract, or when its contract is idle or
// finished and a newer runner took over; never while it downloads or
// stands cancelled.
TEST_F(QVFileContractMacTest, RunnerIsFinished)
{
    NSmartPtr<QVFileContractRunnerMac> runner = NMakeObject<QVFileContractRunnerMac>();
    EXPECT_TRUE(runner->isFinished());
    NSmartPtr<QVFileSendContract> send;
    QVFileSendContract::create(send);
    EXPECT_EQ(runner->run(send.get()).m_code, -1);
    EXPECT_TRUE(runner->isFinished());

    m_contract->setIndex(makeIndex({ fileItem("/a", 10), fileItem("/a2", 1) }));
    EXPECT_EQ(runner->run(m_contract.get()).m_code, 0);
    EXPECT_FALSE(runner->isAbandoned());
    EXPECT_FALSE(runner->isFinished()) << "idle and not abandoned";
    m_contract->setDestination(utf8(m_dest));
    ASSERT_EQ(m_contract->step().m_code, 0);
    runner->abandon();
    EXPECT_FALSE(runner->isFinished()) << "downloading";
    serve();
    ASSERT_EQ(m_contract->state(), QVFileContractMac::kStateFinished);
    EXPECT_TRUE(runner->isFinished());
    (void)m_contract->close();
    pump();

    NSmartPtr<QVFileContractRunnerMac> kept = NMakeObject<QVFileContractRunnerMac>();
    NSmartPtr<QVFileContractMac> stopped = NMakeObject<QVFileContractMac>();
    stopped->setDataSource(m_source.get());
    stopped->setIndex(makeIndex({ fileItem("/b", 3 * kMiB), fileItem("/c", 1) }));
    stopped->setDestination(utf8(m_dest));
    ASSERT_EQ(kept->run(stopped.get()).m_code, 0);
    ASSERT_EQ(stopped->step().m_code, 0);
    pump();
    ASSERT_TRUE(NUiDriver().click("UIProgress", "m_cancelButton"));
    ASSERT_EQ(stopped->receiveBlock(0, 0, 0, bytes("x")).m_code, 0);
    ASSERT_EQ(stopped->state(), QVFileContractMac::kStateStopped);
    kept->abandon();
    EXPECT_FALSE(kept->isFinished()) << "cancelled";
    (void)stopped->close();
}

} // namespace contractmactest
