#include "protocol/QVPVideoMessageDisplayInfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/coding/NBinaryEncoder.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "display/QVDisplayConfig.h"
#include "display/QVDisplayInfo.h"
#include "display/QVDisplayManager.h"
#include "display/QVDisplayMode.h"
#include "platform/machine/Machine.h"
#include "protocol/QVPVideoMessages.h"
#include "tests/protocol/VideoMessageTestSupport.h"


namespace {

using namespace videomsgtest;

constexpr char kTwoDisplaysScenario[] = R"({"displays": {"list": [
    {"id": 1, "width": 1440, "height": 900, "scale": 2},
    {"id": 2, "origin": [1440, 0], "width": 1920, "height": 1080}]}})";

std::vector<uint8_t> encodedInfo(QVPVideoMessageDisplayInfo* info)
{
    QVPChannelMessageBuffer buffer;
    EXPECT_EQ(buffer.encode(info).m_code, 0);
    return std::vector<uint8_t>(buffer.bytes(), buffer.bytes() + buffer.length());
}

int32_t decodeInfo(const std::vector<uint8_t>& bytes, QVPVideoMessageDisplayInfo* info)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    NBinaryDecoder decoder;
    uint8_t type = 0;
    NResult opened = QVPChannelMessageOpen(decoder, exact.get(), bytes.size(), type);
    if (opened.failed())
        return opened.m_code;
    EXPECT_EQ(type, kQVPVideoDisplayInfo);
    return info->decode(&decoder).m_code;
}

void expectSameMode(QVDisplayMode* a, QVDisplayMode* b)
{
    EXPECT_EQ(a->modeId(), b->modeId());
    EXPECT_EQ(a->width(), b->width());
    EXPECT_EQ(a->height(), b->height());
    EXPECT_EQ(a->pixelWidth(), b->pixelWidth());
    EXPECT_EQ(a->pixelHeight(), b->pixelHeight());
    EXPECT_EQ(a->scale(), b->scale());
    EXPECT_EQ(a->refreshRate(), b->refreshRate());
    EXPECT_EQ(a->bitsPerPixel(), b->bitsPerPixel());
    EXPECT_EQ(a->isInterlaced(), b->isInterlaced());
}

std::vector<uint8_t> handMadeInfo(const std::function<void(MDataEncoder*)>& displays)
{
    NSmartPtr<NBinaryEncoder> e = NMakeObject<NBinaryEncoder>();
    ok(e->encodeUInt8(kQVPVideoDisplayInfo, 0));
    ok(e->encodeUInt32(1, 1));
    for (int32_t field : { 2, 3 }) {
        NSmartPtr<MDataEncoder> rect;
        e->createSubEncoder(rect);
        for (int32_t i = 0; i < 4; ++i)
            ok(rect->encodeInt32(10, i));
        ok(e->encodeSubEncoder(rect.get(), field));
    }
    displays(e.get());
    ok(e->encodeInt8(1, 5));
    NData* data = e->data();
    return std::vector<uint8_t>(data->bytes(), data->bytes() + data->length());
}

// A display record with id 9 and its rectangles; `modes` adds mode records.
void displayRecord(MDataEncoder* e, const std::function<void(MDataEncoder*)>& modes)
{
    NSmartPtr<MDataEncoder> d;
    e->createSubEncoder(d);
    ok(d->encodeUInt32(9, 0));
    for (int32_t field : { 1, 2 }) {
        NSmartPtr<MDataEncoder> rect;
        d->createSubEncoder(rect);
        for (int32_t i = 0; i < 4; ++i)
            ok(rect->encodeInt32(100, i));
        ok(d->encodeSubEncoder(rect.get(), field));
    }
    ok(d->encodeUInt32(3, 3));
    modes(d.get());
    ok(e->encodeSubEncoder(d.get(), 4));
}

void sizeRecord(MDataEncoder* e, int32_t field, int32_t width, int32_t height)
{
    NSmartPtr<MDataEncoder> s;
    e->createSubEncoder(s);
    ok(s->encodeInt32(width, 0));
    ok(s->encodeInt32(height, 1));
    ok(e->encodeSubEncoder(s.get(), field));
}

} // namespace

class QVPVideoMessageDisplayInfoTest : public testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0); }
};

