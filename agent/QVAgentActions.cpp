// The agent's gateway work: the "agentaction" long poll and its dispatch,
// the tunnel connection requests, and the reports (services, sessions,
// location, chat, task results, renames). Main thread only, like QVAgent.

#include "agent/QVAgent.h"

#include "ZuShared/coding/NBase64.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/mac/NBonjourPublisher.h"
#include "ZuShared/mac/NDeviceInfo.h"
#include "ZuShared/system/NLog.h"
#include "agent/QVAgentPrefs.h"
#include "agent/QVAgentServer.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVASettingsManager.h"
#include "agent/QVAgentSettingsKeys.h"
#include "protocol/QVPServerParams.h"
#include "transport/QVGSConnection.h"
#include "transport/QVGSMessage.h"

#define kModule "QVAgent"

namespace {

// Stands for the connecting party when the gateway names none.
#define kAgentUnknownViewer NSTR("unknown-viewer")

// A mutable copy of the dictionary with each present key's value replaced
// by "--redacted--", for the log.
void agentActionRedacted(NDictionary* action, std::initializer_list<NString*> keys, NSmartPtr<NMutableDictionary>& out)
{
    NSmartPtr<NObject> copy;
    action->mutableCopy(copy);
    out = NCast<NMutableDictionary>(copy.get());
    if (!out)
        return;
    for (NString* key : keys) {
        NSmartPtr<NObject> value;
        out->objectForKey(key, value);
        if (value)
            out->setObjectForKey(NSTR("--redacted--"), key);
    }
}

// The stream key: data as it is, or the Base64 text's bytes; null when
// neither gives one.
void agentActionCryptKey(NDictionary* action, NSmartPtr<NData>& out)
{
    out = nullptr;
    NSmartPtr<NObject> value;
    action->objectForKey(NSTR("cryptkey"), value);
    if (NData* data = NCast<NData>(value.get())) {
        out = data;
    } else if (NString* text = NCast<NString>(value.get())) {
        NBase64Decode(text, out);
    }
    if (out && out->length() == 0)
        out = nullptr;
}

bool agentActionFlag(NDictionary* action, NString* key, bool* out)
{
    NSmartPtr<NNumber> value;
    action->getNumber(key, value);
    if (!value)
        return false;
    *out = value->boolValue();
    return true;
}

} // namespace

void QVAgent::sendReport(NString* name, NDictionary* params, void (QVAgent::*reply)(QVGSMessage*, NDictionary*),
    NSmartPtr<QVGSMessage>& out, void (QVAgent::*failure)(QVGSMessage*, int32_t))
{
    out = nullptr;
    if (!m_gateway)
        return;
    m_gateway->newMessage(name, params, false, out);
    out->replyListeners.add(this, reply);
    if (failure)
        out->failureListeners.add(this, failure);
    out->send();
}

void QVAgent::startActionPoll(bool renewTimestamp)
{
    NLog(kModule, this, 3, "start action, renew ts [%d].", renewTimestamp ? 1 : 0);
    if (renewTimestamp)
        m_actionTimestamp = now();
    if (!m_gateway)
        return;
    NSmartPtr<NMutableDictionary> params;
    NMutableDictionary::create(params);
    NSmartPtr<NNumber> stamp;
    NNumber::withDouble(m_actionTimestamp, stamp);
    params->setObjectForKey(stamp, NSTR("ts"));
    // One poll at a time: the one it replaces answers nobody.
    if (m_actionMessage)
        m_actionMessage->cancel();
    m_gateway->newMessage(NSTR("agentaction"), params, true, m_actionMessage);
    m_actionMessage->setTimeout(m_actionPollTimeout);
    m_actionMessage->replyListeners.add(this, &QVAgent::onActionReply);
    m_actionMessage->timeoutListeners.add(this, &QVAgent::onActionTimeout);
    m_actionMessage->send();
}

void QVAgent::onActionTimeout(QVGSMessage*)
{
    NLog(kModule, this, 3, "didTimeoutAction");
    startActionPoll(false);
}

