// The agent server's two descriptions of who is connected: the client
// dictionary of a live protocol server (for the agent's windows) and the
// session dictionary of a session record (for the gateway's connection
// report). Both are built from one snapshot of the server's fields.
#include "agent/QVAgentServer.h"

#include <string>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "agent/QVAgentServerSessionInfo.h"
#include "protocol/QVPAuthRecords.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerParams.h"

#define kModule "QVAgentServer"

namespace {

// Who connected: a uid (identity rules 1 and 3) or an address and port
// (rule 2, a direct connection).
struct AgentClientIdentity {
    NSmartPtr<NString> machineUid;
    NSmartPtr<NString> address;
    int64_t port = -1;
};

void agentClientString(NDictionary* dictionary, const char* key, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!dictionary)
        return;
    NSmartPtr<NString> name;
    NString::withUTF8String(key, name);
    dictionary->getString(name, out);
}

// The port of a direct party's "scheme://address:port" uid; -1 without one.
int64_t agentClientUidPort(NString* uid)
{
    if (!uid)
        return -1;
    std::string text = uid->stdString();
    size_t scheme = text.find("://");
    size_t colon = text.rfind(':');
    if (scheme == std::string::npos || colon == std::string::npos || colon <= scheme + 2 || colon + 1 >= text.size())
        return -1;
    int64_t port = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        port = port * 10 + (text[i] - '0');
        if (port > 65535)
            return -1;
    }
    return port;
}

void agentClientIdentity(const QVPServerSnapshot& snapshot, AgentClientIdentity& out)
{
    QVPServerParams* params = snapshot.params.get();
    if (!params)
        return;
    agentClientString(params->m_sessionInfo, "machineuid", out.machineUid);
    if (out.machineUid)
        return;
    if (params->m_peerAddress) {
        params->m_peerAddress->stringValue(out.address);
        out.port = agentClientUidPort(params->m_machineUid);
        return;
    }
    out.machineUid = params->m_machineUid;
}

// "qvp", "qvp_ft", a relayed local service's own type, or "unknown".
void agentClientServiceType(const QVPServerSnapshot& snapshot, NArray* services, NSmartPtr<NString>& out)
{
    if (snapshot.relayPort < 1) {
        out = snapshot.intent == QVPCmdIntents::kIntentFileTransfer ? NSTR("qvp_ft") : NSTR("qvp");
        return;
    }
    for (uint64_t i = 0; services && i < services->count(); ++i) {
        NDictionary* service = NCast<NDictionary>(services->objectAtIndexNoRetain(i));
        if (!service)
            continue;
        NSmartPtr<NObject> port;
        service->objectForKey(NSTR("port"), port);
        NNumber* number = NCast<NNumber>(port.get());
        NSmartPtr<NString> type;
        agentClientString(service, "type", type);
        if (number && type && number->int64Value() == snapshot.relayPort) {
            out = type;
            return;
        }
    }
    out = NSTR("unknown");
}

bool agentClientIsKoba(NString* type)
{
    return type && (type->isEqual(NSTR("qvp")) || type->isEqual(NSTR("qvp_ft")));
}

void agentClientSet(NMutableDictionary* dictionary, const char* key, NObject* value)
{
    if (!value)
        return;
    NSmartPtr<NString> name;
    NString::withUTF8String(key, name);
    dictionary->setObjectForKey(value, name);
}

void agentClientSetInt(NMutableDictionary* dictionary, const char* key, int64_t value)
{
    NSmartPtr<NNumber> number;
    NNumber::withInt64(value, number);
    agentClientSet(dictionary, key, number.get());
}

void agentClientSetBool(NMutableDictionary* dictionary, const char* key, bool value)
{
    NSmartPtr<NNumber> number;
    NNumber::withBool(value, number);
    agentClientSet(dictionary, key, number.get());
}

void agentClientTokenHex(NData* token, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!token)
        return;
    NSmartPtr<NMutableString> hex;
    token->hexString(hex);
    out = hex.get();
}

void agentClientSetIdentity(NMutableDictionary* dictionary, const AgentClientIdentity& identity)
{
    agentClientSet(dictionary, "machineuid", identity.machineUid);
    agentClientSet(dictionary, "address", identity.address);
    if (identity.address && identity.port >= 0)
        agentClientSetInt(dictionary, "port", identity.port);
}

} // namespace

