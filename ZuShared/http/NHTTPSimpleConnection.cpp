#include "ZuShared/http/NHTTPSimpleConnection.h"

#include <cctype>
#include <string>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/http/NHTTPChunkedInputStream.h"
#include "ZuShared/http/NHTTPConnectionManager.h"
#include "ZuShared/http/NHTTPCookie.h"
#include "ZuShared/http/NHTTPCookieManager.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPMessage.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/http/NMutableHTTPRequest.h"
#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/net/NProxySettings.h"
#include "ZuShared/net/NSSLStream.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketConnector.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "ZuShared/object/NError.h"
#include "ZuShared/stream/NGUnZipStream.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NThread.h"

#define kModule "NHTTPSimpleConnection"

namespace {

std::string simpleLower(NString* text)
{
    std::string value = text ? text->stdString() : std::string();
    for (char& c : value)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return value;
}

// Whether a comma-separated field value names a token (ignoring case).
bool simpleHasToken(NString* value, const char* token)
{
    std::string list = simpleLower(value);
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos)
            comma = list.size();
        std::string item = list.substr(start, comma - start);
        size_t begin = item.find_first_not_of(" \t");
        size_t end = item.find_last_not_of(" \t");
        if (begin != std::string::npos && item.substr(begin, end - begin + 1) == token)
            return true;
        start = comma + 1;
    }
    return false;
}

// The URL's host without the brackets of an IPv6 literal.
void simpleBareHost(NURL* url, NSmartPtr<NString>& out)
{
    url->host(out);
    if (!out)
        return;
    std::string text = out->stdString();
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        NString::withCString(text.substr(1, text.size() - 2).c_str(), out);
}

// Methods whose request a server may see twice without harm.
bool simpleMayRepeat(NHTTPRequest* request)
{
    NSmartPtr<NString> method;
    request->method(method);
    std::string name = simpleLower(method);
    return name != "post" && name != "patch";
}

} // namespace

NHTTPSimpleConnection::NHTTPSimpleConnection(NHTTPRequest* request, bool keepAlive)
    : m_request(request)
    , m_keepAlive(keepAlive)
{
}

NHTTPSimpleConnection::~NHTTPSimpleConnection() = default;

void NHTTPSimpleConnection::setTimeout(double seconds)
{
    NMutexLocker locker(m_mutex);
    m_timeout = seconds;
}

void NHTTPSimpleConnection::setCookieManager(NHTTPCookieManager* jar)
{
    NMutexLocker locker(m_mutex);
    m_cookieJar = jar;
}

void NHTTPSimpleConnection::setUseProxy(bool useProxy)
{
    NMutexLocker locker(m_mutex);
    m_useProxy = useProxy;
}

void NHTTPSimpleConnection::setVerifyCertificate(bool verify)
{
    NMutexLocker locker(m_mutex);
    m_verifyCertificate = verify;
}

void NHTTPSimpleConnection::setMaximumBodyLength(int64_t bytes)
{
    NMutexLocker locker(m_mutex);
    m_maximumBodyLength = bytes > 0 ? bytes : 0;
}

NResult NHTTPSimpleConnection::setEndpoint(NSocketEndpoint* endpoint)
{
    NMutexLocker locker(m_mutex);
    if (m_started)
        return NResult { kNResultNotReady };
    m_endpoint = endpoint;
    return NResult { kNResultOK };
}

bool NHTTPSimpleConnection::isCancelled()
{
    NMutexLocker locker(m_mutex);
    return m_cancelled;
}

bool NHTTPSimpleConnection::reusedConnection()
{
    NMutexLocker locker(m_mutex);
    return m_fromPool;
}

uint32_t NHTTPSimpleConnection::lastTLSFlags()
{
    NMutexLocker locker(m_mutex);
    return m_lastTLSFlags;
}

void NHTTPSimpleConnection::start()
{
    NMutexLocker locker(m_mutex);
    if (m_started)
        return;
    m_started = true;
    NThread::create(NSelectorWithTarget::create(this, &NHTTPSimpleConnection::threadBody), "NHTTPSimpleConnection",
        true, m_thread);
    NSmartPtr<NThread> thread = m_thread;
    locker.unlock();
    if (thread)
        thread->start();
}

