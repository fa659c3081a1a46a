#include "agent/QVAgent.h"

#include <csignal>

#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NGUID.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/mac/NBonjourPublisher.h"
#include "ZuShared/mac/NDeviceInfo.h"
#include "ZuShared/mac/NSystemAuth.h"
#include "ZuShared/mac/NSystemSession.h"
#include "ZuShared/mac/NSystemSessionsManager.h"
#include "ZuShared/net/NProxySettings.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/qv/QVAccessCodeGenerator.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/thread/MCancellable.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/thread/NNotification.h"
#include "ZuShared/thread/NNotificationCenter.h"
#include "ZuShared/thread/NTimer.h"
#include "agent/MQVAgentDefaults.h"
#include "agent/MQVTaskManagerClient.h"
#include "agent/QVAgentDefaultsQC.h"
#include "agent/QVAgentServer.h"
#include "agent/QVAgentServiceDesc.h"
#include "agent/QVAgentServiceUpdater.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerAuthCredentials.h"
#include "transport/QVGSConnection.h"
#include "transport/QVGSConnectivityCheck.h"
#include "transport/QVGSMessage.h"

#define kModule "QVAgent"

namespace {

template<typename T>
void agentImmutableCopy(T* object, NSmartPtr<T>& out)
{
    out = nullptr;
    if (!object)
        return;
    NSmartPtr<NObject> copy;
    object->copy(copy);
    out = NCast<T>(copy.get());
}

bool agentSameString(QVAgentSettings* a, QVAgentSettings* b, NString* key)
{
    NSmartPtr<NString> first, second;
    a->stringForKey(key, first);
    b->stringForKey(key, second);
    if (!first || !second)
        return !first && !second;
    return NIsEqual(first.get(), second.get());
}

void agentNumber(bool value, NSmartPtr<NNumber>& out)
{
    NNumber::withBool(value, out);
}

void agentSessionsNotificationName(NSmartPtr<NString>& out)
{
    NString::withUTF8String(kNSystemSessionsChangedNotification, out);
}

} // namespace

QVAgent::QVAgent(NString* productId, NString* moduleName, NString* version, bool quickConnect, NArray* capabilities,
    NString* deviceUid, NString* deviceUidSw, NString* forcedDataCentre)
    : m_capabilities(capabilities)
    , m_productId(productId)
    , m_moduleName(moduleName)
    , m_version(version)
    , m_deviceUid(deviceUid)
    , m_deviceUidSw(deviceUidSw)
    , m_forcedDataCentre(forcedDataCentre)
    , m_quickConnect(quickConnect)
{
    NSmartPtr<NMutableArray> sessions;
    NMutableArray::create(sessions);
    m_systemSessions = sessions.get();
    NMutableArray::create(m_chatMessages);
    NMutableArray::create(m_taskResultMessages);
    NMutableDictionary::create(m_tasks);
}

QVAgent::~QVAgent()
{
    // A listener must not see an agent being destroyed: the work stops and
    // nobody is told.
    stopAgent(StopNotice::Silent);
    if (m_connectivityCheck)
        m_connectivityCheck->listeners.removeTarget(this);
}

double QVAgent::now() const
{
    return m_wallClock ? m_wallClock() : NDate::absoluteNow();
}

void QVAgent::setCodeSourceForTesting(NInputStream* source)
{
    m_codeSource = source;
}

void QVAgent::gatewayForTesting(NSmartPtr<QVGSConnection>& out) const
{
    out = m_gateway;
}

bool QVAgent::isChatAvailable()
{
    return state() == kQVAgentStateConnected;
}

bool QVAgent::isChatOnline()
{
    return state() == kQVAgentStateConnected;
}

void QVAgent::notifyChanged()
{
    NSmartPtr<QVAgent> hold(this);
    agentChanged.invoke(this);
}

void QVAgent::fireStateChanged()
{
    NSmartPtr<QVAgent> hold(this);
    stateChanged.invoke(this);
}

void QVAgent::fireSettingsChanged()
{
    NSmartPtr<QVAgent> hold(this);
    settingsChanged.invoke(this);
}

int32_t QVAgent::state()
{
    if (!m_started)
        return kQVAgentStateStopped;
    if (m_gateway)
        return m_gateway->connectionState();
    if (m_settings && m_settings->boolForKey(kQVAgentEnableDirectConnections))
        return kQVAgentStateDirectOnly;
    return kQVAgentStateNoConnection;
}

void QVAgent::copyComputerId(NSmartPtr<NString>& out)
{
    out = m_gateway ? m_gateway->machineUID.get() : nullptr;
}

void QVAgent::copySettings(NSmartPtr<QVAgentSettings>& out)
{
    out = nullptr;
    if (!m_settings)
        return;
    NSmartPtr<NObject> copy;
    m_settings->copy(copy);
    out = NCast<QVAgentSettings>(copy.get());
}

