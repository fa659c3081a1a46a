#include "ZuShared/http/NHTTPAsyncServer.h"

#include <cstring>
#include <string>

#include "ZuShared/coding/NBase64.h"
#include "ZuShared/coding/NSHA.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPMessageInputStream.h"
#include "ZuShared/http/NHTTPRequest.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "ZuShared/net/NSSLStream.h"
#include "ZuShared/net/NWebSocketInputStream.h"
#include "ZuShared/net/NWebSocketOutputStream.h"
#include "ZuShared/object/NWeakReference.h"
#include "ZuShared/stream/MOutputStreamAsyncWrite.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

#define kModule "HTTPServer"

namespace {

constexpr double kSweepInterval = 30.0;
const char kWebSocketGUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

int64_t (*gServerClock)() = nullptr;

int64_t serverNow()
{
    return gServerClock ? gServerClock() : NTime::now();
}

// The header's value under `name` in any letter case, or null.
NSmartPtr<NString> serverHeaderValue(NHTTPRequest* request, const char* name)
{
    NSmartPtr<NHTTPHeader> header;
    request->header(header);
    NSmartPtr<NString> out;
    if (header) {
        NSmartPtr<NString> key;
        NString::withCString(name, key);
        header->value(key, out);
    }
    return out;
}

// Whether a request names its host as RFC 9112 (3.2) asks: exactly one
// Host field, not empty (several fields reach the header joined by ",").
bool serverHasOneHost(NHTTPRequest* request)
{
    NSmartPtr<NString> value = serverHeaderValue(request, "Host");
    if (!value)
        return false;
    std::string text = value->stdString();
    size_t begin = text.find_first_not_of(" \t");
    return begin != std::string::npos && text.find(',') == std::string::npos;
}

// A Content-Length text: plain decimal digits with white space around them;
// -1 for anything else or beyond 2^63 - 1, -2 without a value.
int64_t serverContentLength(NString* value)
{
    if (!value)
        return -2;
    const char* text = value->utf8String();
    if (!text)
        return -1;
    while (*text == ' ' || *text == '\t')
        ++text;
    if (*text < '0' || *text > '9')
        return -1;
    int64_t length = 0;
    while (*text >= '0' && *text <= '9') {
        int digit = *text - '0';
        if (length > (INT64_MAX - digit) / 10)
            return -1;
        length = length * 10 + digit;
        ++text;
    }
    while (*text == ' ' || *text == '\t')
        ++text;
    return *text ? -1 : length;
}

} // namespace

// ---------------------------------------------------------------------------

NHTTPAsyncServerConnection::NHTTPAsyncServerConnection(NHTTPMessageInputStream* input, NOutputStream* output,
    NSocket* socket)
    : m_input(input)
    , m_output(output)
    , m_writer(NCast<MOutputStreamAsyncWrite>(output))
    , m_socket(socket)
    , m_lastActivity(serverNow())
{
}

NHTTPAsyncServerConnection::~NHTTPAsyncServerConnection()
{
    // A handshake still running holds the loop's source of the socket.
    if (m_tls && m_handshaking)
        (void)m_tls->cancelAsyncHandshake();
    if (m_input)
        m_input->cancelRead();
    if (m_writer)
        m_writer->cancelAsyncWrite();
    m_socket = nullptr;
    m_writer = nullptr;
    m_output = nullptr;
    m_input = nullptr;
}

bool NHTTPAsyncServerConnection::keepAlive()
{
    if (m_closeAfterResponse || !m_input)
        return false;
    NSmartPtr<NHTTPRequest> request;
    m_input->request(request);
    if (!request)
        return false;
    NSmartPtr<NString> value = serverHeaderValue(request, "Connection");
    return value && value->compareWithOptions(NSTR("keep-alive"), kNStringCaseInsensitive) == 0;
}

void NHTTPAsyncServerConnection::owner(NSmartPtr<NHTTPAsyncServer>& out)
{
    out = nullptr;
    NSmartPtr<NObject> server;
    if (m_server)
        m_server->get(server);
    out = NCast<NHTTPAsyncServer>(server.get());
}

void NHTTPAsyncServerConnection::handshakeFinished(NSmartPtr<NObject>, NResult result)
{
    NSmartPtr<NHTTPAsyncServerConnection> protectedThis(this);
    NSmartPtr<NHTTPAsyncServer> server;
    owner(server);
    if (server)
        server->handshakeFinished(this, result);
}

