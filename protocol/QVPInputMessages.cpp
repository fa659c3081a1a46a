#include "protocol/QVPInputMessages.h"

#include "ZuShared/coding/MDataDecoder.h"
#include "ZuShared/coding/MDataEncoder.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/text/NString.h"

#define kModule "QVPInputMessages"

namespace {

// Encoding: each step runs only while the ones before succeeded.
class InputFieldWriter {
public:
    explicit InputFieldWriter(MDataEncoder* encoder, uint8_t type)
        : m_encoder(encoder)
    {
        m_result = QVPChannelMessageEncodeType(encoder, type);
    }
    InputFieldWriter& flag(bool value, int32_t field) { return step(m_encoder->encodeUInt8(value ? 1 : 0, field)); }
    InputFieldWriter& u8(uint8_t value, int32_t field) { return step(m_encoder->encodeUInt8(value, field)); }
    InputFieldWriter& u16(uint16_t value, int32_t field) { return step(m_encoder->encodeUInt16(value, field)); }
    InputFieldWriter& u32(uint32_t value, int32_t field) { return step(m_encoder->encodeUInt32(value, field)); }
    InputFieldWriter& u64(uint64_t value, int32_t field) { return step(m_encoder->encodeUInt64(value, field)); }
    InputFieldWriter& i16(int16_t value, int32_t field) { return step(m_encoder->encodeInt16(value, field)); }
    InputFieldWriter& i32(int32_t value, int32_t field) { return step(m_encoder->encodeInt32(value, field)); }
    InputFieldWriter& i64(int64_t value, int32_t field) { return step(m_encoder->encodeInt64(value, field)); }
    InputFieldWriter& f32(double value, int32_t field) { return step(m_encoder->encodeFloat(float(value), field)); }
    InputFieldWriter& f64(double value, int32_t field) { return step(m_encoder->encodeDouble(value, field)); }
    InputFieldWriter& string(NString* value, int32_t field) { return step(m_encoder->encodeString(value, field)); }
    NResult result() const { return m_result; }

private:
    InputFieldWriter& step(NResult result)
    {
        // Written only while nothing failed: the first failure is kept.
        if (m_result.ok())
            m_result = result;
        return *this;
    }

    MDataEncoder* m_encoder;
    NResult m_result;
};

// Decoding: a required field's absence (-9) or unreadable value ends the
// decode with its code; an absent optional field keeps its default, an
// unreadable one fails. Each step runs only while the ones before
// succeeded.
class InputFieldReader {
public:
    explicit InputFieldReader(MDataDecoder* decoder)
        : m_decoder(decoder)
    {
    }
    InputFieldReader& flag(bool& out, int32_t field, bool required = true)
    {
        if (m_result.failed())
            return *this;
        uint8_t value = 0;
        NResult read = m_decoder->decodeUInt8(value, field, 0);
        if (take(read, required))
            out = value != 0;
        return *this;
    }
    // `present`, when given, tells whether an optional field came.
    template<typename T, typename Method>
    InputFieldReader& value(T& out, Method method, int32_t field, bool required = true, bool* present = nullptr)
    {
        if (present)
            *present = false;
        if (m_result.failed())
            return *this;
        T value {};
        NResult read = (m_decoder->*method)(value, field, 0);
        if (take(read, required)) {
            out = value;
            if (present)
                *present = true;
        }
        return *this;
    }
    // A float32 or float64 field into a double.
    InputFieldReader& real(double& out, int32_t field, bool required = true, bool* present = nullptr)
    {
        return value(out, &MDataDecoder::decodeDouble, field, required, present);
    }
    InputFieldReader& string(NSmartPtr<NString>& out, int32_t field, bool required = true)
    {
        if (m_result.failed())
            return *this;
        NSmartPtr<NString> value;
        NResult read = m_decoder->decodeString(value, field, 0);
        if (take(read, required))
            out = value;
        return *this;
    }
    NResult result() const { return m_result; }

private:
    // Whether the value was read; records a failure.
    bool take(NResult read, bool required)
    {
        if (read.ok())
            return true;
        if (read.m_code != kNResultNotFound || required)
            m_result = read;
        return false;
    }

    MDataDecoder* m_decoder;
    NResult m_result;
};

} // namespace

// MARK: - Client capabilities

NResult QVPInputMessageClientCaps::encode(MDataEncoder* encoder)
{
    return QVPChannelMessageEncodeType(encoder, kQVPInputMessageClientCaps);
}