void QVAgent::start()
{
    if (m_started) {
        NLog(kModule, this, 2, "agent is already started");
        return;
    }
    NLog(kModule, this, 2, "agent is starting");
    if (!m_settings) {
        // The creator applies settings first; without them the built-in
        // defaults hold.
        NSmartPtr<QVAgentDefaultsQC> defaults = NMakeObject<QVAgentDefaultsQC>();
        m_settings = NMakeObject<QVAgentSettings>(defaults.get());
    }
    m_started = true;
    NSmartPtr<NNumber> yes;
    agentNumber(true, yes);
    m_settings->props()->setObjectForKey(yes, kQVAgentShouldStart);
    m_actionTimestamp = now();
    applyProxySettings(m_settings);
    if (m_settings->boolForKey(kQVAgentEnableCloudConnections))
        attachGateway();
    else
        detachGateway();

    NClassFactory::newInstanceOf(m_agentServer);
    if (!m_agentServer) {
        // Nothing can take a viewer's connection: tunnel requests are refused.
        NLog(kModule, this, 1, "no agent server is registered; connection requests are refused");
    } else {
        m_agentServerDesktop = NCast<MQVAgentServerDesktop>(m_agentServer.get());
        if (m_agentServerDesktop) {
            m_agentServerDesktop->setSettings(m_settings, m_quickConnect);
            m_agentServerDesktop->setServices(nullptr);
            // The server fires these on its own thread: they are delivered to
            // the main thread with their arguments retained.
            m_agentServerDesktop->remoteClientsChanged.add(this, &QVAgent::onRemoteClientsChanged, nullptr);
            m_agentServerDesktop->localListenAddressesChanged.add(this, &QVAgent::onListenAddressesChanged, nullptr);
        }
        if (QVAgentServer* server = NCast<QVAgentServer>(m_agentServer.get())) {
            server->askAuthWanted.add(this, &QVAgent::onAskAuthWanted, nullptr);
            server->elevationWanted.add(this, &QVAgent::onElevationWanted, nullptr);
            // Delivered the way the requests are, so a dialog is always
            // opened before its end is heard.
            server->askAuthEnded.add(this, &QVAgent::onAskAuthEnded, nullptr);
            server->lockWorkstationWanted.add(this, &QVAgent::onLockWorkstationWanted, nullptr);
        }
        m_agentServer->start();
    }

    if (m_gateway) {
        configureGateway(m_settings, m_forcedDataCentre);
        m_gateway->start();
    }
    m_servicesPending = false;
    m_servicesReport = nullptr;
    if (m_quickConnect)
        onServicesChanged(nullptr);
    else
        startServiceUpdater();
    if (!m_quickConnect) {
        NSmartPtr<NNotificationCenter> center;
        NNotificationCenter::defaultCenter(center);
        NSmartPtr<NString> name;
        agentSessionsNotificationName(name);
        if (center)
            center->addObserver(NNotificationCallback::create(this, &QVAgent::onSystemSessionsChanged), name, nullptr);
        NSmartPtr<NSystemSessionsManager> sessions;
        NSystemSessionsManager::sharedInstance(sessions);
        if (sessions)
            sessions->startTracking();
    }

    checkAccessCode();
    uint64_t generation = ++m_timerGeneration;
    if (m_timerScheduler) {
        m_timerScheduler(NSelectorWithTarget::create(this, &QVAgent::accessCodeDue, generation),
            kAccessCodeCheckInterval);
    } else {
        NTimer::scheduledTimer(NTimerCallback::create(this, &QVAgent::accessCodeTimerFired), true, nullptr,
            kAccessCodeCheckInterval, m_accessCodeTimer);
    }
    if (!m_settings->boolForKey(kQVAgentEnableCloudConnections))
        fireStateChanged();
}

void QVAgent::stop()
{
    NSmartPtr<QVAgent> hold(this);
    stopAgent(StopNotice::Listeners);
}

