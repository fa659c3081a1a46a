#include "display/QVDisplayConfigMac.h"

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/text/NString.h"
#include "display/QVDisplayInfo.h"
#include "display/QVDisplayMode.h"
#include "platform/display/DisplayMode.h"
#include "platform/display/WindowServer.h"
#include "tests/support/NLogCapture.h"

namespace {

NSmartPtr<QVDisplayConfigMac> loadSnapshot()
{
    auto config = NMakeObject<QVDisplayConfigMac>();
    EXPECT_EQ(config->load().m_code, 0);
    return config;
}

std::string text(NObject* object)
{
    NSmartPtr<NString> description;
    object->description(description);
    return description ? description->stdString() : std::string();
}

bool sameRect(NIntRect a, NIntRect b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

NSmartPtr<QVDisplayMode> mode(int32_t id, int64_t width, int64_t height, double hz, double scale = 1,
    bool interlaced = false, uint32_t bpp = 0)
{
    return NMakeObject<QVDisplayMode>(id, int64_t(double(width) * scale), int64_t(double(height) * scale), width,
        height, hz, bpp, scale, interlaced);
}

class QVDisplayConfigTest : public testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0); }
};

TEST_F(QVDisplayConfigTest, ModeEqualityAndDescription)
{
    NSmartPtr<QVDisplayMode> base = mode(0x1a, 1440, 900, 60, 2);
    EXPECT_EQ(text(base), "{1a: logical 1440x900, physical 2880x1800, 60.00 Hz, 0 bpp, scale 2.0000 i 0}\n");
    struct Case {
        const char* what;
        NSmartPtr<QVDisplayMode> other;
        bool equal;
    };
    const Case cases[] = {
        { "same", mode(0x1a, 1440, 900, 60, 2), true },
        { "scale within 1e-7",
            NMakeObject<QVDisplayMode>(0x1a, 2880, 1800, 1440, 900, 60.0, 0, 2.00000005, false), true },
        { "scale beyond 1e-7", NMakeObject<QVDisplayMode>(0x1a, 2880, 1800, 1440, 900, 60.0, 0, 2.000001, false),
            false },
        { "id", mode(0x1b, 1440, 900, 60, 2), false },
        { "refresh", mode(0x1a, 1440, 900, 59.94, 2), false },
        { "bits per pixel", mode(0x1a, 1440, 900, 60, 2, false, 32), false },
        { "interlaced", mode(0x1a, 1440, 900, 60, 2, true), false },
        { "points", NMakeObject<QVDisplayMode>(0x1a, 2880, 1800, 1440, 901, 60.0, 0, 2.0, false), false },
        { "pixels", NMakeObject<QVDisplayMode>(0x1a, 2880, 1801, 1440, 900, 60.0, 0, 2.0, false), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(base->isEqual(c.other), c.equal);
    }
    EXPECT_FALSE(base->isEqual(nullptr));
}

TEST_F(QVDisplayConfigTest, LegacyAndObjectFormsReadTheSameMode)
{
    vmac::DisplayModeFacts facts { 7, 1280, 800, 2560, 1600, 59.88, vmac::kDisplayModeInterlacedFlag, true };
    NSmartPtr<vmac::DisplayMode> system;
    vmac::DisplayMode::create(facts, system);
    NSmartPtr<NDictionary> legacy;
    system->copyLegacyDictionary(legacy);
    NSmartPtr<QVDisplayMode> fromDictionary;
    bool usable = false;
    QVDisplayMode::withModeDictionary(legacy, fromDictionary, &usable);
    NSmartPtr<QVDisplayMode> fromObject;
    QVDisplayMode::withCGDisplayMode(system, fromObject);
    ASSERT_TRUE(fromDictionary);
    ASSERT_TRUE(fromObject);
    EXPECT_TRUE(usable);
    EXPECT_TRUE(fromObject->isEqual(fromDictionary));
    EXPECT_TRUE(fromObject->isInterlaced());
    EXPECT_EQ(fromObject->scale(), 2.0);
    EXPECT_EQ(fromObject->bitsPerPixel(), 0u);
}

TEST_F(QVDisplayConfigTest, ModeFilter)
{
    struct Case {
        const char* what;
        std::vector<NSmartPtr<QVDisplayMode>> modes;
        int32_t current;
        std::vector<int32_t> kept;
    };
    const Case cases[] = {
        { "the 60 Hz twin wins", { mode(1, 1920, 1080, 60), mode(2, 1920, 1080, 30) }, 1, { 1 } },
        { "unless the 30 Hz one is current", { mode(1, 1920, 1080, 60), mode(2, 1920, 1080, 30) }, 2, { 1, 2 } },
        { "order kept", { mode(2, 1920, 1080, 30), mode(3, 1280, 720, 60), mode(1, 1920, 1080, 60) }, 3, { 3, 1 } },
        { "interlaced dropped", { mode(1, 1920, 1080, 60), mode(2, 1920, 1080, 60, 1, true) }, 1, { 1 } },
        { "interlaced current kept", { mode(1, 1920, 1080, 60), mode(2, 1920, 1080, 60, 1, true) }, 2, { 1, 2 } },
        { "other bits per pixel is no twin", { mode(1, 1920, 1080, 60, 1, false, 32), mode(2, 1920, 1080, 30) }, 1,
            { 1, 2 } },
        { "other scale is no twin", { mode(1, 1440, 900, 60, 2), mode(2, 1440, 900, 30) }, 1, { 1, 2 } },
        { "equal refresh both kept", { mode(1, 800, 600, 60), mode(2, 800, 600, 60) }, 1, { 1, 2 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NSmartPtr<NMutableArray> list;
        NMutableArray::create(list);
        for (const NSmartPtr<QVDisplayMode>& m : c.modes)
            list->addObject(m);
        NSmartPtr<NMutableArray> kept;
        QVDisplayConfigMac::filterModes(list, c.current, kept);
        std::vector<int32_t> ids;
        for (uint64_t i = 0; i < kept->count(); ++i)
            ids.push_back(NCast<QVDisplayMode>(kept->objectAtIndexNoRetain(i))->modeId());
        EXPECT_EQ(ids, c.kept);
    }
}

TEST_F(QVDisplayConfigTest, PhysicalLayoutEnlargesDoubleScaleDisplaysAndMovesTheirNeighbours)
{
    struct Display {
        uint32_t id;
        NIntRect physical;
    };
    struct Case {
        const char* scenario;
        std::vector<Display> expected;
        NIntRect physicalBounds;
    };
    const Case cases[] = {
        // A 1x display right of a 2x one moves right, not down.
        { R"({"displays": {"list": [{"id": 1, "width": 1440, "height": 900, "scale": 2},
            {"id": 2, "origin": [1440, 0], "width": 1920, "height": 1080}]}})",
            { { 1, { 0, 0, 2880, 1800 } }, { 2, { 2880, 0, 1920, 1080 } } }, { 0, 0, 4800, 1800 } },
        // A 2x display left of the main one grows to the left.
        { R"({"displays": {"main": 2, "list": [{"id": 1, "origin": [-1440, 0], "width": 1440, "height": 900, "scale": 2},
            {"id": 2, "width": 1920, "height": 1080}]}})",
            { { 1, { -2880, 0, 2880, 1800 } }, { 2, { 0, 0, 1920, 1080 } } }, { -2880, 0, 4800, 1800 } },
        // Above: it grows upwards.
        { R"({"displays": {"main": 2, "list": [{"id": 1, "origin": [0, -900], "width": 1440, "height": 900, "scale": 2},
            {"id": 2, "width": 1920, "height": 1080}]}})",
            { { 1, { 0, -1800, 2880, 1800 } }, { 2, { 0, 0, 1920, 1080 } } }, { 0, -1800, 2880, 2880 } },
        // A display below moves down by the vertical step only.
        { R"({"displays": {"list": [{"id": 1, "width": 1440, "height": 900, "scale": 2},
            {"id": 2, "origin": [0, 900], "width": 1920, "height": 1080}]}})",
            { { 1, { 0, 0, 2880, 1800 } }, { 2, { 0, 1800, 1920, 1080 } } }, { 0, 0, 2880, 2880 } },
        // Straddling the origin both ways: it grows around it in two steps each.
        { R"({"displays": {"list": [{"id": 1, "origin": [-720, -450], "width": 1440, "height": 900, "scale": 2}]}})",
            { { 1, { -1440, -900, 2880, 1800 } } }, { -1440, -900, 2880, 1800 } },
        // Far from the origin, the bounds still hold it.
        { R"({"displays": {"list": [{"id": 1, "origin": [100, 200], "width": 800, "height": 600}]}})",
            { { 1, { 100, 200, 800, 600 } } }, { 0, 0, 900, 800 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        ASSERT_EQ(vmac::Machine::resetForTesting(c.scenario).m_code, 0);
        NSmartPtr<QVDisplayConfigMac> config = loadSnapshot();
        NSmartPtr<NArray> displays;
        config->copyDisplays(displays);
        ASSERT_EQ(displays->count(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            auto* info = NCast<QVDisplayInfo>(displays->objectAtIndexNoRetain(i));
            EXPECT_EQ(uint32_t(info->displayId()), c.expected[i].id);
            NIntRect physical = config->physicalRectOfDisplay(info->displayId());
            EXPECT_TRUE(sameRect(physical, c.expected[i].physical))
                << physical.x << "," << physical.y << " " << physical.width << "x" << physical.height;
        }
        NIntRect bounds = config->physicalBounds();
        EXPECT_TRUE(sameRect(bounds, c.physicalBounds))
            << bounds.x << "," << bounds.y << " " << bounds.width << "x" << bounds.height;
        EXPECT_TRUE(NIntRectContainsPoint(0, 0, config->logicalBounds()) || config->logicalBounds().width == 0);
        EXPECT_LE(config->logicalBounds().x, 0);
        EXPECT_LE(config->logicalBounds().y, 0);
    }
}

TEST_F(QVDisplayConfigTest, PointsBetweenLayoutsAndDisplays)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(R"({"displays": {"list": [
        {"id": 1, "width": 1440, "height": 900, "scale": 2},
        {"id": 2, "origin": [1440, 0], "width": 1920, "height": 1080}]}})")
                  .m_code,
        0);
    NSmartPtr<QVDisplayConfigMac> config = loadSnapshot();
    struct Case {
        int64_t x;
        int64_t y;
        int32_t result;
        int64_t lx;
        int64_t ly;
    };
    const Case cases[] = {
        { 2879, 1799, 0, 1439, 899 },
        { 0, 0, 0, 0, 0 },
        { 2880, 0, 0, 1440, 0 },    // the left edge belongs to the second display
        { 2880 + 1919, 1079, 0, 1440 + 1919, 1079 },
        { 2880 + 1920, 0, -1, 2880 + 1920, 0 },
        { 2880, 1080, -1, 2880, 1080 },
        { -1, 5, -1, -1, 5 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        NIntPoint logical {};
        EXPECT_EQ(config->physicalToLogicalPoint(c.x, c.y, &logical).m_code, c.result);
        EXPECT_EQ(logical.x, c.lx);
        EXPECT_EQ(logical.y, c.ly);
    }
    double dx = 101;
    double dy = 51;
    EXPECT_EQ(config->pixelsToPoints(1, &dx, &dy).m_code, 0);
    EXPECT_EQ(dx, 50.5);
    EXPECT_EQ(dy, 25.5);
    dx = 101;
    EXPECT_EQ(config->pixelsToPoints(2, &dx, &dy).m_code, 0);
    EXPECT_EQ(dx, 101);
    EXPECT_EQ(config->pixelsToPoints(9, &dx, &dy).m_code, -1);
    double x = 10.5;
    double y = 20;
    EXPECT_EQ(config->displayPointToGlobal(2, &x, &y).m_code, 0);
    EXPECT_EQ(x, 1450.5);
    EXPECT_EQ(y, 20);
    EXPECT_EQ(config->displayPointToGlobal(9, &x, &y).m_code, -1);

    NSmartPtr<QVDisplayInfo> retina;
    config->copyDisplay(1, retina);
    ASSERT_TRUE(retina);
    NIntRect rect { 11, 21, 101, 51 };
    retina->pixelRectToPoints(rect);
    EXPECT_TRUE(sameRect(rect, NIntRect { 5, 10, 50, 25 }));
    retina->pointRectToPixels(rect);
    EXPECT_TRUE(sameRect(rect, NIntRect { 10, 20, 100, 50 }));
    NSmartPtr<QVDisplayInfo> plain;
    config->copyDisplay(2, plain);
    plain->pixelRectToPoints(rect);
    EXPECT_TRUE(sameRect(rect, NIntRect { 10, 20, 100, 50 }));

    NSmartPtr<QVDisplayInfo> none;
    config->copyDisplay(9, none);
    EXPECT_FALSE(none);
    NSmartPtr<QVDisplayMode> noMode;
    config->copyMode(1, 9999, noMode);
    EXPECT_FALSE(noMode);
    config->copyMode(1, retina->currentModeId(), noMode);
    EXPECT_TRUE(noMode);
    EXPECT_TRUE(sameRect(config->physicalRectOfDisplay(9), NIntRect {}));
    EXPECT_EQ(config->mainDisplayId(), 1);
}