NResult NHTTPSimpleConnection::runSynchronously()
{
    {
        NMutexLocker locker(m_mutex);
        m_started = true;
    }
    NSmartPtr<NHTTPSimpleConnection> protectedThis(this);
    int32_t result = exchange();
    bool cancelled = isCancelled();
    if (cancelled)
        return NResult { kNResultCancelled };
    if (result < 0) {
        NSmartPtr<NError> error;
        NError::withCode(result, nullptr, error);
        m_failureListeners.invoke(this, error);
        return NResult { result };
    }
    m_finishedListeners.invoke(this);
    return NResult { kNResultOK };
}

void NHTTPSimpleConnection::threadBody()
{
    (void)runSynchronously();
    // The thread no longer needs the connection, nor the connection the
    // thread: the pair must not keep each other alive.
    NMutexLocker locker(m_mutex);
    m_thread = nullptr;
}

void NHTTPSimpleConnection::cancel()
{
    NMutexLocker locker(m_mutex);
    m_cancelled = true;
    NSmartPtr<NHTTPConnectionEntry> entry = m_entry;
    NSmartPtr<NSocketConnector> connector = m_connector;
    NSmartPtr<NInputStream> body = m_bodyStream;
    locker.unlock();
    // Closing wakes a blocked wait or read of the exchange thread.
    if (entry) {
        NSmartPtr<NInputStream> input;
        NSmartPtr<NOutputStream> output;
        entry->inputStream(input);
        entry->outputStream(output);
        if (input)
            input->close();
        if (output)
            output->close();
    }
    if (body)
        body->close();
    if (connector)
        connector->cancel();
}

void NHTTPSimpleConnection::currentProxy(NURL* url, NSmartPtr<NProxyInfo>& out)
{
    out = nullptr;
    if (!m_useProxy || m_endpoint)
        return;
    NSmartPtr<NProxySettings> settings;
    NProxySettings::current(settings);
    if (!settings)
        return;
    NSmartPtr<NString> scheme;
    url->scheme(scheme);
    settings->proxyFor(scheme, out);
}

NHTTPEntrySecurity NHTTPSimpleConnection::entrySecurity(NURL* url) const
{
    NSmartPtr<NString> scheme;
    if (url)
        url->scheme(scheme);
    if (simpleLower(scheme) != "https")
        return NHTTPEntrySecurity::Plain;
    return m_verifyCertificate ? NHTTPEntrySecurity::TLS : NHTTPEntrySecurity::TLSWithoutVerification;
}

void NHTTPSimpleConnection::dropEntry()
{
    NMutexLocker locker(m_mutex);
    m_entry = nullptr;
    m_fromPool = false;
}

