#include "platform/pasteboard/Pasteboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Desktop.h"
#include "platform/machine/Faults.h"
#include "tests/support/NScalingTiming.h"

namespace {

NSmartPtr<NString> pbText(const char* utf8)
{
    NSmartPtr<NString> text;
    NString::withUTF8String(utf8, text);
    return text;
}

NSmartPtr<NData> pbData(const std::string& bytes)
{
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    return data;
}

std::string pbBytes(NData* data)
{
    return data ? data->byteString() : std::string("<null>");
}

NSmartPtr<vmac::PasteboardClient> pbClient(NString* name = kVMacPasteboardClipboard)
{
    NSmartPtr<vmac::Pasteboard> pasteboard;
    vmac::Pasteboard::current(pasteboard);
    NSmartPtr<vmac::PasteboardClient> client;
    EXPECT_TRUE(pasteboard);
    if (pasteboard)
        EXPECT_EQ(pasteboard->createClient(name, client).m_code, 0);
    return client;
}

std::vector<std::string> pbFlavors(vmac::PasteboardClient* client, uint64_t item)
{
    NSmartPtr<NArray> flavors;
    EXPECT_EQ(client->copyItemFlavors(item, flavors).m_code, 0);
    std::vector<std::string> out;
    for (uint64_t i = 0; flavors && i < flavors->count(); ++i)
        out.push_back(NCast<NString>(flavors->objectAtIndexNoRetain(i))->stdString());
    return out;
}

class PasteboardTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0); }
    void TearDown() override { EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0); }
};

TEST_F(PasteboardTest, ClearTakesOwnershipAndOthersSeeTheChange)
{
    NSmartPtr<vmac::PasteboardClient> writer = pbClient();
    NSmartPtr<vmac::PasteboardClient> reader = pbClient(kVMacPasteboardGeneral);
    // A new client has seen nothing yet.
    EXPECT_EQ(reader->synchronize(), vmac::kPasteboardModified);
    EXPECT_EQ(reader->synchronize(), 0u);

    EXPECT_EQ(writer->putItemFlavor(1, pbText("public.utf8-plain-text"), pbData("x")).m_code,
        vmac::kPasteboardNotOwner);
    NSmartPtr<vmac::Pasteboard> pasteboard;
    vmac::Pasteboard::current(pasteboard);
    uint64_t before = pasteboard->changeCount(kVMacPasteboardGeneral);
    ASSERT_EQ(writer->clear().m_code, 0);
    EXPECT_EQ(pasteboard->changeCount(kVMacPasteboardGeneral), before + 1);
    EXPECT_EQ(pasteboard->changeCount(pbText("never used")), 0u);
    EXPECT_EQ(writer->synchronize(), vmac::kPasteboardClientIsOwner);
    ASSERT_EQ(writer->putItemFlavor(7, pbText("public.utf8-plain-text"), pbData("hello")).m_code, 0);
    ASSERT_EQ(writer->putItemFlavor(3, pbText("public.png"), pbData("png")).m_code, 0);
    ASSERT_EQ(writer->putItemFlavor(7, pbText("public.rtf"), pbData("{\\rtf1 x}")).m_code, 0);

    // Both names of the general clipboard reach the same board.
    EXPECT_EQ(reader->synchronize(), vmac::kPasteboardModified);
    uint64_t count = 0;
    ASSERT_EQ(reader->itemCount(&count).m_code, 0);
    EXPECT_EQ(count, 2u);
    uint64_t first = 0;
    uint64_t second = 0;
    ASSERT_EQ(reader->itemIdentifier(1, &first).m_code, 0);
    ASSERT_EQ(reader->itemIdentifier(2, &second).m_code, 0);
    EXPECT_EQ(first, 7u);
    EXPECT_EQ(second, 3u);
    uint64_t none = 0;
    EXPECT_EQ(reader->itemIdentifier(3, &none).m_code, vmac::kPasteboardBadIndex);
    EXPECT_EQ(reader->itemIdentifier(0, &none).m_code, vmac::kPasteboardBadIndex);
    EXPECT_EQ(pbFlavors(reader, 7), (std::vector<std::string> { "public.utf8-plain-text", "public.rtf" }));
    NSmartPtr<NData> data;
    ASSERT_EQ(reader->copyItemFlavorData(7, pbText("public.utf8-plain-text"), data).m_code, 0);
    EXPECT_EQ(pbBytes(data), "hello");
    EXPECT_EQ(reader->copyItemFlavorData(7, pbText("public.png"), data).m_code, vmac::kPasteboardBadFlavor);
    EXPECT_EQ(reader->copyItemFlavorData(9, pbText("public.png"), data).m_code, vmac::kPasteboardBadItem);

    // Another application's clear ends the writer's ownership.
    ASSERT_EQ(reader->clear().m_code, 0);
    EXPECT_EQ(writer->synchronize(), vmac::kPasteboardModified);
    EXPECT_EQ(writer->putItemFlavor(1, pbText("public.png"), pbData("p")).m_code, vmac::kPasteboardNotOwner);
    ASSERT_EQ(reader->itemCount(&count).m_code, 0);
    EXPECT_EQ(count, 0u);
}

