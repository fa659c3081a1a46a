#include "platform/display/CursorServer.h"

#include <gtest/gtest.h>

#include <vector>

#include "ZuShared/system/NMainRunLoop.h"
#include "platform/machine/Faults.h"

namespace {

struct NotifyRecord {
    std::vector<int32_t> types;
    bool onMainThread = true;
};

void recordNotify(int32_t type, void*, uint32_t, void* userData)
{
    NotifyRecord* record = static_cast<NotifyRecord*>(userData);
    record->types.push_back(type);
    record->onMainThread = record->onMainThread && NMainRunLoop::isMainThread();
}

class CursorServerTest : public ::testing::Test {
protected:
    void TearDown() override { (void)vmac::Machine::resetForTesting(); }

    NSmartPtr<vmac::CursorServer> load(const char* json = nullptr)
    {
        EXPECT_EQ(vmac::Machine::resetForTesting(json).m_code, 0);
        NSmartPtr<vmac::CursorServer> cursor;
        vmac::CursorServer::current(cursor);
        return cursor;
    }

    struct Read {
        int32_t error;
        std::vector<uint8_t> data;
        int32_t rowBytes;
        NRect rect;
        NPoint hotSpot;
    };
    static Read read(vmac::CursorServer* cursor)
    {
        Read out {};
        int32_t size = 0;
        out.error = cursor->globalCursorDataSize(&size);
        if (out.error != 0)
            return out;
        out.data.resize(size_t(size));
        int32_t depth = 0;
        int32_t components = 0;
        int32_t bits = 0;
        out.error = cursor->globalCursorData(out.data.data(), &size, &out.rowBytes, &out.rect, &out.hotSpot, &depth,
            &components, &bits);
        EXPECT_TRUE(out.error != 0 || (depth == 32 && components == 4 && bits == 8));
        return out;
    }
};

TEST_F(CursorServerTest, EveryNewImageHasANewSeed)
{
    NSmartPtr<vmac::CursorServer> cursor = load();
    Read arrow = read(cursor);
    ASSERT_EQ(arrow.error, 0);
    EXPECT_EQ(arrow.rect.width, 16);
    EXPECT_EQ(arrow.rowBytes, 64);
    EXPECT_EQ(arrow.data.size(), 64u * 16);
    EXPECT_EQ(arrow.hotSpot.x, 1);
    int32_t first = cursor->currentSeed();
    EXPECT_NE(first, 0);

    std::vector<uint8_t> pixels(40 * 3, 0x5A);
    ASSERT_TRUE(cursor->setCursorImage(2, 3, 40, pixels, { 1, 2 }));
    int32_t second = cursor->currentSeed();
    EXPECT_NE(second, first);
    Read image = read(cursor);
    ASSERT_EQ(image.error, 0);
    EXPECT_EQ(image.data, pixels);
    EXPECT_EQ(image.rect.height, 3);
    EXPECT_EQ(image.hotSpot.y, 2);

    // A new machine starts with the arrow again, under a seed not seen before.
    cursor = load();
    EXPECT_NE(cursor->currentSeed(), first);
    EXPECT_NE(cursor->currentSeed(), second);
}

TEST_F(CursorServerTest, ImagesThatDoNotAddUpAreRefused)
{
    struct Case {
        int64_t width, height, rowBytes;
        size_t bytes;
    };
    const Case cases[] = {
        { 0, 4, 16, 64 },    // no width
        { 4, 4, 12, 64 },    // rows shorter than the pixels
        { 4, 4, 16, 63 },    // a byte short
        { 2000, 1, 8000, 8000 }, // larger than any cursor
    };
    NSmartPtr<vmac::CursorServer> cursor = load();
    int32_t seed = cursor->currentSeed();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "/" << c.rowBytes);
        EXPECT_FALSE(cursor->setCursorImage(c.width, c.height, c.rowBytes, std::vector<uint8_t>(c.bytes), {}));
        EXPECT_EQ(cursor->currentSeed(), seed);
    }
}

TEST_F(CursorServerTest, ReadErrors)
{
    NSmartPtr<vmac::CursorServer> cursor = load();
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("cursor.dataSize", -3, 1);
    EXPECT_EQ(read(cursor).error, -3);
    faults->failNext("cursor.data", -4, 1);
    EXPECT_EQ(read(cursor).error, -4);
    // A buffer smaller than the image.
    std::vector<uint8_t> small(10);
    int32_t size = 10;
    EXPECT_EQ(cursor->globalCursorData(small.data(), &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        vmac::CursorServer::kErrorRangeCheck);
}

TEST_F(CursorServerTest, ShowAndHideRunTheirProceduresOnTheMainThread)
{
    NSmartPtr<vmac::CursorServer> cursor = load(R"({"cursor":{"shown":true}})");
    NotifyRecord record;
    NotifyRecord removed;
    ASSERT_EQ(cursor->registerNotifyProc(&recordNotify, vmac::kCursorHiddenNotification, &record), 0);
    ASSERT_EQ(cursor->registerNotifyProc(&recordNotify, vmac::kCursorShownNotification, &record), 0);
    ASSERT_EQ(cursor->registerNotifyProc(&recordNotify, vmac::kCursorHiddenNotification, &removed), 0);
    EXPECT_EQ(cursor->registerNotifyProc(&recordNotify, vmac::kCursorShownNotification, &record),
        vmac::CursorServer::kErrorIllegalArgument);
    EXPECT_EQ(cursor->notifyProcCount(vmac::kCursorHiddenNotification), 2u);
    ASSERT_EQ(cursor->removeNotifyProc(&recordNotify, vmac::kCursorHiddenNotification, &removed), 0);
    EXPECT_EQ(cursor->removeNotifyProc(&recordNotify, vmac::kCursorHiddenNotification, &removed),
        vmac::CursorServer::kErrorIllegalArgument);

    cursor->showCursor(); // already shown: no notification
    cursor->hideCursor();
    cursor->hideCursor();
    cursor->showCursor();
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return record.types.size() >= 2; }, 5.0));
    NMainRunLoop::shared()->runFor(0.05);
    EXPECT_EQ(record.types, (std::vector<int32_t> { vmac::kCursorHiddenNotification, vmac::kCursorShownNotification }));
    EXPECT_TRUE(record.onMainThread);
    EXPECT_TRUE(removed.types.empty());
    EXPECT_TRUE(cursor->isCursorShown());

    cursor = load(R"({"cursor":{"shown":false}})");
    EXPECT_FALSE(cursor->isCursorShown());
}

} // namespace
