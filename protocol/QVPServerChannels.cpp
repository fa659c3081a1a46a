// The channels of a protocol server: opening and closing them through the
// channel modules, the modules' failures, the keep-alive, the network
// information and the viewer's notices.

#include <algorithm>
#include <cstring>
#include <string>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "protocol/MQVPFileServerStats.h"
#include "protocol/QVPCommand.h"
#include "protocol/QVPControlRecords.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerCalls.h"
#include "protocol/QVPServerModule.h"
#include "protocol/QVPServerParams.h"
#include "protocol/QVPServerUserProxyR2U.h"
#include "transport/MMultichannelDest.h"
#include "transport/MNetworkRateInfo.h"
#include "transport/MStreamPriority.h"
#include "transport/QVPOutputBudget.h"
#include "transport/QVPTransportDest.h"
#include "transport/QVPTransportSrc.h"

#define kModule "QVPServer"

namespace {

// The interval of the acknowledgements asked of the viewer, and of the
// network information asked of a service, in microseconds.
constexpr int64_t kAckRequestInterval = 500000;
constexpr int64_t kNetInfoRequestInterval = 100000;

std::string channelNameText(NData* name)
{
    if (!name)
        return "(null)";
    return std::string(reinterpret_cast<const char*>(name->bytes()), size_t(name->length()));
}

} // namespace

NResult QVPServer::handleOpenChannel(const uint8_t* body, uint64_t length, QVPServerCalls& calls)
{
    QVPCmdOpenChannel request;
    NByteReader reader { body, length, 0 };
    NResult parsed = request.decode(reader);
    if (parsed.failed())
        return parsed;
    NSmartPtr<NData> name;
    if (request.m_name)
        request.m_name->dataUsingEncoding(kNStringEncodingUTF8, name);
    // The number is the viewer's 64-bit varint: printed whole.
    NLog(kModule, this, kNLogLevelInfo, "opening channel %lld (%s)", (long long)request.m_channel,
        channelNameText(name).c_str());
    openChannelLocked(request.m_channel, name, calls);
    return NResult { kNResultOK };
}

NResult QVPServer::handleCloseChannel(const uint8_t* body, uint64_t length)
{
    QVPCmdCloseChannel request;
    NByteReader reader { body, length, 0 };
    NResult parsed = request.decode(reader);
    if (parsed.failed())
        return parsed;
    NLog(kModule, this, kNLogLevelInfo, "close channel %lld", (long long)request.m_value);
    closeChannelLocked(request.m_value);
    return NResult { kNResultOK };
}

void QVPServer::openChannel(int64_t channel, NData* name)
{
    NSmartPtr<QVPServer> protectedThis(this);
    QVPServerCalls calls;
    {
        NMutexLocker locker(m_mutex);
        if (m_stopped)
            return;
        openChannelLocked(channel, name, calls);
    }
    calls.invoke();
}

void QVPServer::closeChannel(int64_t channel)
{
    NMutexLocker locker(m_mutex);
    closeChannelLocked(channel);
}

bool QVPServer::channelNumberRefused(int64_t channel)
{
    const char* why = nullptr;
    if (channel == 0)
        why = "it is the control channel";
    else if (channel < 0)
        why = "it is negative";
    else if (m_primaryLink.channel == channel)
        why = "it waits for the session agent";
    else if (m_transportSrc) {
        NSmartPtr<QVPTransportChannelInfo> entry;
        m_transportSrc->channelHandler(channel, entry);
        if (entry)
            why = "it is open";
    }
    if (!why)
        return false;
    NLog(kModule, this, kNLogLevelWarn, "channel %lld refused: %s", (long long)channel, why);
    return true;
}

bool QVPServer::channelKindRefused(int64_t channel, QVPServerModule* module)
{
    QVPChannelBound bound = module->channelBound(m_params.get());
    if (bound.most == 0)
        return false;
    uint64_t open = 0;
    for (const NSmartPtr<QVPServerModule>& each : m_modules)
        open += std::strcmp(each->className(), module->className()) == 0;
    if (open < bound.most)
        return false;
    refuseBeyondBound(channel, std::to_string(bound.most) + " " + bound.kind + " channels", bound.reason);
    return true;
}