TEST_F(PasteboardTest, WritesAreCheckedAndCopied)
{
    NSmartPtr<vmac::PasteboardClient> writer = pbClient(pbText("com.example.find"));
    ASSERT_EQ(writer->clear().m_code, 0);
    NSmartPtr<NMutableData> changing;
    NMutableData::withBytes("abc", 3, changing);
    ASSERT_EQ(writer->putItemFlavor(1, pbText("public.utf8-plain-text"), changing).m_code, 0);
    changing->appendBytes("def", 3);
    EXPECT_EQ(writer->putItemFlavor(1, pbText("public.utf8-plain-text"), pbData("again")).m_code,
        vmac::kPasteboardDuplicateFlavor);
    EXPECT_EQ(writer->putItemFlavor(0, pbText("public.png"), pbData("p")).m_code, vmac::kPasteboardBadItem);
    NSmartPtr<NData> data;
    ASSERT_EQ(writer->copyItemFlavorData(1, pbText("public.utf8-plain-text"), data).m_code, 0);
    EXPECT_EQ(pbBytes(data), "abc");
    // Boards are separate.
    NSmartPtr<vmac::PasteboardClient> general = pbClient();
    uint64_t count = 1;
    ASSERT_EQ(general->itemCount(&count).m_code, 0);
    EXPECT_EQ(count, 0u);
}

TEST_F(PasteboardTest, PromiseIsKeptOnTheMainThread)
{
    NSmartPtr<vmac::PasteboardClient> writer = pbClient();
    std::atomic<int> asked { 0 };
    std::atomic<bool> onMain { false };
    vmac::PasteboardClient* keeperClient = writer.get();
    writer->setPromiseKeeper([&](uint64_t item, NString* flavor) {
        ++asked;
        onMain = NMainRunLoop::isMainThread();
        EXPECT_EQ(keeperClient->putItemFlavor(item, flavor, pbData("kept")).m_code, 0);
    });
    ASSERT_EQ(writer->clear().m_code, 0);
    ASSERT_EQ(writer->putItemFlavor(1, pbText("public.tiff"), nullptr).m_code, 0);
    ASSERT_EQ(writer->putItemFlavor(1, pbText("public.png"), nullptr).m_code, 0);

    // Asked from another thread: the keeper runs when the main loop turns.
    NSmartPtr<vmac::PasteboardClient> reader = pbClient();
    std::atomic<bool> done { false };
    std::string fromThread;
    std::thread worker([&] {
        NSmartPtr<NData> data;
        EXPECT_EQ(reader->copyItemFlavorData(1, pbText("public.tiff"), data).m_code, 0);
        fromThread = pbBytes(data);
        done = true;
    });
    EXPECT_TRUE(NMainRunLoop::shared()->runUntil([&] { return done.load(); }, 5));
    worker.join();
    EXPECT_EQ(fromThread, "kept");
    EXPECT_TRUE(onMain);

    // On the main thread it runs at once; a kept promise is not asked again.
    NSmartPtr<NData> data;
    ASSERT_EQ(reader->copyItemFlavorData(1, pbText("public.png"), data).m_code, 0);
    EXPECT_EQ(pbBytes(data), "kept");
    ASSERT_EQ(reader->copyItemFlavorData(1, pbText("public.png"), data).m_code, 0);
    EXPECT_EQ(asked.load(), 2);
}

