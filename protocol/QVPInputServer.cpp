#include "protocol/QVPInputServer.h"

#include <cmath>
#include <cstring>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/mac/NSystemEventInjection.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "display/QVDisplayConfig.h"
#include "display/QVDisplayManager.h"
#include "protocol/QVPInputMessages.h"
#include "protocol/QVPServerParams.h"

#define kModule "QVPInputServer"

namespace {

constexpr uint64_t kInputReplyCapacity = 4096;

// Pointer positions are points relative to the chosen display. One beyond
// this many points from its origin is on no screen of any arrangement of
// displays, and larger ones (a float reaches 3.4e38) would overflow the
// single-precision fields of the events made from it.
constexpr double kInputCoordinateLimit = 1048576.0;
// The key map holds 16-bit keysyms; a larger value would be cut to its low
// bits and press whatever key those name.
constexpr int64_t kInputLargestKeySym = 0xFFFF;

// Checks of a decoded message's values before it is acted on: a message
// whose values no event can carry is refused (logged, -5, which reaches the
// viewer as the module's failure) and nothing is injected. Messages
// without such values pass.
template<typename Message>
NResult inputRefusal(QVPInputServer*, Message&)
{
    return NResult { kNResultOK };
}

NResult inputPositionRefusal(QVPInputServer* server, const char* what, double x, double y)
{
    if (std::isfinite(x) && std::isfinite(y) && std::fabs(x) <= kInputCoordinateLimit
        && std::fabs(y) <= kInputCoordinateLimit)
        return NResult { kNResultOK };
    NLog(kModule, server, kNLogLevelWarn, "%s position %g, %g refused", what, x, y);
    return NResult { kNResultInvalidArguments };
}

NResult inputRefusal(QVPInputServer* server, QVPInputMessageMouse& message)
{
    NResult position = inputPositionRefusal(server, "mouse", message.m_x, message.m_y);
    if (position.failed())
        return position;
    // The relative motion goes into the event as it is and the time counts
    // clicks: a value that is no number would reach the system's event or
    // make every press a double click.
    if (std::isfinite(message.m_deltaX) && std::isfinite(message.m_deltaY) && std::isfinite(message.m_time))
        return NResult { kNResultOK };
    NLog(kModule, server, kNLogLevelWarn, "mouse motion %g, %g at time %g refused", message.m_deltaX,
        message.m_deltaY, message.m_time);
    return NResult { kNResultInvalidArguments };
}

NResult inputRefusal(QVPInputServer* server, QVPInputMessageWheel& message)
{
    return inputPositionRefusal(server, "wheel", message.m_x, message.m_y);
}

NResult inputRefusal(QVPInputServer* server, QVPInputMessageTabletPoint& message)
{
    return inputPositionRefusal(server, "tablet point", message.m_x, message.m_y);
}

NResult inputRefusal(QVPInputServer* server, QVPInputMessageTabletProximity& message)
{
    return inputPositionRefusal(server, "tablet proximity", message.m_x, message.m_y);
}

NResult inputRefusal(QVPInputServer* server, QVPInputMessageKeyboard& message)
{
    if (message.m_keysym >= 0 && message.m_keysym <= kInputLargestKeySym)
        return NResult { kNResultOK };
    NLog(kModule, server, kNLogLevelWarn, "keysym 0x%x is outside the key map, refused", unsigned(message.m_keysym));
    return NResult { kNResultInvalidArguments };
}

// The bits of a double in the record's 64-bit slot for the time stamp.
uint64_t inputTimeBits(double time)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &time, sizeof bits);
    return bits;
}

} // namespace

QVPInputServer::QVPInputServer()
    : m_out(kInputReplyCapacity)
{
}

QVPInputServer::~QVPInputServer()
{
    NLog(kModule, this, kNLogLevelDebug, "~QVPInputServer");
    // A module that was never stopped (its channel removed at the viewer's
    // end of stream) lets go here.
    if (m_injection)
        m_injection->releaseHeldInput();
}

const std::vector<int64_t>& QVPInputServer::announcedMessageTypes()
{
    // 14 is announced although no message of that type is handled.
    static const std::vector<int64_t> types = { kQVPInputMessageMouse, kQVPInputMessageKeyboard,
        kQVPInputMessageUnicode, kQVPInputMessageWheel, kQVPInputMessageAnnouncedOnly, kQVPInputMessageSetDisplay,
        kQVPInputMessageShortcut, kQVPInputMessageTabletPoint, kQVPInputMessageTabletProximity };
    return types;
}

