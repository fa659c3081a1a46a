#pragma once

#include <cstdint>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NSmartPtr.h"
#include "protocol/QVPChannelMessage.h"
#include "protocol/QVPVideoRecords.h"

class NBitmap;
class NData;
class NString;

// The messages of the video channel, between the host's video module and
// the viewer. Each class codes itself in the shape every channel message
// shares (QVPChannelMessage.h): field 0 the type code below, then its own
// fields. The host encodes what it sends and decodes what it receives, but
// every class has both operations so that a viewer can be built on them.
//
// A receiving constructor starts every field at zero or null unless a
// default is named; fields are public, as the module reads and fills them.
// The display information, media type, frame data and window list are in
// QVPVideoMessageDisplayInfo.h and QVPVideoFrameMessages.h.

// Type codes (field 0). 10, 19 and 24 to 29 are unused.
enum QVPVideoMessageType : uint8_t {
    kQVPVideoClientHello = 0,
    kQVPVideoServerInfo = 1,
    kQVPVideoClientInfo = 2,
    kQVPVideoDisplayInfo = 3,
    kQVPVideoStartVideo = 4,
    // No class: the message is field 0 alone.
    kQVPVideoStopVideo = 5,
    kQVPVideoMediaType = 6,
    kQVPVideoFrameData = 7,
    kQVPVideoFrameAck = 8,
    kQVPVideoError = 9,
    kQVPVideoWindowList = 11,
    kQVPVideoLockScreen = 12,
    kQVPVideoLockScreenStatus = 13,
    kQVPVideoFrameMarker = 14,
    kQVPVideoCursorLocation = 15,
    kQVPVideoNewCursorImage = 16,
    kQVPVideoUseCachedCursor = 17,
    kQVPVideoCursorVisibility = 18,
    kQVPVideoStateChange = 20,
    kQVPVideoSetScreenSize = 21,
    kQVPVideoRDPReconnectToken = 22,
    kQVPVideoRDPLogonError = 23,
    kQVPVideoSetDisplayMode = 30,
};

// Encodings named in the codec lists.
enum : int64_t {
    kQVPVideoCodecNVS = 1,
    kQVPVideoCodecH264 = 2,
    kQVPVideoCodecHEVC = 5,
};

// The request to stop the picture: field 0 alone.
NResult QVPVideoEncodeStopVideo(MDataEncoder* encoder);

// 0, viewer to host: field 1 the viewer's version (required; not
// interpreted).
class QVPVideoMessageClientHello : public NObject, public MDataCoding {
    N_CLASS(QVPVideoMessageClientHello, NObject, MDataCoding)
public:
    QVPVideoMessageClientHello() = default;
    explicit QVPVideoMessageClientHello(int64_t version);
    ~QVPVideoMessageClientHello() override;
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    int64_t m_version = 0;
};

// 1, host to viewer: the version (3 from the host) and three repeated
// fields: the codecs the host produces, its capabilities and the video
// type codes it announces.
class QVPVideoMessageServerInfo : public QVPVideoMessage {
    N_CLASS(QVPVideoMessageServerInfo, QVPVideoMessage)
public:
    QVPVideoMessageServerInfo();
    // Version 3 and copies of the three lists.
    QVPVideoMessageServerInfo(const NGrowableArray<int64_t>& codecs, const NGrowableArray<int64_t>& capabilities,
        const NGrowableArray<int64_t>& supportedMessages);
    ~QVPVideoMessageServerInfo() override;
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    static constexpr int64_t kVersion = 3;

    int64_t m_version = 0;
    NGrowableArray<int64_t> m_codecs;
    NGrowableArray<int64_t> m_capabilities;
    NGrowableArray<int64_t> m_supportedMessages;
};

// 2, viewer to host: the codecs the viewer decodes, its H.264 limits
// (fields 2 to 5, required), its options (6), the size of its cursor cache
// (7, required), and three optional pairs, each both-or-neither: HEVC
// options (8, 9), HEVC size (10, 11) and the macroblock limits (12 H.264,
// 13 HEVC). Encode writes every field.
class QVPVideoMessageClientInfo : public QVPVideoMessage {
    N_CLASS(QVPVideoMessageClientInfo, QVPVideoMessage)
public:
    QVPVideoMessageClientInfo();
    ~QVPVideoMessageClientInfo() override;
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    // Values of the options list.
    enum : int64_t {
        kOptionNoHardwareH264 = 2,
        kOptionNoHardwareHEVC = 3,
        // No cursor messages, no watching of display changes.
        kOptionNoTracking = 4,
    };
    bool hasOption(int64_t option) const;

    NGrowableArray<int64_t> m_codecs;
    QVPVideoCodecLimits m_h264;
    QVPVideoCodecLimits m_hevc;
    NGrowableArray<int64_t> m_options;
    int64_t m_cursorCacheSize = 0;
};