void NHTTPAsyncServerConnection::responseWritten(NSmartPtr<NOutputStream>, NResult result)
{
    NSmartPtr<NHTTPAsyncServerConnection> protectedThis(this);
    NSmartPtr<NHTTPAsyncServer> server;
    owner(server);
    if (server)
        server->responseWritten(this, result);
}

void NHTTPAsyncServerConnection::upgradeWritten(NSmartPtr<NOutputStream>, NResult result)
{
    NSmartPtr<NHTTPAsyncServerConnection> protectedThis(this);
    NSmartPtr<NHTTPAsyncServer> server;
    owner(server);
    if (server)
        server->upgradeWritten(this, result);
}

NHTTPAsyncServerSSLInfo::NHTTPAsyncServerSSLInfo(NServerSocket* socket, NData* certificate, NData* key)
    : m_socket(socket)
    , m_certificate(certificate)
    , m_key(key)
{
}

NHTTPAsyncServerSSLInfo::~NHTTPAsyncServerSSLInfo() = default;

// ---------------------------------------------------------------------------

NHTTPAsyncServer::NHTTPAsyncServer(NArray* sockets)
    : m_plainSockets(sockets)
{
    NMutableArray::create(m_sslSockets);
    NMutableArray::create(m_connections);
    NMutableArray::create(m_sslInfos);
}

NHTTPAsyncServer::~NHTTPAsyncServer()
{
    m_sweepTimer.invalidate();
}

void NHTTPAsyncServer::setClockForTesting(int64_t (*clock)())
{
    gServerClock = clock;
}

void NHTTPAsyncServer::addSSLSocket(NServerSocket* socket, NData* certificate, NData* key)
{
    if (!socket)
        return;
    NMutexLocker locker(m_lock);
    m_sslSockets->addObject(socket);
    NSmartPtr<NHTTPAsyncServerSSLInfo> info = NMakeObject<NHTTPAsyncServerSSLInfo>(socket, certificate, key);
    m_sslInfos->addObject(info.get());
}

void NHTTPAsyncServer::setIdleTimeout(double seconds)
{
    NMutexLocker locker(m_lock);
    m_idleLimit = seconds;
}

void NHTTPAsyncServer::start(NRunLoop* runLoop)
{
    if (!runLoop)
        return;
    NMutexLocker locker(m_lock);
    m_runLoop = runLoop;
    m_started = true;
    uint64_t armed = 0;
    uint64_t plainCount = m_plainSockets ? m_plainSockets->count() : 0;
    for (uint64_t i = 0; i < plainCount; ++i) {
        NServerSocket* socket = NCast<NServerSocket>(m_plainSockets->objectAtIndexNoRetain(i));
        if (!socket)
            continue;
        (void)socket->asyncAccept(runLoop,
            NServerSocketAcceptCallback::createWeak(this, &NHTTPAsyncServer::plainAccepted), "NHTTPAsyncServer");
        ++armed;
    }
    for (uint64_t i = 0; i < m_sslSockets->count(); ++i) {
        NServerSocket* socket = NCast<NServerSocket>(m_sslSockets->objectAtIndexNoRetain(i));
        if (!socket)
            continue;
        (void)socket->asyncAccept(runLoop,
            NServerSocketAcceptCallback::createWeak(this, &NHTTPAsyncServer::secureAccepted), "NHTTPAsyncServer SSL");
        ++armed;
    }
    if (!armed)
        NLog(kModule, this, 3, "no server sockets");
    m_sweepTimer = runLoop->addTimer(NRunLoopTimerCallback::createWeak(this, &NHTTPAsyncServer::timerFired), true,
        "HTTPServAsync", kSweepInterval);
}

void NHTTPAsyncServer::stop()
{
    NMutexLocker locker(m_lock);
    m_started = false;
    m_sweepTimer.invalidate();
    // A listener waiting to be tried again after a failed accept stays idle.
    if (m_runLoop)
        m_runLoop->cancelPerformSelectors(this);
    m_acceptFailures.clear();
    uint64_t plainCount = m_plainSockets ? m_plainSockets->count() : 0;
    for (uint64_t i = 0; i < plainCount; ++i) {
        if (NServerSocket* socket = NCast<NServerSocket>(m_plainSockets->objectAtIndexNoRetain(i)))
            socket->cancelAsyncAccept();
    }
    for (uint64_t i = 0; i < m_sslSockets->count(); ++i) {
        if (NServerSocket* socket = NCast<NServerSocket>(m_sslSockets->objectAtIndexNoRetain(i)))
            socket->cancelAsyncAccept();
    }
}

