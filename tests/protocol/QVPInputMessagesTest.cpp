// The input channel's messages in both directions: the wire examples, a
// round trip of every class, the required fields of each and the mask
// groups of the tablet messages.

#include "protocol/QVPInputMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/text/NString.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/protocol/VideoMessageTestSupport.h"

using protocoltest::fromHex;
using protocoltest::hex;
using videomsgtest::encoded;

namespace {

NSmartPtr<NString> str(const char* text)
{
    NSmartPtr<NString> out;
    NString::withUTF8String(text, out);
    return out;
}

// Opens the bytes (copied to a buffer of their exact size) and decodes them
// into `message`: the type code through `type`, the result of decode.
int32_t decodeInto(MDataCoding* message, const std::vector<uint8_t>& bytes, uint8_t* type = nullptr)
{
    std::vector<uint8_t> exact(bytes);
    NBinaryDecoder decoder;
    uint8_t code = 0xFF;
    NResult opened = QVPChannelMessageOpen(decoder, exact.data(), exact.size(), code);
    if (opened.failed())
        return opened.m_code;
    if (type)
        *type = code;
    return message->decode(&decoder).m_code;
}

// One tagged field of coded bytes, its number and its whole bytes.
struct RawField {
    int64_t number;
    std::vector<uint8_t> bytes;
};

uint64_t rawVarint(const std::vector<uint8_t>& bytes, size_t& at)
{
    uint64_t value = 0;
    for (int shift = 0; at < bytes.size(); shift += 7) {
        uint8_t byte = bytes[at++];
        value |= uint64_t(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            break;
    }
    return value;
}

// Splits coded bytes into their fields (key: zig-zag of number * 8 + wire
// type; 0 varint, 1 four bytes, 2 eight, 3, 4 and 6 a counted run, 5 none).
std::vector<RawField> splitFields(const std::vector<uint8_t>& bytes)
{
    std::vector<RawField> fields;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t start = at;
        uint64_t zig = rawVarint(bytes, at);
        int64_t key = int64_t(zig >> 1) ^ -int64_t(zig & 1);
        switch (key & 7) {
        case 0:
            (void)rawVarint(bytes, at);
            break;
        case 1:
            at += 4;
            break;
        case 2:
            at += 8;
            break;
        case 3:
        case 4:
        case 6: {
            uint64_t n = rawVarint(bytes, at);
            at += size_t((n >> 1) ^ -(n & 1));
            break;
        }
        default:
            break;
        }
        fields.push_back({ key >> 3, std::vector<uint8_t>(bytes.begin() + long(start), bytes.begin() + long(at)) });
    }
    return fields;
}

std::vector<int64_t> fieldNumbers(const std::vector<uint8_t>& bytes)
{
    std::vector<int64_t> numbers;
    for (const RawField& field : splitFields(bytes))
        numbers.push_back(field.number);
    return numbers;
}

std::vector<uint8_t> without(const std::vector<uint8_t>& bytes, int64_t number)
{
    std::vector<uint8_t> out;
    for (const RawField& field : splitFields(bytes)) {
        if (field.number != number)
            out.insert(out.end(), field.bytes.begin(), field.bytes.end());
    }
    return out;
}

// A message of each class with every field set, and a maker of a receiving
// one.
struct MessageCase {
    const char* name;
    uint8_t type;
    std::function<NSmartPtr<NObject>()> full;
    std::function<NSmartPtr<NObject>()> receiving;
    std::vector<int64_t> required;
    std::vector<int64_t> written; // field numbers of the full message, in order
};

std::vector<MessageCase> messageCases()
{
    std::vector<MessageCase> cases;
    cases.push_back({ "client caps", 0, [] { return NSmartPtr<NObject>(NMakeObject<QVPInputMessageClientCaps>().get()); },
        [] { return NSmartPtr<NObject>(NMakeObject<QVPInputMessageClientCaps>().get()); }, {}, { 0 } });
    cases.push_back({ "server caps", 1,
        [] {
            NSmartPtr<NArray> names;
            NArray::withObjects({ str("minimize").get(), str("mission control").get() }, names);
            return NSmartPtr<NObject>(
                NMakeObject<QVPInputMessageServerCaps>(true, names.get(), std::vector<int64_t> { 2, 3, 14 }, false).get());
        },
        [] { return NSmartPtr<NObject>(NMakeObject<QVPInputMessageServerCaps>().get()); }, { 1 },
        { 0, 1, 2, 2, 3, 3, 3, 4 } });
    cases.push_back({ "mouse", 2,
        [] {
            auto m = NMakeObject<QVPInputMessageMouse>();
            m->m_time = 12.25;
            m->m_x = 10.5;
            m->m_y = -3;
            m->m_buttons = 0x105;
            m->m_delayAfter = true;
            m->m_deltaX = 1.5;
            m->m_deltaY = -2;
            return NSmartPtr<NObject>(m.get());
        },
        [] { return NSmartPtr<NObject>(NMakeObject<QVPInputMessageMouse>().get()); }, { 1, 2, 3, 4, 5, 6, 7 },
        { 0, 1, 2, 3, 4, 5, 6, 7 } });
    cases.push_back({ "keyboard", 3,
        [] {
            auto m = NMakeObject<QVPInputMessageKeyboard>();
            m->m_time = 1;
            m->m_keysym = 0xFF0D;
            m->m_keyText = str("\r");
            m->m_down = true;
            return NSmartPtr<NObject>(m.get());
        },
        [] { return NSmartPtr<NObject>(NMakeObject<QVPInputMessageKeyboard>().get()); }, { 1, 2, 4 }, { 0, 1, 2, 3, 4 } });
    cases.push_back({ "unicode", 4,
        [] {
            auto m = NMakeObject<QVPInputMessageUnicode>();
            m->m_time = 2;
            m->m_text = str("h\xC3\xA9llo \xF0\x9F\x98\x80");
            return NSmartPtr<NObject>(m.get());
        },
        [] { return NSmartPtr<NObject>(NMakeObject<QVPInputMessageUnicode>().get()); }, { 1, 2 }, { 0, 1, 2 } });
    cases.push_back({ "wheel", 5,
        [] {
            auto m = NMakeObject<QVPInputMessageWheel>();
            m->m_time = 3;
            m->m_deltaX = -4;
            m->m_deltaY = 120;
            m->m_x = 640;
            m->m_y = 360.5;
            m->m_wheelFlag = true;
            return NSmartPtr<NObject>(m.get());
        },
        [] { return NSmartPtr<NObject>(NMakeObject<QVPInputMessageWheel>().get()); }, { 1, 2, 3, 4, 5 },
        { 0, 1, 2, 3, 4, 5, 6 } });
    cases.push_back({ "set display", 7,
        [] {
            auto m = NMakeObject<QVPInputMessageSetDisplay>();
            m->m_displayId = 0x4281A8C0;
            return NSmartPtr<NObject>(m.get());
        },
        [] { return NSmartPtr<NObject>(NMakeObject<QVPInputMessageSetDisplay>().get()); }, { 1 }, { 0, 1 } });
    cases.push_back({ "error", 8, [] { return NSmartPtr<NObject>(NMakeObject<QVPInputMessageError>(-10137, str("no")).get()); },
        [] { return NSmartPtr<NObject>(NMakeObject<QVPInputMessageError>().get()); }, { 1 }, { 0, 1, 2 } });
    cases.push_back({ "shortcut", 9,
        [] {
            auto m = NMakeObject<QVPInputMessageShortcut>();
            m->m_name = str("minimize");
            return NSmartPtr<NObject>(m.get());
        },
        [] { return NSmartPtr<NObject>(NMakeObject<QVPInputMessageShortcut>().get()); }, { 1 }, { 0, 1 } });
    cases.push_back({ "tablet point", 12,
        [] {
            auto m = NMakeObject<QVPInputMessageTabletPoint>();
            m->m_x = 5;
            m->m_y = 6;
            m->m_time = 7;
            m->m_deviceId = 0x1234567890ULL;
            m->m_mask = 0x17F;
            m->m_auxValue = 65535;
            m->m_auxFlag = true;
            m->m_buttons = 0x101;
            m->m_tiltX = 0.25;
            m->m_tiltY = -0.5;
            m->m_pressure = 0.75;
            m->m_tangentialPressure = -300;
            m->m_rotation = 90;
            m->m_absoluteX = 100000;
            m->m_absoluteY = -5;
            m->m_absoluteZ = 7;
            m->m_vendor1 = -1;
            m->m_vendor2 = 2;
            m->m_vendor3 = 32767;
            return NSmartPtr<NObject>(m.get());
        },
        [] { return NSmartPtr<NObject>(NMakeObject<QVPInputMessageTabletPoint>().get()); }, { 1, 2, 3, 4, 5, 6, 7, 8 },
        { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19 } });
    cases.push_back({ "tablet proximity", 13,
        [] {
            auto m = NMakeObject<QVPInputMessageTabletProximity>();
            m->m_enter = true;
            m->m_time = 8;
            m->m_deviceId = 3;
            m->m_mask = 0x189;
            m->m_pointerType = 2;
            m->m_x = 11;
            m->m_y = 12;
            m->m_absoluteX = 13;
            m->m_absoluteY = 14;
            m->m_tiltX = 0.5;
            m->m_tiltY = 0.25;
            m->m_vendorId = 0x56A;
            m->m_tabletId = 2;
            m->m_pointerId = 3;
            m->m_systemTabletId = 4;
            m->m_vendorPointerType = 0x802;
            m->m_pointerSerialNumber = 0xDEADBEEF;
            m->m_uniqueId = 0xFFFFFFFFFFFFFFFFULL;
            return NSmartPtr<NObject>(m.get());
        },
        [] { return NSmartPtr<NObject>(NMakeObject<QVPInputMessageTabletProximity>().get()); }, { 1, 2, 3, 4, 5 },
        { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18 } });
    return cases;
}

} // namespace