int32_t NHTTPSimpleConnection::exchange()
{
    NSmartPtr<NURL> url;
    m_request->url(url);
    NSmartPtr<NNumber> portNumber;
    NSmartPtr<NString> host, urlHost;
    if (url) {
        url->port(portNumber);
        url->host(urlHost);
        simpleBareHost(url, host);
    }
    if (!portNumber || !host) {
        NLog(kModule, this, 3, "Don't know which port to connect, failing");
        return kNResultFail;
    }
    int64_t port = portNumber->int64Value();
    NSmartPtr<NProxyInfo> proxy;
    {
        NMutexLocker locker(m_mutex);
        NHostEndpoint::create(urlHost, port, m_poolKey);
        currentProxy(url, proxy);
        m_fromPool = false;
        if (m_keepAlive) {
            NSmartPtr<NHTTPConnectionManager> pool;
            NHTTPConnectionManager::shared(pool);
            if (pool)
                pool->takeConnection(m_poolKey, proxy, entrySecurity(url), m_entry);
            if (m_entry) {
                m_fromPool = true;
                NSmartPtr<NInputStream> input;
                NSmartPtr<NOutputStream> output;
                m_entry->inputStream(input);
                m_entry->outputStream(output);
                input->setTimeout(m_timeout);
                output->setTimeout(m_timeout);
            }
        }
    }

    NSmartPtr<NInputStream> input;
    for (;;) {
        bool haveEntry = false;
        {
            NMutexLocker locker(m_mutex);
            haveEntry = m_entry;
        }
        if (!haveEntry) {
            int32_t connected = connect(url, host, port, proxy);
            if (isCancelled())
                return kNResultCancelled;
            if (connected < 0) {
                NLog(kModule, this, 3, "failed to create entry with error [%d].", connected);
                return connected;
            }
        }
        int32_t sent = sendRequest(url);
        if (isCancelled())
            return kNResultCancelled;
        bool fromPool = reusedConnection();
        if (sent < 0) {
            if (fromPool) {
                NLog(kModule, this, 3, "%p sending request fail %d, pipelined", this, sent);
                dropEntry();
                continue;
            }
            NLog(kModule, this, 3, "failed sendRequest, not pipelining");
            return sent;
        }
        {
            NMutexLocker locker(m_mutex);
            m_entry->inputStream(input);
        }
        bool began = false;
        NSmartPtr<NHTTPMessage> parser;
        int32_t read = readFinalResponseHeader(input, parser, &began);
        {
            NMutexLocker locker(m_mutex);
            m_parser = parser;
        }
        if (isCancelled())
            return kNResultCancelled;
        if (read < 0) {
            NLog(kModule, this, 3, "%p reading response fail %d (%s), no pipeline", this, read, NResultText(read));
            // A dead pooled connection shows as a response that never
            // began; a request that must not reach the server twice is sent
            // again only when sending itself failed.
            if (fromPool && !began && simpleMayRepeat(m_request)) {
                dropEntry();
                continue;
            }
            if (read == kNResultHTTPContentLengthTooLarge)
                return kNResultOverflow;
            return read;
        }
        break;
    }

    NSmartPtr<NSocket> socket;
    {
        NMutexLocker locker(m_mutex);
        m_entry->socket(socket);
    }
    if (isCancelled())
        return kNResultCancelled;
    m_socketListeners.invoke(this, socket);

    NSmartPtr<NHTTPResponse> response;
    NHTTPResponse::createWithMessage(m_parser, response);
    if (!response)
        return kNResultFail;
    NSmartPtr<NString> path;
    url->path(path);
    storeCookies(response, host, path);

    NSmartPtr<NHTTPHeader> header;
    response->header(header);
    NSmartPtr<NString> lengthText, connection, transfer, coding, version, method;
    header->value(NSTR("Content-Length"), lengthText);
    header->value(NSTR("Connection"), connection);
    header->value(NSTR("Transfer-Encoding"), transfer);
    header->value(NSTR("Content-Encoding"), coding);
    response->version(version);
    m_request->method(method);
    int32_t status = response->statusCode();
    // The parser has checked every Content-Length field (all spellings
    // agree, a plain number below 2^63).
    int64_t length = lengthText ? m_parser->bodyRemaining() : 0;
    bool noBody = simpleLower(method) == "head" || status == 204 || status == 304 || (status >= 100 && status < 200);
    bool readToEnd = !lengthText && !noBody;
    // After a 101 the connection speaks another protocol.
    bool mayReuse = !simpleHasToken(connection, "close") && simpleLower(version) != "http/1.0" && status != 101;
    int64_t bound = 0;
    {
        NMutexLocker locker(m_mutex);
        bound = m_maximumBodyLength;
    }
    if (bound && !noBody && lengthText && length > bound) {
        NLog(kModule, this, 2, "body of %lld bytes is beyond the %lld taken, refused", static_cast<long long>(length),
            static_cast<long long>(bound));
        dropEntry();
        return kNResultHTTPBodyTooLarge;
    }

    NSmartPtr<NInputStream> body = input;
    bool identityLength = !readToEnd && !noBody;
    if (!noBody && transfer && simpleHasToken(transfer, "chunked")) {
        NSmartPtr<NHTTPChunkedInputStream> chunked;
        NHTTPChunkedInputStream::create(chunked);
        (void)chunked->setSource(body);
        body = chunked.get();
        readToEnd = true;
        identityLength = false;
    } else if (!noBody && transfer && simpleLower(transfer) != "identity") {
        NLog(kModule, this, 2, "transfer coding %N not supported", transfer.get());
        return kNResultNotSupported;
    }
    std::string codingName = simpleLower(coding);
    if (!noBody && (codingName == "gzip" || codingName == "deflate" || codingName == "x-gzip")) {
        NSmartPtr<NGUnZipStream> unzip(new NGUnZipStream(codingName == "deflate" ? kNZLibFormatZLib : kNZLibFormatGZip));
        (void)unzip->setSource(body);
        unzip->setCompressedLength(identityLength ? length : -1);
        body = unzip.get();
        readToEnd = true;
        identityLength = false;
    }
    // Read up to the end of the connection: nothing can follow on it.
    if (readToEnd && !lengthText && !(transfer && simpleHasToken(transfer, "chunked")))
        mayReuse = false;
    {
        NMutexLocker locker(m_mutex);
        m_bodyStream = body;
    }

    if (isCancelled())
        return kNResultCancelled;
    m_responseListeners.invoke(this, response);

    int32_t bodyResult = kNResultOK;
    if (!noBody && (readToEnd || length > 0))
        bodyResult = readBody(body, readToEnd, length, identityLength, bound);
    NMutexLocker locker(m_mutex);
    m_bodyStream = nullptr;
    if (bodyResult >= 0 && m_keepAlive && mayReuse && !m_cancelled && m_entry) {
        NSmartPtr<NHTTPConnectionManager> pool;
        NHTTPConnectionManager::shared(pool);
        if (pool)
            pool->putConnection(m_entry);
    }
    m_entry = nullptr;
    m_connector = nullptr;
    if (m_cancelled)
        return kNResultCancelled;
    return bodyResult < 0 ? bodyResult : kNResultOK;
}