// 4, viewer to host: the display to capture (1), the part of it in points
// (2) and the picture's size in pixels (3), all required; the quality (4,
// -1 when absent), the accepted codecs (5), and three optional groups, each
// all-or-nothing: H.264 limits (6 to 9), HEVC limits (10 to 13) and the
// macroblock limits (14 H.264, 15 HEVC). Encode writes every field.
class QVPVideoMessageStartVideo : public NObject, public MDataCoding {
    N_CLASS(QVPVideoMessageStartVideo, NObject, MDataCoding)
public:
    QVPVideoMessageStartVideo();
    // Every field; the codec list is copied.
    QVPVideoMessageStartVideo(uint32_t displayId, NIntRect srcRectLogical, NIntSize dstSizePhysical, int64_t quality,
        const NGrowableArray<int64_t>& codecs, const QVPVideoCodecLimits& h264, const QVPVideoCodecLimits& hevc);
    ~QVPVideoMessageStartVideo() override;
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    // Values of the quality field.
    enum : int64_t {
        kQualitySmooth = 0,
        kQualityNVSQualityMode = 2,
    };

    uint32_t m_displayId = 0;
    NIntRect m_srcRectLogical {};
    NIntSize m_dstSizePhysical {};
    int64_t m_quality = -1;
    NGrowableArray<int64_t> m_codecs;
    QVPVideoCodecLimits m_h264;
    QVPVideoCodecLimits m_hevc;
};

// 8, viewer to host: three doubles (required) that the host carries without
// interpreting; the arrival alone retires the oldest frame in flight.
class QVPVideoMessageFrameAck : public NObject, public MDataCoding {
    N_CLASS(QVPVideoMessageFrameAck, NObject, MDataCoding)
public:
    QVPVideoMessageFrameAck() = default;
    QVPVideoMessageFrameAck(double value1, double value2, double value3);
    ~QVPVideoMessageFrameAck() override;
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    double m_value1 = 0;
    double m_value2 = 0;
    double m_value3 = 0;
};

// 9: a code (required) and an optional text. Nothing in the host builds or
// handles it.
class QVPVideoMessageError : public NObject, public MDataCoding {
    N_CLASS(QVPVideoMessageError, NObject, MDataCoding)
public:
    QVPVideoMessageError();
    QVPVideoMessageError(uint32_t code, NString* message);
    ~QVPVideoMessageError() override;
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    uint32_t m_code = 0;
    NSmartPtr<NString> m_message;
};

// 12, viewer to host: 1 switches the screen curtain on, anything else off;
// an optional text for the curtain.
class QVPVideoLockScreen : public QVPVideoMessage {
    N_CLASS(QVPVideoLockScreen, QVPVideoMessage)
public:
    QVPVideoLockScreen();
    QVPVideoLockScreen(uint8_t lock, NString* message);
    ~QVPVideoLockScreen() override;
    NResult decode(MDataDecoder* decoder) override;
    NResult encode(MDataEncoder* encoder) override;

    uint8_t m_lock = 0;
    NSmartPtr<NString> m_message;
};

// 13, host to viewer: whether the curtain is on (its low 8 bits on the
// wire) and whether it can be set.
class QVPVideoLockScreenStatus : public QVPVideoMessage {
    N_CLASS(QVPVideoLockScreenStatus, QVPVideoMessage)
public:
    QVPVideoLockScreenStatus() = default;
    QVPVideoLockScreenStatus(int32_t locked, bool lockAvailable);
    ~QVPVideoLockScreenStatus() override;
    NResult decode(MDataDecoder* decoder) override;
    NResult encode(MDataEncoder* encoder) override;

    int32_t m_locked = 0;
    bool m_lockAvailable = false;
};

// 14, host to viewer: brackets the frame messages of one sample (true
// before, false after); written as 0 or 1.
class QVPVideoMessageFrameMarker : public NObject, public MDataCoding {
    N_CLASS(QVPVideoMessageFrameMarker, NObject, MDataCoding)
public:
    QVPVideoMessageFrameMarker() = default;
    explicit QVPVideoMessageFrameMarker(bool begin);
    ~QVPVideoMessageFrameMarker() override;
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    bool m_begin = false;
};

// 15, host to viewer: the cursor position, two float32 fields (narrowed
// from and widened to doubles).
class QVPVideoMessageCursorLocation : public QVPVideoMessage {
    N_CLASS(QVPVideoMessageCursorLocation, QVPVideoMessage)
public:
    QVPVideoMessageCursorLocation() = default;
    QVPVideoMessageCursorLocation(double x, double y);
    ~QVPVideoMessageCursorLocation() override;
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    double m_x = 0;
    double m_y = 0;
};