bool QVPInputServer::acceptsChannel(int64_t channel, NData* name)
{
    NMutexLocker locker(m_mutex);
    // A started module answers on its own channel's stream and is stopped
    // with its own channel: a second channel taken here would be answered
    // on the first one's number and lose its module with either close.
    if (m_started || !name || name->length() < 5 || std::memcmp(name->bytes(), "INPUT", 5) != 0)
        return false;
    setChannel(channel);
    return true;
}

NResult QVPInputServer::start(QVPChannelParams* params)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NOutputStream> stream;
    channelOutputStream(params, stream);
    setChannelStream(stream);
    m_stream = stream;
    m_params = params ? params->m_params.get() : nullptr;
    m_started = true;
    m_injection = nullptr;
    m_shortcuts = nullptr;
    if (m_params) {
        NSmartPtr<NSystemEventInjection> injection;
        m_params->eventInjection(injection);
        m_injection = NCast<MSystemEventInjection>(injection.get());
        m_shortcuts = NCast<MSystemEventShortcuts>(injection.get());
        m_observe = m_params->m_observe;
    }
    if (!m_injection)
        NLog(kModule, this, kNLogLevelWarn, "no event injection service: input will be dropped");
    return NResult { kNResultOK };
}

void QVPInputServer::stop()
{
    NSmartPtr<MSystemEventInjection> injection;
    {
        NMutexLocker locker(m_mutex);
        if (m_stream)
            m_stream->close();
        m_stream = nullptr;
        setChannelStream(nullptr);
        m_stopped = true;
        if (m_watchedManager) {
            m_watchedManager->stopWatching();
            m_watchedManager = nullptr;
        }
        injection = m_injection;
    }
    // The viewer's input session is over, whatever ended it: nothing it
    // pressed may stay down (a held key would go on repeating into the
    // person's window).
    if (injection)
        injection->releaseHeldInput();
}

void QVPInputServer::releaseViewerInput(QVPViewerInputEnd why)
{
    NSmartPtr<MSystemEventInjection> injection;
    {
        NMutexLocker locker(m_mutex);
        if (why == QVPViewerInputEnd::SessionEnding)
            m_sessionEnding = true;
        injection = m_injection;
    }
    if (!injection)
        return;
    NLog(kModule, this, kNLogLevelInfo, "letting go of the viewer's held input (%s)",
        why == QVPViewerInputEnd::Silent ? "the viewer is silent" : "the session ends");
    injection->releaseHeldInput();
}

template<typename Call>
void QVPInputServer::callInjection(Call call)
{
    NSmartPtr<MSystemEventInjection> injection = m_injection;
    NSmartPtr<MSystemEventShortcuts> shortcuts = m_shortcuts;
    m_mutex.unlock();
    call(injection.get(), shortcuts.get());
    m_mutex.lock();
    // Stopped, or the session began to end, during the call: what the call
    // pressed came after that release, and is let go of now.
    if ((m_stopped || m_sessionEnding) && injection) {
        m_mutex.unlock();
        injection->releaseHeldInput();
        m_mutex.lock();
    }
}

NResult QVPInputServer::send(MDataCoding* message)
{
    NMutexLocker locker(m_mutex);
    NResult sent = m_out.send(this, message);
    if (sent.failed())
        NLog(kModule, this, kNLogLevelInfo, "sending reply failed (%d)", sent.m_code);
    return sent;
}

void QVPInputServer::sendCapabilities()
{
    NSmartPtr<NArray> names;
    bool canInject = false;
    callInjection([&](MSystemEventInjection* injection, MSystemEventShortcuts* shortcuts) {
        if (shortcuts)
            shortcuts->copyShortcutNames(names);
        // Without a service nothing can be injected, whatever the system
        // would allow.
        canInject = injection && injection->hasInjectPermission();
    });
    NSmartPtr<QVPInputMessageServerCaps> caps
        = NMakeObject<QVPInputMessageServerCaps>(true, names.get(), announcedMessageTypes(), canInject);
    (void)send(caps);
}

bool QVPInputServer::refuseObserved()
{
    if (!m_observe)
        return false;
    NSmartPtr<NString> text;
    NString::withUTF8String(kQVPInputServerObserveMessage, text);
    NSmartPtr<QVPInputMessageError> error = NMakeObject<QVPInputMessageError>(kQVPInputServerObserveCode, text.get());
    (void)send(error);
    return true;
}

bool QVPInputServer::droppedAtEnd(const char* what)
{
    // The viewer has been told the session ends: it controls nothing more
    // meanwhile (its keys went up before it was told).
    if (!m_sessionEnding)
        return false;
    if (!m_endingDropLogged)
        NLog(kModule, this, kNLogLevelInfo, "the session ends: %s dropped, as all input from now on", what);
    m_endingDropLogged = true;
    return true;
}

