#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "protocol/QVPChannelMessage.h"

class NArray;
class NString;

// The messages of the input channel: the viewer's pointer, keyboard, text,
// wheel, tablet and shortcut input, its choice of display and the
// capabilities exchange, with the host's two replies (its capabilities and
// an error). Each has a receiving constructor that sets the defaults a
// missing optional field keeps; the host builds only the capabilities and
// the error for sending.
//
// Positions are in points relative to the top-left corner of the display
// the viewer chose; time stamps are seconds on the viewer's clock.

// The type codes (field 0). 6, 10 and 11 have no message; 14 is announced
// but has none either.
enum QVPInputMessageType : uint8_t {
    kQVPInputMessageClientCaps = 0,
    kQVPInputMessageServerCaps = 1,
    kQVPInputMessageMouse = 2,
    kQVPInputMessageKeyboard = 3,
    kQVPInputMessageUnicode = 4,
    kQVPInputMessageWheel = 5,
    kQVPInputMessageSetDisplay = 7,
    kQVPInputMessageError = 8,
    kQVPInputMessageShortcut = 9,
    kQVPInputMessageTabletPoint = 12,
    kQVPInputMessageTabletProximity = 13,
    kQVPInputMessageAnnouncedOnly = 14,
};

// Mask bits of the two tablet messages.
enum : uint32_t {
    kQVPInputTabletAbsolutePosition = 0x01,
    kQVPInputTabletAbsoluteDepth = 0x02,
    kQVPInputTabletPressure = 0x04,
    kQVPInputTabletTilt = 0x08, // horizontal tilt of a point, both tilts of a proximity
    kQVPInputTabletTiltY = 0x10,
    kQVPInputTabletRotation = 0x20,
    kQVPInputTabletTangentialPressure = 0x40,
    kQVPInputTabletPenPosition = 0x80, // proximity only
    kQVPInputTabletVendor = 0x100,
};

// The viewer asks for the host's capabilities. No fields.
class QVPInputMessageClientCaps : public QVPInputMessage {
    N_CLASS(QVPInputMessageClientCaps, QVPInputMessage)
public:
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;
};

// The host's capabilities. `shortcuts` is written only when it exists;
// `canInject` absent reads as true.
class QVPInputMessageServerCaps : public QVPInputMessage {
    N_CLASS(QVPInputMessageServerCaps, QVPInputMessage)
public:
    QVPInputMessageServerCaps();
    // Keeps the shortcut array (may be null) and copies the type list.
    QVPInputMessageServerCaps(bool inputSupported, NArray* shortcuts, const std::vector<int64_t>& messageTypes,
        bool canInject);
    ~QVPInputMessageServerCaps() override;

    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    bool m_inputSupported = false;
    NSmartPtr<NArray> m_shortcuts;
    std::vector<int64_t> m_messageTypes;
    bool m_canInject = true;
};

// The pointer: position, the buttons pressed after the event (bit 0 left,
// bit 1 middle, bit 2 right, bits 3-7 further buttons; only the low 8 bits
// count), an optional 10 ms pause after posting and the relative motion.
class QVPInputMessageMouse : public QVPInputMessage {
    N_CLASS(QVPInputMessageMouse, QVPInputMessage)
public:
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    double m_time = 0;
    double m_x = 0; // float32 on the wire
    double m_y = 0;
    uint32_t m_buttons = 0;
    bool m_delayAfter = false;
    double m_deltaX = 0;
    double m_deltaY = 0;
};

// A key as an X11 keysym, pressed or released; the key text is optional.
class QVPInputMessageKeyboard : public QVPInputMessage {
    N_CLASS(QVPInputMessageKeyboard, QVPInputMessage)
public:
    QVPInputMessageKeyboard();
    ~QVPInputMessageKeyboard() override;

    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    double m_time = 0;
    int32_t m_keysym = 0;
    NSmartPtr<NString> m_keyText;
    bool m_down = false;
};

