#pragma once

#include <cstdint>
#include <functional>

#include "ZuShared/coding/MDataCoding.h"
#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/object/NSmartPtr.h"
#include "protocol/QVPServerModule.h"
#include "protocol/QVPVideoRecords.h"

class MDataDecoder;
class MMouseEventsMonitor;
class NBitmap;
class NBitmapGeneric;
class MEncoderQualityControl;
class MEncoderRateControl;
class MH264EncoderParams;
class MHEVCEncoderParams;
class NCondition;
class NData;
class NMediaSample;
class NMediaType;
class NMutableArray;
class NMutableMediaType;
class NOutputStream;
class NRunLoop;
class NString;
class NThread;
class NVideoEncoder;
class NVideoIn;
class QVDisplayConfig;
class QVDisplayManager;
class QVPChannelMessageBuffer;
class QVPTransportDest;
class QVPTransportSrc;
class QVPVideoInProxy;
class QVPVideoServerCursorCache;
class QVPVideoMessageClientInfo;
class QVPVideoMessageStartVideo;

// Result codes of the video channel beside the foundation's.
constexpr int32_t kNResultVideoEncoderFailed = -10110;
constexpr int32_t kNResultDisplayInfoFailed = -10137;

// The clock of the video server: the monotonic time, the wall clock of the
// round-trip and statistics records, and the waits of the "video server"
// thread (on the module's condition with its mutex released; any event ends
// them early) and of the hardware passes. Tests replace it.
struct QVPVideoServerClock {
    // Monotonic seconds.
    std::function<double()> now;
    // Wall-clock seconds.
    std::function<double()> absoluteNow;
    // Waits at most `seconds` on `condition` (the mutex is held once by the
    // caller); every wait the thread makes goes through here.
    std::function<void(NCondition* condition, NMutexInlineRec& mutex, double seconds)> wait;
    // Sleeps between the passes of a hardware encoder search (the mutex is
    // released by the caller).
    std::function<void(double seconds)> sleep;

    static QVPVideoServerClock system();
};

// The channel module that serves the screen on a channel whose name begins
// with "VIDEO": it answers the viewer's hello with the host's codecs and
// capabilities and its client information with the display layout, follows
// display changes and mode requests, and for a start request picks a
// capture source and an encoder and streams encoded frames, paced by the
// viewer's acknowledgements.
//
// Messages are queued by the reader thread (handleMessage, under m_mutex)
// and handled in order on the module's own "video server" thread, which
// also runs the frame loop. Every field is guarded by m_mutex; the thread
// holds it except while it waits on m_wakeup and while the encoder consumes
// a frame. Capture callbacks go to a QVPVideoInProxy with its own mutex, so
// capture threads never wait for this one; display changes are performed on
// the protocol server's run loop.
class QVPVideoServer : public QVPServerModule {
    N_CLASS(QVPVideoServer, QVPServerModule)
public:
    QVPVideoServer();
    ~QVPVideoServer() override;

    bool acceptsChannel(int64_t channel, NData* name) override;
    bool requiresRemoteControl() override { return true; }
    // One channel for each display the host has, and one more, so that a
    // viewer can open a display's new channel before it closes the old.
    QVPChannelBound channelBound(QVPServerParams* params) override;
    // Queues the message for the thread (started with the first one).
    NResult handleMessage(const uint8_t* bytes, uint64_t length) override;
    // Every message goes to the thread's queue as it comes: the thread
    // answers it (its answers count as made at once) and makes the frames
    // as the output has room.
    QVPMessageTurn messageTurn(const uint8_t*, uint64_t) override { return QVPMessageTurn::AtOnce; }
    NResult start(QVPChannelParams* params) override;
    // Once: stops the thread (joined), the video and the display watching,
    // and puts back every display mode this channel changed.
    void stop() override;

