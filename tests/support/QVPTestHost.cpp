#include "tests/support/QVPTestHost.h"
#include "tests/support/QVPEchoModule.h"
#include "tests/support/QVPStreamModule.h"

#include <chrono>
#include <cstdio>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "ZuShared/thread/NThread.h"
#include "protocol/QVPServerParams.h"

#define kModule "QVPTestHost"

namespace {

// The tokens of connections of this process that ended without a graceful
// Disconnect: a viewer may come back with one, once.
std::mutex gReconnectTokensLock;
std::vector<std::vector<uint8_t>> gReconnectTokens;

bool takeReconnectToken(NData* token)
{
    if (!token)
        return false;
    std::vector<uint8_t> bytes(token->bytes(), token->bytes() + token->length());
    std::lock_guard<std::mutex> lock(gReconnectTokensLock);
    for (auto it = gReconnectTokens.begin(); it != gReconnectTokens.end(); ++it) {
        if (*it == bytes) {
            gReconnectTokens.erase(it);
            return true;
        }
    }
    return false;
}

} // namespace

std::string QVPTestHostJSONString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

QVPTestHost::QVPTestHost(const QVPTestHostOptions& options)
    : m_options(options)
{
}

QVPTestHost::~QVPTestHost()
{
    close();
}

bool QVPTestHost::open()
{
    if (m_loop)
        return true;
    NIOLoop::create(m_loop);
    if (!m_loop)
        return false;
    // The body's target is the loop, so the thread keeps the loop and not
    // the host alive.
    NThread::create(NSelectorWithTarget::create(m_loop.get(), &NRunLoop::runUntilStopped), "agent server", false,
        m_thread);
    m_thread->start();
    return true;
}

void QVPTestHost::close()
{
    NSmartPtr<QVPServer> server;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        server = std::move(m_server);
    }
    if (server)
        server->stop();
    if (m_loop)
        m_loop->stop();
    if (m_thread)
        m_thread->join();
    m_thread = nullptr;
    m_loop = nullptr;
}

NRunLoop* QVPTestHost::runLoop()
{
    return m_loop.get();
}

void QVPTestHost::buildParams(NSmartPtr<QVPServerParams>& out)
{
    QVPServerParams::create(out);
    out->setQC(m_options.mode == QVPServer::ModeQuickConnect);
    // A gateway connection without user information.
    out->m_requireServiceAuth = false;
    out->m_requireAuth = true;
    out->m_requireAuthForRC = true;
    out->m_askAuthEnabled = m_options.askAllowed;
    if (!m_options.code.empty()) {
        NSmartPtr<NString> code;
        NString::withCString(m_options.code.c_str(), code);
        NSmartPtr<NString> hash;
        hashAccessCode(code, hash);
        out->setAccessCodeHash(hash);
    } else if (!m_options.codeHash.empty()) {
        NSmartPtr<NString> hash;
        NString::withCString(m_options.codeHash.c_str(), hash);
        out->setAccessCodeHash(hash);
    }
    std::vector<int32_t> methods = m_options.methods;
    if (methods.empty()) {
        if (out->m_accessCodeHash)
            methods.push_back(5);
        if (m_options.askAllowed) {
            methods.push_back(2);
            methods.push_back(3);
        }
        methods.push_back(9);
    }
    NSmartPtr<NMutableArray> list;
    NMutableArray::create(list);
    for (int32_t method : methods) {
        NSmartPtr<NNumber> number;
        NNumber::withInt(method, number);
        list->addObject(number);
    }
    out->m_authMethods = list.get();
    if (!m_options.cryptKey.empty()) {
        NSmartPtr<NData> key;
        NData::withBytes(m_options.cryptKey.data(), m_options.cryptKey.size(), key);
        NSmartPtr<NMutableArray> tunnels;
        NMutableArray::create(tunnels);
        out->setTunnels(tunnels, key);
    }
    out->m_observe = m_options.observe;
    out->m_rcIntentEnabled = m_options.rcIntentEnabled;
    out->m_ftIntentEnabled = m_options.ftIntentEnabled;
}