// The three whole messages the protocol gives as examples.
TEST(QVPInputMessages, EncodesTheWireExamples)
{
    auto display = NMakeObject<QVPInputMessageSetDisplay>();
    display->m_displayId = 1;
    EXPECT_EQ(hex(encoded(display)), "00 0e 10 02");

    auto key = NMakeObject<QVPInputMessageKeyboard>();
    key->m_keysym = 0x61;
    key->m_down = true;
    EXPECT_EQ(hex(encoded(key)), "00 06 14 00 00 00 00 00 00 00 00 20 c2 01 40 02");

    auto error = NMakeObject<QVPInputMessageError>(-8, str("Observe mode").get());
    std::vector<uint8_t> expected = fromHex("00 10 10 F0 FF FF FF 1F 28 18");
    std::string text = "Observe mode";
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(hex(encoded(error)), hex(expected));

    // And back: the receiving side reads the same values.
    QVPInputMessageKeyboard keyBack;
    uint8_t type = 0;
    ASSERT_EQ(decodeInto(&keyBack, fromHex("00 06 14 00 00 00 00 00 00 00 00 20 C2 01 40 02"), &type), 0);
    EXPECT_EQ(type, kQVPInputMessageKeyboard);
    EXPECT_EQ(keyBack.m_keysym, 0x61);
    EXPECT_TRUE(keyBack.m_down);
    EXPECT_EQ(keyBack.m_keyText.get(), nullptr);
    QVPInputMessageError errorBack;
    ASSERT_EQ(decodeInto(&errorBack, expected, &type), 0);
    EXPECT_EQ(type, kQVPInputMessageError);
    EXPECT_EQ(errorBack.m_code, -8);
    NSmartPtr<NString> description;
    errorBack.description(description);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->stdString(), "Observe mode");
    QVPInputMessageSetDisplay displayBack;
    ASSERT_EQ(decodeInto(&displayBack, fromHex("00 0E 10 02")), 0);
    EXPECT_EQ(displayBack.m_displayId, 1u);
}