// 16, host to viewer: a cursor shape (field 1, a nested bitmap record:
// 0 width, 1 height, 2 pixel format, 3 the rows without padding), its hot
// spot (2, 3), the slot of the viewer's cursor cache it goes into (4,
// written only when 0 or more; -1 when absent) and its scale (5, 1.0 when
// absent). Decoding makes a new NBitmapGeneric over a copy of the pixels,
// rows of width x 4 bytes: cursor images are 32-bit.
class QVPVideoMessageNewCursorImage : public QVPVideoMessage {
    N_CLASS(QVPVideoMessageNewCursorImage, QVPVideoMessage)
public:
    QVPVideoMessageNewCursorImage();
    QVPVideoMessageNewCursorImage(NBitmap* image, int64_t hotspotX, int64_t hotspotY, int64_t cacheIndex,
        double scale);
    ~QVPVideoMessageNewCursorImage() override;
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    NSmartPtr<NBitmap> m_image;
    int64_t m_hotspotX = 0;
    int64_t m_hotspotY = 0;
    int64_t m_cacheIndex = -1;
    double m_scale = 1.0;
};

// 17, host to viewer: the slot of the viewer's cursor cache to show.
class QVPVideoMessageUseCachedCursor : public QVPVideoMessage {
    N_CLASS(QVPVideoMessageUseCachedCursor, QVPVideoMessage)
public:
    QVPVideoMessageUseCachedCursor() = default;
    explicit QVPVideoMessageUseCachedCursor(int32_t cacheIndex);
    ~QVPVideoMessageUseCachedCursor() override;
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    int32_t m_cacheIndex = 0;
};

// 18, host to viewer: shows or hides the cursor.
class QVPVideoMessageCursorVisibility : public QVPVideoMessage {
    N_CLASS(QVPVideoMessageCursorVisibility, QVPVideoMessage)
public:
    QVPVideoMessageCursorVisibility() = default;
    explicit QVPVideoMessageCursorVisibility(bool visible);
    ~QVPVideoMessageCursorVisibility() override;
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    bool m_visible = false;
};

// 20, host to viewer: the state flag the capture source reported.
class QVPVideoStateChange : public QVPVideoMessage {
    N_CLASS(QVPVideoStateChange, QVPVideoMessage)
public:
    QVPVideoStateChange() = default;
    explicit QVPVideoStateChange(bool state);
    ~QVPVideoStateChange() override;
    NResult decode(MDataDecoder* decoder) override;
    NResult encode(MDataEncoder* encoder) override;

    bool m_state = false;
};

// 21, viewer to host: a screen size handed to the capture source.
class QVPVideoSetScreenSize : public QVPVideoMessage {
    N_CLASS(QVPVideoSetScreenSize, QVPVideoMessage)
public:
    QVPVideoSetScreenSize() = default;
    QVPVideoSetScreenSize(int64_t width, int64_t height);
    ~QVPVideoSetScreenSize() override;
    NResult decode(MDataDecoder* decoder) override;
    NResult encode(MDataEncoder* encoder) override;

    int64_t m_width = 0;
    int64_t m_height = 0;
};

// 22, viewer to host: a reconnection token (bytes, required) that the
// module keeps.
class QVPVideoRDPReconnectToken : public QVPVideoMessage {
    N_CLASS(QVPVideoRDPReconnectToken, QVPVideoMessage)
public:
    QVPVideoRDPReconnectToken();
    explicit QVPVideoRDPReconnectToken(NData* token);
    ~QVPVideoRDPReconnectToken() override;
    NResult decode(MDataDecoder* decoder) override;
    // -5 without a token.
    NResult encode(MDataEncoder* encoder) override;

    NSmartPtr<NData> m_token;
};

// 23, host to viewer: a negative result code, written as the unsigned
// value of its 32 bits and read back into 32 bits.
class QVPVideoRDPLogonError : public QVPVideoMessage {
    N_CLASS(QVPVideoRDPLogonError, QVPVideoMessage)
public:
    QVPVideoRDPLogonError() = default;
    explicit QVPVideoRDPLogonError(int32_t errorCode);
    ~QVPVideoRDPLogonError() override;
    NResult decode(MDataDecoder* decoder) override;
    NResult encode(MDataEncoder* encoder) override;

    int32_t m_errorCode = 0;
};

// 30, viewer to host: switches a display to one of its modes. The scale
// and size are carried, not used.
class QVPVideoMessageSetDisplayMode : public NObject, public MDataCoding {
    N_CLASS(QVPVideoMessageSetDisplayMode, NObject, MDataCoding)
public:
    QVPVideoMessageSetDisplayMode() = default;
    QVPVideoMessageSetDisplayMode(uint32_t displayId, uint32_t modeId, double scale, NIntSize size);
    ~QVPVideoMessageSetDisplayMode() override;
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    uint32_t m_displayId = 0;
    uint32_t m_modeId = 0;
    double m_scale = 0;
    NIntSize m_size {};
};