void NHTTPAsyncServer::plainAccepted(NSmartPtr<NServerSocket> listener, NResult result, NSmartPtr<NSocket> socket)
{
    accepted(listener.get(), result, socket.get(), false);
}

void NHTTPAsyncServer::secureAccepted(NSmartPtr<NServerSocket> listener, NResult result, NSmartPtr<NSocket> socket)
{
    accepted(listener.get(), result, socket.get(), true);
}

void NHTTPAsyncServer::accepted(NServerSocket* listener, NResult result, NSocket* socket, bool secure)
{
    NSmartPtr<NHTTPAsyncServer> protectedThis(this);
    NMutexLocker locker(m_lock);
    if (result.m_code < 0 || !socket) {
        acceptFailed(listener, result, secure);
        return;
    }
    auto failed = m_acceptFailures.find(listener);
    if (failed != m_acceptFailures.end()) {
        NLog(kModule, this, 2, "accepting again on http socket %N after %llu failed accepts", listener,
            static_cast<unsigned long long>(failed->second));
        m_acceptFailures.erase(failed);
    }
    if (socket->setKeepAlive(true).m_code != 0) {
        NSmartPtr<NSocketEndpoint> remote;
        socket->remoteEndpoint(remote);
        NLog(kModule, this, 3, "failed to set tcp keepalive on new http connection from %N", remote.get());
    }
    NSmartPtr<NSocketInputStream> socketInput;
    NSmartPtr<NSocketOutputStream> socketOutput;
    NSocketInputStream::create(socket, socketInput);
    NSocketOutputStream::create(socket, socketOutput);
    NSmartPtr<NHTTPMessageInputStream> messages;
    if (secure)
        startHandshake(listener, socketInput, socketOutput, socket);
    else if (socketInput && socketOutput)
        messages = addConnection(socketInput, socketOutput, socket);
    armAccept(listener, secure);
    // A request that came with the connection is dispatched at once: the
    // lock must be free by then.
    NSmartPtr<NRunLoop> runLoop = m_runLoop;
    locker.unlock();
    if (messages)
        messages->readMessageAsync(runLoop);
}

void NHTTPAsyncServer::armAccept(NServerSocket* listener, bool secure)
{
    if (!listener || !m_runLoop || !m_started)
        return;
    (void)listener->asyncAccept(m_runLoop,
        secure ? NServerSocketAcceptCallback::createWeak(this, &NHTTPAsyncServer::secureAccepted)
               : NServerSocketAcceptCallback::createWeak(this, &NHTTPAsyncServer::plainAccepted),
        secure ? "NHTTPAsyncServer HTTPS" : "NHTTPAsyncServer HTTP");
}

void NHTTPAsyncServer::acceptFailed(NServerSocket* listener, NResult result, bool secure)
{
    if (!listener)
        return;
    // An accept that failed for want of descriptors fails again at once for
    // as long as the connection waits: tried again only a while later, and
    // said once for the whole run of failures.
    uint64_t& failures = m_acceptFailures[listener];
    if (!failures++) {
        NLog(kModule, this, 2, "failed wait accept on http socket %N", listener);
        NLog(kModule, this, 3, "accept failed with %d, trying again every %.1f s until one succeeds", int(result.m_code),
            m_acceptRetrySeconds);
    }
    if (m_runLoop && m_started)
        m_runLoop->performSelectorAfterDelay(
            NSelectorWeak(this, &NHTTPAsyncServer::retryAccept, NSmartPtr<NServerSocket>(listener), secure),
            m_acceptRetrySeconds);
}

void NHTTPAsyncServer::retryAccept(NSmartPtr<NServerSocket> listener, bool secure)
{
    NMutexLocker locker(m_lock);
    armAccept(listener.get(), secure);
}

