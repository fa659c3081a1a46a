// fuzz-link: zu_agent
// The agent server's admission decisions, driven as its protocol servers
// and the person at the host would drive them: viewers come (a gateway
// identity or a direct address, with or without the gateway's user
// information, on the quick-connect path or not), state their intents,
// hand in credentials (the access code right or wrong, a local account, a
// session token of an earlier viewer or made up, the ask-the-person
// methods), are approved or declined, hang up, tickets are refreshed, and
// time passes on an injected clock that also drives the module's timers
// (the slow-down after a failure, the approval time-out, the session
// expiry), so minutes pass in microseconds.
//
// The first two bytes choose the settings (single-session rule, asking
// allowed, trusted viewers without auth, the access code's mode, the
// reconnect time-out); the rest is a sequence of operations. After every
// operation and every timer the target checks what must always hold:
//   - a viewer is admitted only with the right access code, a local account
//     the system accepts (approved by the person on the quick-connect path),
//     no credentials where none were asked for, a session token of a viewer
//     admitted earlier whose session has not ended or expired, or the
//     approval of the person while the question was open;
//   - a party whose ban runs is refused (-8) and nothing of it is admitted
//     by its own attempts, queued ones included;
//   - a party's ban record never shrinks (failures, ban length, ban end)
//     unless a right attempt of that party or the person's approval cleared
//     it, or it aged out; every failure counts once and bans as scheduled;
//   - what the admissions keep is bounded by what the input made;
//   - with the single-session rule, a viewer is let through its intents
//     only when no session exists or one of its own user does;
//   - a refreshed ticket reaches only an admitted viewer the gateway named.
// Each viewer is a real protocol server made by the agent server, with a
// transport that neither reads nor writes (the exchange itself is fuzzed
// elsewhere), so that a viewer costs no threads.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NGUID.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/mac/NSystemAuth.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/qv/QVAgentAccessCodeSettings.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/text/NString.h"
#include "agent/QVATimeBan.h"
#include "agent/QVAgentDefaultsQC.h"
#include "agent/QVAgentServer.h"
#include "agent/QVAgentServerSessionInfo.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"
#include "fuzz/FuzzSupport.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerAuthCredentials.h"
#include "protocol/QVPServerParams.h"
#include "tests/support/NManualRunLoop.h"
#include "tests/support/NScriptedInputStream.h"