NResult QVPTestHost::serve(NInputStream* input, NOutputStream* output)
{
    if (!open())
        return NResult { kNResultFail };
    if (m_options.echoModule)
        QVPEchoModuleRegister();
    if (m_options.streamModule)
        QVPStreamModuleRegister();
    NSmartPtr<QVPServer> server;
    NSmartPtr<QVPServerParams> params;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_server && !m_server->isStopped())
            return NResult { kNResultFail };
        buildParams(params);
        if (m_configureParams)
            m_configureParams(params);
        QVPServer::create(m_loop.get(), input, output, nullptr, params, m_options.mode, server);
        server->setTerminateDelayForTesting(m_options.stopDelay);
        if (m_options.pingInterval > 0 || m_options.pingTimeout > 0 || m_options.netInfoInterval > 0) {
            server->setKeepAliveTimingForTesting(m_options.pingInterval > 0 ? m_options.pingInterval : 5.0,
                m_options.pingTimeout > 0 ? m_options.pingTimeout : 30.0,
                m_options.netInfoInterval > 0 ? m_options.netInfoInterval : 1.0);
        }
        if (m_options.silenceInterval > 0 || m_options.silentInputSeconds > 0 || m_options.silenceLimitSeconds > 0) {
            server->setSilenceTimingForTesting(m_options.silenceInterval > 0 ? m_options.silenceInterval : 1.0,
                m_options.silentInputSeconds > 0 ? m_options.silentInputSeconds : QVPServer::kSilentInputSeconds,
                m_options.silenceLimitSeconds > 0 ? m_options.silenceLimitSeconds : QVPServer::kSilenceLimitSeconds);
        }
        // The six lists the agent core binds, in its order.
        server->addIntentsReceivedListener(this, &QVPTestHost::intentsReceived);
        server->addAuthRequestedListener(this, &QVPTestHost::authRequested);
        server->addStartSessionAgentListener(this, &QVPTestHost::startSessionAgent);
        server->addUserAnsweredListener(this, &QVPTestHost::userAnswered);
        server->addStateChangedListener(this, &QVPTestHost::stateChanged);
        server->addStoppedListener(this, &QVPTestHost::stopped);
        m_server = server;
        m_params = params;
    }
    server->start();
    return NResult { kNResultOK };
}

void QVPTestHost::server(NSmartPtr<QVPServer>& out)
{
    std::lock_guard<std::mutex> lock(m_lock);
    out = m_server;
}

void QVPTestHost::params(NSmartPtr<QVPServerParams>& out)
{
    std::lock_guard<std::mutex> lock(m_lock);
    out = m_params;
}

bool QVPTestHost::isServing()
{
    NSmartPtr<QVPServer> server;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        server = m_server;
    }
    // A stop of the host's own is not reported through the listeners.
    return server && !server->isStopped();
}

std::vector<std::string> QVPTestHost::events()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
}

size_t QVPTestHost::count(const std::string& event)
{
    const std::string needle = "{\"event\": " + QVPTestHostJSONString(event);
    size_t n = 0;
    for (const std::string& line : events()) {
        if (line.compare(0, needle.size(), needle) == 0)
            ++n;
    }
    return n;
}

bool QVPTestHost::waitForEvent(const std::string& event, size_t atLeast, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (count(event) < atLeast) {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            lock.unlock();
            return count(event) >= atLeast;
        }
    }
    return true;
}

void QVPTestHost::clearEvents()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.clear();
}

void QVPTestHost::record(QVPServer* server, const std::string& event, const std::string& fields)
{
    std::string line = "{\"event\": " + QVPTestHostJSONString(event) + fields + "}";
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.push_back(line);
        m_changed.notify_all();
    }
    if (m_onEvent)
        m_onEvent(line);
    if (m_afterEvent)
        m_afterEvent(server, event);
}