void NHTTPAsyncServer::startHandshake(NServerSocket* listener, NInputStream* input, NOutputStream* output,
    NSocket* socket)
{
    NHTTPAsyncServerSSLInfo* info = nullptr;
    for (uint64_t i = 0; i < m_sslInfos->count(); ++i) {
        NHTTPAsyncServerSSLInfo* candidate = NCast<NHTTPAsyncServerSSLInfo>(m_sslInfos->objectAtIndexNoRetain(i));
        if (candidate && candidate->m_socket.get() == listener)
            info = candidate;
    }
    NSmartPtr<NSSLStream> tls;
    NSSLStream::newInstance(tls);
    if (!info || !tls || !input || !output) {
        NLog(kModule, this, 1, "no TLS for a connection on %N, closing it", listener);
        return;
    }
    NResult started = tls->startServer(input, output, info->m_certificate, info->m_key);
    NSmartPtr<NSSLInputStream> tlsInput;
    NSmartPtr<NSSLOutputStream> tlsOutput;
    tls->inputStream(tlsInput);
    tls->outputStream(tlsOutput);
    if (started.failed() || !tlsInput || !tlsOutput) {
        NLog(kModule, this, 1, "TLS server session failed (%d), closing the connection", int(started.m_code));
        return;
    }
    // The handshake reads the client's records as they come, on the loop:
    // a step that waited for them would hold every other connection for as
    // long as the client keeps silent. The connection is listed first, so
    // that the sweep drops one that never finishes, and a handshake that
    // ends at once finds it.
    NSmartPtr<NHTTPAsyncServerConnection> connection
        = NMakeObject<NHTTPAsyncServerConnection>(nullptr, tlsOutput.get(), socket);
    connection->m_tls = tls;
    connection->m_handshaking = true;
    weakReference(connection->m_server);
    m_connections->addObject(connection.get());
    tls->asyncHandshake(m_runLoop,
        NSSLHandshakeCompletion::createWeak(connection.get(), &NHTTPAsyncServerConnection::handshakeFinished));
}

void NHTTPAsyncServer::handshakeFinished(NHTTPAsyncServerConnection* connection, NResult result)
{
    NSmartPtr<NHTTPAsyncServer> protectedThis(this);
    NSmartPtr<NHTTPAsyncServerConnection> held(connection);
    NMutexLocker locker(m_lock);
    if (!connection->m_handshaking || !m_connections->containsObject(connection))
        return;
    connection->m_handshaking = false;
    if (result.failed()) {
        NLog(kModule, this, 3, "TLS handshake failed %d, dropping", int(result.m_code));
        removeConnection(connection);
        return;
    }
    NSmartPtr<NSSLInputStream> input;
    connection->m_tls->inputStream(input);
    NSmartPtr<NHTTPMessageInputStream> messages = messageStream(connection, input);
    NSmartPtr<NRunLoop> runLoop = m_runLoop;
    locker.unlock();
    messages->readMessageAsync(runLoop);
}

NSmartPtr<NHTTPMessageInputStream> NHTTPAsyncServer::addConnection(NInputStream* input, NOutputStream* output,
    NSocket* socket)
{
    NSmartPtr<NHTTPAsyncServerConnection> connection
        = NMakeObject<NHTTPAsyncServerConnection>(nullptr, output, socket);
    weakReference(connection->m_server);
    m_connections->addObject(connection.get());
    return messageStream(connection, input);
}

NSmartPtr<NHTTPMessageInputStream> NHTTPAsyncServer::messageStream(NHTTPAsyncServerConnection* connection,
    NInputStream* input)
{
    NSmartPtr<NHTTPMessageInputStream> messages;
    NHTTPMessageInputStream::create(input, NHTTPMessageMode::Request, messages);
    messages->headerListeners().addWeak(this, &NHTTPAsyncServer::headerRead);
    messages->messageListeners().addWeak(this, &NHTTPAsyncServer::bodyRead);
    connection->m_input = messages;
    return messages;
}

NHTTPAsyncServerConnection* NHTTPAsyncServer::connectionWithInput(NHTTPMessageInputStream* stream)
{
    for (uint64_t i = 0; i < m_connections->count(); ++i) {
        auto* connection = NCast<NHTTPAsyncServerConnection>(m_connections->objectAtIndexNoRetain(i));
        if (connection && connection->m_input.get() == stream)
            return connection;
    }
    return nullptr;
}

void NHTTPAsyncServer::removeConnection(NHTTPAsyncServerConnection* connection)
{
    NMutexLocker locker(m_lock);
    if (connection)
        m_connections->removeObject(connection);
}