void QVAgent::stopAgent(StopNotice notice)
{
    if (!m_started) {
        if (notice == StopNotice::Listeners)
            NLog(kModule, this, 2, "agent is already stopped");
        return;
    }
    NLog(kModule, this, 2, "agent is stopping");
    NSmartPtr<NNumber> no;
    agentNumber(false, no);
    m_settings->props()->setObjectForKey(no, kQVAgentShouldStart);
    if (m_gateway)
        m_gateway->stop();
    if (m_agentServer) {
        m_agentServer->stop();
        m_agentServer = nullptr;
    }
    if (m_agentServerDesktop) {
        m_agentServerDesktop->remoteClientsChanged.removeTarget(this);
        m_agentServerDesktop->localListenAddressesChanged.removeTarget(this);
        m_agentServerDesktop = nullptr;
    }
    dropGatewayWork();
    detachGateway();
    // Without its gateway the agent is not to be announced.
    dropBonjourPublication();
    if (m_serviceUpdater)
        m_serviceUpdater->stop();
    if (!m_quickConnect) {
        NSmartPtr<NSystemSessionsManager> sessions;
        NSystemSessionsManager::sharedInstance(sessions);
        if (sessions)
            sessions->stopTracking();
        NSmartPtr<NNotificationCenter> center;
        NNotificationCenter::defaultCenter(center);
        NSmartPtr<NString> name;
        agentSessionsNotificationName(name);
        if (center)
            center->removeObserver(this, name, nullptr);
    }
    ++m_timerGeneration;
    if (m_accessCodeTimer) {
        m_accessCodeTimer->invalidate();
        m_accessCodeTimer = nullptr;
    }
    m_started = false;
    if (notice == StopNotice::Listeners)
        fireStateChanged();
    NLog(kModule, this, 2, "agent stopped");
}

void QVAgent::stopForQuickConnect()
{
    NLog(kModule, this, 3, "stopping for QC");
    if (m_gateway)
        m_gateway->stop();
    dropGatewayWork();
}

void QVAgent::attachGateway()
{
    if (m_gateway)
        return;
    QVGSConnection::sharedInstance(m_gateway);
    if (m_gateway)
        m_gateway->stateListeners.add(this, &QVAgent::onGatewayStateChanged);
}

void QVAgent::detachGateway()
{
    if (!m_gateway)
        return;
    m_gateway->stateListeners.removeTarget(this);
    m_gateway = nullptr;
}

void QVAgent::bindTaskManagerClient()
{
    // A client from an earlier connection goes first: one client at a time.
    dropTaskManagerClient();
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    NSmartPtr<NObject> object;
    factory->createInstance(NNameMatch::ByContent, MQVTaskManagerClient::kClassName, 0, object);
    m_taskManagerClient = NCast<MQVTaskManagerClient>(object.get());
    if (!m_taskManagerClient)
        return;
    // The client may fire on any thread: the calls are delivered to the main
    // thread with their arguments retained.
    m_taskManagerClient->taskListeners().add(this, &QVAgent::onTaskManagerTask, nullptr);
    m_taskManagerClient->failureListeners().add(this, &QVAgent::onTaskManagerFailure, nullptr);
    NSmartPtr<NURL> url;
    NSmartPtr<NString> session, token;
    if (m_gateway) {
        m_gateway->baseURL(url);
        m_gateway->sessionId(session);
        m_gateway->cloudAccessToken(token);
    }
    m_taskManagerClient->setRouteInfo(url, session, token);
}

void QVAgent::dropTaskManagerClient()
{
    if (!m_taskManagerClient)
        return;
    NSmartPtr<MQVTaskManagerClient> client = m_taskManagerClient;
    m_taskManagerClient = nullptr;
    client->taskListeners().removeTarget(this);
    client->failureListeners().removeTarget(this);
    client->stop();
}

void QVAgent::onTaskManagerTask(NSmartPtr<MQVTaskManagerClient> client, NSmartPtr<NDictionary> task)
{
    // A call delivered after the client was dropped is not acted on.
    if (!client || client.get() != m_taskManagerClient.get() || !task)
        return;
    NSmartPtr<QVAgent> hold(this);
    dispatchTask(task);
}

void QVAgent::onTaskManagerFailure(NSmartPtr<MQVTaskManagerClient> client, int32_t code)
{
    NLog(kModule, this, 3, "Got fail from task client: %d", code);
    if (!client || client.get() != m_taskManagerClient.get())
        return;
    if (code != kQVGSResultUnauthorized)
        return;
    NSmartPtr<QVAgent> hold(this);
    dropTaskManagerClient();
    if (m_gateway)
        m_gateway->notifyUnauthorized();
}

void QVAgent::dropGatewayWork()
{
    dropTaskManagerClient();
    for (NSmartPtr<QVGSMessage>* message : { &m_actionMessage, &m_servicesMessage, &m_pongMessage,
             &m_locationMessage, &m_sessionsMessage, &m_chatSessionsMessage }) {
        if (*message) {
            (*message)->cancel();
            *message = nullptr;
        }
    }
    for (NMutableArray* list : { m_chatMessages.get(), m_taskResultMessages.get() }) {
        for (uint64_t i = 0; i < list->count(); ++i) {
            if (QVGSMessage* message = NCast<QVGSMessage>(list->objectAtIndexNoRetain(i)))
                message->cancel();
        }
        list->removeAllObjects();
    }
}