namespace {

constexpr const char* kRightCode = "Ab1234";
constexpr const char* kAccountUser = "fuzz-user";
constexpr const char* kAccountPassword = "right-pass";
// A password the scripted system checker answers "logon server down" to.
constexpr const char* kAccountDown = "server-down";
constexpr int64_t kSecond = 1000000;
constexpr size_t kSlots = 8;
constexpr size_t kMaxServers = 16;
constexpr size_t kMaxOperations = 96;
// How long an aged ban record lives after its last failure (the time ban's).
constexpr int64_t kBanRecordLifetime = QVATimeBan::kRecordLifetime;

// The local-account checker the agent server makes through the class
// factory, ahead of the system's: it accepts one account only.
class FuzzSystemAuth : public NSystemAuth {
    N_CLASS(FuzzSystemAuth, NSystemAuth)
public:
    NResult authenticate(NString* user, NString*, NString* password, bool* outVerified,
        NSmartPtr<NString>&) override
    {
        std::string name = user ? user->stdString() : "";
        std::string secret = password ? password->stdString() : "";
        *outVerified = name == kAccountUser && secret == kAccountPassword;
        if (secret == kAccountDown)
            return NResult { -10142 };
        return NResult { kNResultOK };
    }
};

NObject* createFuzzSystemAuth()
{
    return new FuzzSystemAuth();
}

// The access code's hash, made once per code: the key derivation is slow
// by design and not what is tested here.
void fuzzHashCode(NString* code, NSmartPtr<NString>& out)
{
    static std::map<std::string, NSmartPtr<NString>> made;
    out = nullptr;
    if (!code)
        return;
    std::string key = code->stdString();
    auto found = made.find(key);
    if (found == made.end()) {
        NSmartPtr<NString> hash;
        hashAccessCode(code, hash);
        found = made.emplace(key, hash).first;
    }
    out = found->second;
}

// What a protocol server writes: dropped.
class FuzzDrain : public NOutputStream {
    N_CLASS(FuzzDrain, NOutputStream)
public:
    NResult write(const void*, uint64_t length) override { return NResult { int32_t(length) }; }
};

// The bytes of the input, read as operations; zero past the end.
struct FuzzBytes {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t next() { return at < size ? data[at++] : 0; }
};

// A party as the agent server names it (a direct viewer's address, or the
// gateway's machine uid).
struct FuzzIdentity {
    const char* uid;
    const char* address; // null for a gateway viewer
};
constexpr FuzzIdentity kIdentities[] = {
    { "uid-0", nullptr },
    { "uid-1", nullptr },
    { "uid-2", nullptr },
    { "", nullptr },
    { nullptr, "10.0.0.1" },
    { nullptr, "10.0.0.2" },
    { nullptr, "2001:db8::7" },
    { nullptr, "192.168.1.20" },
};

// Why a viewer's attempt deserves admission, decided by the target alone.
enum class Claim {
    None,        // no right credentials
    Direct,      // right code, no credentials where none were asked, a local account on the session path
    Token,       // a session token; right while its session is
    NeedsPerson, // only the person's approval admits it
};

struct FuzzAttempt {
    size_t server;
    Claim claim;
    NSmartPtr<NData> token;
    // Its turn came after the slow-down's wait.
    bool queued = false;
};

struct FuzzViewer {
    NSmartPtr<QVPServer> server;
    NSmartPtr<NInputStream> input;
    std::string party;
    bool qc = false;
    std::vector<int32_t> methods;
    int32_t intent = 101;
    std::string email;
    bool admitted = false;
    // Admission earned: approved by the person (or the session agent).
    bool approved = false;
    // The token's session: running until ended; when it ended, and whether
    // gracefully.
    bool issued = false;
    bool ended = false;
    bool graceful = false;
    int64_t endedAt = 0;
    // The open question to the person: since when, with which credentials.
    bool asking = false;
    int64_t askedAt = 0;
    NSmartPtr<QVPServerAuthCredentials> askCredentials;
};

struct BanSnapshot {
    bool present = false;
    int64_t failures = 0;
    int64_t bannedUntil = 0;
    int64_t banDuration = 0;
    int64_t lastFailure = 0;
};

class FuzzAdmission;

// Receives the agent server's questions to the person and every result.
class FuzzListener : public NObject {
    N_CLASS(FuzzListener, NObject)
public:
    void approval(NSmartPtr<QVAgentServer>, NSmartPtr<QVPServer> server, NSmartPtr<QVPServerAuthCredentials> credentials);
    void elevation(NSmartPtr<QVAgentServer>, NSmartPtr<QVPServer> server, NSmartPtr<QVPServerAuthCredentials> credentials);
    FuzzAdmission* owner = nullptr;
};

class FuzzAdmission {
public:
    explicit FuzzAdmission(FuzzBytes& bytes)
        : m_bytes(bytes)
    {
        m_clock = 7000 * kSecond;
        m_loop = NMakeObject<NManualRunLoop>([this] { return m_clock; });
        m_agent = NMakeObject<QVAgentServer>();
        m_agent->setAppNapForTesting(nullptr);
        m_agent->setClockForTesting([this] { return m_clock; });
        m_agent->setCodeHasherForTesting(&fuzzHashCode);
        m_agent->setRunLoopForTesting(m_loop);
        m_agent->setAuthResultHookForTesting([this](QVPServer* server, int32_t result) { onResult(server, result); });
        m_listener = NMakeObject<FuzzListener>();
        m_listener->owner = this;
        m_agent->askAuthWanted.add(m_listener.get(), &FuzzListener::approval);
        m_agent->elevationWanted.add(m_listener.get(), &FuzzListener::elevation);
        m_agent->timeBanForTesting(m_timeBan);
        applySettings();
    }

    ~FuzzAdmission()
    {
        m_agent->askAuthWanted.removeTarget(m_listener.get());
        m_agent->elevationWanted.removeTarget(m_listener.get());
        m_agent->setAuthResultHookForTesting(nullptr);
        for (FuzzViewer& viewer : m_viewers)
            viewer.server->stop();
        // Timers and queued calls hold the agent server and the servers.
        m_loop->clear();
        m_agent->setRunLoopForTesting(nullptr);
    }

    void run()
    {
        for (size_t count = 0; m_bytes.more() && count < kMaxOperations; ++count) {
            uint8_t op = m_bytes.next();
            switch (op % 9) {
            case 0:
                newViewer();
                break;
            case 1:
                intents();
                break;
            case 2:
            case 3:
                attempt();
                break;
            case 4:
                answer();
                break;
            case 5:
                advance();
                break;
            case 6:
                end();
                break;
            case 7:
                step([this] { m_agent->sessionExpireTickForTesting(); });
                break;
            default:
                if (op & 0x80)
                    agentAnswer();
                else
                    updateTickets();
                break;
            }
        }
        checkBounds();
    }