NResult QVPInputMessageClientCaps::decode(MDataDecoder*)
{
    return NResult { kNResultOK };
}

// MARK: - Server capabilities

QVPInputMessageServerCaps::QVPInputMessageServerCaps() = default;

QVPInputMessageServerCaps::QVPInputMessageServerCaps(bool inputSupported, NArray* shortcuts,
    const std::vector<int64_t>& messageTypes, bool canInject)
    : m_inputSupported(inputSupported)
    , m_shortcuts(shortcuts)
    , m_messageTypes(messageTypes)
    , m_canInject(canInject)
{
}

QVPInputMessageServerCaps::~QVPInputMessageServerCaps() = default;

NResult QVPInputMessageServerCaps::encode(MDataEncoder* encoder)
{
    InputFieldWriter writer(encoder, kQVPInputMessageServerCaps);
    writer.flag(m_inputSupported, 1);
    for (uint64_t i = 0; m_shortcuts && i < m_shortcuts->count(); ++i) {
        auto* name = NCast<NString>(m_shortcuts->objectAtIndexNoRetain(i));
        if (!name)
            return NResult { kNResultInvalidArguments };
        writer.string(name, 2);
    }
    for (int64_t type : m_messageTypes)
        writer.i64(type, 3);
    writer.flag(m_canInject, 4);
    return writer.result();
}

NResult QVPInputMessageServerCaps::decode(MDataDecoder* decoder)
{
    InputFieldReader reader(decoder);
    reader.flag(m_inputSupported, 1);
    if (reader.result().failed())
        return reader.result();
    uint64_t names = decoder->countOfField(2);
    if (names > 0) {
        NSmartPtr<NMutableArray> shortcuts;
        NMutableArray::create(shortcuts);
        for (uint64_t i = 0; i < names; ++i) {
            NSmartPtr<NString> name;
            NResult read = decoder->decodeString(name, 2, int32_t(i));
            if (read.failed())
                return read;
            shortcuts->addObject(name);
        }
        m_shortcuts = shortcuts.get();
    }
    uint64_t types = decoder->countOfField(3);
    m_messageTypes.clear();
    for (uint64_t i = 0; i < types; ++i) {
        int64_t type = 0;
        NResult read = decoder->decodeInt64(type, 3, int32_t(i));
        if (read.failed())
            return read;
        m_messageTypes.push_back(type);
    }
    reader.flag(m_canInject, 4, false);
    return reader.result();
}

// MARK: - Mouse

NResult QVPInputMessageMouse::encode(MDataEncoder* encoder)
{
    InputFieldWriter writer(encoder, kQVPInputMessageMouse);
    writer.f64(m_time, 1).f32(m_x, 2).f32(m_y, 3).u32(m_buttons, 4).flag(m_delayAfter, 5).f32(m_deltaX, 6).f32(
        m_deltaY, 7);
    return writer.result();
}

NResult QVPInputMessageMouse::decode(MDataDecoder* decoder)
{
    InputFieldReader reader(decoder);
    reader.real(m_time, 1)
        .real(m_x, 2)
        .real(m_y, 3)
        .value(m_buttons, &MDataDecoder::decodeUInt32, 4)
        .flag(m_delayAfter, 5)
        .real(m_deltaX, 6)
        .real(m_deltaY, 7);
    return reader.result();
}

// MARK: - Keyboard

QVPInputMessageKeyboard::QVPInputMessageKeyboard() = default;
QVPInputMessageKeyboard::~QVPInputMessageKeyboard() = default;

NResult QVPInputMessageKeyboard::encode(MDataEncoder* encoder)
{
    InputFieldWriter writer(encoder, kQVPInputMessageKeyboard);
    writer.f64(m_time, 1).i32(m_keysym, 2);
    if (m_keyText)
        writer.string(m_keyText, 3);
    writer.flag(m_down, 4);
    return writer.result();
}

NResult QVPInputMessageKeyboard::decode(MDataDecoder* decoder)
{
    InputFieldReader reader(decoder);
    reader.real(m_time, 1)
        .value(m_keysym, &MDataDecoder::decodeInt32, 2)
        .string(m_keyText, 3, false)
        .flag(m_down, 4);
    return reader.result();
}

// MARK: - Unicode text

QVPInputMessageUnicode::QVPInputMessageUnicode() = default;
QVPInputMessageUnicode::~QVPInputMessageUnicode() = default;