    // The acknowledgement window and the largest number of repeats of the
    // last frame.
    static constexpr int64_t kWindow = 3;
    static constexpr int64_t kMaxRepeats = 3;
    // Restarts after encoder failures that may follow one another without
    // a frame sent between them; the next such failure fails the start.
    static constexpr int64_t kMaxRestartsWithoutFrame = 3;
    // Seconds between two frame turns without a sample, and of an idle wait.
    static constexpr double kFrameWait = 1.0 / 60.0;
    static constexpr double kIdleWait = 1.0;

    // Fits a picture into an encoder's limits (the frame size is kept when
    // it fits): by width and height limits, or by a macroblock count. -1
    // for a width or height of 0 or less (the fits divide by them).
    static NResult fitBySize(int64_t width, int64_t height, int64_t maxWidth, int64_t maxHeight, int64_t& outWidth,
        int64_t& outHeight);
    static NResult fitByMacroblocks(int64_t width, int64_t height, int64_t maxMacroblocks, int64_t& outWidth,
        int64_t& outHeight);

    // For tests and benchmarks: the clock, the channel stream (an
    // in-process viewer's), and a look at the state, each under m_mutex.
    void setClockForTesting(const QVPVideoServerClock& clock);
    void setChannelStreamForTesting(NOutputStream* stream);
    struct State {
        int32_t videoState;
        bool readyForFrame;
        uint64_t framesInFlight;
        int64_t bytesInFlight;
        int64_t stallCount;
        double rtt;
        double minRtt;
        double extraDelay;
        double quality;
        int64_t bitrate;
        int64_t minBitrate;
        int64_t maxBitrate;
        int64_t videoInIndex;
        int64_t videoInFailCount;
        bool hardwareH264Allowed;
        bool openCLAllowed;
        bool noTracking;
        bool failed;
        bool hasPendingDisplayConfig;
        bool threadRunning;
        int64_t encoderWidth;
        int64_t encoderHeight;
    };
    State stateForTesting();
    // The class name of the running encoder and capture source ("" without).
    void namesForTesting(std::string& encoder, std::string& source);
    // The viewer's cursor cache (null without one) and the kept
    // reconnection token (null without one).
    void cursorCacheForTesting(NSmartPtr<QVPVideoServerCursorCache>& out);
    void reconnectTokenForTesting(NSmartPtr<NData>& out);

    // The cursor source: installs `monitor`, or the first "MMouseEventsMonitor"
    // of the class factory when null (the previous one is stopped), and
    // listens to its moves, images and visibility on the run loop.
    void setMouseMonitor(MMouseEventsMonitor* monitor);
    // The built-in pointer sent when the monitor has none: a 48x48 BGRA
    // arrow with its hot spot at (3, 5) and scale 2.0. Null when the image
    // cannot be decoded.
    static void createDefaultCursor(NSmartPtr<NBitmap>& out);
    static constexpr int64_t kDefaultCursorHotspotX = 3;
    static constexpr int64_t kDefaultCursorHotspotY = 5;
    static constexpr double kDefaultCursorScale = 2.0;
    // The most slots a viewer's cursor cache is given.
    static constexpr int64_t kMaxCursorCacheSize = 256;

private:
    friend class QVPVideoServerTestAccess;

    // One sent, unacknowledged frame.
    struct FrameRecord {
        int64_t reserved;
        double timeStamp;
        double sendTime;
        int64_t size;
    };

    enum class Codec { H264, HEVC };

    // The thread and its housekeeping (QVPVideoServerFrames.cpp).
    void threadMain();
    void processPending();
    NResult streamFrames(NSmartPtr<NObject>& error);
    NResult encodeAndSend(NMediaSample* sample, int64_t captureLatency, bool sourceFlag);
    NResult sendFrame(NMediaSample* sample, int64_t captureLatency, int64_t encodeTime, int64_t totalLatency,
        bool track, bool stats);
    void onFrameAck();
    void windowCheck();
    bool encoderHasPendingWork(bool& changes);
    void adjustRate();
    void logStatistics();
    void sendWindowList(NObject* windowList);
    void waitForWakeup(double seconds);