TEST_F(PasteboardTest, UnkeptPromisesFail)
{
    NSmartPtr<vmac::PasteboardClient> writer = pbClient();
    ASSERT_EQ(writer->clear().m_code, 0);
    ASSERT_EQ(writer->putItemFlavor(1, pbText("public.png"), nullptr).m_code, 0);
    NSmartPtr<vmac::PasteboardClient> reader = pbClient();
    NSmartPtr<NData> data;
    EXPECT_EQ(reader->copyItemFlavorData(1, pbText("public.png"), data).m_code, vmac::kPasteboardNoPromiseKeeper);

    // A keeper that delivers nothing.
    writer->setPromiseKeeper([](uint64_t, NString*) { });
    EXPECT_EQ(reader->copyItemFlavorData(1, pbText("public.png"), data).m_code, vmac::kPasteboardBadFlavor);
    EXPECT_FALSE(data);

    // A keeper on a main loop nobody turns: the reader gives up in time.
    NSmartPtr<vmac::Pasteboard> pasteboard;
    vmac::Pasteboard::current(pasteboard);
    pasteboard->setPromiseTimeoutForTesting(0.05);
    int32_t code = 0;
    std::thread worker([&] { code = reader->copyItemFlavorData(1, pbText("public.png"), data).m_code; });
    worker.join();
    EXPECT_EQ(code, vmac::kPasteboardBadFlavor);
    // Let the queued question run before the keeper's captures go.
    NMainRunLoop::shared()->runUntil([] { return NMainRunLoop::shared()->pendingCount() == 0; }, 2);

    // The owner gone, nobody keeps its promises.
    writer = nullptr;
    EXPECT_EQ(reader->copyItemFlavorData(1, pbText("public.png"), data).m_code, vmac::kPasteboardNoPromiseKeeper);
}

TEST_F(PasteboardTest, ScenarioFillsBoards)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(R"({"pasteboard": {"promiseTimeout": 3, "boards": {
        "Apple CFPasteboard general": [
            [ {"type": "public.utf8-plain-text", "text": "hi"}, {"type": "public.png", "base64": "AAEC"} ],
            [ {"type": "public.file-url", "text": "file:///tmp/a.txt"}, {"type": "public.tiff"} ]
        ]}}})")
                  .m_code,
        0);
    NSmartPtr<vmac::PasteboardClient> reader = pbClient();
    uint64_t count = 0;
    ASSERT_EQ(reader->itemCount(&count).m_code, 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(pbFlavors(reader, 1), (std::vector<std::string> { "public.utf8-plain-text", "public.png" }));
    NSmartPtr<NData> data;
    ASSERT_EQ(reader->copyItemFlavorData(1, pbText("public.png"), data).m_code, 0);
    EXPECT_EQ(pbBytes(data), std::string("\0\1\2", 3));
    ASSERT_EQ(reader->copyItemFlavorData(2, pbText("public.file-url"), data).m_code, 0);
    EXPECT_EQ(pbBytes(data), "file:///tmp/a.txt");
    EXPECT_EQ(reader->copyItemFlavorData(2, pbText("public.tiff"), data).m_code, vmac::kPasteboardNoPromiseKeeper);

    const char* refused[] = {
        R"({"pasteboard": {"boards": {"b": [ [ {"text": "no type"} ] ]}}})",
        R"({"pasteboard": {"boards": {"b": [ [ {"type": "t", "base64": "!!"} ] ]}}})",
        R"({"pasteboard": {"boards": {"b": [ [ {"type": "t", "text": "a", "base64": "AA=="} ] ]}}})",
        R"({"pasteboard": {"boards": {"b": [ [ {"type": "t"}, {"type": "t"} ] ]}}})",
        R"({"pasteboard": {"boards": {"b": [ {"type": "t"} ]}}})",
        R"({"pasteboard": {"boards": {"b": [ [ {"type": "t", "colour": 1} ] ]}}})",
        R"({"pasteboard": {"promiseTimeout": -1}})",
        R"({"pasteboard": {"boards": []}})",
    };
    for (const char* scenario : refused) {
        SCOPED_TRACE(scenario);
        EXPECT_EQ(vmac::Machine::resetForTesting(scenario).m_code, -5);
    }
}