void QVAgent::onActionReply(QVGSMessage* message, NDictionary* reply)
{
    NSmartPtr<QVAgent> hold(this);
    NSmartPtr<NString> type;
    if (reply)
        reply->getString(NSTR("msgtype"), type);
    if (message->result() != 0 || !type) {
        NLog(kModule, this, 2, "bad action message, status %d", message->result());
        if (m_gateway)
            m_gateway->scheduleReconnect(kQVGSReconnectServer);
        return;
    }
    std::string kind = type->stdString();
    if (kind == "tunnelconnect") {
        (void)tunnelConnect(reply);
    } else if (kind == "ping") {
        NLog(kModule, this, 3, "ping %N", reply);
        sendReport(NSTR("agentpong"), nullptr, &QVAgent::onPongReply, m_pongMessage);
    } else if (kind == "accesscode") {
        NSmartPtr<NMutableDictionary> shown;
        agentActionRedacted(reply, { NSTR("code"), NSTR("accesscode"), NSTR("hash") }, shown);
        NLog(kModule, this, 3, "accesscode %N", shown.get());
        NLog(kModule, this, 3, "ignoring.");
    } else if (kind == "updateacl") {
        handleUpdateACL(reply);
    } else if (kind == "update_settings") {
        handleUpdateSettings(reply);
    } else if (kind == "reportlocation") {
        NLog(kModule, this, 3, "reportlocation");
        locationWanted.invoke(this);
    } else if (kind == "timeout") {
        // The gateway had nothing for us.
    } else if (kind == "badges_update") {
        NSmartPtr<NDictionary> counters;
        reply->getDictionary(NSTR("counters"), counters);
        if (counters) {
            NSmartPtr<NMutableDictionary> query, message;
            NMutableDictionary::create(query);
            query->setObjectForKey(NSTR("set-unread-counts"), NSTR("query"));
            query->setObjectForKey(counters, NSTR("counts"));
            NSmartPtr<NMutableArray> content;
            NMutableArray::create(content);
            content->addObject(query);
            NMutableDictionary::create(message);
            message->setObjectForKey(NSTR("iq"), NSTR("tag"));
            message->setObjectForKey(content, NSTR("content"));
            chatMessagesReceived.invoke(message.get());
        }
    } else if (kind == "chat") {
        chatMessagesReceived.invoke(reply);
    } else if (kind == "task") {
        NLog(kModule, this, 3, "task %N", reply);
        dispatchTask(reply);
    } else if (kind == "name_changed") {
        NLog(kModule, this, 3, "name_changed %N", reply);
        reply->getString(NSTR("name"), m_machineName);
        publishBonjour();
        fireStateChanged();
    } else {
        NLog(kModule, this, 3, "unknown action type %N, ignoring", type.get());
    }
    // An action may have stopped the agent or dropped the gateway work; the
    // next Connected state opens the poll again then.
    if (m_started && m_gateway && m_gateway->isConnected())
        startActionPoll(true);
}

void QVAgent::handleUpdateACL(NDictionary* reply)
{
    NLog(kModule, this, 3, "updateacl %N", reply);
    NSmartPtr<NArray> users, teams;
    reply->getArray(NSTR("users"), users);
    if (!users)
        return;
    NSmartPtr<QVAgentSettings> settings;
    copySettings(settings);
    if (!settings)
        return;
    settings->setACL(users);
    reply->getArray(NSTR("teams"), teams);
    NSmartPtr<NObject> teamsCopy;
    if (teams)
        teams->copy(teamsCopy);
    settings->setObjectForKey(teamsCopy, kQVAgentTeams);
    applySettings(settings);
}