TEST_F(QVPVideoMessageDisplayInfoTest, TwoDisplaysRoundTripWithEveryMode)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(kTwoDisplaysScenario).m_code, 0);
    NSmartPtr<QVDisplayManager> manager;
    QVDisplayManager::newInstance(manager);
    ASSERT_TRUE(manager);
    manager->prepare();
    NSmartPtr<QVDisplayConfig> config;
    manager->copyCurrentConfig(config);
    ASSERT_TRUE(config);
    NSmartPtr<NArray> displays;
    config->copyDisplays(displays);
    ASSERT_EQ(displays->count(), 2u);

    QVPVideoMessageDisplayInfo info;
    info.m_mainDisplayId = uint32_t(config->mainDisplayId());
    info.m_physicalBounds = config->physicalBounds();
    info.m_logicalBounds = config->logicalBounds();
    info.m_rawInputCoordinates = false;
    info.setDisplays(displays.get());

    QVPVideoMessageDisplayInfo back;
    ASSERT_EQ(decodeInfo(encodedInfo(&info), &back), 0);
    EXPECT_EQ(back.m_mainDisplayId, 1u);
    EXPECT_EQ(back.m_physicalBounds.width, 2880 + 1920);
    EXPECT_EQ(back.m_logicalBounds.width, 1440 + 1920);
    EXPECT_FALSE(back.m_rawInputCoordinates);
    ASSERT_TRUE(back.displays());
    ASSERT_EQ(back.displays()->count(), 2u);
    for (uint64_t i = 0; i < 2; ++i) {
        auto* sent = NCast<QVDisplayInfo>(displays->objectAtIndexNoRetain(i));
        auto* got = NCast<QVDisplayInfo>(back.displays()->objectAtIndexNoRetain(i));
        ASSERT_TRUE(got);
        SCOPED_TRACE(sent->displayId());
        EXPECT_EQ(got->displayId(), sent->displayId());
        EXPECT_EQ(got->currentModeId(), sent->currentModeId());
        EXPECT_EQ(got->physicalRect().x, sent->physicalRect().x);
        EXPECT_EQ(got->physicalRect().width, sent->physicalRect().width);
        EXPECT_EQ(got->logicalRect().x, sent->logicalRect().x);
        EXPECT_EQ(got->logicalRect().height, sent->logicalRect().height);
        NSmartPtr<NArray> sentModes;
        NSmartPtr<NArray> gotModes;
        sent->copyModes(sentModes);
        got->copyModes(gotModes);
        ASSERT_GT(sentModes->count(), 1u);
        ASSERT_EQ(gotModes->count(), sentModes->count());
        for (uint64_t m = 0; m < sentModes->count(); ++m)
            expectSameMode(NCast<QVDisplayMode>(sentModes->objectAtIndexNoRetain(m)),
                NCast<QVDisplayMode>(gotModes->objectAtIndexNoRetain(m)));
        NSmartPtr<QVDisplayMode> current;
        got->copyCurrentMode(current);
        ASSERT_TRUE(current);
        EXPECT_EQ(current->scale(), i == 0 ? 2.0 : 1.0);
    }
}

TEST_F(QVPVideoMessageDisplayInfoTest, WithoutDisplays)
{
    QVPVideoMessageDisplayInfo info;
    info.m_mainDisplayId = 5;
    info.m_physicalBounds = NIntRect { -1, 0, 1, 2 };
    info.m_rawInputCoordinates = true;
    // Not an array: nothing is held.
    info.setDisplays(NMakeObject<QVPVideoMessageDisplayInfo>().get());
    EXPECT_FALSE(info.displays());
    std::vector<uint8_t> bytes = encodedInfo(&info);
    EXPECT_EQ(hex(bytes), "00 06 10 0a 2c 10 00 01 10 00 20 02 30 04 3c 10 00 00 10 00 20 00 30 00 50 02 60 00");
    QVPVideoMessageDisplayInfo back;
    ASSERT_EQ(decodeInfo(bytes, &back), 0);
    ASSERT_TRUE(back.displays());
    EXPECT_EQ(back.displays()->count(), 0u);
    EXPECT_EQ(back.m_physicalBounds.x, -1);
    EXPECT_TRUE(back.m_rawInputCoordinates);
}