void QVPTestHost::intentsReceived(QVPServer* server)
{
    record(server, "intentsReceived", "");
    if (m_options.autoAnswer)
        server->sendAuthMethods(0, nullptr);
}

int32_t QVPTestHost::authorise(QVPServer* server, QVPServerAuthCredentials* credentials)
{
    switch (credentials->m_method) {
    case 0:
        return 0;
    case 2:
    case 3:
    case 8:
        return m_options.askAccept ? 0 : -5;
    case 5: {
        NSmartPtr<QVPServerParams> params;
        server->params(params);
        if (!credentials->m_password || !params || !params->m_accessCodeHash)
            return -1;
        NSmartPtr<NString> hash;
        hashAccessCode(credentials->m_password, hash);
        return hash && hash->isEqual(params->m_accessCodeHash) ? 0 : -1;
    }
    case 9:
        return takeReconnectToken(credentials->m_token) ? 0 : -2;
    default:
        return -1;
    }
}

void QVPTestHost::sessionList(NSmartPtr<NArray>& out)
{
    out = nullptr;
    if (m_options.sessions.empty())
        return;
    NSmartPtr<NMutableArray> list;
    NMutableArray::create(list);
    for (size_t i = 0; i < m_options.sessions.size(); ++i) {
        NSmartPtr<NString> id;
        NString::withCString(m_options.sessions[i].c_str(), id);
        NSmartPtr<NNumber> console;
        NNumber::withBool(i == 0, console);
        NSmartPtr<NDictionary> session;
        NDictionary::withObjectsAndKeys2(id, NSTR("sessionID"), console, NSTR("isConsole"), session);
        list->addObject(session);
    }
    out = list.get();
}

void QVPTestHost::authRequested(QVPServer* server, QVPServerAuthCredentials* credentials)
{
    // Whether each secret came, never its value.
    std::string fields = ", \"method\": " + std::to_string(credentials->m_method)
        + ", \"intent\": " + std::to_string(credentials->m_intent)
        + ", \"user\": " + (credentials->m_user ? "true" : "false")
        + ", \"password\": " + (credentials->m_password ? "true" : "false")
        + ", \"token\": " + (credentials->m_token ? "true" : "false");
    record(server, "authRequested", fields);
    if (!m_options.autoAnswer)
        return;
    int32_t result = authorise(server, credentials);
    NSmartPtr<NArray> sessions;
    if (result == 0)
        sessionList(sessions);
    record(server, "authorised", ", \"result\": " + std::to_string(result));
    server->completeAuth(result, sessions, 0);
}

void QVPTestHost::startSessionAgent(QVPServer* server, QVPServerAuthCredentials* credentials, NString* session,
    uint8_t remoteControl, uint8_t reserved)
{
    std::string fields = ", \"session\": " + (session ? QVPTestHostJSONString(session->stdString()) : std::string("null"))
        + ", \"rc\": " + std::to_string(remoteControl);
    record(server, "startSessionAgent", fields);
}

void QVPTestHost::userAnswered(QVPServer* server, int32_t answer)
{
    record(server, "userAnswered", ", \"answer\": " + std::to_string(answer));
}

void QVPTestHost::stateChanged(QVPServer* server, uint8_t flag)
{
    record(server, "stateChanged", ", \"flag\": " + std::to_string(flag));
}

void QVPTestHost::forgetReconnectTokens()
{
    std::lock_guard<std::mutex> lock(gReconnectTokensLock);
    gReconnectTokens.clear();
}

void QVPTestHost::stopped(QVPServer* server, int32_t code)
{
    // 0 and -10108 are the graceful ends; after any other the viewer may
    // come back with its token.
    if (code != 0 && code != -10108 && server->isAuthenticated()) {
        NSmartPtr<NData> token;
        server->sessionToken(token);
        std::lock_guard<std::mutex> lock(gReconnectTokensLock);
        gReconnectTokens.emplace_back(token->bytes(), token->bytes() + token->length());
    }
    record(server, "stopped", ", \"code\": " + std::to_string(code));
}
