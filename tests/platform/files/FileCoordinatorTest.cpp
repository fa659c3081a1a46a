// The file coordination of the virtual Mac: readers wait for the
// presenters of their item, on the main thread or any other.
#include "platform/files/FileCoordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"

namespace {

NSmartPtr<NString> path(const char* text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text, string);
    return string;
}

// A presenter that keeps its readers until told to let them go, and notes
// what happens, in order.
class HoldingPresenter : public vmac::FilePresenter {
    N_CLASS(HoldingPresenter, vmac::FilePresenter)
public:
    explicit HoldingPresenter(const char* item)
        : m_item(path(item))
    {
    }
    void presentedItemPath(NSmartPtr<NString>& out) override { out = m_item; }
    void relinquishPresentedItemToReader(vmac::FileReader reader) override
    {
        events.push_back(std::string("asked") + (NMainRunLoop::isMainThread() ? " on main" : " elsewhere"));
        if (letGoAtOnce)
            letGo(std::move(reader));
        else
            readers.push_back(std::move(reader));
    }
    void letGo(vmac::FileReader reader)
    {
        reader([this] {
            events.push_back(std::string("reacquired") + (NMainRunLoop::isMainThread() ? " on main" : " elsewhere"));
        });
    }
    void letAllGo()
    {
        std::vector<vmac::FileReader> waiting;
        waiting.swap(readers);
        for (vmac::FileReader& reader : waiting)
            letGo(std::move(reader));
    }

    NSmartPtr<NString> m_item;
    bool letGoAtOnce = false;
    std::vector<vmac::FileReader> readers;
    std::vector<std::string> events;
};

class FileCoordinatorTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        vmac::FileCoordinator::current(m_coordinator);
        ASSERT_TRUE(m_coordinator);
    }
    void TearDown() override { EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0); }

    NSmartPtr<vmac::FileCoordinator> m_coordinator;
};

TEST_F(FileCoordinatorTest, PresentersAreListedOnce)
{
    NSmartPtr<HoldingPresenter> a = NMakeObject<HoldingPresenter>("/x/a");
    NSmartPtr<HoldingPresenter> b = NMakeObject<HoldingPresenter>("/x/b");
    m_coordinator->addFilePresenter(a.get());
    m_coordinator->addFilePresenter(a.get());
    m_coordinator->addFilePresenter(b.get());
    m_coordinator->addFilePresenter(nullptr);
    std::vector<NSmartPtr<vmac::FilePresenter>> listed;
    m_coordinator->filePresenters(listed);
    EXPECT_EQ(listed.size(), 2u);
    m_coordinator->removeFilePresenter(a.get());
    m_coordinator->removeFilePresenter(a.get());
    m_coordinator->filePresenters(listed);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].get(), b.get());
}

// A reader on the main thread turns the loop while the presenters of its
// item decide; presenters of other items are not asked. The reader reads
// once all have let go, then each takes the item back on the main thread.
TEST_F(FileCoordinatorTest, ReaderOnTheMainThreadWaitsForEveryPresenter)
{
    NSmartPtr<HoldingPresenter> first = NMakeObject<HoldingPresenter>("/x/item");
    NSmartPtr<HoldingPresenter> second = NMakeObject<HoldingPresenter>("/x/item/");
    NSmartPtr<HoldingPresenter> other = NMakeObject<HoldingPresenter>("/x/other");
    second->letGoAtOnce = true;
    for (HoldingPresenter* presenter : { first.get(), second.get(), other.get() })
        m_coordinator->addFilePresenter(presenter);

    std::vector<std::string> read;
    NMainRunLoop::shared()->performAfterDelay(
        NSelectorWithTarget::create(first.get(), &HoldingPresenter::letAllGo), 0.05);
    NResult result = m_coordinator->coordinateReadingItemAtPath(path("/x/item"), 5, [&](NString* item) {
        read.push_back(item->stdString());
        EXPECT_TRUE(first->readers.empty());
    });
    EXPECT_EQ(result.m_code, 0);
    EXPECT_EQ(read, (std::vector<std::string> { "/x/item" }));
    NMainRunLoop::shared()->runFor(0.02);
    EXPECT_EQ(first->events, (std::vector<std::string> { "asked on main", "reacquired on main" }));
    EXPECT_EQ(second->events, (std::vector<std::string> { "asked on main", "reacquired on main" }));
    EXPECT_TRUE(other->events.empty());

    // Nobody presents it: the read goes ahead at once.
    read.clear();
    EXPECT_EQ(m_coordinator->coordinateReadingItemAtPath(path("/y"), 1, [&](NString*) { read.push_back("y"); }).m_code, 0);
    EXPECT_EQ(read.size(), 1u);
    EXPECT_EQ(m_coordinator->coordinateReadingItemAtPath(nullptr, 1, nullptr).m_code, kNResultInvalidArguments);
}

// A reader on another thread blocks until the presenter lets go; a
// presenter that never does times the read out, and letting go later
// hands the item straight back.
TEST_F(FileCoordinatorTest, ReaderElsewhereBlocksUntilLetGoOrTimeout)
{
    NSmartPtr<HoldingPresenter> presenter = NMakeObject<HoldingPresenter>("/x/item");
    m_coordinator->addFilePresenter(presenter.get());

    std::atomic<int> code { 1 };
    std::atomic<bool> read { false };
    std::thread reader([&] {
        code = m_coordinator->coordinateReadingItemAtPath(path("/x/item"), 10, [&](NString*) { read = true; }).m_code;
    });
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return !presenter->readers.empty(); }, 5));
    EXPECT_FALSE(read.load());
    presenter->letAllGo();
    reader.join();
    EXPECT_EQ(code.load(), 0);
    EXPECT_TRUE(read.load());
    NMainRunLoop::shared()->runFor(0.02);
    EXPECT_EQ(presenter->events, (std::vector<std::string> { "asked on main", "reacquired on main" }));

    presenter->events.clear();
    read = false;
    std::thread impatient([&] {
        code = m_coordinator->coordinateReadingItemAtPath(path("/x/item"), 0.1, [&](NString*) { read = true; }).m_code;
    });
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return !presenter->readers.empty(); }, 5));
    impatient.join();
    EXPECT_EQ(code.load(), kNResultTimeout);
    EXPECT_FALSE(read.load());
    presenter->letAllGo();
    NMainRunLoop::shared()->runFor(0.02);
    EXPECT_EQ(presenter->events, (std::vector<std::string> { "asked on main", "reacquired on main" }));
}

} // namespace
