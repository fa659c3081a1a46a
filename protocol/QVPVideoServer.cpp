#include "protocol/QVPVideoServer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/mac/MMouseEventsMonitor.h"
#include "ZuShared/mac/NScreenLocker.h"
#include "ZuShared/media/MCodecParams.h"
#include "ZuShared/media/graphics/NBitmap.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaTransform.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NVideoIn.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NRunLoop.h"
#include "ZuShared/thread/NSelector.h"
#include "ZuShared/thread/NThread.h"
#include "display/QVDisplayConfig.h"
#include "display/QVDisplayInfo.h"
#include "display/QVDisplayManager.h"
#include "display/QVDisplayMode.h"
#include "protocol/QVPChannelMessage.h"
#include "protocol/QVPServerParams.h"
#include "protocol/QVPVideoInProxy.h"
#include "protocol/QVPVideoMessageDisplayInfo.h"
#include "protocol/QVPVideoMessages.h"
#include "protocol/QVPVideoServerCursorCache.h"
#include "transport/QVPTransportDest.h"
#include "transport/QVPTransportSrc.h"

#define kModule "QVPVideoServer"

namespace {

constexpr char kVideoChannelPrefix[] = "VIDEO";
constexpr int64_t kVideoMaxDestinationSide = 20000;

// Whether some registered video encoder has hardware behind the codec's
// parameter interface.
template<typename Params>
bool videoEncoderHasHardware()
{
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    int32_t count = factory->implementationCount(NNameMatch::ByPointer, NVideoEncoder::kClassName);
    for (int32_t i = 0; i < count; ++i) {
        NSmartPtr<NObject> object;
        factory->createInstance(NNameMatch::ByPointer, NVideoEncoder::kClassName, i, object);
        auto* hardware = NCast<MHardwareCodecParams>(object.get());
        if (NCast<Params>(object.get()) && hardware && hardware->canUseHardware())
            return true;
    }
    return false;
}

} // namespace

QVPVideoServerClock QVPVideoServerClock::system()
{
    QVPVideoServerClock clock;
    clock.now = [] { return double(NTime::now()) / 1e6; };
    clock.absoluteNow = [] { return NDate::absoluteNow(); };
    clock.wait = [](NCondition* condition, NMutexInlineRec& mutex, double seconds) {
        condition->waitWithTimeout(mutex, seconds);
    };
    clock.sleep = [](double seconds) { NThread::sleep(seconds); };
    return clock;
}

QVPVideoServer::QVPVideoServer()
    : m_sendBuffer(new QVPChannelMessageBuffer())
    , m_clock(QVPVideoServerClock::system())
    , m_serverCodecs(QVPVideoMakeList())
    , m_preferredInputSubType(kNMediaTypeRGBA)
    , m_inFlight(NGrowableArray<FrameRecord>::make(NGrowableArray<FrameRecord>::kGrowable))
{
    NMutableArray::create(m_messageQueue);
    m_wakeup = NMakeObject<NCondition>();
    // No encoder of this system speaks HEVC, so this stays false; the HEVC
    // branches serve an encoder that does.
    m_hevcHardwareAvailable = videoEncoderHasHardware<MHEVCEncoderParams>();
}

QVPVideoServer::~QVPVideoServer()
{
    dropEncoder();
    m_serverCodecs.freeStorage();
    m_inFlight.freeStorage();
    delete m_sendBuffer;
}

bool QVPVideoServer::acceptsChannel(int64_t channel, NData* name)
{
    NMutexLocker locker(m_mutex);
    if (m_started || !name)
        return false;
    const uint64_t prefix = sizeof(kVideoChannelPrefix) - 1;
    if (name->length() < prefix || std::memcmp(name->bytes(), kVideoChannelPrefix, prefix) != 0)
        return false;
    setChannel(channel);
    return true;
}

QVPChannelBound QVPVideoServer::channelBound(QVPServerParams*)
{
    // The layout as it is now, read by a manager of its own: the shared one
    // may not have been asked since the person plugged a display in.
    uint64_t displays = 0;
    NSmartPtr<QVDisplayManager> manager;
    QVDisplayManager::newInstance(manager);
    NSmartPtr<QVDisplayConfig> config;
    if (manager)
        manager->copyCurrentConfig(config);
    NSmartPtr<NArray> list;
    if (config)
        config->copyDisplays(list);
    if (list)
        displays = list->count();
    displays = std::max<uint64_t>(displays, 1);
    std::string reason = displays == 1
        ? std::string("one for the host's display and one more")
        : "one for each of the host's " + std::to_string(displays) + " displays and one more";
    return { displays + 1, "VIDEO", reason };
}