    // From the listeners and the result hook (with the agent server's lock
    // held, on this thread).
    void asked(QVPServer* server, QVPServerAuthCredentials* credentials)
    {
        FuzzViewer* viewer = viewerOf(server);
        fuzzCheck(viewer != nullptr);
        viewer->asking = true;
        viewer->askedAt = m_clock;
        viewer->askCredentials = credentials;
    }

private:
    void applySettings()
    {
        uint8_t flags = m_bytes.next();
        uint8_t timeout = m_bytes.next();
        NSmartPtr<QVAgentDefaultsQC> defaults = NMakeObject<QVAgentDefaultsQC>();
        NSmartPtr<QVAgentSettings> settings = NMakeObject<QVAgentSettings>(defaults.get());
        m_single = flags & 1;
        setBool(settings, kQVAgentForceSingleKobaSession, m_single);
        setBool(settings, kQVAgentAllowAskForKobaOrFT, flags & 2);
        setBool(settings, kQVAgentAllowTrustedWithoutAuth, flags & 4);
        m_reconnectTimeout = timeout % 121;
        settings->setIntForKey(int32_t(m_reconnectTimeout), kQVAgentKobaSessionReconnectTimeout);
        QVAgentAccessCodeSettings code;
        int mode = (flags >> 3) % 3;
        code.m_mode = mode == 0 ? kQVAccessCodeModeAutomatic : mode == 1 ? kQVAccessCodeModeCustom
                                                                          : kQVAccessCodeModeDisabled;
        m_codeEnabled = mode != 2;
        NSmartPtr<NString> right;
        NString::withUTF8String(kRightCode, right);
        fuzzHashCode(right, code.m_accessCodeHash);
        settings->setAccessCodeInfo(code);
        m_agent->setSettings(settings, true);
    }

    static void setBool(QVAgentSettings* settings, NString* key, bool value)
    {
        NSmartPtr<NNumber> number;
        NNumber::withBool(value, number);
        settings->setObjectForKey(number, key);
    }

    static NSmartPtr<NString> text(const std::string& value)
    {
        NSmartPtr<NString> out;
        NString::withStdString(value, kNStringEncodingUTF8, out);
        return out;
    }

    FuzzViewer* viewerOf(QVPServer* server)
    {
        for (FuzzViewer& viewer : m_viewers) {
            if (viewer.server.get() == server)
                return &viewer;
        }
        return nullptr;
    }

    FuzzViewer* slot()
    {
        uint8_t index = m_bytes.next() % kSlots;
        if (m_slots.size() <= index || m_slots[index] < 0)
            return nullptr;
        return &m_viewers[size_t(m_slots[index])];
    }

    // --- operations ---

    void newViewer()
    {
        uint8_t where = m_bytes.next();
        uint8_t who = m_bytes.next();
        uint8_t how = m_bytes.next();
        if (m_viewers.size() >= kMaxServers)
            return;
        const FuzzIdentity& identity = kIdentities[who % (sizeof kIdentities / sizeof kIdentities[0])];
        NSmartPtr<QVPServerParams> params;
        QVPServerParams::create(params);
        FuzzViewer viewer;
        viewer.qc = !(how & 1);
        params->setQC(viewer.qc);
        if (identity.address) {
            NSmartPtr<NSocketAddressPosix> peer;
            NSocketAddressPosix::createWithString(text(identity.address), peer);
            fuzzCheck(peer != nullptr);
            params->m_peerAddress = peer.get();
            params->setMachineUid(text(std::string("tcp://") + identity.address + ":" + std::to_string(40000 + who)));
            NSmartPtr<NString> shown;
            peer->stringValue(shown);
            viewer.party = shown ? shown->stdString() : "";
        } else {
            params->setMachineUid(text(identity.uid));
            viewer.party = identity.uid;
        }
        // The gateway's user information: none, trusted or not, with an
        // email, or an old client whose code the gateway checked.
        viewer.email = (how & 0x10) ? "a@example.com" : "b@example.com";
        int info = (how >> 1) % 5;
        if (info) {
            NSmartPtr<NMutableDictionary> user;
            NMutableDictionary::create(user);
            NSmartPtr<NNumber> yes;
            NNumber::withBool(true, yes);
            if (info == 1 || info == 4)
                user->setObjectForKey(yes, NSTR("trusted"));
            if (info == 3)
                user->setObjectForKey(yes, NSTR("access_code_valid"));
            if (info >= 2)
                user->setObjectForKey(text(viewer.email), NSTR("email"));
            params->m_sessionInfo = user.get();
        }
        // The email the agent server reads is the one the information
        // carries (the old client's as well).
        if (info < 2)
            viewer.email.clear();
        viewer.intent = (how & 0x20) ? 102 : 101;
        bool systemAuth = false;
        m_agent->prepareServerParams(params, systemAuth);
        viewer.input = NMakeObject<NScriptedInputStream>().get();
        NSmartPtr<FuzzDrain> output = NMakeObject<FuzzDrain>();
        m_agent->createServer(viewer.input, output, nullptr, params, systemAuth, viewer.server);
        fuzzCheck(viewer.server != nullptr);
        viewer.methods = offeredMethods(params, viewer);
        m_viewers.push_back(viewer);
        size_t index = where % kSlots;
        if (m_slots.size() <= index)
            m_slots.resize(index + 1, -1);
        m_slots[index] = int(m_viewers.size() - 1);
    }