// Every class: field 0 carries its type, the fields come in the table's
// order, and a receiving object decodes to a message that encodes to the
// same bytes.
TEST(QVPInputMessages, RoundTripsEveryClass)
{
    for (const MessageCase& c : messageCases()) {
        NSmartPtr<NObject> full = c.full();
        auto* coding = NCast<MDataCoding>(full.get());
        ASSERT_TRUE(coding) << c.name;
        std::vector<uint8_t> bytes = encoded(coding);
        EXPECT_EQ(fieldNumbers(bytes), c.written) << c.name;
        NSmartPtr<NObject> back = c.receiving();
        uint8_t type = 0xFF;
        ASSERT_EQ(decodeInto(NCast<MDataCoding>(back.get()), bytes, &type), 0) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(hex(encoded(NCast<MDataCoding>(back.get()))), hex(bytes)) << c.name;
        // The family: all but the error are input messages.
        EXPECT_EQ(full->castTo(QVPInputMessage::kClassName) != nullptr, c.type != kQVPInputMessageError) << c.name;
    }
}

// Leaving out any required field fails the decode with -9; optional ones
// keep the receiving defaults.
TEST(QVPInputMessages, RequiresTheRequiredFields)
{
    for (const MessageCase& c : messageCases()) {
        NSmartPtr<NObject> full = c.full();
        std::vector<uint8_t> bytes = encoded(NCast<MDataCoding>(full.get()));
        for (int64_t number = 1; number <= 19; ++number) {
            bool required = std::find(c.required.begin(), c.required.end(), number) != c.required.end();
            NSmartPtr<NObject> back = c.receiving();
            int32_t result = decodeInto(NCast<MDataCoding>(back.get()), without(bytes, number));
            EXPECT_EQ(result, required ? kNResultNotFound : 0) << c.name << " without field " << number;
        }
        // A required field of another wire type reads as absent.
        if (!c.required.empty()) {
            std::vector<uint8_t> mistyped = without(bytes, c.required.front());
            std::vector<uint8_t> stringField = { uint8_t(((c.required.front() * 8 + 4) << 1)), 0x02, 'x' };
            mistyped.insert(mistyped.end(), stringField.begin(), stringField.end());
            NSmartPtr<NObject> back = c.receiving();
            int32_t result = decodeInto(NCast<MDataCoding>(back.get()), mistyped);
            bool stringWanted = c.type == kQVPInputMessageShortcut || (c.type == kQVPInputMessageUnicode && c.required.front() == 2);
            if (!stringWanted)
                EXPECT_EQ(result, kNResultNotFound) << c.name;
        }
    }
}