// Text to type.
class QVPInputMessageUnicode : public QVPInputMessage {
    N_CLASS(QVPInputMessageUnicode, QVPInputMessage)
public:
    QVPInputMessageUnicode();
    ~QVPInputMessageUnicode() override;

    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    double m_time = 0;
    NSmartPtr<NString> m_text;
};

// A scroll: the amounts (pixels) come before the position on the wire.
class QVPInputMessageWheel : public QVPInputMessage {
    N_CLASS(QVPInputMessageWheel, QVPInputMessage)
public:
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    double m_time = 0;
    float m_deltaX = 0;
    float m_deltaY = 0;
    double m_x = 0; // float32 on the wire
    double m_y = 0;
    bool m_wheelFlag = false;
};

// The display later positions are relative to (its system display id).
class QVPInputMessageSetDisplay : public QVPInputMessage {
    N_CLASS(QVPInputMessageSetDisplay, QVPInputMessage)
public:
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    uint32_t m_displayId = 0;
};

// The host's error: a result code (written as its 32-bit pattern) and an
// optional text, which is also its description. Not of the input message
// family.
class QVPInputMessageError : public NObject, public MDataCoding {
    N_CLASS(QVPInputMessageError, NObject, MDataCoding)
public:
    QVPInputMessageError();
    // Keeps the message (may be null).
    QVPInputMessageError(int32_t code, NString* message);
    ~QVPInputMessageError() override;

    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;
    void description(NSmartPtr<NString>& out) override;

    int32_t m_code = 0;
    NSmartPtr<NString> m_message;
};

// A named system shortcut, one of those the host announced.
class QVPInputMessageShortcut : public QVPInputMessage {
    N_CLASS(QVPInputMessageShortcut, QVPInputMessage)
public:
    QVPInputMessageShortcut();
    ~QVPInputMessageShortcut() override;

    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    NSmartPtr<NString> m_name;
};

// A pen sample. The mask says which optional groups the encoder writes; the
// decoder reads every optional field that is on the wire.
class QVPInputMessageTabletPoint : public QVPInputMessage {
    N_CLASS(QVPInputMessageTabletPoint, QVPInputMessage)
public:
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    double m_x = 0; // float32 on the wire
    double m_y = 0;
    double m_time = 0;
    uint64_t m_deviceId = 0;
    uint32_t m_mask = 0;
    uint16_t m_auxValue = 0;
    bool m_auxFlag = false;
    uint16_t m_buttons = 0;
    double m_tiltX = 0;
    double m_tiltY = 0;
    double m_pressure = 0;
    int16_t m_tangentialPressure = 0;
    double m_rotation = 0;
    int32_t m_absoluteX = 0;
    int32_t m_absoluteY = 0;
    int32_t m_absoluteZ = 0;
    int16_t m_vendor1 = 0;
    int16_t m_vendor2 = 0;
    int16_t m_vendor3 = 0;
};

// The pen entering or leaving the tablet's range; pointer type 2 is the
// eraser.
class QVPInputMessageTabletProximity : public QVPInputMessage {
    N_CLASS(QVPInputMessageTabletProximity, QVPInputMessage)
public:
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    bool m_enter = false;
    double m_time = 0;
    uint64_t m_deviceId = 0;
    uint32_t m_mask = 0;
    uint16_t m_pointerType = 0;
    double m_x = 0; // float32 on the wire
    double m_y = 0;
    // Whether fields 6 and 7 came (decoding); both are zero when not.
    bool m_hasPosition = false;
    int32_t m_absoluteX = 0;
    int32_t m_absoluteY = 0;
    double m_tiltX = 0;
    double m_tiltY = 0;
    uint16_t m_vendorId = 0;
    uint16_t m_tabletId = 0;
    uint16_t m_pointerId = 0;
    uint16_t m_systemTabletId = 0;
    uint16_t m_vendorPointerType = 0;
    uint32_t m_pointerSerialNumber = 0;
    uint64_t m_uniqueId = 0;
};