NResult QVPVideoServer::start(QVPChannelParams* params)
{
    NMutexLocker locker(m_mutex);
    m_runLoop = params->m_runLoop;
    m_serverParams = params->m_params;
    m_transportSrc = params->m_transportSrc;
    m_transportDest = params->m_transportDest;
    NSmartPtr<NOutputStream> stream;
    channelOutputStream(params, stream);
    setChannelStream(stream);
    m_started = true;
    if (m_serverParams && m_serverParams->m_disableHardwareCodecs) {
        NLog(kModule, this, kNLogLevelInfo, "disabling hardware h.264/hevc according to params");
        m_hardwareH264Allowed = false;
        m_hardwareHEVCAllowed = false;
    }
    return NResult { stream ? kNResultOK : kNResultFail };
}

NResult QVPVideoServer::handleMessage(const uint8_t* bytes, uint64_t length)
{
    NMutexLocker locker(m_mutex);
    // A failed video leaves the thread running: the viewer's next request
    // is handled like any other.
    if (m_stopping)
        return NResult { kNResultOK };
    NSmartPtr<NData> message;
    NData::withBytes(bytes, length, message);
    m_messageQueue->addObject(message.get());
    m_wakeup->broadcast();
    if (!m_thread) {
        NThread::create(NSelectorWithTarget::create(this, &QVPVideoServer::threadMain), "video server", true,
            m_thread);
        m_thread->start();
    }
    return NResult { kNResultOK };
}

void QVPVideoServer::stop()
{
    NMutexLocker locker(m_mutex);
    if (m_stopping)
        return;
    m_stopping = true;
    NLog(kModule, this, kNLogLevelInfo, "QVPVideoServer::stopping");
    setChannelStream(nullptr);
    if (m_thread) {
        NLog(kModule, this, kNLogLevelInfo, "waiting for encode stop");
        NSmartPtr<NThread> thread = m_thread;
        thread->cancel();
        m_wakeup->broadcast();
        locker.unlock();
        thread->join();
        locker.relock();
    } else {
        NLog(kModule, this, kNLogLevelInfo, "no thread to wait");
    }
    (void)stopVideo();
    if (m_displayManager) {
        // Watching began only without the no-tracking option (a later client
        // information may have asked for it since).
        if (m_watchingDisplays) {
            NLog(kModule, this, kNLogLevelInfo, "disconnecting from display manager");
            m_displayManager->removeListenersForTarget(this);
            m_displayManager->stopWatching();
            m_watchingDisplays = false;
        }
        // Only what this channel changed is put back, and then forgotten: a
        // later channel's stop does not put it back again over a mode the
        // person chose meanwhile. A viewer that asked for no tracking keeps
        // the modes it set.
        if (!m_noTracking) {
            NLog(kModule, this, kNLogLevelInfo, "restoring original display modes");
            m_displayManager->restoreModesOf(this);
        } else {
            m_displayManager->forgetModesOf(this);
        }
        m_displayManager = nullptr;
    }
    m_displayConfig = nullptr;
    m_pendingDisplayConfig = nullptr;
    dropMouseMonitor();
    if (m_transportSrc)
        m_transportSrc->removeCurtainModeStatusListeners(this);
    m_listeningForCurtain = false;
    NLog(kModule, this, kNLogLevelInfo, "QVPVideoServer::stopped");
}

void QVPVideoServer::setClockForTesting(const QVPVideoServerClock& clock)
{
    NMutexLocker locker(m_mutex);
    m_clock = clock;
}

void QVPVideoServer::setChannelStreamForTesting(NOutputStream* stream)
{
    NMutexLocker locker(m_mutex);
    setChannelStream(stream);
}