// The optional fields' defaults and the decoding rules the channel's peers
// rely on.
TEST(QVPInputMessages, DecodesOptionalFieldsAndEdges)
{
    struct Case {
        const char* name;
        const char* bytes;
        std::function<void(const char*, const std::vector<uint8_t>&)> check;
    };
    const Case cases[] = {
        { "server caps with field 1 only: can inject, no types, no shortcuts", "00 02 10 02",
            [](const char* name, const std::vector<uint8_t>& bytes) {
                QVPInputMessageServerCaps fresh;
                EXPECT_TRUE(fresh.m_canInject) << name;
                ASSERT_EQ(decodeInto(&fresh, bytes), 0) << name;
                EXPECT_TRUE(fresh.m_inputSupported) << name;
                EXPECT_TRUE(fresh.m_canInject) << name;
                EXPECT_TRUE(fresh.m_messageTypes.empty()) << name;
                EXPECT_EQ(fresh.m_shortcuts.get(), nullptr) << name;
            } },
        { "server caps canInject 0", "00 02 10 02 40 00",
            [](const char* name, const std::vector<uint8_t>& bytes) {
                QVPInputMessageServerCaps caps;
                ASSERT_EQ(decodeInto(&caps, bytes), 0) << name;
                EXPECT_FALSE(caps.m_canInject) << name;
            } },
        { "keyboard without key text", "00 06 14 00 00 00 00 00 00 00 00 20 C2 01 40 00",
            [](const char* name, const std::vector<uint8_t>& bytes) {
                QVPInputMessageKeyboard key;
                key.m_down = true;
                ASSERT_EQ(decodeInto(&key, bytes), 0) << name;
                EXPECT_FALSE(key.m_down) << name;
                EXPECT_EQ(key.m_keyText.get(), nullptr) << name;
            } },
        { "keyboard without down", "00 06 14 00 00 00 00 00 00 00 00 20 C2 01",
            [](const char* name, const std::vector<uint8_t>& bytes) {
                QVPInputMessageKeyboard key;
                EXPECT_EQ(decodeInto(&key, bytes), kNResultNotFound) << name;
            } },
        { "flag 2 reads as set; keysym as int32", "00 06 14 00 00 00 00 00 00 00 00 20 01 40 04",
            [](const char* name, const std::vector<uint8_t>& bytes) {
                QVPInputMessageKeyboard key;
                ASSERT_EQ(decodeInto(&key, bytes), 0) << name;
                EXPECT_TRUE(key.m_down) << name;
                EXPECT_EQ(key.m_keysym, -1) << name;
            } },
        { "wheel: amounts in 2 and 3, position in 4 and 5, flag absent",
            "00 0A 14 00 00 00 00 00 00 00 00 22 00 00 80 3F 32 00 00 00 40 42 00 00 40 40 52 00 00 80 40",
            [](const char* name, const std::vector<uint8_t>& bytes) {
                QVPInputMessageWheel wheel;
                ASSERT_EQ(decodeInto(&wheel, bytes), 0) << name;
                EXPECT_EQ(wheel.m_deltaX, 1.0f) << name;
                EXPECT_EQ(wheel.m_deltaY, 2.0f) << name;
                EXPECT_EQ(wheel.m_x, 3.0) << name;
                EXPECT_EQ(wheel.m_y, 4.0) << name;
                EXPECT_FALSE(wheel.m_wheelFlag) << name;
            } },
        { "error code as the 32-bit pattern", "00 10 10 F0 FF FF FF 1F",
            [](const char* name, const std::vector<uint8_t>& bytes) {
                QVPInputMessageError error;
                ASSERT_EQ(decodeInto(&error, bytes), 0) << name;
                EXPECT_EQ(error.m_code, -8) << name;
                EXPECT_EQ(error.m_message.get(), nullptr) << name;
                NSmartPtr<NString> description;
                error.description(description);
                EXPECT_EQ(description.get(), nullptr) << name;
            } },
        { "unicode text that is no UTF-8", "00 08 14 00 00 00 00 00 00 00 00 28 02 FF",
            [](const char* name, const std::vector<uint8_t>& bytes) {
                QVPInputMessageUnicode text;
                EXPECT_EQ(decodeInto(&text, bytes), kNResultFail) << name;
            } },
        { "a float cut short", "00 04 12 00 00",
            [](const char* name, const std::vector<uint8_t>& bytes) {
                QVPInputMessageMouse mouse;
                EXPECT_LT(decodeInto(&mouse, bytes), 0) << name;
            } },
    };
    for (const Case& c : cases)
        c.check(c.name, fromHex(c.bytes));
}

