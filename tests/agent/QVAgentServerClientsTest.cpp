// The client and session dictionaries of the agent server, built from
// snapshots of a protocol server, and the session records behind them with
// the gateway's ticket updates.
#include "agent/QVAgentServer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NGUID.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/text/NString.h"
#include "agent/QVAgentServerSessionInfo.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerParams.h"
#include "tests/support/NLogCapture.h"

namespace {

const int64_t kClientsAuthTime = 5000 * 1000000LL + 250000;

NSmartPtr<NData> clientsToken(uint8_t fill)
{
    std::vector<uint8_t> bytes(64, fill);
    NSmartPtr<NData> token;
    NData::withBytes(bytes.data(), bytes.size(), token);
    return token;
}

std::string clientsHex(uint8_t fill)
{
    static const char digits[] = "0123456789abcdef";
    std::string one = { digits[fill >> 4], digits[fill & 15] };
    std::string out;
    for (int i = 0; i < 64; ++i)
        out += one;
    return out;
}

NSmartPtr<NString> clientsText(const std::string& text)
{
    NSmartPtr<NString> out;
    NString::withStdString(text, kNStringEncodingUTF8, out);
    return out;
}

// Each value as comparable text: "s:text", "n:number", "a:[...]", "d:{...}".
std::string clientsShown(NObject* value)
{
    if (NString* text = NCast<NString>(value))
        return "s:" + text->stdString();
    if (NNumber* number = NCast<NNumber>(value))
        return "n:" + std::to_string(number->int64Value());
    if (NArray* array = NCast<NArray>(value)) {
        std::string out = "a:[";
        for (uint64_t i = 0; i < array->count(); ++i)
            out += (i ? "," : "") + clientsShown(array->objectAtIndexNoRetain(i));
        return out + "]";
    }
    if (NData* data = NCast<NData>(value))
        return "data:" + std::to_string(data->length());
    return "?";
}

std::map<std::string, std::string> clientsMap(NDictionary* dictionary)
{
    std::map<std::string, std::string> out;
    if (!dictionary)
        return out;
    NSmartPtr<NMutableArray> keys;
    dictionary->allKeys(keys);
    for (uint64_t i = 0; i < keys->count(); ++i) {
        NString* key = NCast<NString>(keys->objectAtIndexNoRetain(i));
        NSmartPtr<NObject> value;
        dictionary->objectForKey(key, value);
        out[key->stdString()] = clientsShown(value.get());
    }
    return out;
}

struct ClientsCase {
    const char* name;
    QVPServerSnapshot snapshot;
    std::map<std::string, std::string> client;
    std::map<std::string, std::string> session;
};

NSmartPtr<QVPServerParams> clientsParams()
{
    NSmartPtr<QVPServerParams> params;
    QVPServerParams::create(params);
    return params;
}

QVPServerSnapshot clientsSnapshot(uint8_t fill, QVPServerParams* params)
{
    QVPServerSnapshot snapshot;
    snapshot.sessionToken = clientsToken(fill);
    snapshot.authTime = kClientsAuthTime;
    snapshot.intent = 101;
    snapshot.authenticated = true;
    snapshot.stopped = false;
    snapshot.params = params;
    return snapshot;
}

NSmartPtr<NDictionary> clientsUser(bool withUid)
{
    NSmartPtr<NMutableDictionary> user;
    NMutableDictionary::create(user);
    user->setObjectForKey(NSTR("tech@example.net"), NSTR("email"));
    user->setObjectForKey(NSTR("Tech One"), NSTR("name"));
    if (withUid)
        user->setObjectForKey(NSTR("viewer-uid-7"), NSTR("machineuid"));
    NSmartPtr<NMutableDictionary> image;
    NMutableDictionary::create(image);
    static const uint8_t png[4] = { 0x89, 'P', 'N', 'G' };
    NSmartPtr<NData> data;
    NData::withBytes(png, sizeof png, data);
    image->setObjectForKey(data.get(), NSTR("data"));
    image->setObjectForKey(NSTR("png"), NSTR("type"));
    user->setObjectForKey(image.get(), NSTR("profileimage"));
    return NSmartPtr<NDictionary>(user.get());
}

NSmartPtr<NArray> clientsServices()
{
    NSmartPtr<NMutableDictionary> vnc;
    NMutableDictionary::create(vnc);
    vnc->setObjectForKey(NSTR("vnc"), NSTR("type"));
    NSmartPtr<NNumber> port;
    NNumber::withInt(5900, port);
    vnc->setObjectForKey(port.get(), NSTR("port"));
    NSmartPtr<NMutableArray> services;
    NMutableArray::create(services);
    services->addObject(vnc.get());
    return NSmartPtr<NArray>(services.get());
}

} // namespace