TEST_F(PasteboardTest, FaultPointsFailTheirCalls)
{
    NSmartPtr<vmac::PasteboardClient> client = pbClient();
    ASSERT_EQ(client->clear().m_code, 0);
    ASSERT_EQ(client->putItemFlavor(1, pbText("public.png"), pbData("p")).m_code, 0);
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    NSmartPtr<vmac::Pasteboard> pasteboard;
    vmac::Pasteboard::current(pasteboard);
    struct Case {
        const char* point;
        std::function<int32_t()> call;
    };
    const Case cases[] = {
        { "pasteboard.create",
            [&] {
                NSmartPtr<vmac::PasteboardClient> made;
                return pasteboard->createClient(kVMacPasteboardClipboard, made).m_code;
            } },
        { "pasteboard.itemCount",
            [&] {
                uint64_t count = 0;
                return client->itemCount(&count).m_code;
            } },
        { "pasteboard.itemIdentifier",
            [&] {
                uint64_t item = 0;
                return client->itemIdentifier(1, &item).m_code;
            } },
        { "pasteboard.flavors",
            [&] {
                NSmartPtr<NArray> flavors;
                return client->copyItemFlavors(1, flavors).m_code;
            } },
        { "pasteboard.flavorData",
            [&] {
                NSmartPtr<NData> data;
                return client->copyItemFlavorData(1, pbText("public.png"), data).m_code;
            } },
        { "pasteboard.put", [&] { return client->putItemFlavor(1, pbText("public.tiff"), pbData("t")).m_code; } },
        { "pasteboard.clear", [&] { return client->clear().m_code; } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        faults->failNext(c.point, -77, 1);
        EXPECT_EQ(c.call(), -77);
        EXPECT_EQ(c.call(), 0);
    }
}

// A viewer's clipboard may carry tens of thousands of types: each put and
// each lookup finds its flavour and its item without a search of the
// others, so ten times the types cost about ten times as much (a search
// on every put made it a hundred times).
TEST_F(PasteboardTest, ManyFlavoursAndItemsCostLinearTime)
{
    NSmartPtr<vmac::PasteboardClient> writer = pbClient();
    NSmartPtr<NData> byte = pbData("x");
    auto fill = [&](uint64_t count) {
        std::vector<NSmartPtr<NString>> types;
        for (uint64_t i = 0; i < count; ++i)
            types.push_back(pbText(("public.zu-type-" + std::to_string(i)).c_str()));
        double seconds = NScalingTiming::seconds([&] {
            ASSERT_EQ(writer->clear().m_code, 0);
            for (uint64_t i = 0; i < count; ++i) {
                ASSERT_EQ(writer->putItemFlavor(1, types[i], byte).m_code, 0);
                ASSERT_EQ(writer->putItemFlavor(i + 2, types[i], nullptr).m_code, 0);
            }
            EXPECT_EQ(writer->putItemFlavor(1, types[count / 2], byte).m_code, vmac::kPasteboardDuplicateFlavor);
            NSmartPtr<NData> data;
            EXPECT_EQ(writer->copyItemFlavorData(1, types[count - 1], data).m_code, 0);
            EXPECT_EQ(pbBytes(data), "x");
        });
        uint64_t items = 0;
        EXPECT_EQ(writer->itemCount(&items).m_code, 0);
        EXPECT_EQ(items, count + 1);
        std::vector<std::string> flavors = pbFlavors(writer.get(), 1);
        EXPECT_EQ(flavors.size(), count);
        EXPECT_EQ(flavors.empty() ? std::string() : flavors.back(), types.back()->stdString());
        return seconds;
    };
    double small = 1e9;
    double large = 1e9;
    for (int run = 0; run < 3; ++run) {
        small = std::min(small, fill(4000));
        large = std::min(large, fill(40000));
    }
    EXPECT_LT(large, 30 * small + 0.05) << "4,000 types " << small << " s, 40,000 types " << large << " s";
}

// A desktop whose clipboard a test fills: it answers reads of the types it
// holds for the generation announced last, and records what the pasteboard
// asks of it.
class ClipboardDesktop : public vmac::Desktop {
public:
    const char* kind() const override { return "fake"; }
    std::string name() const override { return "clipboard"; }
    void copyDisplays(vmac::DesktopDisplays& out) override { out = {}; }
    int32_t applyModes(const std::vector<vmac::DesktopModeChange>&) override { return 0; }
    void watchFramebuffer(uint32_t, vmac::Framebuffer*, bool) override { }
    void postEvent(vmac::Event*) override { }

    bool sharesClipboard() const override { return shares; }
    void takeClipboard(uint64_t changeCount) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            taken.push_back(changeCount);
            if (holdsTakes) {
                held.push_back(changeCount);
                return;
            }
        }
        tookClipboard(changeCount);
    }
    void tookClipboard(uint64_t changeCount)
    {
        NSmartPtr<vmac::Pasteboard> pasteboard;
        vmac::Pasteboard::current(pasteboard);
        pasteboard->desktopTookClipboard(changeCount);
    }
    NResult copyClipboardData(uint64_t generation, const std::string& type, double seconds,
        NSmartPtr<NData>& out) override
    {
        std::function<void()> during;
        {
            std::lock_guard<std::mutex> lock(mutex);
            reads.push_back(std::to_string(generation) + " " + type);
            waits.push_back(seconds);
            during = duringRead;
        }
        // What happens on the desktop while its owner is asked.
        if (during)
            during();
        std::lock_guard<std::mutex> lock(mutex);
        auto found = contents.find(type);
        if (generation != announced || found == contents.end())
            return NResult { vmac::kPasteboardBadFlavor };
        out = pbData(found->second);
        return NResult {};
    }

    // Announces a new owner holding `held` (type: bytes) and the file URLs.
    uint64_t announce(std::map<std::string, std::string> held, std::vector<std::string> types,
        std::vector<std::string> fileURLs = {})
    {
        vmac::DesktopClipboard clipboard;
        {
            std::lock_guard<std::mutex> lock(mutex);
            contents = std::move(held);
            clipboard.generation = ++announced;
        }
        clipboard.types = std::move(types);
        clipboard.fileURLs = std::move(fileURLs);
        NSmartPtr<vmac::Pasteboard> pasteboard;
        vmac::Pasteboard::current(pasteboard);
        return pasteboard->desktopClipboardChanged(clipboard);
    }
    std::vector<std::string> readsSoFar()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reads;
    }

    bool shares = true;
    // Takes wait for the test (as on the desktop's thread).
    bool holdsTakes = false;
    std::mutex mutex;
    std::vector<uint64_t> taken;
    std::vector<uint64_t> held;
    std::vector<std::string> reads;
    std::vector<double> waits;
    std::function<void()> duringRead;