void QVAgentServer::clientInfoFromSnapshot(const QVPServerSnapshot& snapshot, QVAgentServerSessionInfo* record,
    NArray* services, NSmartPtr<NDictionary>& out)
{
    out = nullptr;
    if (snapshot.authTime == 0)
        return;
    NDictionary* user = snapshot.params ? snapshot.params->m_sessionInfo.get() : nullptr;
    AgentClientIdentity identity;
    agentClientIdentity(snapshot, identity);
    NSmartPtr<NString> type;
    agentClientServiceType(snapshot, services, type);

    NSmartPtr<NMutableDictionary> client;
    NMutableDictionary::create(client);
    NSmartPtr<NString> text;
    agentClientTokenHex(snapshot.sessionToken, text);
    agentClientSet(client, "sessionID", text);
    agentClientString(user, "email", text);
    agentClientSet(client, "userID", text);
    agentClientSetIdentity(client, identity);
    if (identity.address) {
        std::string name = identity.address->stdString();
        if (identity.port >= 0)
            name += ":" + std::to_string(identity.port);
        NString::withStdString(name, kNStringEncodingUTF8, text);
    } else {
        agentClientString(user, "name", text);
    }
    agentClientSet(client, "name", text);
    agentClientSet(client, "systemSessionID", snapshot.selectedSessionID);
    NSmartPtr<NDictionary> image;
    if (user)
        user->getDictionary(NSTR("profileimage"), image);
    if (image) {
        NSmartPtr<NObject> value;
        image->objectForKey(NSTR("data"), value);
        agentClientSet(client, "profileImageData", value);
        image->objectForKey(NSTR("type"), value);
        agentClientSet(client, "profileImageType", value);
    }
    agentClientSetInt(client, "connectTS", snapshot.authTime / 1000000);
    if (type->isEqual(NSTR("qvp")))
        agentClientSetBool(client, "isObserve", snapshot.params->m_observe || snapshot.observing);
    agentClientSet(client, "serviceType", type);
    bool relayed = snapshot.relayPort >= 1;
    agentClientSetInt(client, "oldSessionsDuration",
        relayed || !record ? 0 : record->m_accumulatedDuration / 1000000);
    NSmartPtr<NMutableArray> actions;
    NMutableArray::create(actions);
    if (agentClientIsKoba(type))
        actions->addObject(NSTR("disconnect"));
    agentClientSet(client, "availableActions", actions);
    out = client.get();
}

void QVAgentServer::sessionDescriptionFromSnapshot(QVAgentServerSessionInfo* record, const QVPServerSnapshot* snapshot,
    NArray* services, NSmartPtr<NDictionary>& out)
{
    out = nullptr;
    if (!record)
        return;
    if (record->m_server && (!snapshot || !snapshot->authenticated))
        return;
    NSmartPtr<NMutableDictionary> session;
    NMutableDictionary::create(session);
    NSmartPtr<NString> text;
    agentClientTokenHex(record->m_token, text);
    agentClientSet(session, "sessionID", text);
    if (!record->m_server || !snapshot) {
        agentClientSetBool(session, "isActive", false);
        out = session.get();
        return;
    }
    NDictionary* user = snapshot->params ? snapshot->params->m_sessionInfo.get() : nullptr;
    agentClientString(user, "email", text);
    agentClientSet(session, "userID", text);
    agentClientString(user, "name", text);
    agentClientSet(session, "name", text);
    AgentClientIdentity identity;
    agentClientIdentity(*snapshot, identity);
    agentClientSetIdentity(session, identity);
    agentClientSet(session, "systemSessionID", snapshot->selectedSessionID);
    agentClientSetBool(session, "isActive", record->m_disconnectTime == 0);
    agentClientSetInt(session, "authTS", snapshot->authTime / 1000000);
    NSmartPtr<NString> type;
    agentClientServiceType(*snapshot, services, type);
    agentClientSet(session, "serviceType", type);
    bool relayed = snapshot->relayPort >= 1;
    agentClientSetInt(session, "oldSessionsDuration", relayed ? 0 : record->m_accumulatedDuration / 1000000);
    out = session.get();
}

void QVAgentServer::clientInfo(QVPServer* server, NSmartPtr<NDictionary>& out)
{
    NMutexLocker locker(m_mutex);
    QVPServerSnapshot snapshot;
    server->snapshot(snapshot);
    NSmartPtr<QVAgentServerSessionInfo> record;
    sessionInfoForToken(snapshot.sessionToken, record);
    clientInfoFromSnapshot(snapshot, record, m_services, out);
}

void QVAgentServer::sessionInfoDescription(QVAgentServerSessionInfo* record, NSmartPtr<NDictionary>& out)
{
    NMutexLocker locker(m_mutex);
    out = nullptr;
    if (!record)
        return;
    if (!record->m_server) {
        sessionDescriptionFromSnapshot(record, nullptr, m_services, out);
        return;
    }
    QVPServerSnapshot snapshot;
    record->m_server->snapshot(snapshot);
    sessionDescriptionFromSnapshot(record, &snapshot, m_services, out);
}