TEST(QVAgentServerClients, DictionariesOverSnapshots)
{
    std::vector<ClientsCase> cases;
    {
        NSmartPtr<QVPServerParams> params = clientsParams();
        NSmartPtr<NSocketAddressPosix> address;
        NSocketAddressPosix::createWithString(NSTR("192.168.1.20"), address);
        params->m_peerAddress = address.get();
        params->setMachineUid(NSTR("tcp://192.168.1.20:50512"));
        cases.push_back({ "direct viewer without user info", clientsSnapshot(0x11, params),
            { { "sessionID", "s:" + clientsHex(0x11) }, { "address", "s:192.168.1.20" }, { "port", "n:50512" },
                { "name", "s:192.168.1.20:50512" }, { "connectTS", "n:5000" }, { "isObserve", "n:0" },
                { "serviceType", "s:qvp" }, { "oldSessionsDuration", "n:30" },
                { "availableActions", "a:[s:disconnect]" } },
            { { "sessionID", "s:" + clientsHex(0x11) }, { "address", "s:192.168.1.20" }, { "port", "n:50512" },
                { "isActive", "n:1" }, { "authTS", "n:5000" }, { "serviceType", "s:qvp" },
                { "oldSessionsDuration", "n:30" } } });
    }
    {
        NSmartPtr<QVPServerParams> params = clientsParams();
        params->setMachineUid(NSTR("viewer-1"));
        params->m_sessionInfo = clientsUser(true);
        params->m_observe = true;
        QVPServerSnapshot snapshot = clientsSnapshot(0x22, params);
        snapshot.selectedSessionID = clientsText("console-1");
        cases.push_back({ "gateway viewer with machineuid", snapshot,
            { { "sessionID", "s:" + clientsHex(0x22) }, { "userID", "s:tech@example.net" },
                { "machineuid", "s:viewer-uid-7" }, { "name", "s:Tech One" }, { "systemSessionID", "s:console-1" },
                { "profileImageData", "data:4" }, { "profileImageType", "s:png" }, { "connectTS", "n:5000" },
                { "isObserve", "n:1" }, { "serviceType", "s:qvp" }, { "oldSessionsDuration", "n:30" },
                { "availableActions", "a:[s:disconnect]" } },
            { { "sessionID", "s:" + clientsHex(0x22) }, { "userID", "s:tech@example.net" }, { "name", "s:Tech One" },
                { "machineuid", "s:viewer-uid-7" }, { "systemSessionID", "s:console-1" }, { "isActive", "n:1" },
                { "authTS", "n:5000" }, { "serviceType", "s:qvp" }, { "oldSessionsDuration", "n:30" } } });
    }
    {
        NSmartPtr<QVPServerParams> params = clientsParams();
        params->setMachineUid(NSTR("viewer-2"));
        QVPServerSnapshot snapshot = clientsSnapshot(0x33, params);
        snapshot.relayPort = 5900;
        cases.push_back({ "relayed local service", snapshot,
            { { "sessionID", "s:" + clientsHex(0x33) }, { "machineuid", "s:viewer-2" }, { "connectTS", "n:5000" },
                { "serviceType", "s:vnc" }, { "oldSessionsDuration", "n:0" }, { "availableActions", "a:[]" } },
            { { "sessionID", "s:" + clientsHex(0x33) }, { "machineuid", "s:viewer-2" }, { "isActive", "n:1" },
                { "authTS", "n:5000" }, { "serviceType", "s:vnc" }, { "oldSessionsDuration", "n:0" } } });
    }
    {
        NSmartPtr<QVPServerParams> params = clientsParams();
        params->setMachineUid(NSTR("viewer-3"));
        QVPServerSnapshot snapshot = clientsSnapshot(0x44, params);
        snapshot.intent = 102;
        cases.push_back({ "file-transfer viewer", snapshot,
            { { "sessionID", "s:" + clientsHex(0x44) }, { "machineuid", "s:viewer-3" }, { "connectTS", "n:5000" },
                { "serviceType", "s:qvp_ft" }, { "oldSessionsDuration", "n:30" },
                { "availableActions", "a:[s:disconnect]" } },
            { { "sessionID", "s:" + clientsHex(0x44) }, { "machineuid", "s:viewer-3" }, { "isActive", "n:1" },
                { "authTS", "n:5000" }, { "serviceType", "s:qvp_ft" }, { "oldSessionsDuration", "n:30" } } });
    }
    {
        NSmartPtr<QVPServerParams> params = clientsParams();
        params->setMachineUid(NSTR("viewer-4"));
        QVPServerSnapshot snapshot = clientsSnapshot(0x55, params);
        snapshot.relayPort = 3389;
        cases.push_back({ "relay to a port no service has", snapshot,
            { { "sessionID", "s:" + clientsHex(0x55) }, { "machineuid", "s:viewer-4" }, { "connectTS", "n:5000" },
                { "serviceType", "s:unknown" }, { "oldSessionsDuration", "n:0" }, { "availableActions", "a:[]" } },
            { { "sessionID", "s:" + clientsHex(0x55) }, { "machineuid", "s:viewer-4" }, { "isActive", "n:1" },
                { "authTS", "n:5000" }, { "serviceType", "s:unknown" }, { "oldSessionsDuration", "n:0" } } });
    }
    NSmartPtr<NArray> services = clientsServices();
    for (const ClientsCase& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<QVAgentServerSessionInfo> record = NMakeObject<QVAgentServerSessionInfo>(
            c.snapshot.sessionToken.get(), nullptr, nullptr, nullptr, 30 * 1000000LL);
        // A record of a connected server: any non-null server marks it so.
        NSmartPtr<QVPServer> stand;
        NSmartPtr<NDictionary> client;
        QVAgentServer::clientInfoFromSnapshot(c.snapshot, record, services, client);
        EXPECT_EQ(clientsMap(client), c.client);
        record->m_server = NMakeObject<QVPServer>(nullptr, nullptr, nullptr, nullptr, c.snapshot.params.get(), 2);
        NSmartPtr<NDictionary> session;
        QVAgentServer::sessionDescriptionFromSnapshot(record, &c.snapshot, services, session);
        EXPECT_EQ(clientsMap(session), c.session);
    }
}