    // Cursor (QVPVideoServerCursor.cpp). The listeners run on the run loop
    // and only record; the thread sends.
    void onCursorMoved(double x, double y);
    void onCursorImage(NBitmapGeneric* image, int64_t hotspotX, int64_t hotspotY, double scale);
    void onCursorVisibility(bool visible);
    void sendCursorUpdates();
    void sendCursorImage(NBitmap* image, int64_t hotspotX, int64_t hotspotY, double scale);
    void sendInitialCursor();
    void dropMouseMonitor();

    // Curtain, capture state and session messages (QVPVideoServerCursor.cpp).
    void listenForCurtainStatus();
    void setCurtain(bool on, NString* message);
    void onCurtainStatus(bool locked, bool lockAvailable, int32_t value);
    void onVideoInStateChanged(NVideoIn* source);
    void sendStateChange();
    void sendRDPLogonError(int32_t code);
    NResult handleLockScreen(MDataDecoder* decoder);
    NResult handleSetScreenSize(MDataDecoder* decoder);
    NResult handleReconnectToken(MDataDecoder* decoder);

    // Messages (QVPVideoServer.cpp).
    NResult dispatch(NData* message);
    NResult handleClientHello(MDataDecoder* decoder);
    NResult handleClientInfo(MDataDecoder* decoder);
    NResult handleStartVideo(MDataDecoder* decoder);
    NResult handleSetDisplayMode(MDataDecoder* decoder);
    NResult sendServerInfo();
    NResult sendDisplayInfo();
    void didChangeDisplayConfigNotice(QVDisplayManager* manager);
    void didChangeDisplayConfig();
    void applyPendingDisplayConfig();
    int64_t sendMessage(MDataCoding* message);
    NResult fail(int32_t code, NString* error);

    // Start and stop (QVPVideoServer.cpp).
    NResult startVideoWithRetry(QVPVideoMessageStartVideo* request);
    NResult startVideo(QVPVideoMessageStartVideo* request);
    NResult stopVideo();

    // Encoder and capture choice (QVPVideoServerEncoders.cpp).
    struct SmoothLimits {
        int64_t width;
        int64_t height;
        int64_t macroblocks;
    };
    NResult startSmoothVideo(QVPVideoMessageStartVideo* request, int32_t inputSubType);
    bool smoothCodecAccepted(QVPVideoMessageStartVideo* request, int64_t codec, const char* name);
    static SmoothLimits smoothLimits(const QVPVideoCodecLimits& request, const QVPVideoCodecLimits& client);
    NResult startSmoothEncoder(Codec codec, int64_t width, int64_t height, uint32_t displayId,
        int64_t maxMacroblocks, NIntRect srcRect, int64_t maxWidth, int64_t maxHeight, int32_t inputSubType);
    NResult startNVSVideo(QVPVideoMessageStartVideo* request);
    void findEncoder(Codec codec, int32_t inputSubType, bool hardware, int64_t width, int64_t height,
        int64_t maxWidth, int64_t maxHeight, int64_t maxMacroblocks);
    void createVideoIn(int32_t subType);
    // A source was taken: its cursor monitor and the reconnection token.
    void videoInChosen();
    // After a capture failure: 0 to try the capture again (after the wait
    // of the schedule, which any event ends early), -10116 when every
    // source was given up on, -3 when a newer start request of the viewer
    // waits in the queue (the start being retried is replaced by it).
    NResult restartVideoIn();
    // Whether a start request that will be taken (it decodes, and no layout
    // change waits) is in the queue; logged when one is.
    bool newerStartQueued();
    void dropEncoder();
    void takeEncoderInterfaces();

    // Connection.
    NSmartPtr<NRunLoop> m_runLoop;
    NSmartPtr<QVPServerParams> m_serverParams;
    NSmartPtr<QVPTransportSrc> m_transportSrc;
    NSmartPtr<QVPTransportDest> m_transportDest;
    QVPChannelMessageBuffer* m_sendBuffer;
    bool m_stopping = false;
    bool m_started = false;
    bool m_failed = false;
    int32_t m_videoState = 0;
    NSmartPtr<NMutableArray> m_messageQueue;
    NSmartPtr<NThread> m_thread;
    NSmartPtr<NCondition> m_wakeup;
    QVPVideoServerClock m_clock;