QVPVideoServer::State QVPVideoServer::stateForTesting()
{
    NMutexLocker locker(m_mutex);
    State state {};
    state.videoState = m_videoState;
    state.readyForFrame = m_readyForFrame;
    state.framesInFlight = m_inFlight.count;
    state.bytesInFlight = m_bytesInFlight;
    state.stallCount = m_stallCount;
    state.rtt = m_rtt;
    state.minRtt = m_minRtt;
    state.extraDelay = m_extraDelay;
    state.quality = m_quality;
    state.bitrate = m_bitrate;
    state.minBitrate = m_minBitrate;
    state.maxBitrate = m_maxBitrate;
    state.videoInIndex = m_videoInIndex;
    state.videoInFailCount = m_videoInFailCount;
    state.hardwareH264Allowed = m_hardwareH264Allowed;
    state.openCLAllowed = m_openCLAllowed;
    state.noTracking = m_noTracking;
    state.failed = m_failed;
    state.hasPendingDisplayConfig = bool(m_pendingDisplayConfig);
    state.threadRunning = m_thread && !m_thread->isFinished();
    if (m_encoderInputType) {
        state.encoderWidth = m_encoderInputType->intForKey(kNMediaTypeWidth);
        state.encoderHeight = m_encoderInputType->intForKey(kNMediaTypeHeight);
    }
    return state;
}

void QVPVideoServer::namesForTesting(std::string& encoder, std::string& source)
{
    NMutexLocker locker(m_mutex);
    encoder = m_videoEncoder ? m_videoEncoder->className() : "";
    source = m_videoIn ? m_videoIn->className() : "";
}

// Messages.

NResult QVPVideoServer::dispatch(NData* message)
{
    NBinaryDecoder decoder;
    uint8_t type = 0;
    NResult result = QVPChannelMessageOpen(decoder, message->bytes(), message->length(), type);
    if (result.failed())
        return result;
    switch (type) {
    case kQVPVideoClientHello:
        return handleClientHello(&decoder);
    case kQVPVideoClientInfo:
        return handleClientInfo(&decoder);
    case kQVPVideoStartVideo:
        return handleStartVideo(&decoder);
    case kQVPVideoStopVideo:
        NLog(kModule, this, kNLogLevelInfo, "requested stopVideo");
        return stopVideo();
    case kQVPVideoFrameAck: {
        QVPVideoMessageFrameAck ack;
        result = ack.decode(&decoder);
        if (result.ok())
            onFrameAck();
        return result;
    }
    case kQVPVideoLockScreen:
        return handleLockScreen(&decoder);
    case kQVPVideoSetScreenSize:
        return handleSetScreenSize(&decoder);
    case kQVPVideoRDPReconnectToken:
        return handleReconnectToken(&decoder);
    case kQVPVideoSetDisplayMode:
        return handleSetDisplayMode(&decoder);
    default:
        NLog(kModule, this, kNLogLevelWarn, "unknown video message %d!", int(type));
        return NResult { kNResultFail };
    }
}

NResult QVPVideoServer::handleClientHello(MDataDecoder* decoder)
{
    QVPVideoMessageClientHello hello;
    NResult result = hello.decode(decoder);
    if (result.failed())
        return result;
    result = sendServerInfo();
    listenForCurtainStatus();
    return result;
}

NResult QVPVideoServer::sendServerInfo()
{
    NLog(kModule, this, kNLogLevelInfo, "sending server info");
    m_serverCodecs.resize(0);
    if (m_h264Supported)
        m_serverCodecs.append(kQVPVideoCodecH264);
    else
        NLog(kModule, this, kNLogLevelInfo, "we don't have h264");
    if (m_hevcHardwareAvailable)
        m_serverCodecs.append(kQVPVideoCodecHEVC);
    else
        NLog(kModule, this, kNLogLevelInfo, "we don't have HEVC");
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    bool nvs = factory->implementationCount(NNameMatch::ByContent, "QVPNVSEncoder") > 0;
    if (nvs) {
        NLog(kModule, this, kNLogLevelInfo, "we have NVS");
        m_serverCodecs.append(kQVPVideoCodecNVS);
    } else {
        NLog(kModule, this, kNLogLevelInfo, "we don't have NVS");
    }

    NGrowableArray<int64_t> capabilities = QVPVideoMakeList();
    // The curtain needs a screen locker and is never offered to a
    // quick-connect viewer.
    NSmartPtr<NScreenLocker> locker;
    NScreenLocker::sharedInstance(locker);
    if (locker && !(m_serverParams && m_serverParams->isQC()))
        capabilities.append(1);
    if (videoEncoderHasHardware<MH264EncoderParams>()) {
        NLog(kModule, this, kNLogLevelInfo, "we have h264, hardware %d", 1);
        capabilities.append(0);
    }
    if (m_hevcHardwareAvailable) {
        NLog(kModule, this, kNLogLevelInfo, "we have HEVC, hardware %d", 1);
        capabilities.append(5);
    }
    if (m_h264Supported || m_hevcHardwareAvailable)
        capabilities.append(2);
    if (nvs) {
        capabilities.append(3);
        capabilities.append(4);
    }
    const int64_t supported[] = { kQVPVideoStartVideo, kQVPVideoStopVideo, kQVPVideoFrameAck, kQVPVideoLockScreen,
        kQVPVideoSetDisplayMode };
    NGrowableArray<int64_t> messages = QVPVideoMakeList(supported, sizeof(supported) / sizeof(supported[0]));
    QVPVideoMessageServerInfo info(m_serverCodecs, capabilities, messages);
    capabilities.freeStorage();
    messages.freeStorage();
    sendMessage(&info);
    return NResult { kNResultOK };
}