private:
    std::map<std::string, std::string> contents;
    uint64_t announced = 0;
};

class PasteboardDesktopTest : public PasteboardTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting(R"({"pasteboard": {"boards": {"Apple CFPasteboard general":
            [[{"type": "public.utf8-plain-text", "text": "the scenario's"}]]}}})").m_code,
            0);
        desktop = NMakeObject<ClipboardDesktop>();
    }
    void TearDown() override
    {
        vmac::Machine::setDesktop(nullptr);
        PasteboardTest::TearDown();
    }
    uint64_t generalChangeCount()
    {
        NSmartPtr<vmac::Pasteboard> pasteboard;
        vmac::Pasteboard::current(pasteboard);
        return pasteboard->changeCount(kVMacPasteboardGeneral);
    }
    std::string read(vmac::PasteboardClient* client, uint64_t item, const char* type, int32_t* code = nullptr)
    {
        NSmartPtr<NData> data;
        int32_t result = client->copyItemFlavorData(item, pbText(type), data).m_code;
        if (code)
            *code = result;
        return pbBytes(data);
    }

    NSmartPtr<ClipboardDesktop> desktop;
};

// The desktop's clipboard takes the scenario's place; what its programs copy
// shows as the board's flavours, read from the desktop once and kept.
TEST_F(PasteboardDesktopTest, TheDesktopsCopiesAreTheGeneralBoard)
{
    NSmartPtr<vmac::PasteboardClient> reader = pbClient(kVMacPasteboardGeneral);
    EXPECT_EQ(read(reader.get(), 1, "public.utf8-plain-text"), "the scenario's");
    uint64_t before = generalChangeCount();
    vmac::Machine::setDesktop(desktop);
    EXPECT_GT(generalChangeCount(), before);
    uint64_t items = 9;
    EXPECT_EQ(reader->itemCount(&items).m_code, 0);
    EXPECT_EQ(items, 0u);
    reader->synchronize();

    uint64_t changeCount = desktop->announce({ { "public.utf8-plain-text", "copied on X" },
                                                 { "public.html", "<b>copied</b>" } },
        { "public.utf8-plain-text", "public.html", "public.file-url" },
        { "file:///home/a.txt", "file:///home/b%20c.png" });
    EXPECT_EQ(changeCount, generalChangeCount());
    EXPECT_EQ(reader->synchronize(), vmac::kPasteboardModified);
    EXPECT_EQ(reader->itemCount(&items).m_code, 0);
    EXPECT_EQ(items, 2u);
    EXPECT_EQ(pbFlavors(reader.get(), 1),
        (std::vector<std::string> { "public.utf8-plain-text", "public.html", "public.file-url" }));
    EXPECT_EQ(pbFlavors(reader.get(), 2), (std::vector<std::string> { "public.file-url" }));
    // File URLs come with the announcement; the rest when read, once.
    EXPECT_EQ(read(reader.get(), 2, "public.file-url"), "file:///home/b%20c.png");
    EXPECT_EQ(read(reader.get(), 1, "public.file-url"), "file:///home/a.txt");
    EXPECT_TRUE(desktop->readsSoFar().empty());
    NSmartPtr<vmac::PasteboardClient> other = pbClient();
    for (vmac::PasteboardClient* client : { reader.get(), other.get(), reader.get() })
        EXPECT_EQ(read(client, 1, "public.html"), "<b>copied</b>");
    EXPECT_EQ(read(other.get(), 1, "public.utf8-plain-text"), "copied on X");
    EXPECT_EQ(desktop->readsSoFar(), (std::vector<std::string> { "1 public.html", "1 public.utf8-plain-text" }));
    // Nobody of the machine owns it; writing needs a clear first.
    EXPECT_EQ(other->putItemFlavor(1, pbText("public.png"), pbData("p")).m_code, vmac::kPasteboardNotOwner);
    EXPECT_EQ(other->synchronize() & vmac::kPasteboardClientIsOwner, 0u);
}