void QVAgent::handleUpdateSettings(NDictionary* reply)
{
    // The pushed settings may hold secrets (proxy password, codes): the log
    // shows their kind only.
    NSmartPtr<NObject> pushed;
    reply->objectForKey(NSTR("settings"), pushed);
    NSmartPtr<NMutableDictionary> shown;
    agentActionRedacted(reply, { NSTR("settings") }, shown);
    NLog(kModule, this, 3, "update_settings %N", shown.get());
    if (!m_settings || !m_settings->boolForKey(kQVAgentAllowHubSettingsUpdate)) {
        NLog(kModule, this, 2, "hub settings update is disabled");
        return;
    }
    // The gateway sends the settings as INI text or as a dictionary of
    // values; both are imported the same way, into a copy that is applied
    // only when the whole import succeeded.
    NSmartPtr<QVAgentSettings> copy;
    copySettings(copy);
    if (!copy)
        return;
    NSmartPtr<QVASettingsManager> manager = NMakeObject<QVASettingsManager>();
    NSmartPtr<NMutableArray> schema;
    QVAgentPrefs::schema(kQVAgentPrefsVariantFull, true, schema);
    bool imported = false;
    if (NDictionary* values = NCast<NDictionary>(pushed)) {
        imported = manager->importDictionary(schema, values, copy);
    } else {
        NSmartPtr<NData> data;
        if (NString* text = NCast<NString>(pushed))
            text->dataUsingEncoding(kNStringEncodingUTF8, data);
        else
            data = NCast<NData>(pushed);
        NSmartPtr<NData> digest;
        imported = manager->importData(schema, data, copy, digest);
    }
    if (!imported) {
        NSmartPtr<NString> error;
        manager->errorMessage(error);
        NLog(kModule, this, 1, "There was an error in settings %N", error.get());
        return;
    }
    NLog(kModule, this, 2, "Settings parsed successfully");
    applySettings(copy);
}

int32_t QVAgent::tunnelConnect(NDictionary* action)
{
    if (!action)
        return -1;
    NSmartPtr<NString> token, ticket, crypt, machineUid;
    NSmartPtr<NArray> tunnels;
    NSmartPtr<NDictionary> userInfo, info;
    action->getString(NSTR("token"), token);
    action->getString(NSTR("ticket"), ticket);
    action->getArray(NSTR("tunnels"), tunnels);
    action->getString(NSTR("crypt"), crypt);
    NSmartPtr<NData> key;
    agentActionCryptKey(action, key);
    if (!key) {
        NLog(kModule, this, 2, "crypt key is missing, failing");
        return -1;
    }
    action->getDictionary(NSTR("userinfo"), userInfo);
    action->getString(NSTR("machineuid"), machineUid);
    NLog(kModule, this, 2, "got connection request from %N", machineUid.get());
    NSmartPtr<NMutableDictionary> shown;
    agentActionRedacted(action, { NSTR("cryptkey"), NSTR("token"), NSTR("ticket") }, shown);
    NLog(kModule, this, 3, "tunnelconnect %N", shown.get());
    // Neither the broker nor the protocol server reads the cipher's name.
    NLog(kModule, this, 3, "stream cipher %N", crypt.get());

    NSmartPtr<QVPServerParams> params;
    QVPServerParams::create(params);
    params->setToken(token);
    NSmartPtr<NString> computerId;
    copyComputerId(computerId);
    params->setHostMachineUid(computerId);
    params->setTicket(ticket);
    params->setMachineUid(machineUid ? machineUid.get() : kAgentUnknownViewer);
    params->setTunnels(tunnels, key);
    params->setQC(m_quickConnect);
    bool flag = false;
    if (agentActionFlag(action, NSTR("forcibly"), &flag))
        params->m_forcibly = flag;
    if (agentActionFlag(action, NSTR("disableOnDisconnect"), &flag))
        params->m_disableOnDisconnect = flag;
    if (userInfo) {
        NSmartPtr<NObject> copy;
        userInfo->mutableCopy(copy);
        NSmartPtr<NMutableDictionary> session(NCast<NMutableDictionary>(copy.get()));
        if (session && machineUid)
            session->setObjectForKey(machineUid, NSTR("machineuid"));
        params->m_sessionInfo = session.get();
    } else {
        // Without user information the agent server takes its "no user
        // info" path: the session carries no user details.
        NLog(kModule, this, 2, "connection request without user info");
    }
    params->m_rcIntentEnabled = m_settings && m_settings->boolForKey(kQVAgentSettingQVP2);
    params->m_ftIntentEnabled = m_settings && m_settings->boolForKey(kQVAgentSettingQVPFT);
    action->getDictionary(NSTR("info"), info);
    if (!m_agentServer) {
        NLog(kModule, this, 1, "no agent server: connection request refused");
        return -1;
    }
    m_agentServer->connectionRequest(tunnels, params, info);
    return 0;
}

void QVAgent::onPongReply(QVGSMessage*, NDictionary*)
{
}

void QVAgent::sendPendingReports()
{
    if (!m_started || !m_gateway || !m_gateway->isConnected())
        return;
    if (m_servicesPending && m_servicesReport) {
        sendServicesReport();
        return;
    }
    if (m_sessionsPending) {
        sendSessionsReport();
        return;
    }
    if (!m_locationMessage && m_locations)
        sendLocationReport();
}