TEST_F(QVPVideoMessageDisplayInfoTest, ModeRecordsOptionalFieldsAndFailures)
{
    // A mode with only its required fields.
    std::vector<uint8_t> bytes = handMadeInfo([](MDataEncoder* e) {
        displayRecord(e, [](MDataEncoder* d) {
            NSmartPtr<MDataEncoder> mode;
            d->createSubEncoder(mode);
            ok(mode->encodeUInt32(3, 0));
            sizeRecord(mode.get(), 1, 800, 600);
            sizeRecord(mode.get(), 2, 1600, 1200);
            ok(mode->encodeDouble(2, 3));
            ok(d->encodeSubEncoder(mode.get(), 4));
        });
    });
    QVPVideoMessageDisplayInfo info;
    ASSERT_EQ(decodeInfo(bytes, &info), 0);
    ASSERT_EQ(info.displays()->count(), 1u);
    auto* display = NCast<QVDisplayInfo>(info.displays()->objectAtIndexNoRetain(0));
    NSmartPtr<QVDisplayMode> mode;
    display->copyCurrentMode(mode);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->width(), 800);
    EXPECT_EQ(mode->pixelHeight(), 1200);
    EXPECT_EQ(mode->refreshRate(), 0);
    EXPECT_EQ(mode->bitsPerPixel(), 0u);
    EXPECT_FALSE(mode->isInterlaced());

    struct Case {
        const char* name;
        std::function<void(MDataEncoder*)> displays;
        int32_t result;
    };
    const Case cases[] = {
        { "mode without scale", [](MDataEncoder* e) {
             displayRecord(e, [](MDataEncoder* d) {
                 NSmartPtr<MDataEncoder> mode;
                 d->createSubEncoder(mode);
                 ok(mode->encodeUInt32(3, 0));
                 sizeRecord(mode.get(), 1, 800, 600);
                 sizeRecord(mode.get(), 2, 1600, 1200);
                 ok(d->encodeSubEncoder(mode.get(), 4));
             });
         },
            kNResultNotFound },
        { "display without current mode", [](MDataEncoder* e) {
             NSmartPtr<MDataEncoder> d;
             e->createSubEncoder(d);
             ok(d->encodeUInt32(9, 0));
             ok(e->encodeSubEncoder(d.get(), 4));
         },
            kNResultNotFound },
        { "display record that is a varint", [](MDataEncoder* e) { ok(e->encodeInt32(1, 4)); }, kNResultNotFound },
        { "mode record of plain bytes", [](MDataEncoder* e) {
             displayRecord(e, [](MDataEncoder* d) {
                 const uint8_t lying[] = { 0x00, 0x02 };
                 ok(d->encodeBytes(lying, sizeof lying, 4));
             });
         },
            kNResultNotFound },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVPVideoMessageDisplayInfo failed;
        EXPECT_EQ(decodeInfo(handMadeInfo(c.displays), &failed), c.result);
        EXPECT_FALSE(failed.displays());
    }
}

TEST_F(QVPVideoMessageDisplayInfoTest, NestedRecordsNeverReadPastTheirLength)
{
    // Every cut of a display information with one display and one mode must
    // fail or succeed without reading outside the message (AddressSanitizer
    // watches the exact-size copies), and a display whose mode record is
    // cut must not decode.
    ASSERT_EQ(vmac::Machine::resetForTesting(kTwoDisplaysScenario).m_code, 0);
    NSmartPtr<QVDisplayManager> manager;
    QVDisplayManager::newInstance(manager);
    NSmartPtr<QVDisplayConfig> config;
    manager->copyCurrentConfig(config);
    NSmartPtr<NArray> displays;
    config->copyDisplays(displays);
    QVPVideoMessageDisplayInfo info;
    info.setDisplays(displays.get());
    std::vector<uint8_t> whole = encodedInfo(&info);
    // The last two bytes are the reserved field 6, which is not read.
    ASSERT_EQ(whole[whole.size() - 2], 0x60);
    for (size_t cut = 0; cut < whole.size() - 2; ++cut) {
        std::vector<uint8_t> part(whole.begin(), whole.begin() + long(cut));
        QVPVideoMessageDisplayInfo back;
        EXPECT_NE(decodeInfo(part, &back), 0) << "cut at " << cut;
    }
    // Inside a display record, a mode record whose length runs past the
    // display record's end (though not past the message's) is refused: the
    // record is read through its own bounds.
    NSmartPtr<NBinaryEncoder> inner = NMakeObject<NBinaryEncoder>();
    ok(inner->encodeUInt32(9, 0));
    for (int32_t field : { 1, 2 }) {
        NSmartPtr<MDataEncoder> r;
        inner->createSubEncoder(r);
        for (int32_t i = 0; i < 4; ++i)
            ok(r->encodeInt32(1, i));
        ok(inner->encodeSubEncoder(r.get(), field));
    }
    ok(inner->encodeUInt32(3, 3));
    std::vector<uint8_t> record(inner->data()->bytes(), inner->data()->bytes() + inner->data()->length());
    // Field 4, nested, claiming 40 bytes where the record ends.
    record.push_back(0x4c);
    record.push_back(0x50);
    ASSERT_LT(record.size(), 64u);
    std::vector<uint8_t> message = handMadeInfo([](MDataEncoder*) {});
    message.push_back(0x4c);
    message.push_back(uint8_t(record.size() * 2));
    message.insert(message.end(), record.begin(), record.end());
    // 60 bytes of an unknown field after the record: what the lying length
    // would reach if it were read against the message.
    message.push_back(0xf6);
    message.push_back(0x03);
    message.push_back(120);
    message.insert(message.end(), 60, 0x00);
    QVPVideoMessageDisplayInfo refused;
    EXPECT_EQ(decodeInfo(message, &refused), kNResultFail);
    EXPECT_FALSE(refused.displays());
}