NResult QVPInputMessageUnicode::encode(MDataEncoder* encoder)
{
    InputFieldWriter writer(encoder, kQVPInputMessageUnicode);
    writer.f64(m_time, 1).string(m_text, 2);
    return writer.result();
}

NResult QVPInputMessageUnicode::decode(MDataDecoder* decoder)
{
    InputFieldReader reader(decoder);
    reader.real(m_time, 1).string(m_text, 2);
    return reader.result();
}

// MARK: - Wheel

NResult QVPInputMessageWheel::encode(MDataEncoder* encoder)
{
    InputFieldWriter writer(encoder, kQVPInputMessageWheel);
    writer.f64(m_time, 1).f32(m_deltaX, 2).f32(m_deltaY, 3).f32(m_x, 4).f32(m_y, 5).flag(m_wheelFlag, 6);
    return writer.result();
}

NResult QVPInputMessageWheel::decode(MDataDecoder* decoder)
{
    InputFieldReader reader(decoder);
    reader.real(m_time, 1)
        .value(m_deltaX, &MDataDecoder::decodeFloat, 2)
        .value(m_deltaY, &MDataDecoder::decodeFloat, 3)
        .real(m_x, 4)
        .real(m_y, 5)
        .flag(m_wheelFlag, 6, false);
    return reader.result();
}

// MARK: - Display choice

NResult QVPInputMessageSetDisplay::encode(MDataEncoder* encoder)
{
    InputFieldWriter writer(encoder, kQVPInputMessageSetDisplay);
    writer.u32(m_displayId, 1);
    return writer.result();
}

NResult QVPInputMessageSetDisplay::decode(MDataDecoder* decoder)
{
    InputFieldReader reader(decoder);
    reader.value(m_displayId, &MDataDecoder::decodeUInt32, 1);
    return reader.result();
}

// MARK: - Error

QVPInputMessageError::QVPInputMessageError() = default;

QVPInputMessageError::QVPInputMessageError(int32_t code, NString* message)
    : m_code(code)
    , m_message(message)
{
}

QVPInputMessageError::~QVPInputMessageError() = default;

NResult QVPInputMessageError::encode(MDataEncoder* encoder)
{
    InputFieldWriter writer(encoder, kQVPInputMessageError);
    writer.u32(uint32_t(m_code), 1);
    if (m_message)
        writer.string(m_message, 2);
    return writer.result();
}

NResult QVPInputMessageError::decode(MDataDecoder* decoder)
{
    uint32_t code = 0;
    InputFieldReader reader(decoder);
    reader.value(code, &MDataDecoder::decodeUInt32, 1).string(m_message, 2, false);
    if (reader.result().ok())
        m_code = int32_t(code);
    return reader.result();
}

void QVPInputMessageError::description(NSmartPtr<NString>& out)
{
    out = m_message;
}

// MARK: - Shortcut

QVPInputMessageShortcut::QVPInputMessageShortcut() = default;
QVPInputMessageShortcut::~QVPInputMessageShortcut() = default;

NResult QVPInputMessageShortcut::encode(MDataEncoder* encoder)
{
    InputFieldWriter writer(encoder, kQVPInputMessageShortcut);
    writer.string(m_name, 1);
    return writer.result();
}

NResult QVPInputMessageShortcut::decode(MDataDecoder* decoder)
{
    InputFieldReader reader(decoder);
    reader.string(m_name, 1);
    return reader.result();
}

// MARK: - Tablet point

NResult QVPInputMessageTabletPoint::encode(MDataEncoder* encoder)
{
    InputFieldWriter writer(encoder, kQVPInputMessageTabletPoint);
    writer.f32(m_x, 1).f32(m_y, 2).f64(m_time, 3).u64(m_deviceId, 4).u32(m_mask, 5).u16(m_auxValue, 6).flag(
        m_auxFlag, 7);
    writer.u16(m_buttons, 8);
    if (m_mask & kQVPInputTabletTilt)
        writer.f64(m_tiltX, 9);
    if (m_mask & kQVPInputTabletTiltY)
        writer.f64(m_tiltY, 10);
    if (m_mask & kQVPInputTabletPressure)
        writer.f64(m_pressure, 11);
    if (m_mask & kQVPInputTabletTangentialPressure)
        writer.i16(m_tangentialPressure, 12);
    if (m_mask & kQVPInputTabletRotation)
        writer.f64(m_rotation, 13);
    if (m_mask & kQVPInputTabletAbsolutePosition)
        writer.i32(m_absoluteX, 14).i32(m_absoluteY, 15);
    if (m_mask & kQVPInputTabletAbsoluteDepth)
        writer.i32(m_absoluteZ, 16);
    if (m_mask & kQVPInputTabletVendor)
        writer.i16(m_vendor1, 17).i16(m_vendor2, 18).i16(m_vendor3, 19);
    return writer.result();
}