void QVAgent::sendServicesReport()
{
    NLog(kModule, this, 3, "sending services update.");
    NSmartPtr<NMutableDictionary> params;
    NMutableDictionary::create(params);
    params->setObjectForKey(m_servicesReport, NSTR("services"));
    sendReport(NSTR("svcupdate"), params, &QVAgent::onServicesReply, m_servicesMessage);
}

void QVAgent::onServicesReply(QVGSMessage*, NDictionary*)
{
    NLog(kModule, this, 2, "services updated");
    m_servicesPending = false;
    sendPendingReports();
}

void QVAgent::sendSessionsReport()
{
    NLog(kModule, this, 3, "sending SystemSessionsChange.");
    NSmartPtr<NMutableDictionary> params;
    NMutableDictionary::create(params);
    params->setObjectForKey(m_systemSessions, NSTR("systemSessions"));
    sendReport(NSTR("systemsessionschange"), params, &QVAgent::onSessionsReply, m_sessionsMessage);
    NSmartPtr<QVGSMessage> chat;
    m_gateway->newChatServiceMessage(NSTR("systemsessionschange"), params, chat);
    if (!chat) {
        NLog(kModule, this, 3, "no chat module, not sending session update for chat");
        return;
    }
    chat->setJSON(true);
    chat->replyListeners.add(this, &QVAgent::onChatSessionsReply);
    chat->failureListeners.add(this, &QVAgent::onChatSessionsFailure);
    m_chatSessionsMessage = chat;
    chat->send();
}

void QVAgent::onSessionsReply(QVGSMessage*, NDictionary*)
{
    NLog(kModule, this, 3, "SystemSessionsChange sent.");
    m_sessionsPending = false;
    sendPendingReports();
}

void QVAgent::onChatSessionsReply(QVGSMessage*, NDictionary*)
{
    NLog(kModule, this, 3, "SystemSessionsChange for chat sent.");
}

void QVAgent::onChatSessionsFailure(QVGSMessage*, int32_t code)
{
    NLog(kModule, this, 1, "failed to send SystemSessionsChange for chat, error %d.", code);
}

void QVAgent::sendLocationReport()
{
    NLog(kModule, this, 3, "sending location update");
    NSmartPtr<NMutableArray> fixes;
    NMutableArray::create(fixes);
    for (uint64_t i = 0; m_locations && i < m_locations->count(); ++i) {
        // Fixes arrive in their dictionary form; anything else is no fix.
        if (NDictionary* fix = NCast<NDictionary>(m_locations->objectAtIndexNoRetain(i)))
            fixes->addObject(fix);
        else
            NLog(kModule, this, 2, "location entry %llu is no fix, left out", (unsigned long long)i);
    }
    NSmartPtr<NMutableDictionary> params;
    NMutableDictionary::create(params);
    NSmartPtr<NNumber> status;
    NNumber::withInt(m_locationStatus, status);
    params->setObjectForKey(status, NSTR("status"));
    params->setObjectForKey(fixes, NSTR("locations"));
    if (m_locationMessage)
        m_locationMessage->cancel();
    sendReport(NSTR("locationupdate"), params, &QVAgent::onLocationReply, m_locationMessage);
    m_locations = nullptr;
}

void QVAgent::onLocationReply(QVGSMessage*, NDictionary*)
{
    NLog(kModule, this, 2, "location updated");
    m_locationMessage = nullptr;
}

void QVAgent::setLocations(int32_t status, NArray* locations)
{
    NLog(kModule, this, 3, "setLocations %d", locations ? int32_t(locations->count()) : 0);
    m_locationStatus = status;
    m_locations = nullptr;
    if (locations) {
        NSmartPtr<NObject> copy;
        locations->copy(copy);
        m_locations = NCast<NArray>(copy.get());
    }
    sendPendingReports();
}