void QVAgent::applyProxySettings(QVAgentSettings* settings)
{
    NSmartPtr<NString> mode;
    settings->stringForKey(kQVAgentProxyMode, mode);
    if (!mode) {
        NProxySettings::setCurrent(nullptr);
        return;
    }
    bool custom = NIsEqual(mode.get(), kQVAgentProxyModeCustom);
    if (custom || NIsEqual(mode.get(), kQVAgentProxyModeHTTP)) {
        NSmartPtr<NString> host, user, password;
        settings->stringForKey(kQVAgentProxyHost, host);
        settings->stringForKey(kQVAgentProxyUsername, user);
        settings->stringForKey(kQVAgentProxyPassword, password);
        int32_t port = settings->intForKey(kQVAgentProxyPort);
        NString* scheme = custom ? NSTR("socks") : NSTR("https");
        NSmartPtr<NProxyInfo> proxy;
        NProxyInfo::create(scheme, host, port, user, password, proxy);
        NSmartPtr<NProxySettingsCustom> list = NMakeObject<NProxySettingsCustom>();
        list->addProxy(proxy);
        NProxySettings::setCurrent(list.get());
        NLog(kModule, this, 3, "Setting global proxy settings to %N://%N:%d %N", scheme, host.get(), port, user.get());
        return;
    }
    NLog(kModule, this, 3, "Setting global proxy settings to use system settings");
    NSmartPtr<NProxySettings> system;
    NProxySettings::newInstance(system);
    NProxySettings::setCurrent(system.get());
}

void QVAgent::gatewayURL(QVAgentSettings* settings, NSmartPtr<NURL>& out)
{
    out = nullptr;
    NSmartPtr<NString> text;
    settings->stringForKey(kQVAgentSettingGSURL1New, text);
    if (text)
        NURL::withString(text, out);
    NSmartPtr<NString> host;
    if (out)
        out->host(host);
    if (out && host && host->length() > 0)
        return;
    NLog(kModule, this, 1, "Bad primary URL, using default");
    NSmartPtr<NString> builtIn;
    if (settings->defaults() && settings->defaults()->defaultsDictionary())
        settings->defaults()->defaultsDictionary()->getString(kQVAgentSettingGSURL1New, builtIn);
    out = nullptr;
    if (builtIn)
        NURL::withString(builtIn, out);
}

void QVAgent::gatewayPermissions(QVAgentSettings* settings, NSmartPtr<NMutableDictionary>& out)
{
    NMutableDictionary::create(out);
    const struct {
        NString* key;
        NString* setting;
    } entries[] = {
        { NSTR("location_reporting"), kQVAgentLocationReporting },
        { NSTR("system_reporting"), kQVAgentSystemReporting },
        { NSTR("system_actions"), kQVAgentSettingSystemActions },
        { NSTR("remote_console"), kQVAgentSettingRemoteConsole },
        { NSTR("screenshot"), kQVAgentSettingScreenshot },
        { NSTR("chat"), kQVAgentSettingChat },
        { NSTR("auto_update"), kQVAgentSettingAutoUpdate },
        { NSTR("allow_hub_settings_update"), kQVAgentAllowHubSettingsUpdate },
    };
    for (const auto& entry : entries) {
        NSmartPtr<NNumber> value;
        agentNumber(settings->boolForKey(entry.setting), value);
        out->setObjectForKey(value, entry.key);
    }
}

void QVAgent::forcedSettingsCarried(QVAgentSettings* settings, NSmartPtr<NMutableDictionary>& out)
{
    // What the registration carries of the forced settings: the trusted
    // users, the permissions and the configuration's version and token.
    NMutableDictionary::create(out);
    NSmartPtr<NObject> aclValue;
    settings->exportValueForKey(kQVAgentACL, aclValue);
    if (aclValue)
        out->setObjectForKey(aclValue, NSTR("acl"));
    NSmartPtr<NMutableDictionary> permissions;
    gatewayPermissions(settings, permissions);
    out->setObjectForKey(permissions, NSTR("permissions"));
    for (NString* key : { kQVAgentConfigVersion, kQVAgentConfigToken }) {
        NSmartPtr<NString> value;
        settings->stringForKey(key, value);
        if (value)
            out->setObjectForKey(value, key);
    }
}

void QVAgent::giveForcedSettings(QVAgentSettings* settings)
{
    NSmartPtr<NObject> aclValue;
    settings->exportValueForKey(kQVAgentACL, aclValue);
    NSmartPtr<NMutableDictionary> permissions, props;
    gatewayPermissions(settings, permissions);
    settings->propsForGateway(props);
    m_gateway->setForcedSettings(NCast<NArray>(aclValue.get()), permissions, m_capabilities, props);
}

void QVAgent::configureGateway(QVAgentSettings* settings, NString* forcedDataCentre)
{
    NSmartPtr<NURL> url;
    gatewayURL(settings, url);
    (void)m_gateway->configure(url, m_productId, m_moduleName, m_version, m_quickConnect ? 2 : 1, nullptr,
        m_deviceUid, m_deviceUidSw, forcedDataCentre);
    giveForcedSettings(settings);
}