uint64_t NHTTPAsyncServer::connectionCount()
{
    NMutexLocker locker(m_lock);
    return m_connections->count();
}

void NHTTPAsyncServer::headerRead(NSmartPtr<NHTTPMessageInputStream> stream, NResult result)
{
    NSmartPtr<NHTTPAsyncServer> protectedThis(this);
    NMutexLocker locker(m_lock);
    NSmartPtr<NHTTPAsyncServerConnection> connection(connectionWithInput(stream.get()));
    if (!connection)
        return;
    if (result.m_code != 0) {
        if (result.m_code == kNResultEOF)
            NLog(kModule, this, 3, "EOF from client, closing");
        else
            NLog(kModule, this, 3, "read header fail %d, dropping", result.m_code);
        removeConnection(connection);
        return;
    }
    NSmartPtr<NHTTPRequest> request;
    stream->request(request);
    NSmartPtr<NURL> url;
    if (request)
        request->url(url);
    if (!url || !serverHasOneHost(request)) {
        // Without a host (HTTP/1.0 clients may send none) the request names
        // no URL a handler could serve: it is answered 400 and the
        // connection closes after the answer (RFC 9112, 3.2).
        NLog(kModule, this, 3, "bad or empty request");
        NSmartPtr<NHTTPResponse> response;
        NHTTPResponse::createWithTextAndStatus(NSTR("Bad request"), 400, response);
        sendResponse(connection, response, true);
        return;
    }
    // A body framed otherwise than by its length could be read as the next
    // request; such a request is refused.
    if (serverHeaderValue(request, "Transfer-Encoding")) {
        NLog(kModule, this, 3, "transfer encoding not supported, dropping");
        removeConnection(connection);
        return;
    }
    int64_t length = serverContentLength(serverHeaderValue(request, "Content-Length"));
    if (length == -1) {
        NLog(kModule, this, 3, "bad content length, dropping");
        removeConnection(connection);
        return;
    }
    if (length > m_maximumRequestBody) {
        NLog(kModule, this, 3, "content length is too big, dropping");
        removeConnection(connection);
        return;
    }
    if (length <= 0) {
        connection->m_lastActivity = serverNow();
        locker.unlock();
        dispatch(connection);
        return;
    }
    // A body that came with the header is reported at once, and the request
    // with it: the lock must be free by then.
    NSmartPtr<NRunLoop> runLoop = m_runLoop;
    locker.unlock();
    stream->readMessageAsync(runLoop);
}

void NHTTPAsyncServer::bodyRead(NSmartPtr<NHTTPMessageInputStream> stream, NResult result)
{
    NSmartPtr<NHTTPAsyncServer> protectedThis(this);
    NMutexLocker locker(m_lock);
    NSmartPtr<NHTTPAsyncServerConnection> connection(connectionWithInput(stream.get()));
    if (!connection)
        return;
    if (result.m_code != 0) {
        NLog(kModule, this, 3, "http body read fail, dropping");
        removeConnection(connection);
        return;
    }
    connection->m_lastActivity = serverNow();
    locker.unlock();
    dispatch(connection);
}

bool NHTTPAsyncServer::isWebSocketUpgrade(NHTTPRequest* request)
{
    NSmartPtr<NString> upgrade = serverHeaderValue(request, "upgrade");
    if (!upgrade || upgrade->compareWithOptions(NSTR("websocket"), kNStringCaseInsensitive) != 0)
        return false;
    if (!serverHeaderValue(request, "sec-websocket-key"))
        return false;
    NSmartPtr<NString> version = serverHeaderValue(request, "sec-websocket-version");
    int64_t number = serverContentLength(version);
    return number > 12;
}