void QVPServer::refuseBeyondBound(int64_t channel, const std::string& what, const std::string& reason)
{
    // A flood is one event in the log: said once until a channel opens
    // again. The viewer is told each time, on the channel's answer and in
    // an error that names the bound.
    std::string text = "channel " + std::to_string(channel) + " refused: a connection holds at most " + what
        + " at once";
    if (!reason.empty())
        text += " (" + reason + ")";
    NLog(kModule, this, m_refusedChannels ? kNLogLevelDebug : kNLogLevelWarn, "%s", text.c_str());
    m_refusedChannels = true;
    sendOpenChannelResult(channel, kNResultOverflow);
    NSmartPtr<NString> message;
    NString::withUTF8String(text.c_str(), message);
    sendError(kNResultOverflow, message);
}

void QVPServer::openChannelLocked(int64_t channel, NData* name, QVPServerCalls& calls)
{
    // The viewer has been told that its session ends: nothing opens until
    // the stop (an input channel would inject what the viewer sends
    // meanwhile). The answer carries the code it was told.
    if (m_activityState == ActivityTerminating) {
        NLog(kModule, this, kNLogLevelInfo, "channel %lld refused: the session ends", (long long)channel);
        sendOpenChannelResult(channel, m_terminateCode);
        return;
    }
    // A second handler on an open channel would take over its module
    // silently, and channel 0's data never reaches a module.
    if (channelNumberRefused(channel)) {
        sendOpenChannelResult(channel, kNResultInvalidArguments);
        return;
    }
    if (m_transportSrc && m_transportSrc->channelCount() >= kMaxChannels) {
        refuseBeyondBound(channel, std::to_string(kMaxChannels) + " channels", {});
        return;
    }
    startPingTimerIfWanted();
    bool requireAuthForRC = m_params && m_params->m_requireAuthForRC;
    bool taken = false;
    bool answered = false;

    for (const NSmartPtr<QVPServerModule>& module : m_modules) {
        if (!module->acceptsChannel(channel, name))
            continue;
        int64_t status = 0;
        if (module->requiresRemoteControl() && requireAuthForRC && !m_authenticated)
            status = kNResultQVPAuthRequired;
        else
            m_transportSrc->addChannelHandler(channel, module.get(), name);
        sendOpenChannelResult(channel, status);
        taken = true;
        answered = true;
        break;
    }

    if (!taken) {
        QVPServerModulesRegister();
        NSmartPtr<NClassFactory> factory;
        NClassFactory::instance(factory);
        int32_t count = factory ? factory->implementationCount(NNameMatch::ByContent, kQVPServerModuleInterface) : 0;
        for (int32_t i = 0; i < count; ++i) {
            NSmartPtr<NObject> object;
            factory->createInstance(NNameMatch::ByContent, kQVPServerModuleInterface, i, object);
            NSmartPtr<QVPServerModule> module(NCast<QVPServerModule>(object.get()));
            if (!module)
                continue;
            NLog(kModule, this, kNLogLevelDebug, "trying %s", module->className());
            if (!module->acceptsChannel(channel, name))
                continue;
            bool remoteControl = module->requiresRemoteControl();
            if (remoteControl && requireAuthForRC && !m_authenticated) {
                NLog(kModule, this, kNLogLevelInfo, "RC channel requiring auth, but no auth, telling no permission");
                sendOpenChannelResult(channel, kNResultQVPAuthRequired);
                return;
            }
            if (remoteControl && m_mode == ModeService) {
                NLog(kModule, this, kNLogLevelInfo, "RC channel in service, passing to agent");
                break;
            }
            if (channelKindRefused(channel, module))
                return;
            m_refusedChannels = false;
            module->addFailureListener(
                NSelectorBase<QVPServerModuleFailureEvent>::createWeak(this, &QVPServer::moduleFailed, m_runLoop.get()));
            // Delivered on the run loop: the module calls with its own lock held.
            if (MQVPFileServerStats* stats = NCast<MQVPFileServerStats>(module.get()))
                stats->addStatsListener(
                    NSelectorBase<QVPFileServerStatsEvent>::createWeak(this, &QVPServer::fileServerStats, m_runLoop.get()));
            m_transportSrc->addChannelHandler(channel, module.get(), name);
            sendOpenChannelResult(channel, 0);
            NSmartPtr<QVPChannelParams> channelParams = NMakeObject<QVPChannelParams>(m_params.get(), channel,
                m_transportSrc.get(), m_transportDest.get(), m_runLoop.get(), m_allowance.get());
            NResult started = module->start(channelParams);
            if (started.failed())
                NLog(kModule, this, kNLogLevelWarn, "module %s start failed %d", module->className(), started.m_code);
            m_modules.push_back(module);
            calls.add(m_channelOpenedListeners, this);
            if (m_mode == ModeSessionAgent)
                sendChannelPriority(channel);
            if (remoteControl) {
                setActiveLocked(true, calls);
                if (m_mode == ModeSessionAgent)
                    requestNetworkInfo();
            }
            taken = true;
            answered = true;
            break;
        }
    }

    if (m_mode == ModeService || m_mode == ModeQuickConnect) {
        startNetworkInfoTimer();
        requestAcks();
    }
    if (answered)
        return;
    if (m_mode == ModeService && !taken) {
        passChannelToAgent(channel, name, calls);
        return;
    }
    sendOpenChannelResult(channel, kNResultFail);
}