// Not yet authorised: no client; authorised but not live is left to the
// caller (it lists live servers only), and its record is described.
TEST(QVAgentServerClients, UnauthorisedAndDisconnected)
{
    NSmartPtr<QVPServerParams> params = clientsParams();
    params->setMachineUid(NSTR("viewer-5"));
    QVPServerSnapshot snapshot = clientsSnapshot(0x66, params);
    snapshot.authTime = 0;
    snapshot.authenticated = false;
    NSmartPtr<NDictionary> out;
    QVAgentServer::clientInfoFromSnapshot(snapshot, nullptr, nullptr, out);
    EXPECT_FALSE(out);

    NSmartPtr<QVAgentServerSessionInfo> record
        = NMakeObject<QVAgentServerSessionInfo>(snapshot.sessionToken.get(), nullptr, nullptr, nullptr, 0);
    record->m_server = NMakeObject<QVPServer>(nullptr, nullptr, nullptr, nullptr, params.get(), 2);
    QVAgentServer::sessionDescriptionFromSnapshot(record, &snapshot, nullptr, out);
    EXPECT_FALSE(out);

    record->disconnect(kClientsAuthTime, kClientsAuthTime + 10 * 1000000LL);
    QVAgentServer::sessionDescriptionFromSnapshot(record, nullptr, nullptr, out);
    EXPECT_EQ(clientsMap(out),
        (std::map<std::string, std::string> { { "sessionID", "s:" + clientsHex(0x66) }, { "isActive", "n:0" } }));
}

