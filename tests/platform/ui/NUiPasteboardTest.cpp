#include "platform/ui/NUiPasteboard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/ui/NUiApplication.h"
#include "tests/platform/ui/NUiTestSupport.h"

using namespace uitest;

namespace {

constexpr char kPasteboardText[] = "public.utf8-plain-text";

// The application's pasteboard against the machine's general board, as
// another program of the machine (a viewer's clipboard channel) sees it.
class NUiPasteboardTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        NUiApplication::shared()->resetForTesting();
        other = board("Apple CFPasteboard general");
    }
    void TearDown() override
    {
        other = nullptr;
        NUiApplication::shared()->resetForTesting();
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    static NSmartPtr<vmac::PasteboardClient> board(const char* name)
    {
        NSmartPtr<vmac::Pasteboard> service;
        vmac::Pasteboard::current(service);
        NSmartPtr<vmac::PasteboardClient> client;
        EXPECT_EQ(service->createClient(str(name), client).m_code, 0);
        return client;
    }
    static uint64_t boardCount()
    {
        NSmartPtr<vmac::Pasteboard> service;
        vmac::Pasteboard::current(service);
        return service->changeCount(str("com.apple.pasteboard.clipboard"));
    }
    // Item 1's text as the other program reads it; "<none>" without.
    std::string othersRead()
    {
        uint64_t item = 0;
        if (other->itemIdentifier(1, &item).failed())
            return "<none>";
        NSmartPtr<NData> data;
        if (other->copyItemFlavorData(item, str(kPasteboardText), data).failed() || !data)
            return "<none>";
        return std::string(reinterpret_cast<const char*>(data->bytes()), size_t(data->length()));
    }
    void othersCopy(const char* value)
    {
        ASSERT_EQ(other->clear().m_code, 0);
        NSmartPtr<NData> data;
        NData::withBytes(value, std::strlen(value), data);
        ASSERT_EQ(other->putItemFlavor(1, str(kPasteboardText), data).m_code, 0);
    }
    static std::string shown()
    {
        NSmartPtr<NString> value;
        NUiApplication::shared()->pasteboard()->string(value);
        return value ? text(value) : "<null>";
    }

    NSmartPtr<vmac::PasteboardClient> other;
};

// What the application copies is on the machine's general board: the other
// program sees the board changed hands and reads the text; the counts
// the application and its snapshot show are the board's.
TEST_F(NUiPasteboardTest, CopiedTextIsOnTheMachinesGeneralBoard)
{
    NUiPasteboard* pasteboard = NUiApplication::shared()->pasteboard();
    (void)other->synchronize();
    uint64_t before = boardCount();
    int64_t count = pasteboard->clearContents();
    EXPECT_EQ(count, int64_t(before + 1));
    EXPECT_EQ(pasteboard->changeCount(), count);
    EXPECT_TRUE(pasteboard->setString(str("Computer ID: 123, Access code: Ab1234")));
    EXPECT_FALSE(pasteboard->setString(nullptr));
    EXPECT_EQ(pasteboard->changeCount(), count);

    EXPECT_EQ(other->synchronize(), uint32_t(vmac::kPasteboardModified));
    EXPECT_EQ(othersRead(), "Computer ID: 123, Access code: Ab1234");
    NSmartPtr<NArray> flavors;
    ASSERT_EQ(other->copyItemFlavors(1, flavors).m_code, 0);
    ASSERT_EQ(flavors->count(), 1u);
    EXPECT_EQ(text(NCast<NString>(flavors->objectAtIndexNoRetain(0))), kPasteboardText);
    EXPECT_EQ(shown(), "Computer ID: 123, Access code: Ab1234");

    NSmartPtr<NMutableDictionary> snapshot;
    NMutableDictionary::create(snapshot);
    NUiApplication::shared()->snapshot(snapshot);
    EXPECT_EQ(numberAt(snapshot, "pasteboardChangeCount"), count);
}

// Another program's copy is what the application reads, and it cannot be
// overwritten without clearing first: the other program owns the board.
TEST_F(NUiPasteboardTest, AnotherProgramsCopyIsReadAndKept)
{
    NUiPasteboard* pasteboard = NUiApplication::shared()->pasteboard();
    ASSERT_GT(pasteboard->clearContents(), 0);
    ASSERT_TRUE(pasteboard->setString(str("ours")));
    othersCopy("theirs");
    EXPECT_EQ(shown(), "theirs");
    EXPECT_FALSE(pasteboard->setString(str("ours again")));
    EXPECT_EQ(othersRead(), "theirs");

    ASSERT_EQ(other->clear().m_code, 0);
    EXPECT_EQ(shown(), "<null>");
}

// A failed clear takes nothing over; a new machine (scenario loaded) gets a
// client of its own board.
TEST_F(NUiPasteboardTest, FailedClearAndANewMachine)
{
    NUiPasteboard* pasteboard = NUiApplication::shared()->pasteboard();
    othersCopy("theirs");
    uint64_t before = boardCount();
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("pasteboard.clear", -50);
    EXPECT_EQ(pasteboard->clearContents(), 0);
    EXPECT_EQ(boardCount(), before);
    EXPECT_FALSE(pasteboard->setString(str("ours")));
    EXPECT_EQ(othersRead(), "theirs");

    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    other = board("com.apple.pasteboard.clipboard");
    EXPECT_GT(pasteboard->clearContents(), 0);
    EXPECT_TRUE(pasteboard->setString(str("on the new machine")));
    EXPECT_EQ(othersRead(), "on the new machine");
}

} // namespace