// A read the desktop's owner does not answer fails, and is asked again by
// the next reader; a read whose owner changed meanwhile gives the reader
// what it read without keeping it for the new owner's board.
TEST_F(PasteboardDesktopTest, FailedAndOvertakenReadsAreNotKept)
{
    vmac::Machine::setDesktop(desktop);
    NSmartPtr<vmac::Pasteboard> pasteboard;
    vmac::Pasteboard::current(pasteboard);
    pasteboard->setPromiseTimeoutForTesting(2);
    NSmartPtr<vmac::PasteboardClient> reader = pbClient();
    desktop->announce({}, { "public.png" });
    int32_t code = 0;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(read(reader.get(), 1, "public.png", &code), "<null>");
        EXPECT_EQ(code, vmac::kPasteboardBadFlavor);
    }
    EXPECT_EQ(desktop->readsSoFar().size(), 2u);
    EXPECT_EQ(desktop->waits, (std::vector<double> { 2, 2 }));

    desktop->announce({ { "public.png", "first" } }, { "public.png" });
    desktop->duringRead = [this] {
        desktop->duringRead = nullptr;
        std::thread([this] { desktop->announce({ { "public.png", "second" } }, { "public.png" }); }).join();
    };
    // The announcement during the read made generation 3 current: the first
    // owner's read fails, and the new board's flavour is still unread.
    EXPECT_EQ(read(reader.get(), 1, "public.png", &code), "<null>");
    EXPECT_EQ(read(reader.get(), 1, "public.png"), "second");
    EXPECT_EQ(desktop->readsSoFar(),
        (std::vector<std::string> { "1 public.png", "1 public.png", "2 public.png", "3 public.png" }));
}