NResult QVPVideoServer::handleClientInfo(MDataDecoder* decoder)
{
    // Kept only once whole: a message that does not decode leaves the
    // client information the channel already has.
    NSmartPtr<QVPVideoMessageClientInfo> info = NMakeObject<QVPVideoMessageClientInfo>();
    NResult result = info->decode(decoder);
    if (result.failed())
        return result;
    m_clientInfo = info;
    for (uint64_t i = 0; i < m_clientInfo->m_codecs.count; ++i) {
        int64_t codec = m_clientInfo->m_codecs.items[i];
        if (!QVPVideoListContains(m_serverCodecs, codec))
            NLog(kModule, this, kNLogLevelInfo, "Unknown client video format %d, ignoring", int(codec));
    }
    if (m_clientInfo->hasOption(QVPVideoMessageClientInfo::kOptionNoHardwareH264))
        m_hardwareH264Allowed = false;
    if (m_clientInfo->hasOption(QVPVideoMessageClientInfo::kOptionNoHardwareHEVC))
        m_hardwareHEVCAllowed = false;
    if (m_clientInfo->hasOption(QVPVideoMessageClientInfo::kOptionNoTracking))
        m_noTracking = true;
    // The size comes from the viewer: it is bounded before slots are made.
    if (m_clientInfo->m_cursorCacheSize > 0)
        m_cursorCache = NMakeObject<QVPVideoServerCursorCache>(
            std::min<int64_t>(m_clientInfo->m_cursorCacheSize, kMaxCursorCacheSize));
    else
        m_cursorCache = nullptr;
    return sendDisplayInfo();
}

NResult QVPVideoServer::sendDisplayInfo()
{
    NLog(kModule, this, kNLogLevelInfo, "sending display info");
    bool shared = m_serverParams && m_serverParams->useSharedDisplayManager();
    if (shared && !m_displaySetUp) {
        m_displaySetUp = true;
        NSmartPtr<NObject> given;
        m_serverParams->sharedDisplayManager(given);
        if (given) {
            NLog(kModule, this, kNLogLevelInfo, "getting shared display manager");
            m_displayManager = NCast<QVDisplayManager>(given.get());
        } else {
            NLog(kModule, this, kNLogLevelInfo, "creating display manager");
            QVDisplayManager::newInstance(m_displayManager);
            if (m_displayManager)
                m_serverParams->setSharedDisplayManager(m_displayManager.get());
        }
        if (m_displayManager) {
            // A manager an earlier channel of the connection used may have
            // missed what changed since (the modes that channel put back,
            // a mode the person chose): the layout is read as it is now.
            m_displayManager->prepare();
            m_displayManager->copyCurrentConfig(m_displayConfig);
            if (!m_displayConfig) {
                NLog(kModule, this, kNLogLevelWarn, "display manager failed to return config, failing");
                return fail(kNResultDisplayInfoFailed, nullptr);
            }
            m_serverParams->setSharedDisplayManager(m_displayManager.get());
            int32_t mainId = m_displayConfig->mainDisplayId();
            NLog(kModule, this, kNLogLevelInfo, "displayID 0x%x", mainId);
            NSmartPtr<QVDisplayInfo> main;
            m_displayConfig->copyDisplay(mainId, main);
            if (!main) {
                NLog(kModule, this, kNLogLevelWarn, "display manager failed to return display info, failing");
                return fail(kNResultDisplayInfoFailed, nullptr);
            }
            NLog(kModule, this, kNLogLevelDebug, "di %N", main.get());
            NSmartPtr<QVDisplayMode> mode;
            main->copyCurrentMode(mode);
            if (mode) {
                m_currentModeId = mode->modeId();
                NLog(kModule, this, kNLogLevelDebug, "current mode %N", mode.get());
            } else {
                NLog(kModule, this, kNLogLevelInfo, "no current display mode");
            }
            if (!m_noTracking) {
                m_displayManager->addListener(this, &QVPVideoServer::didChangeDisplayConfigNotice);
                m_displayManager->startWatching();
                m_watchingDisplays = true;
            }
        }
    }
    QVPVideoMessageDisplayInfo info;
    if (m_displayConfig) {
        NLog(kModule, this, kNLogLevelInfo, "main display id %x", m_displayConfig->mainDisplayId());
        info.m_mainDisplayId = uint32_t(m_displayConfig->mainDisplayId());
        info.m_physicalBounds = m_displayConfig->physicalBounds();
        info.m_logicalBounds = m_displayConfig->logicalBounds();
        NSmartPtr<NArray> displays;
        m_displayConfig->copyDisplays(displays);
        info.setDisplays(displays.get());
    }
    info.m_rawInputCoordinates = !shared;
    sendMessage(&info);
    return NResult { kNResultOK };
}