    // The methods the protocol server offers this viewer (the agent
    // server's list, narrowed for the intent as the protocol server does).
    static std::vector<int32_t> offeredMethods(QVPServerParams* params, const FuzzViewer& viewer)
    {
        std::vector<int32_t> methods;
        for (uint64_t i = 0; params->m_authMethods && i < params->m_authMethods->count(); ++i) {
            if (NNumber* number = NCast<NNumber>(params->m_authMethods->objectAtIndexNoRetain(i)))
                methods.push_back(number->intValue());
        }
        auto holds = [&](int32_t method) { return std::find(methods.begin(), methods.end(), method) != methods.end(); };
        auto drop = [&](int32_t method) { methods.erase(std::remove(methods.begin(), methods.end(), method), methods.end()); };
        if (viewer.intent == 102) {
            if (holds(3)) {
                drop(3);
                drop(2);
                methods.push_back(8);
            }
            if (viewer.qc)
                drop(6);
        }
        return methods;
    }

    void intents()
    {
        FuzzViewer* viewer = slot();
        if (!viewer)
            return;
        m_intentsResult = 1;
        m_inIntents = true;
        step([&] { m_agent->intentsReceivedForTesting(viewer->server); });
        m_inIntents = false;
        fuzzCheck(m_intentsResult == 0 || m_intentsResult == -10138);
        if (!m_single) {
            fuzzCheck(m_intentsResult == 0);
            return;
        }
        QVAgentServer::AuthCounts counts = m_agent->authCountsForTesting();
        NSmartPtr<QVAgentServerSessionInfo> own;
        if (!viewer->email.empty())
            m_agent->sessionInfoForEmail(text(viewer->email), own);
        fuzzCheck((m_intentsResult == 0) == (counts.sessionInfos == 0 || own != nullptr));
    }