bool QVAgent::networkSettingsUnchanged(QVAgentSettings* oldSettings, QVAgentSettings* newSettings)
{
    if (!oldSettings)
        return false;
    for (NString* key : { kQVAgentSettingGSURL1New, kQVAgentSettingAppcastURL, kQVAgentProxyMode, kQVAgentProxyHost,
             kQVAgentProxyUsername, kQVAgentProxyPassword }) {
        if (!agentSameString(oldSettings, newSettings, key))
            return false;
    }
    for (NString* key : { kQVAgentSettingAppcastCheckInterval, kQVAgentProxyPort }) {
        if (oldSettings->intForKey(key) != newSettings->intForKey(key))
            return false;
    }
    return oldSettings->boolForKey(kQVAgentEnableCloudConnections)
        == newSettings->boolForKey(kQVAgentEnableCloudConnections);
}

void QVAgent::applySettings(QVAgentSettings* settings)
{
    if (!settings)
        return;
    NSmartPtr<QVAgent> hold(this);
    NSmartPtr<NObject> copy;
    settings->copy(copy);
    NSmartPtr<QVAgentSettings> newSettings(NCast<QVAgentSettings>(copy.get()));
    if (!m_started) {
        m_settings = newSettings;
        return;
    }
    if (networkSettingsUnchanged(m_settings, newSettings)) {
        // Forced settings that put nothing new into the registration would
        // only register again for nothing.
        NSmartPtr<NMutableDictionary> before, after;
        forcedSettingsCarried(m_settings, before);
        forcedSettingsCarried(newSettings, after);
        m_settings = newSettings;
        if (m_gateway && !before->isEqual(after))
            giveForcedSettings(m_settings);
    } else {
        NSmartPtr<NString> gateway, appcast;
        newSettings->stringForKey(kQVAgentSettingGSURL1New, gateway);
        newSettings->stringForKey(kQVAgentSettingAppcastURL, appcast);
        NLog(kModule, this, 3, "setGSURL: [%N], appcast: [%N] (interval %d).", gateway.get(), appcast.get(),
            newSettings->intForKey(kQVAgentSettingAppcastCheckInterval));
        if (m_gateway) {
            NLog(kModule, this, 3, "network settings changed, reconnecting.");
            m_gateway->stop();
            dropGatewayWork();
        }
        applyProxySettings(newSettings);
        if (newSettings->boolForKey(kQVAgentEnableCloudConnections)) {
            attachGateway();
            if (m_gateway) {
                configureGateway(newSettings, nullptr);
                m_gateway->stateListeners.removeTarget(this);
                m_gateway->start();
                m_gateway->stateListeners.add(this, &QVAgent::onGatewayStateChanged);
            }
        } else {
            detachGateway();
            dropGatewayWork();
        }
        m_settings = newSettings;
    }
    if (m_agentServerDesktop)
        m_agentServerDesktop->setSettings(m_settings, m_quickConnect);
    if (m_quickConnect)
        onServicesChanged(nullptr);
    else if (m_started)
        startServiceUpdater();
    publishBonjour();
    if (!checkAccessCode())
        fireStateChanged();
    fireSettingsChanged();
}

void QVAgent::changeComputerId()
{
    NLog(kModule, this, 3, "Changing computer id");
    NSmartPtr<NDeviceInfo> device;
    NDeviceInfo::sharedInstance(device);
    if (device) {
        device->regenerateSoftwareDeviceUID();
        NSmartPtr<NString> uid;
        device->copySoftwareDeviceUID(uid);
        if (uid)
            m_deviceUidSw = uid;
    }
    if (!m_gateway || !m_settings)
        return;
    m_gateway->stop();
    configureGateway(m_settings, nullptr);
    m_gateway->start();
}

void QVAgent::sessionAction(NString* sessionId, NString* action, NObject* argument)
{
    NLog(kModule, this, 3, "session action: %N.", action);
    if (m_agentServer)
        m_agentServer->sessionAction(sessionId, action, argument);
}

uint64_t QVAgent::terminateSessions(int32_t code, NString* text)
{
    auto* server = NCast<QVAgentServer>(m_agentServer.get());
    return server ? server->terminateSessions(code, text) : 0;
}

bool QVAgent::isGatewayUpToDate()
{
    auto* server = NCast<QVAgentServer>(m_agentServer.get());
    return !server || server->isGatewayUpToDate();
}

void QVAgent::agentServerForTesting(NSmartPtr<QVAgentServer>& out)
{
    out = NCast<QVAgentServer>(m_agentServer.get());
}

void QVAgent::updateSessionAgents(NDictionary* agents)
{
    if (m_agentServerDesktop)
        m_agentServerDesktop->updateSessionAgents(agents);
}