int32_t QVAgent::sendChatMessages(NDictionary* messages)
{
    NLog(kModule, this, 3, "Send chat messages");
    if (!m_started)
        return -1;
    if (!m_gateway) {
        NLog(kModule, this, 3, "no gs, we're are off or in direct connection mode");
        return -1;
    }
    NSmartPtr<NMutableDictionary> params;
    NMutableDictionary::create(params);
    params->setObjectForKey(NSTR("send"), NSTR("action"));
    NSmartPtr<NMutableArray> keys;
    if (messages)
        messages->allKeys(keys);
    for (uint64_t i = 0; keys && i < keys->count(); ++i) {
        NSmartPtr<NObject> key, value;
        keys->objectAtIndex(i, key);
        messages->objectForKey(key, value);
        if (value)
            params->setObjectForKey(value, key);
    }
    NSmartPtr<QVGSMessage> chat;
    m_gateway->newMessage(NSTR("chat"), params, false, chat);
    m_chatMessages->addObject(chat);
    chat->replyListeners.add(this, &QVAgent::onChatReply);
    chat->send();
    return 0;
}

void QVAgent::onChatReply(QVGSMessage* message, NDictionary* reply)
{
    NSmartPtr<QVAgent> hold(this);
    NLog(kModule, this, 3, "sending chat message.");
    NSmartPtr<QVGSMessage> keep(message);
    m_chatMessages->removeObject(message);
    chatMessagesReceived.invoke(reply);
}

int32_t QVAgent::sendTaskResults(NDictionary* results)
{
    if (!results)
        return -1;
    NSmartPtr<NDictionary> report(results);
    NSmartPtr<NDictionary> wrapped;
    results->getDictionary(NSTR("executeTask"), wrapped);
    if (wrapped) {
        NSmartPtr<NNumber> status;
        results->getNumber(NSTR("status"), status);
        if (status && status->intValue() == 0) {
            // The person allowed it. The answer arrives from outside the
            // agent, so the wrapped task's permission is checked again: a
            // forged answer must not run what the settings forbid.
            NSmartPtr<NString> tag;
            wrapped->getString(NSTR("action"), tag);
            NSmartPtr<NObject> action, token;
            wrapped->objectForKey(NSTR("action"), action);
            wrapped->objectForKey(NSTR("token"), token);
            if (!taskAllowed(tag)) {
                NLog(kModule, this, 1, "allowed task %N is not permitted by the settings", tag.get());
                sendTaskStatus(-8, action, token);
                return 0;
            }
            if (!runTask(wrapped))
                sendTaskStatus(-5, action, token);
            return 0;
        }
        NSmartPtr<NMutableDictionary> refused;
        NMutableDictionary::create(refused);
        NSmartPtr<NNumber> code, finished;
        NNumber::withInt(status ? status->intValue() : -1, code);
        NNumber::withBool(true, finished);
        refused->setObjectForKey(code, NSTR("status"));
        refused->setObjectForKey(finished, NSTR("finished"));
        for (NString* key : { NSTR("action"), NSTR("token") }) {
            NSmartPtr<NObject> value;
            wrapped->objectForKey(key, value);
            if (value)
                refused->setObjectForKey(value, key);
        }
        report = refused.get();
    }
    if (m_taskResultSink) {
        m_taskResultSink(report);
        return 0;
    }
    if (!m_gateway) {
        NLog(kModule, this, 3, "sendTaskResults: agent is stopped");
        return 0;
    }
    NLog(kModule, this, 3, "sending task result %N", report.get());
    NSmartPtr<QVGSMessage> task;
    m_gateway->newMessage(NSTR("task"), report, false, task);
    task->replyListeners.add(this, &QVAgent::onTaskReply);
    task->send();
    m_taskResultMessages->addObject(task);
    return 0;
}

void QVAgent::onTaskReply(QVGSMessage* message, NDictionary* reply)
{
    NLog(kModule, this, 3, "task msg sent");
    NLog(kModule, this, 3, "%N", reply);
    NSmartPtr<QVGSMessage> keep(message);
    m_taskResultMessages->removeObject(message);
}

void QVAgent::renameMachine(NString* name)
{
    NLog(kModule, this, 3, "Machine rename");
    if (!m_gateway) {
        NLog(kModule, this, 3, "Machine rename: agent is stopped");
        return;
    }
    if (m_renameMessage) {
        m_renameMessage->cancel();
        m_renameMessage = nullptr;
    }
    NSmartPtr<NString> newName(name);
    if (!newName) {
        NSmartPtr<NDeviceInfo> device;
        NDeviceInfo::sharedInstance(device);
        if (device)
            device->copyLocalHostName(newName);
    }
    NSmartPtr<NMutableDictionary> params;
    NMutableDictionary::create(params);
    if (newName)
        params->setObjectForKey(newName, NSTR("name"));
    m_pendingMachineName = newName;
    // A refusal reaches the rename's own handler: without a failure listener
    // the message would take the gateway's answer for a lost connection.
    sendReport(NSTR("machine-rename"), params, &QVAgent::onRenameReply, m_renameMessage, &QVAgent::onRenameFailure);
}