void NHTTPAsyncServer::dispatch(NHTTPAsyncServerConnection* connection)
{
    // Called without the lock, which the handlers must not find held: a
    // handler may wait for a thread that answers through sendResponse.
    NSmartPtr<NHTTPAsyncServerConnection> held(connection);
    NSmartPtr<NHTTPRequest> request;
    connection->m_input->request(request);
    if (!request)
        return;
    NSmartPtr<NHTTPAsyncServer> server(this);
    bool upgrade = false;
    bool decide = false;
    bool handled = false;
    {
        NMutexLocker locker(m_lock);
        upgrade = !m_webSocketListeners.isEmpty() && isWebSocketUpgrade(request);
        decide = !m_upgradeDeciders.isEmpty();
        handled = !m_requestHandlers.isEmpty();
    }
    if (upgrade) {
        if (!decide)
            acceptWebSocket(connection, request, true);
        else
            m_upgradeDeciders.invoke(server, held, request);
        return;
    }
    if (!handled) {
        NLog(kModule, this, 3, "no http handler set, ignoring");
        removeConnection(connection);
        return;
    }
    m_requestHandlers.invoke(server, held, request);
}

void NHTTPAsyncServer::sendResponse(NHTTPAsyncServerConnection* connection, NHTTPResponse* response, bool closeAfter)
{
    if (!connection || !response)
        return;
    NMutexLocker locker(m_lock);
    if (closeAfter)
        connection->m_closeAfterResponse = true;
    NSmartPtr<NHTTPHeader> header;
    response->header(header);
    (void)header->setValue(NSTR("Connection"), connection->keepAlive() ? NSTR("keep-alive") : NSTR("close"));
    NSmartPtr<NString> present;
    header->value(NSTR("Date"), present);
    if (!present) {
        NSmartPtr<NDate> now;
        NDate::now(now);
        NSmartPtr<NString> date;
        now->rfc1123String(date);
        (void)header->setValue(NSTR("Date"), date);
    }
    present = nullptr;
    header->value(NSTR("Server"), present);
    if (!present)
        (void)header->setValue(NSTR("Server"), NSTR("NHTTPAsyncServer/1.0"));
    writeResponse(connection, response, false);
}

void NHTTPAsyncServer::sendInternalError(NHTTPAsyncServerConnection* connection)
{
    if (!connection)
        return;
    NSmartPtr<NHTTPResponse> response;
    NHTTPResponse::createWithTextAndStatus(NSTR("Internal server error"), 500, response);
    NMutexLocker locker(m_lock);
    writeResponse(connection, response, false);
}

void NHTTPAsyncServer::writeResponse(NHTTPAsyncServerConnection* connection, NHTTPResponse* response, bool upgrade)
{
    NSmartPtr<NData> bytes;
    response->message(bytes);
    NSmartPtr<NOutputStreamWriteCompletion> completion = upgrade
        ? NOutputStreamWriteCompletion::createWeak(connection, &NHTTPAsyncServerConnection::upgradeWritten)
        : NOutputStreamWriteCompletion::createWeak(connection, &NHTTPAsyncServerConnection::responseWritten);
    NResult started { kNResultFail };
    if (connection->m_writer && bytes && m_runLoop)
        started = connection->m_writer->writeAsync(m_runLoop, bytes->bytes(), bytes->length(), completion);
    if (started.m_code != 0) {
        NLog(kModule, this, 3, "writing response failed, dropping connection");
        removeConnection(connection);
    }
}

void NHTTPAsyncServer::responseWritten(NHTTPAsyncServerConnection* written, NResult result)
{
    NSmartPtr<NHTTPAsyncServer> protectedThis(this);
    NMutexLocker locker(m_lock);
    // A connection the server dropped meanwhile (the sweep) is not ours.
    if (!written || !m_connections->containsObject(written))
        return;
    NSmartPtr<NHTTPAsyncServerConnection> connection(written);
    if (result.m_code < 0) {
        NLog(kModule, this, 3, "writing response failed, dropping connection");
        removeConnection(connection);
        return;
    }
    if (!connection->keepAlive()) {
        removeConnection(connection);
        return;
    }
    // A request read with the last one (pipelined) is reported at once and
    // goes on to its handler from here: the lock must be free by then.
    NSmartPtr<NRunLoop> runLoop = m_runLoop;
    locker.unlock();
    connection->m_input->readMessageAsync(runLoop);
}