int32_t NHTTPSimpleConnection::readBody(NInputStream* body, bool readToEnd, int64_t length, bool identityLength,
    int64_t bound)
{
    double timeout = 0;
    {
        NMutexLocker locker(m_mutex);
        timeout = m_timeout;
    }
    int64_t total = 0;
    for (;;) {
        uint64_t wanted = kBodyPieceBytes;
        if (!readToEnd) {
            int64_t left = length - total;
            if (left <= 0)
                return kNResultOK;
            if (uint64_t(left) < wanted)
                wanted = uint64_t(left);
        }
        NResult waited = body->wait(timeout);
        if (isCancelled()) {
            NLog(kModule, this, 3, "pollFail or cancel %d", 1);
            return kNResultCancelled;
        }
        if (waited.m_code == kNResultEOF) {
            NLog(kModule, this, 3, "eof finish poll");
            break;
        }
        if (waited.failed()) {
            NLog(kModule, this, 3, "pollFail or cancel %d", 0);
            // Nothing within the whole time-out is a time-out.
            return waited.m_code == kNResultSocketEmpty ? kNResultTimeout : waited.m_code;
        }
        NSmartPtr<NMutableData> piece;
        NMutableData::withLength(wanted, piece);
        uint64_t got = 0;
        NResult read = body->read(piece->mutableBytes(), wanted, &got);
        if (isCancelled())
            return kNResultCancelled;
        if (read.m_code == kNResultEOF && got == 0)
            break;
        if (read.m_code == kNResultSocketEmpty)
            continue;
        if (read.failed() && read.m_code != kNResultEOF) {
            NLog(kModule, this, 3, "read fail poll %d", read.m_code);
            return read.m_code;
        }
        if (got > 0) {
            if (bound && int64_t(got) > bound - total) {
                NLog(kModule, this, 2, "body goes beyond the %lld bytes taken, refused", static_cast<long long>(bound));
                return kNResultHTTPBodyTooLarge;
            }
            piece->setLength(got);
            total += int64_t(got);
            m_dataListeners.invoke(this, NSmartPtr<NData>(piece.get()));
        }
        if (read.m_code == kNResultEOF)
            break;
    }
    // A body that stops before its stated length is cut short: never a
    // complete download.
    if (identityLength && total < length) {
        NLog(kModule, this, 2, "body ended after %lld of %lld bytes", static_cast<long long>(total),
            static_cast<long long>(length));
        return kNResultEOF;
    }
    return kNResultOK;
}