    void attempt()
    {
        FuzzViewer* viewer = slot();
        uint8_t choice = m_bytes.next();
        uint8_t detail = m_bytes.next();
        if (!viewer || viewer->methods.empty())
            return;
        NSmartPtr<QVPServerAuthCredentials> credentials = NMakeObject<QVPServerAuthCredentials>();
        int32_t method = viewer->methods[choice % viewer->methods.size()];
        credentials->m_method = method;
        credentials->m_intent = viewer->intent;
        FuzzAttempt attempt { size_t(viewer - m_viewers.data()), Claim::None, nullptr };
        switch (method) {
        case 0:
            attempt.claim = Claim::Direct;
            break;
        case 2:
        case 3:
        case 8:
            attempt.claim = Claim::NeedsPerson;
            break;
        case 5: {
            static const char* const codes[] = { kRightCode, "Ab1235", "ab1234", "", "Ab1234 ", "Ab12345" };
            const char* code = codes[detail % 6];
            if (detail & 0x40)
                credentials->m_password = nullptr;
            else
                credentials->m_password = text(code);
            if (credentials->m_password && std::strcmp(code, kRightCode) == 0 && m_codeEnabled)
                attempt.claim = Claim::Direct;
            break;
        }
        case 6: {
            static const char* const users[] = { kAccountUser, "root", "" };
            static const char* const passwords[] = { kAccountPassword, "wrong", kAccountDown, "" };
            credentials->m_user = text(users[detail % 3]);
            credentials->m_password = text(passwords[(detail >> 2) % 4]);
            bool verified = detail % 3 == 0 && (detail >> 2) % 4 == 0;
            if (verified)
                attempt.claim = viewer->qc ? Claim::NeedsPerson : Claim::Direct;
            break;
        }
        case 9: {
            int kind = detail % 4;
            if (kind == 0 || kind == 1) {
                // The token of an earlier viewer (itself included).
                size_t of = size_t(detail >> 2) % m_viewers.size();
                m_viewers[of].server->sessionToken(attempt.token);
                if (kind == 1 && attempt.token) {
                    // Cut short: not the token.
                    NData::withBytes(attempt.token->bytes(), attempt.token->length() - 1, attempt.token);
                }
            } else if (kind == 2) {
                std::vector<uint8_t> made(64, uint8_t(detail));
                NData::withBytes(made.data(), made.size(), attempt.token);
            }
            credentials->m_token = attempt.token;
            attempt.claim = Claim::Token;
            break;
        }
        default:
            break;
        }
        ++m_attemptCount;
        m_attemptResults.clear();
        BanSnapshot before = banOf(viewer->party);
        size_t pendingBefore = m_pending.size();
        m_attemptInFlight = &attempt;
        step([&] { m_agent->authRequestForTesting(viewer->server, credentials); });
        m_attemptInFlight = nullptr;
        // A banned party is refused at once.
        if (before.present && before.bannedUntil > m_clock) {
            fuzzCheck(m_attemptResults == std::vector<int32_t> { -8 });
            fuzzCheck(m_pending.size() == pendingBefore);
        }
    }

    void answer()
    {
        FuzzViewer* viewer = slot();
        uint8_t choice = m_bytes.next();
        if (!viewer)
            return;
        static const int32_t answers[] = { 0, -5, -1, 0, -3, 7 };
        int32_t result = answers[choice % 6];
        bool open = viewer->asking && m_clock < viewer->askedAt + 60 * kSecond;
        if (result == 0 && open) {
            viewer->approved = true;
            m_approvedParties.insert(viewer->party);
        }
        NSmartPtr<QVPServerAuthCredentials> credentials = (choice & 0x80) ? nullptr : viewer->askCredentials;
        step([&] { m_agent->answerAskAuth(result, viewer->server, credentials); });
        viewer->asking = false;
        m_approvedParties.clear();
    }

    // The session agent's answer to a question it asked for a viewer of the
    // session path.
    void agentAnswer()
    {
        FuzzViewer* viewer = slot();
        uint8_t choice = m_bytes.next();
        if (!viewer)
            return;
        int32_t result = (choice & 1) ? -5 : 0;
        uint64_t before = m_agent->agentAuthQueueCountForTesting();
        step([&] { m_agent->agentAskAuthResponseForTesting(viewer->server, result); });
        if (result == 0 && m_agent->agentAuthQueueCountForTesting() < before) {
            // The person approved through the session agent, which admits
            // the viewer itself; its session is recorded.
            viewer->approved = true;
            viewer->issued = true;
        }
    }

    void advance()
    {
        static const int64_t steps[] = { 1, 100000, 500000, 999999, kSecond, kSecond + 1, 2 * kSecond, 5 * kSecond,
            30 * kSecond, 60 * kSecond - 1, 60 * kSecond, 60 * kSecond + 1, 61 * kSecond, 120 * kSecond,
            kBanRecordLifetime, kBanRecordLifetime + kSecond };
        uint8_t choice = m_bytes.next();
        int64_t target = m_clock + steps[choice % 16] * (1 + (choice >> 4) % 3);
        // Every timer at its own time, earliest first; a repeating timer
        // (each second) would make hours into thousands of checked steps, so
        // after a few the clock jumps to the end, where each timer fires
        // once, as after a sleep.
        for (int turns = 0; turns < 64; ++turns) {
            int64_t due = m_loop->nextDue();
            if (due > target)
                break;
            m_clock = std::max(m_clock, due);
            step([this] { (void)m_loop->runDue(); });
        }
        m_clock = target;
        step([this] { (void)m_loop->runDue(); });
    }

    void end()
    {
        FuzzViewer* viewer = slot();
        uint8_t choice = m_bytes.next();
        if (!viewer || viewer->ended)
            return;
        static const int32_t codes[] = { 0, -10108, -1, -10135, -2, -3 };
        int32_t code = codes[choice % 6];
        viewer->server->stop();
        viewer->ended = true;
        viewer->graceful = code == 0 || code == -10108;
        viewer->endedAt = m_clock;
        step([&] { m_agent->endSessionForTesting(viewer->server, code); });
    }