// A client of the machine that clears the general board hands the desktop's
// clipboard to the board, with the change count it made; other boards stay
// the machine's. Without a shared clipboard the scenario's board stays.
TEST_F(PasteboardDesktopTest, ClearingTheGeneralBoardGivesTheDesktopItsClipboard)
{
    desktop->shares = false;
    vmac::Machine::setDesktop(desktop);
    NSmartPtr<vmac::PasteboardClient> writer = pbClient();
    EXPECT_EQ(read(writer.get(), 1, "public.utf8-plain-text"), "the scenario's");
    ASSERT_EQ(writer->clear().m_code, 0);
    EXPECT_TRUE(desktop->taken.empty());

    vmac::Machine::setDesktop(nullptr);
    desktop->shares = true;
    vmac::Machine::setDesktop(desktop);
    ASSERT_EQ(writer->clear().m_code, 0);
    ASSERT_EQ(writer->putItemFlavor(1, pbText("public.utf8-plain-text"), pbData("from the viewer")).m_code, 0);
    NSmartPtr<vmac::PasteboardClient> find = pbClient(pbText("com.apple.pasteboard.find"));
    ASSERT_EQ(find->clear().m_code, 0);
    EXPECT_EQ(desktop->taken, (std::vector<uint64_t> { generalChangeCount() }));
    EXPECT_EQ(read(pbClient().get(), 1, "public.utf8-plain-text"), "from the viewer");

    // News of the desktop's programs that crosses a copy of the machine the
    // desktop has not taken yet is older than that copy.
    desktop->holdsTakes = true;
    ASSERT_EQ(writer->clear().m_code, 0);
    ASSERT_EQ(writer->putItemFlavor(1, pbText("public.html"), pbData("<p>newer</p>")).m_code, 0);
    EXPECT_EQ(desktop->announce({ { "public.utf8-plain-text", "older" } }, { "public.utf8-plain-text" }), 0u);
    EXPECT_EQ(read(writer.get(), 1, "public.html"), "<p>newer</p>");
    desktop->tookClipboard(desktop->held.back());

    // The desktop's program copies: the board is the desktop's again, and
    // when the desktop goes, its clipboard goes with it.
    uint64_t announced = desktop->announce({ { "public.utf8-plain-text", "x" } }, { "public.utf8-plain-text" });
    EXPECT_EQ(announced, generalChangeCount());
    EXPECT_EQ(writer->synchronize(), vmac::kPasteboardModified);
    vmac::Machine::setDesktop(nullptr);
    uint64_t items = 9;
    EXPECT_EQ(writer->itemCount(&items).m_code, 0);
    EXPECT_EQ(items, 0u);
}

} // namespace