void NHTTPAsyncServer::acceptWebSocket(NHTTPAsyncServerConnection* connection, NHTTPRequest* request, bool accept)
{
    if (!connection || !request)
        return;
    if (!accept) {
        NSmartPtr<NHTTPResponse> refusal;
        NHTTPResponse::createWithStatus(403, nullptr, nullptr, nullptr, refusal);
        sendResponse(connection, refusal, true);
        return;
    }
    NSmartPtr<NString> value;
    webSocketAcceptValue(serverHeaderValue(request, "sec-websocket-key"), value);
    NSmartPtr<NHTTPResponse> response;
    NHTTPResponse::createWithStatus(101, nullptr, nullptr, nullptr, response);
    NSmartPtr<NHTTPHeader> header;
    response->header(header);
    (void)header->setValue(NSTR("Connection"), NSTR("Upgrade"));
    (void)header->setValue(NSTR("Upgrade"), NSTR("websocket"));
    (void)header->setValue(NSTR("Sec-WebSocket-Accept"), value);
    NMutexLocker locker(m_lock);
    writeResponse(connection, response, true);
}

void NHTTPAsyncServer::upgradeWritten(NHTTPAsyncServerConnection* written, NResult result)
{
    NSmartPtr<NHTTPAsyncServer> protectedThis(this);
    NMutexLocker locker(m_lock);
    if (!written || !m_connections->containsObject(written))
        return;
    NSmartPtr<NHTTPAsyncServerConnection> connection(written);
    if (result.m_code < 0) {
        NLog(kModule, this, 3, "failed to write ws, dropping connection");
        removeConnection(connection);
        return;
    }
    NSmartPtr<NWebSocketInputStream> input;
    NSmartPtr<NWebSocketOutputStream> output;
    NWebSocketInputStream::create(connection->m_input, input);
    NWebSocketOutputStream::create(connection->m_output, NWebSocketRole::Server, output);
    NSmartPtr<NHTTPRequest> request;
    connection->m_input->request(request);
    removeConnection(connection);
    locker.unlock();
    m_webSocketListeners.invoke(protectedThis, request, input, output);
}

void NHTTPAsyncServer::webSocketAcceptValue(NString* key, NSmartPtr<NString>& out)
{
    out = nullptr;
    std::string text = key ? key->utf8String() : "";
    text += kWebSocketGUID;
    NSmartPtr<NData> data;
    NData::withBytes(text.data(), text.size(), data);
    NSmartPtr<NData> digest;
    NSHA::sha1OfData(data, digest);
    if (digest)
        NBase64Encode(digest, out);
}

bool NHTTPAsyncServer::checkBasicAuthorization(NHTTPRequest* request, NString* user, NString* password)
{
    if (!user || !password)
        return true;
    if (!request)
        return false;
    NSmartPtr<NString> value = serverHeaderValue(request, "Authorization");
    if (!value)
        return false;
    std::string text = value->utf8String() ? value->utf8String() : "";
    if (text.size() < 6 || text.compare(0, 5, "Basic") != 0)
        return false;
    std::string credentials = std::string(user->utf8String() ? user->utf8String() : "") + ":"
        + (password->utf8String() ? password->utf8String() : "");
    NSmartPtr<NMutableString> expected;
    NBase64EncodeBytes(credentials.data(), credentials.size(), expected);
    return expected && text.substr(6) == expected->utf8String();
}

void NHTTPAsyncServer::logConnections()
{
    NMutexLocker locker(m_lock);
    if (!m_connections->count())
        return;
    NLog(kModule, this, 3, "connections:");
    for (uint64_t i = 0; i < m_connections->count(); ++i) {
        auto* connection = NCast<NHTTPAsyncServerConnection>(m_connections->objectAtIndexNoRetain(i));
        NSmartPtr<NSocketEndpoint> remote;
        if (connection && connection->m_socket)
            connection->m_socket->remoteEndpoint(remote);
        NLog(kModule, this, 3, "%N", remote.get());
    }
    NLog(kModule, this, 3, "----");
}

void NHTTPAsyncServer::timerFired(NRunLoop*, int32_t)
{
    sweep();
}

void NHTTPAsyncServer::sweep()
{
    NSmartPtr<NHTTPAsyncServer> protectedThis(this);
    NMutexLocker locker(m_lock);
    int64_t now = serverNow();
    int64_t limit = int64_t(m_idleLimit) * 1000000;
    uint64_t i = 0;
    while (i < m_connections->count()) {
        auto* connection = NCast<NHTTPAsyncServerConnection>(m_connections->objectAtIndexNoRetain(i));
        if (connection && now - connection->m_lastActivity > limit) {
            NLog(kModule, this, 3, "dropping old connection");
            m_connections->removeObjectAtIndex(i);
            continue;
        }
        ++i;
    }
}
