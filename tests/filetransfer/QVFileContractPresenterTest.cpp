// The file presenter of a receiving contract over the virtual Mac's file
// coordination: readers wait until access is granted, and their requests
// and returns step the contract.
#include "filetransfer/QVFileContractPresenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "filetransfer/QVFileContractMac.h"
#include "platform/machine/Machine.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/filetransfer/FileContractTestSupport.h"
#include "tests/platform/ui/NUiTestSupport.h"
#include "tests/support/NLogCapture.h"

namespace contractpresentertest {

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

class QVFileContractPresenterTest : public uitest::UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        vmac::FileCoordinator::current(m_coordinator);
        m_source = NMakeObject<RecordingSource>();
        m_contract = NMakeObject<QVFileContractMac>();
        m_contract->setDataSource(m_source.get());
        m_contract->setIndex(makeIndex({ fileItem("/a.txt", 5) }));
        m_contract->setDestination(utf8(m_folder.path()));
        m_item = m_folder.join("a.txt");
    }
    void TearDown() override
    {
        (void)m_contract->close();
        pump();
        m_contract = nullptr;
        UiTest::TearDown();
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }
    size_t presenterCount()
    {
        std::vector<NSmartPtr<vmac::FilePresenter>> listed;
        m_coordinator->filePresenters(listed);
        return listed.size();
    }

    filetest::TemporaryDirectory m_folder;
    std::string m_item;
    NSmartPtr<vmac::FileCoordinator> m_coordinator;
    NSmartPtr<RecordingSource> m_source;
    NSmartPtr<QVFileContractMac> m_contract;
};

// A reader that comes while the file is fetched waits (and asks the
// contract to go on); access lets it read; a later reader reads at once.
TEST_F(QVFileContractPresenterTest, ReadersWaitForAccess)
{
    NLogCapture log;
    NSmartPtr<QVFileContractPresenter> presenter;
    QVFileContractPresenter::initWithURLAndContract(utf8(m_item), m_contract.get(), 0, presenter);
    EXPECT_TRUE(presenter->isClosed());
    EXPECT_EQ(presenter->fileId(), 0);
    EXPECT_EQ(presenter->install().m_code, 0);
    EXPECT_EQ(presenter->install().m_code, 0);
    EXPECT_FALSE(presenter->isClosed());
    EXPECT_EQ(presenterCount(), 1u);

    // A reader before the download: the contract stays idle.
    ASSERT_EQ(m_contract->step().m_code, 0);
    ASSERT_EQ(m_source->requests().size(), 1u);
    std::atomic<int> code { 1 };
    std::string seen;
    std::thread reader([&] {
        code = m_coordinator->coordinateReadingItemAtPath(utf8(m_item), 10, [&](NString* path) {
            seen = filetest::readBytes(path->stdString());
        }).m_code;
    });
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return presenter->waitingReaderCount() == 1; }, 5));
    EXPECT_EQ(m_source->requests().size(), 1u) << "a reader's request sends nothing more";
    ASSERT_EQ(m_contract->receiveBlock(0, 0, 0, bytes("hello")).m_code, 0);
    EXPECT_EQ(m_contract->state(), QVFileContractMac::kStateFinished);
    EXPECT_FALSE(presenter->isCopyed());

    presenter->access();
    EXPECT_FALSE(presenter->isAccessGranted()) << "granted on the main thread";
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return code.load() != 1; }, 5));
    reader.join();
    EXPECT_EQ(code.load(), 0);
    EXPECT_EQ(seen, "hello");
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return presenter->isCopyed(); }, 5));
    EXPECT_TRUE(presenter->isAccessGranted());

    // Granted: the next reader goes ahead at once, on the main thread too.
    seen.clear();
    EXPECT_EQ(m_coordinator->coordinateReadingItemAtPath(utf8(m_item), 5, [&](NString* path) {
        seen = filetest::readBytes(path->stdString());
    }).m_code, 0);
    EXPECT_EQ(seen, "hello");
    pump();
    std::string text = log.text();
    EXPECT_NE(text.find("relinquishPresentedItemToReader request for: " + m_item), std::string::npos);
    EXPECT_NE(text.find("iterateDownload - relinquishPresentedItemToReader"), std::string::npos);
    EXPECT_NE(text.find("Presenter: access request " + m_item + " #1."), std::string::npos);
    EXPECT_NE(text.find("iterateDownload - acesssProc"), std::string::npos);
    EXPECT_NE(text.find("Presenter: access request " + m_item + " #2."), std::string::npos);

    presenter->close();
    EXPECT_TRUE(presenter->isClosed());
    EXPECT_FALSE(presenter->isAccessGranted());
    EXPECT_EQ(presenterCount(), 0u);
}

// Closing tells waiting readers there is nothing to wait for, and the
// presenter holds its contract weakly.
TEST_F(QVFileContractPresenterTest, CloseReleasesWaitingReaders)
{
    NSmartPtr<QVFileContractPresenter> presenter;
    QVFileContractPresenter::initWithURLAndContract(utf8(m_item), m_contract.get(), 0, presenter);
    ASSERT_EQ(presenter->install().m_code, 0);
    std::atomic<int> code { 1 };
    std::thread reader([&] {
        code = m_coordinator->coordinateReadingItemAtPath(utf8(m_item), 10, nullptr).m_code;
    });
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return presenter->waitingReaderCount() == 1; }, 5));
    EXPECT_EQ(code.load(), 1);
    presenter->close();
    reader.join();
    EXPECT_EQ(code.load(), 0);
    EXPECT_TRUE(presenter->isCopyed());
    // Access after close changes nothing.
    presenter->access();
    pump();
    EXPECT_FALSE(presenter->isAccessGranted());

    NLogCapture log;
    NSmartPtr<QVFileContractPresenter> orphan;
    QVFileContractPresenter::initWithURLAndContract(utf8(m_item), m_contract.get(), 0, orphan);
    (void)m_contract->close();
    m_contract = NMakeObject<QVFileContractMac>();
    ASSERT_EQ(orphan->install().m_code, 0);
    orphan->access();
    pump();
    EXPECT_EQ(m_coordinator->coordinateReadingItemAtPath(utf8(m_item), 5, nullptr).m_code, 0);
    pump();
    orphan->close();
    orphan = nullptr;
    EXPECT_TRUE(log.contains("delete file presenter."));
}

} // namespace contractpresentertest