// On the thread that runs the display manager's listeners: the change is
// taken up on the protocol server's run loop.
void QVPVideoServer::didChangeDisplayConfigNotice(QVDisplayManager*)
{
    NSmartPtr<NRunLoop> runLoop;
    {
        NMutexLocker locker(m_mutex);
        runLoop = m_runLoop;
    }
    if (runLoop)
        runLoop->performSelector(NSelectorWeak(this, &QVPVideoServer::didChangeDisplayConfig), false);
    else
        didChangeDisplayConfig();
}

void QVPVideoServer::didChangeDisplayConfig()
{
    NMutexLocker locker(m_mutex);
    if (!m_displayManager || m_stopping)
        return;
    NSmartPtr<QVDisplayConfig> config;
    m_displayManager->copyCurrentConfig(config);
    if (!config)
        return;
    if (m_displayConfig && m_displayConfig->isEqual(config.get())) {
        NLog(kModule, this, kNLogLevelInfo, "--- didChangeDisplayConfig: same config ---");
        return;
    }
    NLog(kModule, this, kNLogLevelInfo, "--- didChangeDisplayConfig: new config ---");
    m_pendingDisplayConfig = config;
}

void QVPVideoServer::applyPendingDisplayConfig()
{
    if (!m_pendingDisplayConfig)
        return;
    m_displayConfig = m_pendingDisplayConfig;
    m_pendingDisplayConfig = nullptr;
    NLog(kModule, this, kNLogLevelInfo, "different display config, reinit");
    if (m_stopping) {
        NLog(kModule, this, kNLogLevelInfo, "not sending di, because stopping");
        return;
    }
    (void)stopVideo();
    if (m_stopping) {
        NLog(kModule, this, kNLogLevelInfo, "not sending di, because stopping");
        return;
    }
    (void)sendDisplayInfo();
}

NResult QVPVideoServer::handleSetDisplayMode(MDataDecoder* decoder)
{
    QVPVideoMessageSetDisplayMode request;
    NResult result = request.decode(decoder);
    if (result.failed() || !m_displayConfig)
        return result;
    NSmartPtr<QVDisplayMode> mode;
    m_displayConfig->copyMode(int32_t(request.m_displayId), int32_t(request.m_modeId), mode);
    if (!mode) {
        NLog(kModule, this, kNLogLevelWarn, "Display mode %u not found for display %u!", request.m_modeId,
            request.m_displayId);
        return NResult { kNResultOK };
    }
    NLog(kModule, this, kNLogLevelInfo, "Set display mode %x (%d x %d) for display %d", request.m_modeId,
        int(mode->pixelWidth()), int(mode->pixelHeight()), int(request.m_displayId));
    if (m_displayManager) {
        NResult applied = m_displayManager->applyModeFor(this, int32_t(request.m_displayId), mode.get());
        if (applied.failed())
            NLog(kModule, this, kNLogLevelWarn, "Failed to set display mode %d", int(request.m_modeId));
    }
    return NResult { kNResultOK };
}