int32_t NHTTPSimpleConnection::readResponseHeader(NInputStream* input, NHTTPMessage* parser, bool* began)
{
    *began = false;
    uint8_t first = 0;
    uint64_t got = 0;
    NResult read = input->readFully(&first, 1, &got);
    if (read.failed())
        return read.m_code;
    *began = true;
    NResult parsed = parser->appendData(&first, 1, nullptr, NHTTPParseStop::AfterHeader);
    if (parsed.failed())
        return parsed.m_code;
    return parser->readHeaderFrom(input).m_code;
}

int32_t NHTTPSimpleConnection::readFinalResponseHeader(NInputStream* input, NSmartPtr<NHTTPMessage>& parser,
    bool* began)
{
    *began = false;
    for (int interim = 0;; ++interim) {
        NHTTPMessage::createResponseParser(parser);
        parser->setStreamedBody(true);
        bool begun = false;
        int32_t read = readResponseHeader(input, parser, &begun);
        *began = *began || begun;
        if (read < 0)
            return read;
        // An interim response (RFC 9110, 15.2) has no body and is followed
        // by the final one on the same connection; reporting it as final
        // would leave the real answer for the next request.
        int32_t status = parser->statusCode();
        if (status < 100 || status >= 200 || status == 101)
            return read;
        if (interim == kMaxInterimResponses) {
            NLog(kModule, this, 2, "more than %d interim responses, failing", kMaxInterimResponses);
            return kNResultOverflow;
        }
        NLog(kModule, this, 3, "skipping interim response %d", status);
        if (isCancelled())
            return kNResultCancelled;
    }
}

void NHTTPSimpleConnection::storeCookies(NHTTPResponse* response, NString* host, NString* path)
{
    NSmartPtr<NHTTPCookieManager> jar;
    {
        NMutexLocker locker(m_mutex);
        jar = m_cookieJar;
    }
    if (!jar)
        return;
    NSmartPtr<NArray> values;
    response->setCookieValues(values);
    NSmartPtr<NString> cookiePath = path;
    if (!cookiePath || !cookiePath->length())
        cookiePath = NSTR("/");
    for (uint64_t i = 0; values && i < values->count(); ++i) {
        NString* value = NCast<NString>(values->objectAtIndexNoRetain(i));
        if (!value)
            continue;
        NSmartPtr<NHTTPCookie> cookie;
        NHTTPCookie::createWithSetCookie(value, host, cookiePath, cookie);
        if (cookie)
            jar->addCookie(cookie, host, !NHTTPCookieManager::setCookieNamesDomain(value));
    }
}