void QVAgent::cancelAllTasks()
{
    NSmartPtr<NMutableArray> tokens;
    m_tasks->allKeys(tokens);
    for (uint64_t i = 0; tokens && i < tokens->count(); ++i) {
        NObject* token = tokens->objectAtIndexNoRetain(i);
        NLog(kModule, this, 3, "cancelling task %N", token);
        NSmartPtr<NObject> task;
        m_tasks->objectForKey(token, task);
        if (MCancellable* cancellable = NCast<MCancellable>(task.get()))
            cancellable->cancel();
    }
    m_tasks->removeAllObjects();
}

void QVAgent::onGatewayStateChanged(QVGSConnection* connection)
{
    NSmartPtr<QVAgent> hold(this);
    NLog(kModule, this, 2, "GS conn state: %N", connection->connectionStateName());
    if (connection->isConnected() && m_settings) {
        startActionPoll(true);
        m_settings->setACL(connection->validatedACL);
        NSmartPtr<NArray> teams;
        agentImmutableCopy(connection->teams.get(), teams);
        m_settings->setObjectForKey(teams, kQVAgentTeams);
        if (m_agentServerDesktop)
            m_agentServerDesktop->setSettings(m_settings, m_quickConnect);
        m_machineName = connection->machineName;
        if (m_servicesReport)
            m_servicesPending = true;
        if (!m_quickConnect) {
            m_sessionsPending = true;
            readSystemSessions(m_systemSessions);
        }
        sendPendingReports();
        // What an update launched before a restart did; the quick-connect
        // application never runs one.
        if (!m_quickConnect)
            sendPostMortem();
        bindTaskManagerClient();
    } else {
        dropGatewayWork();
    }
    publishBonjour();
    fireStateChanged();
}

void QVAgent::onServicesChanged(NArray* services)
{
    NSmartPtr<QVAgent> hold(this);
    servicesChanged.invoke(this);
    if (m_agentServerDesktop)
        m_agentServerDesktop->setServices(services);
    NSmartPtr<NMutableArray> report;
    NMutableArray::create(report);
    for (uint64_t i = 0; services && i < services->count(); ++i) {
        auto* desc = NCast<QVAgentServiceDesc>(services->objectAtIndexNoRetain(i));
        if (!desc || !desc->serviceIsOnline())
            continue;
        NSmartPtr<NMutableDictionary> entry;
        NMutableDictionary::create(entry);
        entry->setObjectForKey(desc->serviceType(), NSTR("type"));
        NSmartPtr<NNumber> port;
        NNumber::withInt(desc->servicePort(), port);
        entry->setObjectForKey(port, NSTR("port"));
        report->addObject(entry);
    }
    for (const auto& own : { std::make_pair(kQVAgentSettingQVP2, NSTR("qvp")),
             std::make_pair(kQVAgentSettingQVPFT, NSTR("qvp_ft")) }) {
        if (!m_settings || !m_settings->boolForKey(own.first))
            continue;
        NSmartPtr<NMutableDictionary> entry;
        NMutableDictionary::create(entry);
        entry->setObjectForKey(own.second, NSTR("type"));
        NSmartPtr<NNumber> port;
        NNumber::withInt(0, port);
        entry->setObjectForKey(port, NSTR("port"));
        report->addObject(entry);
    }
    if (m_servicesReport && m_servicesReport->isEqual(report))
        return;
    if (m_servicesMessage) {
        m_servicesMessage->cancel();
        m_servicesMessage = nullptr;
    }
    m_servicesPending = true;
    agentImmutableCopy<NArray>(report.get(), m_servicesReport);
    sendPendingReports();
}

void QVAgent::onServiceUpdaterChanged(NSmartPtr<QVAgentServiceUpdater>, NSmartPtr<NArray> services)
{
    onServicesChanged(services);
}

void QVAgent::startServiceUpdater()
{
    if (!m_serviceUpdater) {
        m_serviceUpdater = NMakeObject<QVAgentServiceUpdater>(kServiceFoundPeriod, kServiceRetryPeriod);
        m_serviceUpdater->servicesUpdated.addWeak(this, &QVAgent::onServiceUpdaterChanged);
    }
    m_serviceUpdater->configure(m_settings);
    m_serviceUpdater->start();
}

void QVAgent::copyServices(NSmartPtr<NArray>& out)
{
    out = m_serviceUpdater ? static_cast<NArray*>(m_serviceUpdater->services()) : nullptr;
}