    void updateTickets()
    {
        uint8_t shape = m_bytes.next();
        size_t count = shape % 4;
        NSmartPtr<NMutableArray> connections, tickets;
        NMutableArray::create(connections);
        NMutableArray::create(tickets);
        // The guid text named at each index and its ticket.
        std::vector<std::pair<std::string, std::string>> named;
        for (size_t i = 0; i < count; ++i) {
            uint8_t pick = m_bytes.next();
            NSmartPtr<NMutableDictionary> connection, ticket;
            NMutableDictionary::create(connection);
            NMutableDictionary::create(ticket);
            std::string guidText;
            if (!m_viewers.empty() && !(pick & 0x80)) {
                NSmartPtr<NGUID> guid;
                m_viewers[pick % m_viewers.size()].server->guid(guid);
                NSmartPtr<NString> shown;
                if (guid)
                    guid->string(shown);
                guidText = shown ? shown->stdString() : "";
                if (pick & 0x40) {
                    // Lower case: not the gateway's spelling.
                    for (char& c : guidText)
                        c = char(std::tolower(static_cast<unsigned char>(c)));
                }
            } else {
                guidText = "00000000-0000-0000-0000-000000000000";
            }
            std::string ticketText = "ticket-" + std::to_string(m_ticketCount++);
            if (!(pick & 0x20))
                connection->setObjectForKey(text(guidText), NSTR("session_token"));
            if (!(pick & 0x10))
                ticket->setObjectForKey(text(ticketText), NSTR("ticket"));
            connections->addObject(connection);
            tickets->addObject(ticket);
            if (!(pick & 0x30))
                named.emplace_back(guidText, ticketText);
        }
        if (shape & 0x10)
            tickets->addObject(NMakeObject<NMutableDictionary>().get());
        NSmartPtr<NMutableDictionary> reply;
        NMutableDictionary::create(reply);
        if (!(shape & 0x20))
            reply->setObjectForKey(connections, NSTR("connections"));
        std::vector<std::string> before;
        for (FuzzViewer& viewer : m_viewers)
            before.push_back(ticketOf(viewer));
        step([&] { m_agent->updateTickets(reply, tickets); });
        bool applies = !(shape & 0x20) && !(shape & 0x10);
        for (size_t i = 0; i < m_viewers.size(); ++i) {
            std::string now = ticketOf(m_viewers[i]);
            if (now == before[i])
                continue;
            // Changed: admitted, and named with this ticket.
            fuzzCheck(applies && m_viewers[i].server->isAuthenticated() && !m_viewers[i].ended);
            NSmartPtr<NGUID> guid;
            m_viewers[i].server->guid(guid);
            NSmartPtr<NString> shown;
            guid->string(shown);
            fuzzCheck(std::find(named.begin(), named.end(), std::make_pair(shown->stdString(), now)) != named.end());
        }
    }

    static std::string ticketOf(FuzzViewer& viewer)
    {
        NSmartPtr<QVPServerParams> params;
        viewer.server->params(params);
        return params && params->m_ticket ? params->m_ticket->stdString() : "";
    }

    // --- checks ---

    void onResult(QVPServer* server, int32_t result)
    {
        if (m_inIntents) {
            m_intentsResult = result;
            return;
        }
        if (m_attemptInFlight && m_viewers[m_attemptInFlight->server].server.get() == server)
            m_attemptResults.push_back(result);
        m_stepResults.emplace_back(server, result);
    }

    BanSnapshot banOf(const std::string& party)
    {
        BanSnapshot snapshot;
        NSmartPtr<QVATimeBanInfo> info;
        m_timeBan->infoForId(text(party), info);
        if (!info)
            return snapshot;
        snapshot.present = true;
        snapshot.failures = info->m_failures;
        snapshot.bannedUntil = info->m_bannedUntil;
        snapshot.banDuration = info->m_banDuration;
        snapshot.lastFailure = info->m_lastFailure;
        return snapshot;
    }

    std::set<std::string> parties()
    {
        std::set<std::string> out;
        for (const FuzzViewer& viewer : m_viewers)
            out.insert(viewer.party);
        return out;
    }