int32_t NHTTPSimpleConnection::connect(NURL* url, NString* host, int64_t port, NProxyInfo* proxy)
{
    NMutexLocker locker(m_mutex);
    double timeout = m_timeout;
    NSmartPtr<NSocketEndpoint> endpoint = m_endpoint;
    NSocketConnector::create(m_connector);
    m_connector->setProxy(proxy);
    NSmartPtr<NSocketConnector> connector = m_connector;
    NSmartPtr<NInputStream> input;
    NSmartPtr<NOutputStream> output;
    if (endpoint) {
        NSmartPtr<NSocketAddress> address;
        endpoint->address(address);
        NSmartPtr<NSocket> socket;
        if (address)
            NSocket::createTCP(address->type(), socket);
        if (!socket) {
            NLog(kModule, this, 3, "Cant find socket for %N", endpoint.get());
            return kNResultFail;
        }
        locker.unlock();
        NResult connected = socket->connectWithTimeout(endpoint, timeout);
        if (connected.failed())
            return connected.m_code;
        NSmartPtr<NSocketInputStream> socketInput;
        NSmartPtr<NSocketOutputStream> socketOutput;
        NSocketInputStream::create(socket, socketInput);
        NSocketOutputStream::create(socket, socketOutput);
        input = socketInput.get();
        output = socketOutput.get();
        locker.relock();
    } else {
        NSmartPtr<NHostEndpoint> target;
        NHostEndpoint::create(host, port, target);
        locker.unlock();
        NResult connected = connector->connect(target, nullptr, timeout);
        if (connected.failed())
            return connected.m_code;
        connector->inputStream(input);
        connector->outputStream(output);
        locker.relock();
    }
    if (m_cancelled)
        return kNResultCancelled;
    NSmartPtr<NString> scheme;
    url->scheme(scheme);
    if (simpleLower(scheme) == "https") {
        NSmartPtr<NSSLStream> tls;
        NSSLStream::newInstance(tls);
        if (!tls) {
            NLog(kModule, this, 3, "no NSSLStream found");
            return kNResultFail;
        }
        uint32_t flags = m_verifyCertificate ? 0 : kNSSLFlagNoVerify;
        m_lastTLSFlags = flags;
        input->setTimeout(timeout);
        output->setTimeout(timeout);
        // The TLS stream closes with the streams the entry holds; keep the
        // raw ones reachable for cancel meanwhile.
        NSmartPtr<NHTTPConnectionEntry> raw(
            new NHTTPConnectionEntry(m_poolKey, proxy, input, output, false, NHTTPEntrySecurity::Plain));
        m_entry = raw;
        locker.unlock();
        NResult started = tls->startClient(input, output, host, flags);
        if (started.ok())
            started = tls->handshake();
        while (started.m_code == kNResultSocketEmpty || started.m_code == kNResultSocketInProgress) {
            NResult waited = input->wait(timeout);
            if (waited.failed()) {
                started = waited;
                break;
            }
            started = tls->handshake();
        }
        locker.relock();
        m_entry = nullptr;
        if (m_cancelled)
            return kNResultCancelled;
        if (started.failed()) {
            NLog(kModule, this, 3, "%p ssl fail", this);
            return started.m_code;
        }
        NSmartPtr<NSSLInputStream> tlsInput;
        NSmartPtr<NSSLOutputStream> tlsOutput;
        tls->inputStream(tlsInput);
        tls->outputStream(tlsOutput);
        input = tlsInput.get();
        output = tlsOutput.get();
    }
    NSmartPtr<NString> proxyScheme;
    if (proxy)
        proxy->scheme(proxyScheme);
    bool absoluteForm = !endpoint && proxy && simpleLower(proxyScheme) == "http" && simpleLower(scheme) != "https";
    input->setTimeout(timeout);
    output->setTimeout(timeout);
    m_entry = NSmartPtr<NHTTPConnectionEntry>(
        new NHTTPConnectionEntry(m_poolKey, proxy, input, output, absoluteForm, entrySecurity(url)));
    return kNResultOK;
}

int32_t NHTTPSimpleConnection::sendRequest(NURL* url)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NMutableHTTPRequest> copy;
    NMutableHTTPRequest::mutableCopyOf(m_request, copy);
    if (!copy)
        return kNResultFail;
    NSmartPtr<NHTTPHeader> header;
    copy->header(header);
    NSmartPtr<NString> hostValue;
    NHTTPRequest::hostFieldValue(url, hostValue);
    (void)header->setValue(NSTR("Host"), hostValue);
    (void)header->setValue(NSTR("Accept-Encoding"), NSTR("gzip"));
    (void)header->setValue(NSTR("Connection"), m_keepAlive ? NSTR("Keep-Alive") : NSTR("Close"));
    if (m_cookieJar) {
        NSmartPtr<NString> host, path, scheme, cookies;
        simpleBareHost(url, host);
        url->path(path);
        url->scheme(scheme);
        if (!path || !path->length())
            path = NSTR("/");
        m_cookieJar->cookieHeaderFor(host, path, simpleLower(scheme) == "https", cookies);
        if (cookies)
            (void)header->setValue(NSTR("Cookie"), cookies);
    }
    NSmartPtr<NData> bytes;
    copy->message(m_entry->absoluteForm(), bytes);
    NSmartPtr<NOutputStream> output;
    m_entry->outputStream(output);
    locker.unlock();
    if (!bytes || !output)
        return kNResultFail;
    return output->write(bytes->bytes(), bytes->length()).m_code;
}