    // Negotiation.
    NGrowableArray<int64_t> m_serverCodecs;
    NSmartPtr<QVPVideoMessageClientInfo> m_clientInfo;
    NSmartPtr<QVPVideoMessageStartVideo> m_startVideoMessage;
    bool m_h264Supported = true;
    bool m_hevcHardwareAvailable = false;
    bool m_hardwareH264Allowed = true;
    bool m_hardwareHEVCAllowed = true;
    bool m_openCLAllowed = true;
    bool m_noTracking = false;

    // Displays.
    NSmartPtr<QVDisplayManager> m_displayManager;
    NSmartPtr<QVDisplayConfig> m_displayConfig;
    NSmartPtr<QVDisplayConfig> m_pendingDisplayConfig;
    bool m_displaySetUp = false;
    bool m_watchingDisplays = false;
    int32_t m_currentModeId = -1;

    // Capture and encoder.
    NSmartPtr<NVideoIn> m_videoIn;
    int64_t m_videoInIndex = 0;
    int64_t m_videoInFailCount = 0;
    // Restarts after encoder failures since the last frame sent (or the
    // viewer's last start request).
    int64_t m_restartsWithoutFrame = 0;
    int32_t m_preferredInputSubType;
    NSmartPtr<QVPVideoInProxy> m_proxy;
    NSmartPtr<NVideoEncoder> m_videoEncoder;
    NSmartPtr<NMediaType> m_encoderInputType;
    MEncoderRateControl* m_rateControl = nullptr;
    MEncoderQualityControl* m_qualityControl = nullptr;
    MH264EncoderParams* m_h264Params = nullptr;
    MHEVCEncoderParams* m_hevcParams = nullptr;

    // Frame loop.
    bool m_readyForFrame = false;
    NGrowableArray<FrameRecord> m_inFlight;
    int64_t m_bytesInFlight = 0;
    int64_t m_window = kWindow;
    int64_t m_stallCount = 0;
    NSmartPtr<NMediaSample> m_lastSample;
    int64_t m_repeatCount = 0;
    int64_t m_maxRepeats = kMaxRepeats;
    NSmartPtr<NMediaType> m_lastMediaType;
    double m_rtt = 0;
    double m_minRtt = 0;
    double m_extraDelay = 0;
    double m_encodeTime = 0;
    double m_outputTime = 0;
    double m_quality = 0.5;
    double m_minQuality = 0.5;
    int64_t m_bitrate = 0;
    int64_t m_minBitrate = 0;
    int64_t m_maxBitrate = 0;
    double m_lastAdjust = 0;
    double m_adjustInterval = 0.5;
    int64_t m_statFrames = 0;
    int64_t m_statBytes = 0;
    double m_statStart = 0;
    double m_lastOutput = 0;

    // Cursor.
    NSmartPtr<MMouseEventsMonitor> m_mouseMonitor;
    NSmartPtr<QVPVideoServerCursorCache> m_cursorCache;
    bool m_cursorLocationChanged = false;
    double m_cursorX = 0;
    double m_cursorY = 0;
    double m_sentCursorX = 0;
    double m_sentCursorY = 0;
    NSmartPtr<NBitmap> m_pendingCursorImage;
    int64_t m_pendingHotspotX = 0;
    int64_t m_pendingHotspotY = 0;
    double m_pendingCursorScale = 0;
    bool m_cursorVisibilityChanged = false;
    bool m_cursorVisible = false;

    // Curtain, capture state and session.
    bool m_listeningForCurtain = false;
    NSmartPtr<NData> m_reconnectToken;
    bool m_videoInStateChanged = false;
    bool m_captureState = false;
};