    // Whether the token is that of a running or reconnectable session.
    bool tokenIsRight(NData* token)
    {
        if (!token)
            return false;
        for (FuzzViewer& viewer : m_viewers) {
            NSmartPtr<NData> own;
            viewer.server->sessionToken(own);
            if (!own || !own->isEqual(token) || !viewer.issued)
                continue;
            if (!viewer.ended)
                return true;
            return !viewer.graceful && m_clock - viewer.endedAt <= m_reconnectTimeout * kSecond;
        }
        return false;
    }

    bool claimHolds(const FuzzAttempt& attempt)
    {
        FuzzViewer& viewer = m_viewers[attempt.server];
        switch (attempt.claim) {
        case Claim::Direct:
            return true;
        case Claim::Token:
            return tokenIsRight(attempt.token);
        case Claim::NeedsPerson:
            return viewer.approved;
        default:
            return false;
        }
    }

    // Runs one step of the agent server (an operation, or the timers due at
    // one time) and checks what it changed.
    template<typename Work>
    void step(Work work)
    {
        std::map<std::string, BanSnapshot> bans;
        for (const std::string& party : parties())
            bans[party] = banOf(party);
        std::vector<bool> running;
        for (const FuzzViewer& viewer : m_viewers)
            running.push_back(!viewer.server->isStopped());
        m_stepResults.clear();
        work();

        // The attempts decided in this step: a new one (unless it waits for
        // the slow-down), or those whose turn came, in their order.
        uint64_t pendingNow = m_agent->authCountsForTesting().pendingRequests;
        std::vector<FuzzAttempt> taken;
        bool newWaits = false;
        if (m_attemptInFlight && pendingNow > m_pending.size()) {
            m_pending.push_back(*m_attemptInFlight);
            m_pending.back().queued = true;
            newWaits = true;
        }
        while (m_pending.size() > pendingNow) {
            taken.push_back(m_pending.front());
            m_pending.erase(m_pending.begin());
        }
        if (m_attemptInFlight && !newWaits)
            taken.push_back(*m_attemptInFlight);
        // Refused at the door (banned, or too many waiting): not decided.
        auto refusedAtOnce = [this](const FuzzAttempt& attempt) {
            for (const auto& result : m_stepResults) {
                if (result.first == m_viewers[attempt.server].server.get() && result.second == -8)
                    return true;
            }
            return false;
        };

        // Servers the agent server ended itself (a reconnect drops the old
        // connection): their sessions are disconnected now.
        for (size_t i = 0; i < running.size(); ++i) {
            FuzzViewer& viewer = m_viewers[i];
            if (running[i] && viewer.server->isStopped() && !viewer.ended) {
                viewer.ended = true;
                viewer.graceful = false;
                viewer.endedAt = m_clock;
            }
        }

        // Admissions: each one earned.
        for (FuzzViewer& viewer : m_viewers) {
            if (viewer.admitted || !viewer.server->isAuthenticated())
                continue;
            bool earned = viewer.approved;
            for (const FuzzAttempt& attempt : taken) {
                if (&m_viewers[attempt.server] == &viewer && claimHolds(attempt))
                    earned = true;
            }
            fuzzCheck(earned);
            // Nothing of a banned party is admitted by its own attempts.
            const BanSnapshot& ban = bans[viewer.party];
            fuzzCheck(viewer.approved || !(ban.present && ban.bannedUntil > m_clock));
            viewer.admitted = true;
            viewer.issued = true;
        }

        // A queued attempt whose turn comes while its party is banned is
        // refused like a new one.
        for (const FuzzAttempt& attempt : taken) {
            if (!attempt.queued)
                continue;
            FuzzViewer& viewer = m_viewers[attempt.server];
            const BanSnapshot& ban = bans[viewer.party];
            if (ban.present && ban.bannedUntil > m_clock)
                fuzzCheck(refusedAtOnce(attempt));
        }

        // Failures counted in this step, by party.
        std::map<std::string, int64_t> failures;
        for (const auto& result : m_stepResults) {
            FuzzViewer* viewer = viewerOf(result.first);
            fuzzCheck(viewer != nullptr);
            bool fromAttempt = false;
            for (const FuzzAttempt& attempt : taken)
                fromAttempt = fromAttempt || m_viewers[attempt.server].server.get() == result.first;
            if (fromAttempt && (result.second == -1 || result.second == -2 || result.second == -5 || result.second == -13))
                ++failures[viewer->party];
        }
        // Parties a right attempt or an approval may have cleared.
        std::set<std::string> cleared = m_approvedParties;
        for (const FuzzAttempt& attempt : taken) {
            if (claimHolds(attempt) && attempt.claim != Claim::NeedsPerson && !refusedAtOnce(attempt))
                cleared.insert(m_viewers[attempt.server].party);
        }
        for (const auto& [party, before] : bans) {
            BanSnapshot after = banOf(party);
            int64_t counted = failures.count(party) ? failures[party] : 0;
            bool aged = before.present && before.bannedUntil <= m_clock
                && m_clock - before.lastFailure >= kBanRecordLifetime;
            if (cleared.count(party) || aged) {
                if (!after.present || after.failures <= counted)
                    continue;
            }
            if (!before.present) {
                fuzzCheck(after.failures == counted);
                if (counted)
                    checkSchedule(BanSnapshot {}, after);
                continue;
            }
            // The record stays and never shrinks.
            fuzzCheck(after.present);
            fuzzCheck(after.failures == before.failures + counted);
            fuzzCheck(after.banDuration >= before.banDuration);
            fuzzCheck(after.bannedUntil >= before.bannedUntil);
            if (counted)
                checkSchedule(before, after);
        }
    }