// The encoder writes a tablet group only when its mask bit is set.
TEST(QVPInputMessages, WritesTabletGroupsByMask)
{
    struct PointCase {
        uint32_t mask;
        std::vector<int64_t> optional;
    };
    const PointCase points[] = {
        { 0x00, {} },
        { 0x02, { 16 } },
        { 0x01, { 14, 15 } },
        { 0x08, { 9 } },
        { 0x10, { 10 } },
        { 0x04, { 11 } },
        { 0x40, { 12 } },
        { 0x20, { 13 } },
        { 0x100, { 17, 18, 19 } },
        { 0x80, {} },
    };
    for (const PointCase& c : points) {
        QVPInputMessageTabletPoint point;
        point.m_mask = c.mask;
        std::vector<int64_t> expected = { 0, 1, 2, 3, 4, 5, 6, 7, 8 };
        expected.insert(expected.end(), c.optional.begin(), c.optional.end());
        EXPECT_EQ(fieldNumbers(encoded(&point)), expected) << std::hex << c.mask;
    }
    const PointCase proximities[] = {
        { 0x00, {} },
        { 0x80, { 6, 7 } },
        { 0x01, { 8, 9 } },
        { 0x08, { 10, 11 } },
        { 0x108, { 10, 11, 12, 13, 14, 15, 16, 17, 18 } },
        { 0x100, { 12, 13, 14, 15, 16, 17, 18 } },
        { 0x76, {} },
    };
    for (const PointCase& c : proximities) {
        QVPInputMessageTabletProximity proximity;
        proximity.m_mask = c.mask;
        std::vector<int64_t> expected = { 0, 1, 2, 3, 4, 5 };
        expected.insert(expected.end(), c.optional.begin(), c.optional.end());
        EXPECT_EQ(fieldNumbers(encoded(&proximity)), expected) << std::hex << c.mask;
    }
    // The decoder reads what is on the wire, whatever the mask says.
    QVPInputMessageTabletPoint point;
    point.m_mask = 0x01;
    point.m_absoluteX = 9;
    point.m_absoluteY = 10;
    std::vector<uint8_t> bytes = encoded(&point);
    std::vector<uint8_t> zeroMask = without(bytes, 5);
    zeroMask.insert(zeroMask.end(), { 0x50, 0x00 });
    QVPInputMessageTabletPoint back;
    ASSERT_EQ(decodeInto(&back, zeroMask), 0);
    EXPECT_EQ(back.m_mask, 0u);
    EXPECT_EQ(back.m_absoluteX, 9);
    EXPECT_EQ(back.m_absoluteY, 10);
}