void QVPServer::closeChannelLocked(int64_t channel)
{
    if (!m_transportSrc)
        return;
    NSmartPtr<QVPTransportChannelInfo> entry;
    m_transportSrc->channelHandler(channel, entry);
    if (entry) {
        NData* name = NCast<NData>(entry->m_context.get());
        NLog(kModule, this, kNLogLevelInfo, "Request to close channel %lld (%s)", (long long)channel,
            channelNameText(name).c_str());
        NObject* handler = entry->m_handler ? entry->m_handler->primaryObject() : nullptr;
        // A channel passed to the session agent is closed there.
        if (QVPServerUserProxyR2U* proxy = NCast<QVPServerUserProxyR2U>(handler))
            (void)proxy->closeChannel(channel);
        if (QVPServerModule* module = NCast<QVPServerModule>(handler)) {
            NSmartPtr<QVPServerModule> held(module);
            module->removeFailureListeners(this);
            module->stop();
            for (auto it = m_modules.begin(); it != m_modules.end(); ++it) {
                if (it->get() == module) {
                    m_modules.erase(it);
                    break;
                }
            }
        }
    }
    m_transportSrc->removeChannel(channel);
    // The channel's output stream and its buffers go too (after what the
    // module wrote has left); a channel opened again gets a new one.
    if (m_transportDest && channel != 0)
        m_transportDest->closeChannelOutput(channel);
}

void QVPServer::sendOpenChannelResult(int64_t channel, int64_t status)
{
    QVPCmdOpenChannelResult result;
    result.m_channel = channel;
    result.m_status = status;
    sendCommand(QVPCmd_OpenChannelResult, &result);
}

bool QVPServer::isClipboardChannelName(NData* name)
{
    static constexpr char kPrefix[] = "CLIPBOARD";
    return name && name->length() >= sizeof(kPrefix) - 1 && std::memcmp(name->bytes(), kPrefix, sizeof(kPrefix) - 1) == 0;
}

std::vector<NSmartPtr<QVPServerModule>> QVPServer::modules()
{
    NMutexLocker locker(m_mutex);
    return m_modules;
}

bool QVPServer::isRecording()
{
    NMutexLocker locker(m_mutex);
    return m_recording;
}

