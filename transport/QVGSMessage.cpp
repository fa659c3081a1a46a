#include "transport/QVGSMessage.h"

#include <mutex>
#include <string>
#include <vector>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/collections/NRandom.h"
#include "ZuShared/http/NHTTPAuthChallenge.h"
#include "ZuShared/http/NHTTPConnection.h"
#include "ZuShared/http/NHTTPConnectionManager.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPRequest.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/http/NMutableHTTPRequest.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/object/NError.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Faults.h"
#include "transport/QVGSConnection.h"

#define kModule "QVGSMessage"

namespace {

// A test's fault point: each exchange takes an idle connection to the
// gateway out of the HTTP client's pool and holds it for good, as a client
// that never reused its connections would, so that the soak's check of the
// gateway connections can be seen to fail.
void gsMessageKeepIdleConnectionIfArmed(NURL* url)
{
    if (!url || vmac::Faults::check("gateway.keepConnections").m_code == 0)
        return;
    NSmartPtr<NString> scheme, host;
    NSmartPtr<NNumber> port;
    url->scheme(scheme);
    url->host(host);
    url->port(port);
    if (!host || !port)
        return;
    NSmartPtr<NHostEndpoint> key;
    NHostEndpoint::create(host, port->int64Value(), key);
    bool tls = scheme && scheme->stdString() == "https";
    NSmartPtr<NHTTPConnectionManager> pool;
    NHTTPConnectionManager::shared(pool);
    NSmartPtr<NHTTPConnectionEntry> entry;
    if (pool && key)
        pool->takeConnection(key, nullptr, tls ? NHTTPEntrySecurity::TLS : NHTTPEntrySecurity::Plain, entry);
    if (!entry)
        return;
    static std::mutex keptMutex;
    static auto* kept = new std::vector<NSmartPtr<NHTTPConnectionEntry>>;
    std::lock_guard<std::mutex> locker(keptMutex);
    kept->push_back(entry);
}

// Keys whose values the log shows as "<redacted>", at any depth: the
// gateway session and ticket, every credential a request may carry, and the
// session ids of connection reports (a viewer's reconnect token in hex).
bool gsMessageHidesKey(NString* key)
{
    static const char* const kHidden[] = { "session_id", "ticket", "password", "access_token", "refresh_token",
        "token", "client_secret", "assertion", "sessionID", "cryptkey" };
    for (const char* hidden : kHidden) {
        NSmartPtr<NString> name;
        NString::withUTF8String(hidden, name);
        if (NIsEqual(key, name.get()))
            return true;
    }
    return false;
}

// A copy of a value fit for the log: dictionaries and arrays are copied with
// every hidden key's value replaced, whatever their depth.
void gsMessageLoggableValue(NObject* value, int depth, NSmartPtr<NObject>& out)
{
    out = value;
    // Deeper than any request goes: shown as it is.
    if (!value || depth > 32)
        return;
    if (NDictionary* dictionary = NCast<NDictionary>(value)) {
        NSmartPtr<NMutableDictionary> loggable;
        NMutableDictionary::create(loggable);
        NSmartPtr<NMutableArray> keys;
        dictionary->allKeys(keys);
        for (uint64_t i = 0; keys && i < keys->count(); ++i) {
            NObject* key = keys->objectAtIndexNoRetain(i);
            NSmartPtr<NObject> item, shown;
            dictionary->objectForKey(key, item);
            NString* name = NCast<NString>(key);
            if (name && gsMessageHidesKey(name))
                shown = NSTR("<redacted>");
            else
                gsMessageLoggableValue(item.get(), depth + 1, shown);
            loggable->setObjectForKey(shown.get(), key);
        }
        out = loggable.get();
        return;
    }
    if (NArray* array = NCast<NArray>(value)) {
        NSmartPtr<NMutableArray> loggable;
        NMutableArray::create(loggable);
        for (uint64_t i = 0; i < array->count(); ++i) {
            NSmartPtr<NObject> shown;
            gsMessageLoggableValue(array->objectAtIndexNoRetain(i), depth + 1, shown);
            loggable->addObject(shown.get());
        }
        out = loggable.get();
    }
}

// A copy of the parameters fit for the log.
void gsMessageLoggableParams(NDictionary* params, NSmartPtr<NDictionary>& out)
{
    NSmartPtr<NObject> loggable;
    gsMessageLoggableValue(params, 0, loggable);
    out = NCast<NDictionary>(loggable.get());
}

void gsMessageCorrelationToken(NSmartPtr<NString>& out)
{
    uint8_t bytes[4] = {};
    if (NRandom::systemRandomBytes(bytes, sizeof bytes) != 0) {
        out = NSTR("XXXXXXXX");
        return;
    }
    NString::withCStringFormat(out, "%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3]);
}

} // namespace

QVGSMessage::QVGSMessage(NURL* baseURL, QVGSConnection* connection, NString* name, NDictionary* params,
    bool expectTimeouts, NString* userAgent)
    : m_connection(connection)
    , m_name(name)
    , m_params(params)
    , m_expectTimeouts(expectTimeouts)
    , m_userAgent(userAgent)
{
    messageURL(baseURL, name, m_url);
    NMutableData::create(m_body);
}

QVGSMessage::~QVGSMessage()
{
    cancel();
}

void QVGSMessage::messageURL(NURL* baseURL, NString* name, NSmartPtr<NURL>& out)
{
    out = nullptr;
    if (!baseURL)
        return;
    NSmartPtr<NString> scheme, host, basePath;
    NSmartPtr<NNumber> port;
    baseURL->scheme(scheme);
    baseURL->host(host);
    baseURL->port(port);
    baseURL->path(basePath);
    std::string path = basePath ? basePath->stdString() : std::string();
    if (path.empty() || path.back() != '/')
        path += '/';
    if (name)
        path += name->stdString();
    NSmartPtr<NString> pathText;
    NString::withStdString(path, kNStringEncodingUTF8, pathText);
    NURL::withComponents(scheme, host, port, pathText, nullptr, nullptr, nullptr, out);
}

void QVGSMessage::connection(NSmartPtr<QVGSConnection>& out) const
{
    out = m_connection;
}

void QVGSMessage::url(NSmartPtr<NURL>& out)
{
    NMutexLocker locker(m_urlMutex);
    out = m_url;
}

void QVGSMessage::name(NSmartPtr<NString>& out) const
{
    out = m_name;
}

void QVGSMessage::params(NSmartPtr<NDictionary>& out) const
{
    out = m_params;
}

void QVGSMessage::response(NSmartPtr<NHTTPResponse>& out) const
{
    out = m_response;
}

void QVGSMessage::body(NSmartPtr<NData>& out) const
{
    out = m_body.get();
}

void QVGSMessage::authChallenge(NSmartPtr<NHTTPAuthChallenge>& out) const
{
    out = m_authChallenge;
}

void QVGSMessage::send()
{
    m_exchangeOpen = true;
    ++m_sendCount;
    m_body->setLength(0);
    m_response = nullptr;
    m_gatewayStatus = false;
    NSmartPtr<NData> payload;
    if (m_params) {
        NSmartPtr<NDictionary> loggable;
        gsMessageLoggableParams(m_params, loggable);
        NLog(kModule, this, 3, "params: %N", loggable);
        if (m_json) {
            NSmartPtr<NMutableString> text;
            if (NJSON::write(m_params, text).m_code == 0 && text) {
                std::string bytes = text->stdString();
                NSmartPtr<NMutableData> data;
                NMutableData::withBytes(bytes.data(), bytes.size(), data);
                payload = data.get();
            } else {
                NLog(kModule, this, 1, "Failed to encode to json: %N", loggable);
            }
        } else {
            NSmartPtr<NMutableData> data;
            NPropertyList::binaryData(m_params, data);
            payload = data.get();
        }
    }
    NSmartPtr<NURL> target;
    url(target);
    NSmartPtr<NMutableHTTPRequest> request;
    NMutableHTTPRequest::create(target, NSTR("POST"), nullptr, nullptr, nullptr, nullptr, request);
    if (!request) {
        NLog(kModule, this, 1, "no request for [%N]", target);
        didFailHTTPWithError(kNResultFail);
        return;
    }
    NSmartPtr<NHTTPHeader> header;
    request->header(header);
    if (payload) {
        (void)header->setValue(NSTR("Content-Type"), m_json ? NSTR("application/json") : NSTR("application/x-plist"));
        request->setBody(payload);
    }
    NSmartPtr<NString> token;
    if (m_connection)
        m_connection->cloudAccessToken(token);
    if (token) {
        NSmartPtr<NString> authorization;
        NString::withFormat(authorization, "bearer %N", token);
        (void)header->setValue(NSTR("Authorization"), authorization);
    }
    if (m_userAgent)
        (void)header->setValue(NSTR("User-Agent"), m_userAgent);
    NSmartPtr<NString> correlation;
    gsMessageCorrelationToken(correlation);
    (void)header->setValue(NSTR("X-Corr-Token"), correlation);
    NLog(kModule, this, 2, "msg [%N], corr token [%N].", m_name, correlation);

    if (m_httpConnection)
        m_httpConnection->cancel();
    m_httpConnection = nullptr;
    gsMessageKeepIdleConnectionIfArmed(target);
    NSmartPtr<NHTTPConnection> connection;
    NHTTPConnection::newInstance(request, 0, connection);
    if (!connection) {
        NLog(kModule, this, 1, "no HTTP connection for [%N]", target);
        didFailHTTPWithError(kNResultFail);
        return;
    }
    m_httpConnection = connection;
    if (m_timeout > 0)
        connection->setTimeout(m_timeout);
    connection->setMaximumBodyLength(kQVGSMaxAnswerBytes);
    // Every event is delivered to the main thread, where the gateway client
    // lives; the redirect hook answers on the exchange thread. The exchange
    // thread may be past its last check for a cancel when this message goes,
    // so it holds the message only weakly: what it reports then is dropped.
    connection->responseListeners().addWeak(this, &QVGSMessage::onResponse, nullptr);
    connection->dataListeners().addWeak(this, &QVGSMessage::onData, nullptr);
    connection->finishedListeners().addWeak(this, &QVGSMessage::onFinished, nullptr);
    connection->failureListeners().addWeak(this, &QVGSMessage::onFailure, nullptr);
    connection->authenticationListeners().addWeak(this, &QVGSMessage::onChallenge, nullptr);
    connection->setRedirectDecision(NHTTPRedirectDecision::createWeak(this, &QVGSMessage::onRedirect));
    connection->start();
}

void QVGSMessage::httpConnectionForTesting(NSmartPtr<NHTTPConnection>& out) const
{
    out = m_httpConnection;
}

void QVGSMessage::cancel()
{
    m_exchangeOpen = false;
    if (m_httpConnection) {
        m_httpConnection->cancel();
        m_httpConnection = nullptr;
    }
    stopWaiting();
}

void QVGSMessage::answerChallenge(NHTTPCredential* credential)
{
    if (m_httpConnection && m_authChallenge)
        m_httpConnection->useCredential(credential, m_authChallenge);
}

void QVGSMessage::onResponse(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NHTTPResponse> response)
{
    if (connection.get() != m_httpConnection.get())
        return;
    m_response = response;
}

void QVGSMessage::onData(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NData> data)
{
    if (connection.get() != m_httpConnection.get() || !data)
        return;
    m_body->appendData(data);
}

void QVGSMessage::onFinished(NSmartPtr<NHTTPConnection> connection)
{
    if (connection.get() != m_httpConnection.get())
        return;
    decode();
}

void QVGSMessage::onFailure(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NError> error)
{
    if (connection.get() != m_httpConnection.get())
        return;
    int32_t code = error ? error->code() : kNResultFail;
    NLog(kModule, this, 2, "failed with error %d", code);
    didFailHTTPWithError(code);
}

void QVGSMessage::onChallenge(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NHTTPAuthChallenge> challenge)
{
    if (connection.get() != m_httpConnection.get())
        return;
    m_authChallenge = challenge;
    loginChallengeListeners.invoke(this);
}

NSmartPtr<NHTTPRequest> QVGSMessage::onRedirect(NSmartPtr<NHTTPConnection>, NSmartPtr<NHTTPRequest> request,
    NSmartPtr<NHTTPResponse>)
{
    if (request) {
        NSmartPtr<NURL> target;
        request->url(target);
        NMutexLocker locker(m_urlMutex);
        m_url = target;
    }
    return request;
}

void QVGSMessage::decode()
{
    NSmartPtr<QVGSMessage> hold(this);
    uint64_t exchange = m_sendCount;
    m_result = kQVGSResultNoValidAnswer;
    m_gatewayStatus = false;
    if (!m_response) {
        badMessageReport(-1);
        didFailHTTPWithError(m_result);
        return;
    }
    int32_t status = m_response->statusCode();
    if (status == 401)
        m_result = kQVGSResultUnauthorized;

    NSmartPtr<NObject> object;
    if (m_body->length() == 0) {
        NLog(kModule, this, 2, "no data!");
        NLogObject(kModule, this, 2, m_response);
        NLog(kModule, this, 2, "no obj!");
        NLogObject(kModule, this, 2, m_response);
        NLog(kModule, this, 2, "no dict!");
        NLogObject(kModule, this, 2, m_response);
    } else {
        NSmartPtr<NHTTPHeader> header;
        m_response->header(header);
        NSmartPtr<NString> mime;
        if (header)
            header->mimeType(mime);
        std::string type = mime ? mime->stdString() : std::string();
        if (type == "application/x-plist" || type == "application/plist") {
            NPropertyList::withBinaryData(m_body, object);
        } else if (type == "application/json") {
            NSmartPtr<NString> text;
            NString::withData(m_body, kNStringEncodingUTF8, text);
            if (!text || NJSON::parse(text, object).m_code != 0) {
                object = nullptr;
                NLog(kModule, this, 1, "Failed to parse json %N", m_body);
            }
        } else if (type == "text/html") {
            NLog(kModule, this, 2, "text/html mime type");
            NLogHexDump(kModule, this, 3, m_body->bytes(), m_body->length());
        } else {
            NLog(kModule, this, 2, "Unknown mime type %N, assuming it's plist", mime);
            NPropertyList::withBinaryData(m_body, object);
        }
        NDictionary* dictionary = NCast<NDictionary>(object.get());
        if (!dictionary) {
            if (!object)
                NLog(kModule, this, 2, "no obj!");
            NLog(kModule, this, 2, "no dict!");
            NLogObject(kModule, this, 2, m_response);
            NLogHexDump(kModule, this, 2, m_body->bytes(), m_body->length());
        } else if (m_json) {
            NSmartPtr<NString> code;
            dictionary->getString(NSTR("code"), code);
            m_gatewayStatus = code.get() != nullptr;
            if (code && NIsEqual(code.get(), NSTR("OK"))) {
                m_result = 0;
            } else {
                NLog(kModule, this, 1, "Unknown code %N", code);
                m_result = -1;
            }
        } else {
            NSmartPtr<NNumber> value;
            dictionary->getNumber(NSTR("status"), value);
            if (value) {
                m_result = value->intValue();
                m_gatewayStatus = true;
            }
        }
    }

    NSmartPtr<NDictionary> reply(NCast<NDictionary>(object.get()));
    switch (m_result) {
    case 0:
        replyListeners.invoke(this, reply);
        completeExchange(exchange);
        break;
    case kQVGSResultUpgradeRequired:
        NLog(kModule, this, 1, "upgrade required");
        if (m_connection)
            m_connection->upgradeRequired();
        completeExchange(exchange);
        break;
    case kQVGSResultSessionExpired:
        NLog(kModule, this, 2, "session expired, waiting for GS to reconnect");
        if (m_connection)
            m_connection->sessionExpired();
        waitForReconnect();
        break;
    case kQVGSResultUnauthorized:
        NLog(kModule, this, 2, "unauthorized, waiting for GS to reauth");
        waitForReconnect();
        if (m_connection)
            m_connection->notifyUnauthorized();
        break;
    default:
        badMessageReport(status);
        didFailHTTPWithError(m_result);
        break;
    }
}

void QVGSMessage::badMessageReport(int32_t status)
{
    int64_t length = 0;
    if (m_response) {
        NSmartPtr<NHTTPHeader> header;
        m_response->header(header);
        length = header ? header->contentLength() : -1;
    }
    NLog(kModule, this, 1, "bad message, status %d, length %d", status, int32_t(length));
    NSmartPtr<NDictionary> loggable;
    gsMessageLoggableParams(m_params, loggable);
    NLog(kModule, this, 2, "request params:");
    NLogObject(kModule, this, 2, loggable);
    NLog(kModule, this, 2, "response:");
    NLogObject(kModule, this, 2, m_response);
    NLog(kModule, this, 2, "response content:");
    NSmartPtr<NObject> content;
    if (m_body->length() > 0)
        NPropertyList::withBinaryData(m_body, content);
    if (NDictionary* dictionary = NCast<NDictionary>(content.get()))
        NLogObject(kModule, this, 2, dictionary);
    else
        NLogHexDump(kModule, this, 2, m_body->bytes(), m_body->length());
}

int32_t QVGSMessage::failureKindForCode(int32_t code)
{
    switch (code) {
    case -12003:
    case -12001:
    case -12000:
        return kQVGSReconnectTLS;
    case -702:
    case -701:
    case -700:
        return kQVGSReconnectProxy;
    case kQVGSResultNoValidAnswer:
        return kQVGSReconnectServer;
    default:
        return kQVGSReconnectDisconnect;
    }
}

void QVGSMessage::didFailHTTPWithError(int32_t code)
{
    NSmartPtr<QVGSMessage> hold(this);
    uint64_t exchange = m_sendCount;
    NLog(kModule, this, 1, "didFailHTTPWithError msg [%N], err %s (%d).", m_name, NResultText(code), code);
    if (!failureListeners.isEmpty()) {
        failureListeners.invoke(this, code);
    } else if (code == kNResultTimeout && m_expectTimeouts) {
        timeoutListeners.invoke(this);
    } else {
        NLog(kModule, this, 2, "notifying disconnect %d", code);
        if (m_connection)
            m_connection->scheduleReconnect(failureKindForCode(code));
    }
    completeExchange(exchange);
}

void QVGSMessage::completeExchange(uint64_t exchange)
{
    // A listener may have sent the message again or cancelled it: the new
    // exchange completes on its own, a cancelled one never.
    if (!m_exchangeOpen || exchange != m_sendCount)
        return;
    m_exchangeOpen = false;
    completionListeners.invoke(this);
}

void QVGSMessage::waitForReconnect()
{
    if (m_waitingForReconnect || !m_connection)
        return;
    m_connection->stateListeners.add(this, &QVGSMessage::connectionStateChanged);
    m_waitingForReconnect = true;
}

void QVGSMessage::stopWaiting()
{
    if (!m_waitingForReconnect)
        return;
    m_waitingForReconnect = false;
    if (m_connection)
        m_connection->stateListeners.removeTarget(this);
}

void QVGSMessage::connectionStateChanged(QVGSConnection* connection)
{
    NSmartPtr<QVGSMessage> hold(this);
    uint64_t exchange = m_sendCount;
    switch (connection->connectionState()) {
    case kQVGSConnStateConnected:
        NLog(kModule, this, 2, "GS reconnected");
        stopWaiting();
        send();
        break;
    case kQVGSConnStateUpgradeRequired:
        NLog(kModule, this, 2, "GS upgrade required");
        stopWaiting();
        failureListeners.invoke(this, kQVGSResultUpgradeRequired);
        completeExchange(exchange);
        break;
    case kQVGSConnStateServerError:
        NLog(kModule, this, 2, "GS server error");
        stopWaiting();
        failureListeners.invoke(this, kQVGSResultServerError);
        completeExchange(exchange);
        break;
    default:
        break;
    }
}