void QVAgent::onRenameReply(QVGSMessage*, NDictionary* reply)
{
    NSmartPtr<QVAgent> hold(this);
    NLog(kModule, this, 3, "did finish machine rename");
    NSmartPtr<NNumber> status;
    if (reply)
        reply->getNumber(NSTR("status"), status);
    int32_t code = status ? status->intValue() : 0;
    if (code != 0) {
        NLog(kModule, this, 3, "failed to set machine name, status %d", code);
        return;
    }
    m_machineName = m_pendingMachineName;
    publishBonjour();
    fireStateChanged();
}

void QVAgent::onRenameFailure(QVGSMessage* message, int32_t code)
{
    NSmartPtr<QVAgent> hold(this);
    if (message->hasGatewayStatus()) {
        // The gateway refuses a name with a non-zero "status", which the
        // message hands here rather than to the reply listeners: an answer
        // all the same, and the connection is fine. The name stays.
        NLog(kModule, this, 3, "did finish machine rename");
        NLog(kModule, this, 3, "failed to set machine name, status %d", code);
        return;
    }
    // No answer came: there is no status to tell. As for the other
    // requests, that is a lost connection.
    NLog(kModule, this, 1, "machine rename got no answer: %d", code);
    if (m_gateway)
        m_gateway->scheduleReconnect(QVGSMessage::failureKindForCode(code));
}

void QVAgent::dropBonjourPublication()
{
    if (!m_bonjourPublication)
        return;
    m_bonjourPublication->listeners.removeTarget(this);
    m_bonjourPublication = nullptr;
}

void QVAgent::publishBonjour()
{
    dropBonjourPublication();
    if (!m_settings || !m_settings->boolForKey(kQVAgentPublishBonjour))
        return;
    bool rc = m_settings->boolForKey(kQVAgentSettingQVP2);
    bool ft = m_settings->boolForKey(kQVAgentSettingQVPFT);
    if (!rc && !ft)
        return;
    if (!m_gateway || !m_gateway->isConnected())
        return;
    NSmartPtr<NBonjourPublisher> publisher;
    NBonjourPublisher::newInstance(publisher);
    if (!publisher) {
        NLog(kModule, this, 3, "no Bonjour publisher available");
        return;
    }
    NSmartPtr<NString> computerId;
    copyComputerId(computerId);
    NSmartPtr<NData> record;
    QVAgentServer::bonjourTXTRecord(computerId, rc, ft, record);
    NSmartPtr<NString> type;
    NString::withUTF8String(kBonjourServiceType, type);
    // Without a name from the gateway the announcement takes the empty
    // name, which the service discovery replaces with the computer's.
    NString* name = m_machineName ? m_machineName.get() : NSTR("");
    NSmartPtr<NBonjourPublication> publication;
    if (publisher->publish(NSTR(""), type, name, 0, kBonjourServicePort, record, publication).failed()
        || !publication) {
        NLog(kModule, this, 3, "did not publish bonjour");
        return;
    }
    m_bonjourPublication = publication;
    // The outcome may come on the publisher's thread: it is delivered to the
    // main thread, where a publication replaced meanwhile is ignored.
    publication->listeners.addWeak(this, &QVAgent::onBonjourPublished, nullptr);
    if (publication->start().failed()) {
        NLog(kModule, this, 3, "did not publish bonjour");
        dropBonjourPublication();
    }
}

void QVAgent::onBonjourPublished(NBonjourPublication* publication, NResult result)
{
    if (!publication || publication != m_bonjourPublication.get())
        return;
    if (result.m_code != 0) {
        NLog(kModule, this, 3, "did not publish bonjour");
        return;
    }
    NLog(kModule, this, 3, "did publish bonjour %N", m_machineName ? m_machineName.get() : NSTR(""));
}