void QVPServer::sendChannelPriority(int64_t channel)
{
    if (!m_transportDest)
        return;
    NSmartPtr<MMultichannelDest> destination;
    m_transportDest->multichannelDest(destination);
    if (!destination)
        return;
    NSmartPtr<NOutputStream> stream;
    destination->channelOutputStream(channel, stream);
    MStreamPriority* priority = NCast<MStreamPriority>(stream.get());
    if (priority)
        m_transportDest->sendChannelPriority(channel, uint8_t(priority->priority()));
}

void QVPServer::fileServerStats(int64_t sent, int64_t received)
{
    NSmartPtr<QVPServer> protectedThis(this);
    NMutexLocker locker(m_mutex);
    if (m_stopped)
        return;
    if (m_mode == ModeQuickConnect) {
        m_lastFileServerSent = sent;
        m_lastFileServerReceived = received;
        return;
    }
    m_transportDest->sendFileServerStats(sent, received);
}

void QVPServer::lastFileServerStats(int64_t& sent, int64_t& received)
{
    NMutexLocker locker(m_mutex);
    sent = m_lastFileServerSent;
    received = m_lastFileServerReceived;
}

void QVPServer::moduleFailed(QVPServerModule* module, int32_t code, NString* detail, bool framingLost)
{
    NSmartPtr<QVPServer> protectedThis(this);
    NMutexLocker locker(m_mutex);
    if (m_stopped)
        return;
    bool active = false;
    for (const NSmartPtr<QVPServerModule>& candidate : m_modules)
        active = active || candidate.get() == module;
    if (!active)
        return;
    if (code == kNResultEOF && (m_mode == ModeService || m_mode == ModeQuickConnect)) {
        NLog(kModule, this, kNLogLevelInfo, "module %s EOF, removing", module->className());
        NSmartPtr<QVPServerModule> held(module);
        m_transportSrc->removeChannelHandler(module);
        module->removeFailureListeners(this);
        for (auto it = m_modules.begin(); it != m_modules.end(); ++it) {
            if (it->get() == module) {
                m_modules.erase(it);
                break;
            }
        }
        return;
    }
    NLog(kModule, this, kNLogLevelInfo, "module %s fail %d", module->className(), code);
    std::string text = std::string("Module ") + module->className() + " failure";
    if (detail)
        text += " (" + detail->stdString() + ")";
    NSmartPtr<NString> message;
    NString::withUTF8String(text.c_str(), message);
    sendError(code, message);
    // A channel whose framing is lost cannot be read any more: it is
    // closed rather than left to grow. Only the failure that lost it closes
    // the channel: an earlier failure handled after the loss still has its
    // own error sent, and the loss's error follows before the close.
    if (framingLost) {
        int64_t channel = module->channel();
        NLog(kModule, this, kNLogLevelWarn, "closing channel %lld, its framing is lost", (long long)channel);
        closeChannelLocked(channel);
    }
}

void QVPServer::stopModules()
{
    std::vector<NSmartPtr<QVPServerModule>> modules;
    modules.swap(m_modules);
    for (const NSmartPtr<QVPServerModule>& module : modules) {
        module->removeFailureListeners(this);
        module->stop();
    }
}

void QVPServer::startPingTimerIfWanted()
{
    if (m_mode != ModeService || m_pingTimer.id() >= 0 || !m_runLoop)
        return;
    bool wanted = false;
    for (int64_t command : m_clientInfo.m_secondList)
        wanted = wanted || command == QVPCmd_Ping;
    if (!wanted)
        return;
    m_pingTimer = m_runLoop->addTimer(
        NRunLoopTimerCallback::createWeak(this, &QVPServer::pingTimerFired), true, "ping", m_pingInterval);
}