NResult QVPVideoServer::handleStartVideo(MDataDecoder* decoder)
{
    if (!m_clientInfo) {
        NLog(kModule, this, kNLogLevelWarn, "StartVideo without client info, failing");
        return NResult { kNResultFail };
    }
    // Kept only once whole: a request that does not decode replaces
    // nothing, so a restart of the video still runs the start it had.
    NSmartPtr<QVPVideoMessageStartVideo> request = NMakeObject<QVPVideoMessageStartVideo>();
    NResult result = request->decode(decoder);
    if (result.failed())
        return result;
    m_startVideoMessage = request;
    // A failure is reported once per start: the thread outlives a failed
    // video, and the viewer is told of each start of its that fails.
    m_failed = false;
    m_restartsWithoutFrame = 0;
    // Every capture source given up on (a size no source can hold fails on
    // each of them): the viewer's new request starts the choice over, or
    // the channel could never show the screen again. While some source is
    // left, the ones given up on stay out.
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    int32_t sources = factory ? factory->implementationCount(NNameMatch::ByPointer, NVideoIn::kClassName) : 0;
    if (m_videoInIndex > 0 && m_videoInIndex >= sources) {
        NLog(kModule, this, kNLogLevelInfo, "no video in left, trying them all again for the new start");
        m_videoInIndex = 0;
        m_videoInFailCount = 0;
    }
    result = startVideoWithRetry(request.get());
    if (result.failed()) {
        NSmartPtr<NString> text;
        NString::withCString("StartVideo failed", text);
        (void)fail(result.m_code, text.get());
    }
    return result;
}

bool QVPVideoServer::newerStartQueued()
{
    // A request that will not be taken (one that does not decode, or one
    // that meets a layout change and is ignored) replaces nothing: the start
    // being retried goes on and reports its own end.
    if (m_pendingDisplayConfig || !m_clientInfo)
        return false;
    for (uint64_t i = 0; i < m_messageQueue->count(); ++i) {
        auto* message = NCast<NData>(m_messageQueue->objectAtIndexNoRetain(i));
        NBinaryDecoder decoder;
        uint8_t type = 0;
        if (!message || QVPChannelMessageOpen(decoder, message->bytes(), message->length(), type).failed()
            || type != kQVPVideoStartVideo)
            continue;
        QVPVideoMessageStartVideo request;
        if (request.decode(&decoder).failed()) {
            NLog(kModule, this, kNLogLevelDebug, "a start request that does not decode waits; the retries go on");
            continue;
        }
        NLog(kModule, this, kNLogLevelInfo, "a newer start request waits, ending this start's retries");
        return true;
    }
    return false;
}

int64_t QVPVideoServer::sendMessage(MDataCoding* message)
{
    uint64_t size = 0;
    (void)m_sendBuffer->send(this, message, &size);
    return int64_t(size);
}

NResult QVPVideoServer::fail(int32_t code, NString* error)
{
    if (m_stopping)
        return NResult { kNResultOK };
    if (code == kNResultCancelled || m_failed)
        return NResult { code };
    m_failed = true;
    NSmartPtr<NString> detail(error);
    NSmartPtr<QVPVideoServer> protectedThis(this);
    reportFailure(code, detail.get());
    return NResult { code };
}

// Start and stop.

NResult QVPVideoServer::startVideoWithRetry(QVPVideoMessageStartVideo* request)
{
    if (m_pendingDisplayConfig) {
        NLog(kModule, this, kNLogLevelInfo, "we have pending display config change, ignoring start video message");
        return NResult { kNResultOK };
    }
    while (!m_stopping) {
        NResult result = startVideo(request);
        // A source that does not start counts as a capture failure, which
        // the restart policy answers.
        if (result.ok() && m_videoIn && m_videoIn->setState(1).failed())
            result = NResult { kNResultVideoInFailed };
        if (result.m_code != kNResultVideoInFailed)
            return result;
        NLog(kModule, this, kNLogLevelWarn, "video in failed to start");
        // A source that did not start leaves nothing running.
        (void)stopVideo();
        NResult again = restartVideoIn();
        if (again.failed())
            return again;
    }
    return NResult { kNResultOK };
}