bool QVPInputServer::mayInject(const char* what)
{
    if (droppedAtEnd(what) || refuseObserved())
        return false;
    if (m_injection)
        return true;
    NLog(kModule, this, kNLogLevelInfo, "no event injection service, %s dropped", what);
    return false;
}

bool QVPInputServer::mapPoint(double& x, double& y, const char* failure)
{
    if (mapToGlobal(x, y).ok())
        return true;
    NLog(kModule, this, kNLogLevelInfo, "%s", failure);
    return false;
}

NResult QVPInputServer::mapToGlobal(double& x, double& y)
{
    if (!m_params || !m_params->useSharedDisplayManager())
        return NResult { kNResultOK };
    NSmartPtr<NObject> shared;
    m_params->sharedDisplayManager(shared);
    NSmartPtr<QVDisplayManager> manager = NCast<QVDisplayManager>(shared.get());
    if (!manager) {
        // Mapping to the origin would put the pointer where the viewer did
        // not point: make the manager the video channel would have made.
        NLog(kModule, this, kNLogLevelInfo, "creating display manager");
        QVDisplayManager::newInstance(manager);
        if (!manager)
            return NResult { kNResultFail };
        m_params->setSharedDisplayManager(manager.get());
    }
    // Watched while this channel lives, whoever made it: a layout the video
    // channel stopped following (it closed) would go stale under the
    // pointer. A start after nobody watched reads the layout anew.
    if (m_watchedManager != manager && !m_stopped) {
        if (m_watchedManager)
            m_watchedManager->stopWatching();
        manager->startWatching();
        m_watchedManager = manager;
    }
    NSmartPtr<QVDisplayConfig> config;
    manager->copyCurrentConfig(config);
    if (!config)
        return NResult { kNResultFail };
    return config->displayPointToGlobal(int32_t(m_displayId), &x, &y);
}

template<typename Message>
NResult QVPInputServer::dispatch(NBinaryDecoder& decoder, void (QVPInputServer::*act)(Message&))
{
    // On the stack: only the strings a message carries are allocated.
    Message message;
    NResult decoded = message.decode(&decoder);
    if (decoded.failed())
        return decoded;
    NResult refused = inputRefusal(this, message);
    if (refused.failed())
        return refused;
    (this->*act)(message);
    return NResult { kNResultOK };
}

NResult QVPInputServer::handleMessage(const uint8_t* bytes, uint64_t length)
{
    // The base holds the module's mutex (once) while this runs.
    NBinaryDecoder decoder;
    uint8_t type = 0;
    NResult opened = QVPChannelMessageOpen(decoder, bytes, length, type);
    if (opened.failed())
        return opened;

    switch (type) {
    case kQVPInputMessageClientCaps:
        return dispatch(decoder, &QVPInputServer::onClientCaps);
    case kQVPInputMessageMouse:
        return dispatch(decoder, &QVPInputServer::onMouse);
    case kQVPInputMessageKeyboard:
        return dispatch(decoder, &QVPInputServer::onKeyboard);
    case kQVPInputMessageUnicode:
        return dispatch(decoder, &QVPInputServer::onUnicode);
    case kQVPInputMessageWheel:
        return dispatch(decoder, &QVPInputServer::onWheel);
    case kQVPInputMessageSetDisplay:
        return dispatch(decoder, &QVPInputServer::onSetDisplay);
    case kQVPInputMessageShortcut:
        return dispatch(decoder, &QVPInputServer::onShortcut);
    case kQVPInputMessageTabletPoint:
        return dispatch(decoder, &QVPInputServer::onTabletPoint);
    case kQVPInputMessageTabletProximity:
        return dispatch(decoder, &QVPInputServer::onTabletProximity);
    default:
        // The host's own types (1, 8) and those without a message.
        NLog(kModule, this, kNLogLevelInfo, "unknown input message %d!", int(type));
        return NResult { kNResultOK };
    }
}

void QVPInputServer::onClientCaps(QVPInputMessageClientCaps&)
{
    sendCapabilities();
}

void QVPInputServer::onMouse(QVPInputMessageMouse& message)
{
    double x = message.m_x;
    double y = message.m_y;
    if (!mayInject("mouse") || !mapPoint(x, y, "failed to convert mouse"))
        return;
    callInjection([&](MSystemEventInjection* injection, MSystemEventShortcuts*) {
        (void)injection->injectMouse(uint8_t(message.m_buttons & 0xFF), message.m_delayAfter, x, y, message.m_deltaX,
            message.m_deltaY, message.m_time);
    });
}