void QVPServer::pingTimerFired(NRunLoop*, int32_t)
{
    NSmartPtr<QVPServer> protectedThis(this);
    bool expired = false;
    {
        NMutexLocker locker(m_mutex);
        if (m_stopped || !m_transportSrc || m_transportSrc->isPaused())
            return;
        int64_t now = NTime::now();
        // A reader held back while the output drains, or while the viewer's
        // bytes keep coming, takes nothing, not for want of the viewer: that
        // time counts as a pause, for the silence before a ping and for the
        // wait for its pong alike.
        if (m_pingSentAt <= 0) {
            if (now - silentSinceLocked(m_transportSrc->lastReceiveTime(), now) > m_pingTimeout) {
                NLog(kModule, this, kNLogLevelInfo, "no data from client for 30 sec, pinging");
                sendCommand(QVPCmd_Ping, nullptr);
                m_pingSentAt = now;
            }
        }
        else if (now - silentSinceLocked(m_pingSentAt, now) > m_pingTimeout) {
            NLog(kModule, this, kNLogLevelWarn, "ping timer expired");
            expired = true;
        }
    }
    if (expired)
        stopWithCode(kNResultTimeout);
}

int64_t QVPServer::silentSinceLocked(int64_t heard, int64_t now)
{
    // What the viewer sent while the reader was held back is read aside,
    // unparsed: it is heard, though not yet taken.
    int64_t since = std::max({ heard, m_transportSrc->lastPausedTime(), m_transportSrc->lastHeldArrivalTime() });
    NSmartPtr<QVPOutputBudget> budget;
    if (m_transportDest)
        m_transportDest->outputBudget(budget);
    if (budget) {
        // Over the budget (now or at the last look), output the viewer's
        // path took since the last look means the reader waits for a
        // viewer that is there.
        bool over = budget->isOver();
        uint64_t taken = budget->taken();
        if ((over || m_outputWasOver) && taken > m_outputTakenSample)
            m_outputDrainedAt = now;
        m_outputTakenSample = taken;
        m_outputWasOver = over;
    }
    return std::max(since, m_outputDrainedAt);
}

int64_t QVPServer::roundTripAllowanceLocked()
{
    int64_t roundTrip = m_rateInfo ? m_rateInfo->rateInfo().rtt : 0;
    int64_t smoothed = 0;
    int64_t deviation = 0;
    if (m_connectionSocket && m_connectionSocket->roundTripEstimate(&smoothed, &deviation).ok())
        roundTrip = std::max(roundTrip, smoothed + 4 * deviation);
    return std::clamp(roundTrip, int64_t(0), int64_t(kMostRoundTripSeconds * 1e6));
}

void QVPServer::startSilenceWatch()
{
    if (m_silenceTimer.id() >= 0 || !m_runLoop)
        return;
    m_silenceTimer = m_runLoop->addTimer(
        NRunLoopTimerCallback::createWeak(this, &QVPServer::silenceTimerFired), true, "silence", m_silenceInterval);
}

void QVPServer::silenceTimerFired(NRunLoop*, int32_t)
{
    NSmartPtr<QVPServer> protectedThis(this);
    std::vector<NSmartPtr<QVPServerModule>> releasing;
    bool expired = false;
    {
        NMutexLocker locker(m_mutex);
        if (m_stopped || !m_transportSrc || m_transportSrc->state() == QVPTransportSrc::Dropped
            || m_transportSrc->state() == QVPTransportSrc::Cancelled)
            return;
        int64_t now = NTime::now();
        int64_t silent = now - silentSinceLocked(m_transportSrc->lastArrivalTime(), now);
        // A viewer that never acknowledged may idle without a word.
        if (!m_transportSrc->acknowledgementsReceived())
            return;
        int64_t roundTrip = roundTripAllowanceLocked();
        if (silent > m_silenceLimit + roundTrip && m_pingTimer.id() < 0) {
            NLog(kModule, this, kNLogLevelWarn, "nothing from client for %lld sec, stopping",
                (long long)(silent / 1000000));
            expired = true;
        } else if (silent > m_silentInputLimit + roundTrip) {
            if (!m_silentInputReleased) {
                NLog(kModule, this, kNLogLevelInfo,
                    "nothing from client for %.1f sec (round trip %.1f sec), letting go of its input",
                    double(silent) / 1e6, double(roundTrip) / 1e6);
                releasing = m_modules;
            }
            m_silentInputReleased = true;
        } else {
            m_silentInputReleased = false;
        }
    }
    for (const NSmartPtr<QVPServerModule>& module : releasing)
        module->releaseViewerInput(QVPViewerInputEnd::Silent);
    if (expired)
        stopWithCode(kNResultTimeout);
}