NResult QVPVideoServer::startVideo(QVPVideoMessageStartVideo* request)
{
    (void)stopVideo();
    NLog(kModule, this, kNLogLevelInfo, "start video %d:%d disp 0x%x", int(request->m_dstSizePhysical.width),
        int(request->m_dstSizePhysical.height), request->m_displayId);
    const NIntSize& dst = request->m_dstSizePhysical;
    // A side of 0 is refused as well: the size fits divide by it.
    if (dst.width < 1 || dst.width > kVideoMaxDestinationSide || dst.height < 1 || dst.height > kVideoMaxDestinationSide) {
        NLog(kModule, this, kNLogLevelWarn, "Wrong dstSizePhysical, failing");
        return NResult { kNResultFail };
    }
    if (request->m_srcRectLogical.width < 0 || request->m_srcRectLogical.height < 0) {
        NLog(kModule, this, kNLogLevelWarn, "Wrong srcRectLogical, failing");
        return NResult { kNResultFail };
    }
    NResult result { kNResultFail };
    NSmartPtr<NObject> given;
    if (m_serverParams)
        m_serverParams->videoIn(given);
    if (given) {
        NLog(kModule, this, kNLogLevelInfo, "has specific video in");
        NLog(kModule, this, kNLogLevelInfo, "iOS mode");
        m_videoIn = NCast<NVideoIn>(given.get());
        result = startSmoothVideo(request, kNMediaType420f);
    } else {
        if (request->m_quality == QVPVideoMessageStartVideo::kQualitySmooth)
            result = startSmoothVideo(request, kNMediaType420v);
        if (request->m_quality != QVPVideoMessageStartVideo::kQualitySmooth || result.failed()) {
            NLog(kModule, this, kNLogLevelInfo, "trying RGB");
            result = startNVSVideo(request);
        }
    }
    if (result.failed()) {
        NLog(kModule, this, kNLogLevelWarn, "start video failed with %d", result.m_code);
        return result;
    }
    m_videoState = 1;
    m_failed = false;
    m_proxy = NMakeObject<QVPVideoInProxy>(m_wakeup.get());
    m_videoIn->addSampleListener(m_proxy.get(), &QVPVideoInProxy::onFrame);
    m_videoIn->addFailureListener(m_proxy.get(), &QVPVideoInProxy::onFailure);
    // The source has not started yet: its lists may be filled directly.
    if (auto* rdp = NCast<MVideoInRDP>(m_videoIn.get()))
        rdp->logonErrorListeners.add(m_proxy.get(), &QVPVideoInProxy::onLogonError);
    m_videoIn->addStateListener(
        NSelectorBase<VideoInEvent>::createWeak(this, &QVPVideoServer::onVideoInStateChanged, m_runLoop.get()));
    if (m_mouseMonitor)
        (void)m_mouseMonitor->start();
    sendInitialCursor();
    return result;
}

NResult QVPVideoServer::stopVideo()
{
    NLog(kModule, this, kNLogLevelDebug, "stopvideo");
    if (m_videoState == 0 && !m_videoIn && !m_videoEncoder)
        return NResult { kNResultOK };
    m_videoState = 0;
    if (m_videoIn) {
        NLog(kModule, this, kNLogLevelInfo, "stopping video in %p", m_videoIn.get());
        if (m_proxy) {
            NLog(kModule, this, kNLogLevelDebug, "cleaning proxy %p", m_proxy.get());
            m_proxy->clearWakeup();
        }
        (void)m_videoIn->setState(0);
        // A source given by the parameters outlives this start: the next
        // start listens again.
        m_videoIn->removeListeners(this);
        if (m_proxy) {
            m_videoIn->removeListeners(m_proxy.get());
            // Stopped, the source reports nothing more.
            if (auto* rdp = NCast<MVideoInRDP>(m_videoIn.get()))
                rdp->logonErrorListeners.removeTarget(m_proxy.get());
        }
    }
    if (m_mouseMonitor)
        m_mouseMonitor->stop();
    m_lastSample = nullptr;
    dropEncoder();
    m_videoIn = nullptr;
    m_lastMediaType = nullptr;
    m_readyForFrame = false;
    return NResult { kNResultOK };
}