void QVPInputServer::onKeyboard(QVPInputMessageKeyboard& message)
{
    if (!mayInject("key"))
        return;
    callInjection([&](MSystemEventInjection* injection, MSystemEventShortcuts*) {
        (void)injection->injectKey(0, uint32_t(message.m_keysym), message.m_down);
    });
}

void QVPInputServer::onUnicode(QVPInputMessageUnicode& message)
{
    if (!mayInject("text"))
        return;
    callInjection([&](MSystemEventInjection* injection, MSystemEventShortcuts*) {
        (void)injection->injectText(message.m_text.get());
    });
}

void QVPInputServer::onWheel(QVPInputMessageWheel& message)
{
    double x = message.m_x;
    double y = message.m_y;
    if (!mayInject("wheel") || !mapPoint(x, y, "failed to convert mouse"))
        return;
    callInjection([&](MSystemEventInjection* injection, MSystemEventShortcuts*) {
        (void)injection->injectWheel(message.m_wheelFlag, x, y, double(message.m_deltaX), double(message.m_deltaY));
    });
}

void QVPInputServer::onSetDisplay(QVPInputMessageSetDisplay& message)
{
    m_displayId = message.m_displayId;
}

void QVPInputServer::onShortcut(QVPInputMessageShortcut& message)
{
    if (droppedAtEnd("shortcut") || refuseObserved())
        return;
    if (!m_shortcuts) {
        NLog(kModule, this, kNLogLevelInfo, "no shortcut service, shortcut dropped");
        return;
    }
    callInjection([&](MSystemEventInjection*, MSystemEventShortcuts* shortcuts) {
        (void)shortcuts->performShortcut(message.m_name.get());
    });
}

void QVPInputServer::onTabletPoint(QVPInputMessageTabletPoint& message)
{
    NSystemEventTabletPoint record;
    record.x = message.m_x;
    record.y = message.m_y;
    if (!mayInject("tablet point") || !mapPoint(record.x, record.y, "failed to convert tablet point"))
        return;
    record.reserved0 = inputTimeBits(message.m_time);
    record.deviceID = int64_t(message.m_deviceId);
    record.mask = int32_t(message.m_mask);
    record.reserved1 = message.m_auxValue;
    record.reserved2 = message.m_auxFlag;
    record.buttons = message.m_buttons;
    record.tiltX = message.m_tiltX;
    record.tiltY = message.m_tiltY;
    record.pressure = message.m_pressure;
    record.tangentialPressure = message.m_tangentialPressure;
    record.rotation = message.m_rotation;
    record.pointX = message.m_absoluteX;
    record.pointY = message.m_absoluteY;
    record.pointZ = message.m_absoluteZ;
    record.vendor1 = message.m_vendor1;
    record.vendor2 = message.m_vendor2;
    record.vendor3 = message.m_vendor3;
    callInjection([&](MSystemEventInjection* injection, MSystemEventShortcuts*) {
        (void)injection->injectTabletPoint(&record);
    });
}

void QVPInputServer::onTabletProximity(QVPInputMessageTabletProximity& message)
{
    NSystemEventTabletProximity record;
    record.x = message.m_x;
    record.y = message.m_y;
    // Without the pen's position there is nothing to map, and the pointer
    // stays where it is.
    record.hasPosition = message.m_hasPosition;
    if (!mayInject("tablet proximity")
        || (record.hasPosition && !mapPoint(record.x, record.y, "failed to convert tablet proximity")))
        return;
    record.reserved0 = inputTimeBits(message.m_time);
    record.entering = message.m_enter;
    record.deviceID = int64_t(message.m_deviceId);
    record.mask = int32_t(message.m_mask);
    record.pointerKind = int16_t(message.m_pointerType);
    // Carried for the record's sake; the injection does not read them.
    record.reserved1 = message.m_absoluteX;
    record.reserved2 = message.m_absoluteY;
    record.reserved3 = int64_t(inputTimeBits(message.m_tiltX));
    record.reserved4 = int64_t(inputTimeBits(message.m_tiltY));
    record.vendorID = message.m_vendorId;
    record.tabletID = message.m_tabletId;
    record.pointerID = message.m_pointerId;
    record.systemTabletID = message.m_systemTabletId;
    record.vendorPointerType = message.m_vendorPointerType;
    record.vendorPointerSerialNumber = message.m_pointerSerialNumber;
    record.vendorUniqueID = int64_t(message.m_uniqueId);
    callInjection([&](MSystemEventInjection* injection, MSystemEventShortcuts*) {
        (void)injection->injectTabletProximity(&record);
    });
}