void QVPServer::startNetworkInfoTimer()
{
    if (m_netInfoTimer.id() >= 0 || !m_runLoop)
        return;
    NLog(kModule, this, kNLogLevelInfo, "starting network info timer");
    m_netInfoTimer = m_runLoop->addTimer(
        NRunLoopTimerCallback::createWeak(this, &QVPServer::netInfoTimerFired), true, "ni", m_netInfoInterval);
}

void QVPServer::netInfoTimerFired(NRunLoop*, int32_t)
{
    NSmartPtr<QVPServer> protectedThis(this);
    NMutexLocker locker(m_mutex);
    if (m_stopped)
        return;
    QVPCmdNetworkInfo info;
    if (m_rateInfo) {
        info.m_hasInfo = 1;
        info.m_roundTripTime = m_rateInfo->rateInfo().rtt;
    }
    sendCommand(QVPCmd_NetworkInfo, &info);
}

void QVPServer::requestAcks()
{
    if (m_acksRequested || !m_transportDest || m_transportDest->usesSocketChannels())
        return;
    NLog(kModule, this, kNLogLevelInfo, "requesting acks");
    m_acksRequested = true;
    m_transportDest->sendAckRequest(kAckRequestInterval);
    // The acknowledgements asked for are what the silence watch hears.
    startSilenceWatch();
}

void QVPServer::requestNetworkInfo()
{
    if (m_netInfoRequestSent || !m_transportDest)
        return;
    NLog(kModule, this, kNLogLevelInfo, "requesting net info");
    m_netInfoRequestSent = true;
    m_transportDest->sendNetInfoRequest(kNetInfoRequestInterval);
}

NResult QVPServer::handlePing()
{
    NLog(kModule, this, kNLogLevelDebug, "ping");
    sendCommand(QVPCmd_Pong, nullptr);
    return NResult { kNResultOK };
}

NResult QVPServer::handleNotifyRecording(const uint8_t* body, uint64_t length)
{
    QVPCmdNotification notice;
    NByteReader reader { body, length, 0 };
    NResult parsed = notice.decode(reader);
    if (parsed.failed())
        return parsed;
    NLog(kModule, this, kNLogLevelInfo, "notify recording %d from client", notice.m_value != 0 ? 1 : 0);
    if (notice.m_value != 0)
        m_recording = true;
    return NResult { kNResultOK };
}

NResult QVPServer::handleNotifyObserveMode(const uint8_t* body, uint64_t length, QVPServerCalls& calls)
{
    QVPCmdNotification notice;
    NByteReader reader { body, length, 0 };
    NResult parsed = notice.decode(reader);
    if (parsed.failed())
        return parsed;
    m_isObserving = notice.m_value != 0;
    NLog(kModule, this, kNLogLevelInfo, "notify observe mode change (isObserving %d) from client", m_isObserving ? 1 : 0);
    calls.add(m_stateChangedListeners, this, uint8_t(1));
    return NResult { kNResultOK };
}

void QVPServer::setSilenceTimingForTesting(double interval, double inputSeconds, double limitSeconds)
{
    NMutexLocker locker(m_mutex);
    m_silenceInterval = interval;
    m_silentInputLimit = int64_t(inputSeconds * 1e6);
    m_silenceLimit = int64_t(limitSeconds * 1e6);
}

void QVPServer::setKeepAliveTimingForTesting(double pingInterval, double pingTimeout, double netInfoInterval)
{
    NMutexLocker locker(m_mutex);
    m_pingInterval = pingInterval;
    m_pingTimeout = int64_t(pingTimeout * 1000000.0);
    m_netInfoInterval = netInfoInterval;
}