NResult QVPInputMessageTabletPoint::decode(MDataDecoder* decoder)
{
    InputFieldReader reader(decoder);
    reader.real(m_x, 1)
        .real(m_y, 2)
        .real(m_time, 3)
        .value(m_deviceId, &MDataDecoder::decodeUInt64, 4)
        .value(m_mask, &MDataDecoder::decodeUInt32, 5)
        .value(m_auxValue, &MDataDecoder::decodeUInt16, 6)
        .flag(m_auxFlag, 7)
        .value(m_buttons, &MDataDecoder::decodeUInt16, 8)
        .real(m_tiltX, 9, false)
        .real(m_tiltY, 10, false)
        .real(m_pressure, 11, false)
        .value(m_tangentialPressure, &MDataDecoder::decodeInt16, 12, false)
        .real(m_rotation, 13, false)
        .value(m_absoluteX, &MDataDecoder::decodeInt32, 14, false)
        .value(m_absoluteY, &MDataDecoder::decodeInt32, 15, false)
        .value(m_absoluteZ, &MDataDecoder::decodeInt32, 16, false)
        .value(m_vendor1, &MDataDecoder::decodeInt16, 17, false)
        .value(m_vendor2, &MDataDecoder::decodeInt16, 18, false)
        .value(m_vendor3, &MDataDecoder::decodeInt16, 19, false);
    return reader.result();
}

// MARK: - Tablet proximity

NResult QVPInputMessageTabletProximity::encode(MDataEncoder* encoder)
{
    InputFieldWriter writer(encoder, kQVPInputMessageTabletProximity);
    writer.flag(m_enter, 1).f64(m_time, 2).u64(m_deviceId, 3).u32(m_mask, 4).u16(m_pointerType, 5);
    if (m_mask & kQVPInputTabletPenPosition)
        writer.f32(m_x, 6).f32(m_y, 7);
    if (m_mask & kQVPInputTabletAbsolutePosition)
        writer.i32(m_absoluteX, 8).i32(m_absoluteY, 9);
    if (m_mask & kQVPInputTabletTilt)
        writer.f64(m_tiltX, 10).f64(m_tiltY, 11);
    // The identity group goes with its own bit, whatever the tilt bit says.
    if (m_mask & kQVPInputTabletVendor) {
        writer.u16(m_vendorId, 12)
            .u16(m_tabletId, 13)
            .u16(m_pointerId, 14)
            .u16(m_systemTabletId, 15)
            .u16(m_vendorPointerType, 16)
            .u32(m_pointerSerialNumber, 17)
            .u64(m_uniqueId, 18);
    }
    return writer.result();
}

NResult QVPInputMessageTabletProximity::decode(MDataDecoder* decoder)
{
    InputFieldReader reader(decoder);
    bool hasX = false;
    bool hasY = false;
    reader.flag(m_enter, 1)
        .real(m_time, 2)
        .value(m_deviceId, &MDataDecoder::decodeUInt64, 3)
        .value(m_mask, &MDataDecoder::decodeUInt32, 4)
        .value(m_pointerType, &MDataDecoder::decodeUInt16, 5)
        .real(m_x, 6, false, &hasX)
        .real(m_y, 7, false, &hasY)
        .value(m_absoluteX, &MDataDecoder::decodeInt32, 8, false)
        .value(m_absoluteY, &MDataDecoder::decodeInt32, 9, false)
        .real(m_tiltX, 10, false)
        .real(m_tiltY, 11, false)
        .value(m_vendorId, &MDataDecoder::decodeUInt16, 12, false)
        .value(m_tabletId, &MDataDecoder::decodeUInt16, 13, false)
        .value(m_pointerId, &MDataDecoder::decodeUInt16, 14, false)
        .value(m_systemTabletId, &MDataDecoder::decodeUInt16, 15, false)
        .value(m_vendorPointerType, &MDataDecoder::decodeUInt16, 16, false)
        .value(m_pointerSerialNumber, &MDataDecoder::decodeUInt32, 17, false)
        .value(m_uniqueId, &MDataDecoder::decodeUInt64, 18, false);
    // The position is the pair: one of them alone places the pen nowhere.
    m_hasPosition = hasX && hasY;
    return reader.result();
}