    // One failure's ban: from the sixth on, 2 s, doubling up to 60 s.
    void checkSchedule(const BanSnapshot& before, const BanSnapshot& after)
    {
        if (after.failures < 6) {
            fuzzCheck(after.banDuration == before.banDuration && after.bannedUntil == before.bannedUntil);
            return;
        }
        int64_t expected = before.banDuration == 0 ? 2 * kSecond : std::min(before.banDuration * 2, 60 * kSecond);
        fuzzCheck(after.banDuration == expected);
        fuzzCheck(after.bannedUntil == m_clock + expected);
    }

    void checkBounds()
    {
        QVAgentServer::AuthCounts counts = m_agent->authCountsForTesting();
        size_t attempts = m_attemptCount;
        fuzzCheck(counts.banRecords <= parties().size());
        fuzzCheck(counts.banRecords <= QVATimeBan::kMaxRecords);
        fuzzCheck(counts.authorisedParties <= parties().size());
        fuzzCheck(counts.pendingRequests <= QVAgentServer::kMaxPendingAuth);
        fuzzCheck(counts.pendingRequests == m_pending.size());
        fuzzCheck(counts.askRequests <= attempts);
        fuzzCheck(counts.agentRequests <= attempts);
        fuzzCheck(counts.sessionInfos <= m_viewers.size());
    }

    FuzzBytes& m_bytes;
    int64_t m_clock = 0;
    NSmartPtr<NManualRunLoop> m_loop;
    NSmartPtr<QVAgentServer> m_agent;
    NSmartPtr<QVATimeBan> m_timeBan;
    NSmartPtr<FuzzListener> m_listener;
    std::vector<FuzzViewer> m_viewers;
    std::vector<int> m_slots;
    std::vector<FuzzAttempt> m_pending;
    FuzzAttempt* m_attemptInFlight = nullptr;
    std::vector<int32_t> m_attemptResults;
    std::vector<std::pair<QVPServer*, int32_t>> m_stepResults;
    std::set<std::string> m_approvedParties;
    bool m_single = false;
    bool m_codeEnabled = true;
    int64_t m_reconnectTimeout = 60;
    int m_ticketCount = 0;
    size_t m_attemptCount = 0;
    bool m_inIntents = false;
    int32_t m_intentsResult = 1;
};

void FuzzListener::approval(NSmartPtr<QVAgentServer>, NSmartPtr<QVPServer> server,
    NSmartPtr<QVPServerAuthCredentials> credentials)
{
    owner->asked(server, credentials);
}

void FuzzListener::elevation(NSmartPtr<QVAgentServer>, NSmartPtr<QVPServer> server,
    NSmartPtr<QVPServerAuthCredentials> credentials)
{
    owner->asked(server, credentials);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    static const bool registered = [] {
        NSmartPtr<NClassFactory> factory;
        NClassFactory::instance(factory);
        factory->registerClass(FuzzSystemAuth::kClassName, NSystemAuth::kClassName, &createFuzzSystemAuth, 0);
        QVPServer::setIdleTransportsForTesting(true);
        return true;
    }();
    (void)registered;
    int threads = fuzzThreadCount();
    {
        FuzzBytes bytes { data, size };
        FuzzAdmission admission(bytes);
        admission.run();
    }
    // Nothing the input started runs on.
    fuzzCheck(fuzzWaitForThreads(threads));
    return 0;
}