TEST_F(QVDisplayConfigTest, SnapshotsCompareByTheirDisplayRecords)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    NSmartPtr<QVDisplayConfigMac> first = loadSnapshot();
    NSmartPtr<QVDisplayConfigMac> second = loadSnapshot();
    EXPECT_TRUE(first->isEqual(first));
    EXPECT_FALSE(first->isEqual(second));
    std::string description = text(first);
    EXPECT_EQ(description.rfind("<QVDisplayConfigMac 1 phys 0:0 1920x1080 log 0:0 1920x1080\n<NDisplayInfo 1: cm 1 phys "
                                "0x0:1920x1080 log 0x0:1920x1080\n{1: logical 1920x1080, physical 1920x1080, 60.00 Hz",
                  0),
        0u)
        << description;
    EXPECT_EQ(description.back(), '>');
}

TEST_F(QVDisplayConfigTest, MissingListAndMissingCurrentModeAreCoveredFor)
{
    {
        ASSERT_EQ(vmac::Machine::resetForTesting(R"({"displays": {"main": 2, "list": [{"id": 1}, {"id": 2,
            "origin": [1920, 0]}]}, "faults": {"display.list": {"code": -1, "times": 1}}})")
                      .m_code,
            0);
        NLogCapture log;
        NSmartPtr<QVDisplayConfigMac> config = loadSnapshot();
        NSmartPtr<NArray> displays;
        config->copyDisplays(displays);
        ASSERT_EQ(displays->count(), 1u);
        EXPECT_EQ(NCast<QVDisplayInfo>(displays->objectAtIndexNoRetain(0))->displayId(), 2);
        EXPECT_NE(log.text().find("fail on CGGetActiveDisplayList, adding main display only"), std::string::npos);
    }
    for (const char* legacy : { "false", "true" }) {
        SCOPED_TRACE(legacy);
        std::string scenario = std::string(R"({"displays": {"list": [{"id": 1, "legacyModes": )") + legacy
            + R"(, "currentMode": 2, "modes": [{"id": 1, "width": 1024, "height": 768},
            {"id": 2, "width": 800, "height": 600, "usable": false}, {"id": 3, "width": 640, "height": 480}]}]}})";
        ASSERT_EQ(vmac::Machine::resetForTesting(scenario.c_str()).m_code, 0);
        NLogCapture log;
        NSmartPtr<QVDisplayConfigMac> config = loadSnapshot();
        NSmartPtr<QVDisplayInfo> info;
        config->copyDisplay(1, info);
        ASSERT_TRUE(info);
        NSmartPtr<NArray> modes;
        info->copyModes(modes);
        ASSERT_EQ(modes->count(), 3u);
        // The unusable current mode comes last, after the usable ones.
        EXPECT_EQ(NCast<QVDisplayMode>(modes->objectAtIndexNoRetain(2))->modeId(), 2);
        NSmartPtr<QVDisplayMode> current;
        info->copyCurrentMode(current);
        ASSERT_TRUE(current);
        EXPECT_EQ(current->width(), 800);
        EXPECT_NE(log.text().find("display mode list does not have current mode."), std::string::npos);
    }
}

} // namespace