void QVAgent::readSystemSessions(NSmartPtr<NArray>& out)
{
    NSmartPtr<NMutableArray> list;
    NMutableArray::create(list);
    out = list.get();
    // A quick-connect agent reports no user sessions.
    if (m_quickConnect)
        return;
    NSmartPtr<NSystemSessionsManager> manager;
    NSystemSessionsManager::sharedInstance(manager);
    NSmartPtr<NArray> sessions;
    if (manager)
        manager->copySessions(sessions);
    for (uint64_t i = 0; sessions && i < sessions->count(); ++i) {
        NSystemSession* session = NCast<NSystemSession>(sessions->objectAtIndexNoRetain(i));
        if (!session)
            continue;
        NSmartPtr<NMutableDictionary> entry;
        NMutableDictionary::create(entry);
        NSmartPtr<NString> identifier, user, longUser;
        session->copyIdentifier(identifier);
        session->copyUserName(user);
        session->copyLongUserName(longUser);
        if (identifier)
            entry->setObjectForKey(identifier, NSTR("systemSessionID"));
        if (user)
            entry->setObjectForKey(user, NSTR("username"));
        NSmartPtr<NNumber> console;
        agentNumber(session->isOnConsole(), console);
        entry->setObjectForKey(console, NSTR("isOnConsole"));
        if (longUser)
            entry->setObjectForKey(longUser, NSTR("longUsername"));
        list->addObject(entry);
    }
}

void QVAgent::onSystemSessionsChanged(NNotification*)
{
    NSmartPtr<NArray> sessions;
    readSystemSessions(sessions);
    if (m_systemSessions && m_systemSessions->isEqual(sessions))
        return;
    NLog(kModule, this, 3, "system sessions changed, setting pending flag.");
    if (m_sessionsMessage) {
        NLog(kModule, this, 3, "canceling pending SystemSessionsChange message.");
        m_sessionsMessage->cancel();
        m_sessionsMessage = nullptr;
    }
    m_sessionsPending = true;
    m_systemSessions = sessions;
    sendPendingReports();
}

void QVAgent::onRemoteClientsChanged(NSmartPtr<MQVAgentServerDesktop>, NSmartPtr<NArray> clients)
{
    NLog(kModule, this, 3, "Remote clients: ");
    for (uint64_t i = 0; clients && i < clients->count(); ++i) {
        NDictionary* client = NCast<NDictionary>(clients->objectAtIndexNoRetain(i));
        if (!client)
            continue;
        NSmartPtr<NObject> sessionId;
        client->objectForKey(NSTR("sessionID"), sessionId);
        if (!sessionId) {
            NLog(kModule, this, 3, "%N", client);
            continue;
        }
        NSmartPtr<NObject> copy;
        client->mutableCopy(copy);
        NSmartPtr<NMutableDictionary> shown(NCast<NMutableDictionary>(copy.get()));
        shown->setObjectForKey(NSTR("--redacted--"), NSTR("sessionID"));
        NLog(kModule, this, 3, "%N", shown.get());
    }
    NLog(kModule, this, 3, "End of remote clients");
    agentImmutableCopy(clients.get(), m_remoteClients);
    fireStateChanged();
}

void QVAgent::onAskAuthWanted(NSmartPtr<QVAgentServer> agentServer, NSmartPtr<QVPServer> server,
    NSmartPtr<QVPServerAuthCredentials> credentials)
{
    NLog(kModule, this, 3, "server wants auth.");
    askAuth.invoke(agentServer.get(), server.get(), credentials.get());
}

void QVAgent::onElevationWanted(NSmartPtr<QVAgentServer> agentServer, NSmartPtr<QVPServer> server,
    NSmartPtr<QVPServerAuthCredentials> credentials)
{
    NLog(kModule, this, 3, "server wants elevation");
    askElevation.invoke(agentServer.get(), server.get(), credentials.get());
}

void QVAgent::onAskAuthEnded(NSmartPtr<QVAgentServer> agentServer, NSmartPtr<QVPServer> server,
    NSmartPtr<QVPServerAuthCredentials> credentials)
{
    NLog(kModule, this, 3, "an approval request ended.");
    askAuthEnded.invoke(agentServer.get(), server.get(), credentials.get());
}

void QVAgent::onLockWorkstationWanted(NSmartPtr<QVAgentServer>, NSmartPtr<NString> systemSessionId)
{
    NLog(kModule, this, 3, "task wants session agent.");
    NSmartPtr<NGUID> guid;
    NGUID::create(guid);
    NSmartPtr<NString> token;
    if (guid)
        guid->string(token);
    NSmartPtr<NNumber> yes;
    NNumber::withBool(true, yes);
    NSmartPtr<NMutableDictionary> action;
    NMutableDictionary::create(action);
    action->setObjectForKey(NSTR("system"), NSTR("action"));
    action->setObjectForKey(token.get(), NSTR("token"));
    action->setObjectForKey(NSTR("lockWorkstation"), NSTR("action_type"));
    action->setObjectForKey(yes.get(), NSTR("discard_result"));
    action->setObjectForKey(systemSessionId.get(), NSTR("systemSessionID"));
    NSmartPtr<QVAgent> hold(this);
    sessionAgentWanted.invoke(this, action.get());
}