// disconnect adds the connected time; a record expires only after strictly
// more than the time-out; the log shows tokens in their short form only.
TEST(QVAgentServerSessionInfo, DisconnectAndExpiry)
{
    NLogCapture log;
    NSmartPtr<QVAgentServerSessionInfo> record
        = NMakeObject<QVAgentServerSessionInfo>(clientsToken(0xab).get(), nullptr, nullptr, nullptr, 10 * 1000000LL);
    const int64_t start = 1000 * 1000000LL;
    record->disconnect(start, start + 20 * 1000000LL);
    EXPECT_EQ(record->m_accumulatedDuration, 30 * 1000000LL);
    EXPECT_EQ(record->m_disconnectTime, start + 20 * 1000000LL);
    EXPECT_FALSE(record->m_server);
    const int64_t gone = record->m_disconnectTime;
    struct Case {
        int64_t after;
        int64_t timeout;
        bool expired;
    };
    const Case cases[] = {
        { 60 * 1000000LL, 60, false },
        { 60 * 1000000LL + 1, 60, true },
        { 0, 0, false },
        { 1, 0, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        EXPECT_EQ(record->isExpired(gone + c.after, c.timeout), c.expired);
    }
    std::string text = log.text();
    EXPECT_NE(text.find("disconnecting session abababababababa..."), std::string::npos);
    EXPECT_EQ(text.find(clientsHex(0xab).substr(0, 16)), std::string::npos);
}

namespace {

NSmartPtr<NDictionary> ticketsEntry(const char* key, const std::string& value)
{
    NSmartPtr<NMutableDictionary> entry;
    NMutableDictionary::create(entry);
    if (key)
        entry->setObjectForKey(clientsText(value), clientsText(key));
    return entry.get();
}

std::string ticketsGUID(QVPServer* server)
{
    NSmartPtr<NGUID> guid;
    server->guid(guid);
    NSmartPtr<NString> text;
    guid->string(text);
    return text->stdString();
}

std::string ticketOf(QVPServer* server)
{
    NSmartPtr<QVPServerParams> params;
    server->params(params);
    return params->m_ticket ? params->m_ticket->stdString() : "-";
}

} // namespace

// The gateway's refreshed tickets land in the params of the sessions it
// names by their protocol server's upper-case GUID text, index by index:
// only authenticated servers of connected records count, an index without a
// ticket or a session token is skipped, and tables of different lengths
// change nothing.
TEST(QVAgentServer, UpdateTicketsByServerGUID)
{
    NSmartPtr<QVAgentServer> agentServer = NMakeObject<QVAgentServer>();
    // A and B authenticated and connected, C not authenticated, D
    // authenticated but its record disconnected.
    std::vector<NSmartPtr<QVPServer>> servers;
    for (int i = 0; i < 4; ++i) {
        NSmartPtr<QVPServer> server = NMakeObject<QVPServer>(nullptr, nullptr, nullptr, nullptr, clientsParams().get(), 2);
        server->setAdmissionForTesting(i != 2, true, true);
        agentServer->recordSession(server, nullptr, nullptr, 0);
        servers.push_back(server);
    }
    NSmartPtr<QVAgentServerSessionInfo> gone;
    agentServer->sessionInfoForServer(servers[3], gone);
    ASSERT_TRUE(gone);
    gone->disconnect(0, 1);
    const std::string a = ticketsGUID(servers[0]), b = ticketsGUID(servers[1]), c = ticketsGUID(servers[2]),
                      d = ticketsGUID(servers[3]);
    std::string lowerA = a;
    for (char& ch : lowerA)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));

    struct Entry {
        const char* key; // null: an empty dictionary; "!": no dictionary
        std::string value;
    };
    struct Case {
        const char* name;
        bool withConnections;
        std::vector<Entry> connections;
        bool withTickets;
        std::vector<Entry> tickets;
        std::string expected; // the tickets of A, B, C and D
        const char* log;
    };
    const Case cases[] = {
        { "no connections", false, {}, true, { { "ticket", "t1" } }, "- - - -", nullptr },
        { "fewer tickets", true, { { "session_token", a } }, true, {}, "- - - -", "src and server token table mismatch!" },
        { "no tickets", true, { { "session_token", a } }, false, {}, "- - - -", "src and server token table mismatch!" },
        { "two sessions", true, { { "session_token", a }, { "session_token", b } }, true,
            { { "ticket", "t1" }, { "ticket", "t2" } }, "t1 t2 - -", "updating ticket of " },
        { "lower-case text", true, { { "session_token", lowerA } }, true, { { "ticket", "t1" } }, "- - - -", nullptr },
        { "not authenticated", true, { { "session_token", c } }, true, { { "ticket", "t1" } }, "- - - -", nullptr },
        { "disconnected record", true, { { "session_token", d } }, true, { { "ticket", "t1" } }, "- - - -", nullptr },
        { "unknown session", true, { { "session_token", "00000000-0000-0000-0000-000000000000" } }, true,
            { { "ticket", "t1" } }, "- - - -", nullptr },
        { "parts missing", true, { { "session_token", a }, { nullptr, "" }, { "session_token", b } }, true,
            { { nullptr, "" }, { "ticket", "t2" }, { "ticket", "t3" } }, "- t3 - -", nullptr },
        { "no dictionaries", true, { { "!", "" }, { "session_token", b } }, true, { { "ticket", "t1" }, { "!", "" } },
            "- - - -", nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const NSmartPtr<QVPServer>& server : servers) {
            NSmartPtr<QVPServerParams> params;
            server->params(params);
            params->setTicket(nullptr);
        }
        auto table = [](const std::vector<Entry>& entries) {
            NSmartPtr<NMutableArray> list;
            NMutableArray::create(list);
            for (const Entry& entry : entries) {
                if (entry.key && std::string(entry.key) == "!")
                    list->addObject(NSTR("not a dictionary"));
                else
                    list->addObject(ticketsEntry(entry.key, entry.value));
            }
            return list;
        };
        NSmartPtr<NMutableDictionary> reply;
        NMutableDictionary::create(reply);
        if (c.withConnections)
            reply->setObjectForKey(table(c.connections), NSTR("connections"));
        NSmartPtr<NMutableArray> tickets = c.withTickets ? table(c.tickets) : NSmartPtr<NMutableArray>();
        NLogCapture log;
        agentServer->updateTickets(reply, tickets);
        EXPECT_EQ(ticketOf(servers[0]) + " " + ticketOf(servers[1]) + " " + ticketOf(servers[2]) + " "
                + ticketOf(servers[3]),
            c.expected);
        if (c.log)
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        if (c.expected == "t1 t2 - -") {
            EXPECT_TRUE(log.contains("updating ticket of " + a));
            EXPECT_TRUE(log.contains("updating ticket of " + b));
        }
    }
}