void QVAgent::onListenAddressesChanged(NSmartPtr<MQVAgentServerDesktop>, NSmartPtr<NArray> addresses)
{
    agentImmutableCopy(addresses.get(), m_listenAddresses);
    fireStateChanged();
}

void QVAgent::checkConnectivity(NURL* gatewayURL, NObject* context)
{
    m_connectivityContext = context;
    if (m_connectivityCheck)
        m_connectivityCheck->listeners.removeTarget(this);
    m_connectivityCheck = NMakeObject<QVGSConnectivityCheck>();
    (void)m_connectivityCheck->configure(gatewayURL, m_productId, m_moduleName, m_version, m_quickConnect ? 2 : 1,
        nullptr, m_deviceUid, m_deviceUidSw);
    m_connectivityCheck->listeners.add(this, &QVAgent::onConnectivityChecked);
    m_connectivityCheck->start();
}

void QVAgent::onConnectivityChecked(int32_t state)
{
    NSmartPtr<QVAgent> hold(this);
    NSmartPtr<NObject> context = m_connectivityContext;
    connectivityChecked.invoke(context, state);
}

void QVAgent::checkSystemAccount(NString* user, NString* password, NObject* context)
{
    NSmartPtr<QVAgent> hold(this);
    NSmartPtr<NSystemAuth> auth;
    NClassFactory::newInstanceOf(auth);
    int32_t result = kNResultFail;
    if (auth) {
        bool verified = false;
        NSmartPtr<NString> domain;
        NResult checked = auth->authenticate(user, nullptr, password, &verified, domain);
        result = checked.m_code < 0 ? checked.m_code : (verified ? 0 : -1);
    } else {
        NLog(kModule, this, 1, "no local account check in this system");
    }
    systemAccountChecked.invoke(context, result);
}

void QVAgent::checkSettingsPassword(NString* password, NObject* context)
{
    NSmartPtr<QVAgent> hold(this);
    NSmartPtr<NString> stored;
    if (m_settings)
        m_settings->stringForKey(kQVAgentSettingsPasswordHash, stored);
    bool equal = (!stored && !password) || (stored && password && NIsEqual(stored.get(), password));
    settingsPasswordChecked.invoke(context, equal ? 0 : -1);
}

NResult QVAgent::launchGuiAgent(NObject* session, NObject* params)
{
    NLog(kModule, this, 3, "launching gui agent in [%N] with params [%N].", session, params);
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    NSmartPtr<NObject> kickstarter;
    factory->createInstance(NNameMatch::ByContent, "QVAgentKickstarter", 0, kickstarter);
    if (!kickstarter) {
        NLog(kModule, this, 1, "no session-agent kickstarter in this system");
        return NResult { kNResultNotFound };
    }
    return NResult { kNResultNotImplemented };
}

void QVAgent::crashForTesting()
{
    NLog(kModule, this, 2, "crashing intentionally");
    // A trap signal, as a breakpoint would give; __builtin_trap() would be an
    // illegal instruction instead.
    raise(SIGTRAP);
}

void QVAgent::generateAccessCode(int32_t count, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (m_codeSource) {
        (void)::generateAccessCode(m_codeSource, count, out);
        return;
    }
    if (!m_random)
        m_random = NMakeObject<QVAccessCodeGenerator>();
    (void)m_random->generate(count, out);
}

bool QVAgent::checkAccessCode()
{
    if (!m_settings)
        return false;
    QVAgentAccessCodeSettings info = m_settings->accessCodeInfo();
    if (info.m_mode != kQVAccessCodeModeAutomatic)
        return false;
    double time = now();
    if (info.m_accessCodeHash && !info.hasExpiredAt(time))
        return false;
    NLog(kModule, this, 3, "access code expired, updating");
    NSmartPtr<NString> code;
    generateAccessCode(kQVAccessCodeLength, code);
    if (!code) {
        // Never a predictable code: the next check tries again.
        NLog(kModule, this, 1, "no access code could be made; the next check tries again");
        return false;
    }
    QVAgentAccessCodeSettings renewed;
    renewed.m_mode = m_settings->accessCodeMode();
    renewed.m_expirationTimeout = m_settings->accessCodeExpirationTimeout();
    hashAccessCode(code, renewed.m_accessCodeHash);
    renewed.m_accessCode = code;
    renewed.m_lastUpdateTS = time;
    m_settings->setAccessCodeInfo(renewed);
    if (m_agentServerDesktop)
        m_agentServerDesktop->setSettings(m_settings, m_quickConnect);
    fireStateChanged();
    return true;
}

void QVAgent::accessCodeTimerFired(NTimer*)
{
    checkAccessCode();
}

void QVAgent::accessCodeDue(uint64_t generation)
{
    if (generation == m_timerGeneration)
        checkAccessCode();
}
