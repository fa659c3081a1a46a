#include "ZuShared/http/NHTTPConnectionGeneric.h"

#include <cctype>
#include <string>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/http/NHTTPAuthChallenge.h"
#include "ZuShared/http/NHTTPCookieManager.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/http/NMutableHTTPRequest.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NError.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"

#define kModule "NHTTPConnection"

N_REGISTER_CLASS(NHTTPConnectionGeneric, NHTTPConnection, 1);

namespace {

std::string genericText(NString* text)
{
    return text ? text->stdString() : std::string();
}

std::string genericLower(NString* text)
{
    std::string value = genericText(text);
    for (char& c : value)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return value;
}

int64_t genericPort(NURL* url)
{
    NSmartPtr<NNumber> port;
    url->port(port);
    if (port)
        return port->int64Value();
    NSmartPtr<NString> scheme;
    url->scheme(scheme);
    NURL::defaultPort(scheme, port);
    return port ? port->int64Value() : -1;
}

bool genericSameOrigin(NURL* a, NURL* b)
{
    NSmartPtr<NString> schemeA, schemeB, hostA, hostB;
    a->scheme(schemeA);
    b->scheme(schemeB);
    a->host(hostA);
    b->host(hostB);
    return genericLower(schemeA) == genericLower(schemeB) && genericLower(hostA) == genericLower(hostB)
        && genericPort(a) == genericPort(b);
}

// Removes every field of that name, in any letter case.
void genericRemoveField(NHTTPHeader* header, const char* name)
{
    NSmartPtr<NMutableDictionary> fields;
    header->fields(fields);
    NSmartPtr<NMutableArray> keys;
    fields->allKeys(keys);
    for (uint64_t i = 0; keys && i < keys->count(); ++i) {
        NString* key = NCast<NString>(keys->objectAtIndexNoRetain(i));
        if (key && genericLower(key) == name)
            fields->removeObjectForKey(key);
    }
}

std::string genericTrim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

bool genericStartsWith(NString* text, const char* prefix)
{
    return genericText(text).rfind(prefix, 0) == 0;
}

} // namespace

NHTTPConnectionGeneric::NHTTPConnectionGeneric()
{
    NHTTPCookieManager::shared(m_cookieJar);
}

NHTTPConnectionGeneric::~NHTTPConnectionGeneric()
{
    cancel();
}

void NHTTPConnectionGeneric::setRequest(NHTTPRequest* request)
{
    NMutexLocker locker(m_mutex);
    m_request = request;
}

void NHTTPConnectionGeneric::setKeepAlive(bool keepAlive)
{
    NMutexLocker locker(m_mutex);
    m_keepAlive = keepAlive;
}

void NHTTPConnectionGeneric::setCookieManager(NHTTPCookieManager* jar)
{
    NMutexLocker locker(m_mutex);
    m_cookieJar = jar;
}

void NHTTPConnectionGeneric::setCredentialStorage(NHTTPCredentialStorage* storage)
{
    NMutexLocker locker(m_mutex);
    m_credentialStorage = storage;
}

void NHTTPConnectionGeneric::setUseProxy(bool useProxy)
{
    NMutexLocker locker(m_mutex);
    m_useProxy = useProxy;
}

void NHTTPConnectionGeneric::setVerifyCertificate(bool verify)
{
    NMutexLocker locker(m_mutex);
    m_verifyCertificate = verify;
}

void NHTTPConnectionGeneric::setMaximumBodyLength(int64_t bytes)
{
    NMutexLocker locker(m_mutex);
    m_maximumBodyLength = bytes;
}

NResult NHTTPConnectionGeneric::setEndpoint(NSocketEndpoint* endpoint)
{
    NMutexLocker locker(m_mutex);
    m_endpoint = endpoint;
    return NResult { kNResultOK };
}

void NHTTPConnectionGeneric::setTimeout(double seconds)
{
    NMutexLocker locker(m_mutex);
    m_timeout = seconds;
    if (m_simple)
        m_simple->setTimeout(seconds);
}

void NHTTPConnectionGeneric::currentRequest(NSmartPtr<NHTTPRequest>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_inRedirect ? m_redirectRequest : m_request;
}

void NHTTPConnectionGeneric::start()
{
    NMutexLocker locker(m_mutex);
    if (m_started || m_cancelled)
        return;
    m_started = true;
    startExchange();
}

void NHTTPConnectionGeneric::startExchange()
{
    NMutexLocker locker(m_mutex);
    if (m_cancelled || !m_request)
        return;
    NSmartPtr<NHTTPSimpleConnection> simple(new NHTTPSimpleConnection(m_request, m_keepAlive));
    simple->setTimeout(m_timeout);
    simple->setCookieManager(m_cookieJar);
    simple->setUseProxy(m_useProxy);
    simple->setVerifyCertificate(m_verifyCertificate);
    simple->setMaximumBodyLength(m_maximumBodyLength);
    (void)simple->setEndpoint(m_endpoint);
    // Weak entries: the exchange thread may outlive this connection.
    simple->socketListeners().addWeak(this, &NHTTPConnectionGeneric::handleSocket);
    simple->responseListeners().addWeak(this, &NHTTPConnectionGeneric::handleResponse);
    simple->dataListeners().addWeak(this, &NHTTPConnectionGeneric::handleData);
    simple->finishedListeners().addWeak(this, &NHTTPConnectionGeneric::handleFinished);
    simple->failureListeners().addWeak(this, &NHTTPConnectionGeneric::handleFailure);
    m_simple = simple;
    simple->start();
}

void NHTTPConnectionGeneric::cancel()
{
    NMutexLocker locker(m_mutex);
    if (m_cancelled)
        return;
    m_cancelled = true;
    NSmartPtr<NHTTPSimpleConnection> simple = m_simple;
    m_simple = nullptr;
    locker.unlock();
    if (simple)
        simple->cancel();
}

bool NHTTPConnectionGeneric::isCurrent(NHTTPSimpleConnection* simple)
{
    NMutexLocker locker(m_mutex);
    return !m_cancelled && simple && simple == m_simple.get();
}

bool NHTTPConnectionGeneric::isCancelled()
{
    NMutexLocker locker(m_mutex);
    return m_cancelled;
}

void NHTTPConnectionGeneric::fail(int32_t code)
{
    NSmartPtr<NError> error;
    NError::withCode(code, nullptr, error);
    m_failureListeners.invoke(this, error);
}

void NHTTPConnectionGeneric::handleSocket(NSmartPtr<NHTTPSimpleConnection> simple, NSmartPtr<NSocket> socket)
{
    if (isCurrent(simple))
        m_socketListeners.invoke(this, socket);
}

void NHTTPConnectionGeneric::proposedRedirect(NHTTPRequest* request, NString* location,
    NSmartPtr<NHTTPRequest>& out)
{
    out = nullptr;
    if (!request || !location || !location->length())
        return;
    NSmartPtr<NURL> current, target;
    request->url(current);
    if (!current)
        return;
    NURL::withString(location, target);
    NSmartPtr<NString> targetScheme, targetHost;
    if (target) {
        target->scheme(targetScheme);
        target->host(targetHost);
    }
    if (!targetScheme || !targetHost) {
        NSmartPtr<NString> scheme, host, path;
        NSmartPtr<NNumber> port;
        current->scheme(scheme);
        current->host(host);
        current->port(port);
        std::string text = genericText(location);
        std::string query;
        size_t mark = text.find('?');
        if (mark != std::string::npos) {
            query = text.substr(mark + 1);
            text.erase(mark);
        }
        if (text.empty() || text[0] != '/') {
            current->path(path);
            std::string base = genericText(path);
            size_t slash = base.rfind('/');
            base = slash == std::string::npos ? "/" : base.substr(0, slash + 1);
            text = base + text;
        }
        NSmartPtr<NString> newPath, newQuery;
        NString::withCString(text.c_str(), newPath);
        if (!query.empty())
            NString::withCString(query.c_str(), newQuery);
        NURL::withComponents(scheme, host, port, newPath, newQuery, nullptr, nullptr, target);
    }
    if (!target)
        return;
    NSmartPtr<NMutableHTTPRequest> copy;
    NMutableHTTPRequest::mutableCopyOf(request, copy);
    if (!copy)
        return;
    copy->setURL(target);
    // Credentials and cookies meant for one server never go to another.
    if (!genericSameOrigin(current, target)) {
        NSmartPtr<NHTTPHeader> header;
        copy->header(header);
        genericRemoveField(header, "authorization");
        genericRemoveField(header, "cookie");
    }
    out = copy.get();
}

void NHTTPConnectionGeneric::handleResponse(NSmartPtr<NHTTPSimpleConnection> simple,
    NSmartPtr<NHTTPResponse> response)
{
    NMutexLocker locker(m_mutex);
    if (m_cancelled || simple != m_simple)
        return;
    m_inRedirect = false;
    m_inAuthentication = false;
    int32_t status = response->statusCode();
    NSmartPtr<NHTTPHeader> header;
    response->header(header);
    NSmartPtr<NHTTPRedirectDecision> decision = m_redirectDecision;
    if (decision && (status == 301 || status == 302 || status == 303 || status == 307)) {
        m_inRedirect = true;
        m_redirectRequest = nullptr;
        NSmartPtr<NString> location;
        header->value(NSTR("location"), location);
        if (!location || ++m_redirectCount > kMaxRedirects)
            return;
        NSmartPtr<NHTTPRequest> proposed;
        proposedRedirect(m_request, location, proposed);
        if (!proposed)
            return;
        locker.unlock();
        NSmartPtr<NHTTPRequest> answer;
        if (decision->retainTargetUnlessReleased()) {
            answer = decision->invoke(this, proposed, response);
            decision->releaseTarget();
        }
        locker.relock();
        m_redirectRequest = answer;
        return;
    }
    NSmartPtr<NString> challenge;
    header->value(NSTR("www-authenticate"), challenge);
    if (!m_authListeners.isEmpty() && status == 401 && m_authenticationRounds < kMaxAuthenticationRounds
        && (genericStartsWith(challenge, "Digest") || genericStartsWith(challenge, "Basic"))) {
        NLog(kModule, this, 3, "in auth");
        m_inAuthentication = true;
        m_authResponse = response;
        return;
    }
    locker.unlock();
    m_responseListeners.invoke(this, response);
}

void NHTTPConnectionGeneric::handleData(NSmartPtr<NHTTPSimpleConnection> simple, NSmartPtr<NData> data)
{
    {
        NMutexLocker locker(m_mutex);
        if (m_cancelled || simple != m_simple || m_inRedirect || m_inAuthentication)
            return;
    }
    m_dataListeners.invoke(this, data);
}

void NHTTPConnectionGeneric::handleFinished(NSmartPtr<NHTTPSimpleConnection> simple)
{
    NMutexLocker locker(m_mutex);
    if (m_cancelled || simple != m_simple)
        return;
    if (m_inRedirect && m_redirectRequest) {
        m_request = m_redirectRequest;
        m_inRedirect = false;
        startExchange();
        return;
    }
    if (m_inRedirect) {
        m_simple = nullptr;
        if (m_redirectCount > kMaxRedirects)
            NLog(kModule, this, 2, "more than %d redirects, failing", kMaxRedirects);
        else
            NLog(kModule, this, 3, "we're in redirect, but don't have proper redirect request, failing");
        locker.unlock();
        fail(kNResultHTTPRedirectFailed);
        return;
    }
    if (!m_inAuthentication) {
        m_simple = nullptr;
        locker.unlock();
        m_finishedListeners.invoke(this);
        return;
    }
    NSmartPtr<NHTTPResponse> response = m_authResponse;
    locker.unlock();
    int32_t result = authenticate(response);
    if (result < 0 && !isCancelled())
        fail(result);
}

void NHTTPConnectionGeneric::handleFailure(NSmartPtr<NHTTPSimpleConnection> simple, NSmartPtr<NError> error)
{
    {
        NMutexLocker locker(m_mutex);
        if (m_cancelled || simple != m_simple)
            return;
        m_simple = nullptr;
    }
    m_failureListeners.invoke(this, error);
}

int32_t NHTTPConnectionGeneric::authenticate(NHTTPResponse* response)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NHTTPHeader> header;
    response->header(header);
    NSmartPtr<NString> value;
    header->value(NSTR("www-authenticate"), value);
    if (m_triedCredential && m_protectionSpace && m_credentialStorage) {
        m_credentialStorage->removeCredentials(m_protectionSpace);
        m_triedCredential = nullptr;
    }
    NSmartPtr<NURL> url;
    m_request->url(url);
    NSmartPtr<NString> host, scheme, resource;
    url->host(host);
    url->scheme(scheme);
    url->resourceString(resource);
    bool digest = genericStartsWith(value, "Digest");
    m_protectionSpace = NSmartPtr<NHTTPProtectionSpace>(new NHTTPProtectionSpace(host, int32_t(genericPort(url)),
        scheme, resource, digest ? NSTR("httpdigest") : NSTR("httpbasic")));
    if (!value)
        return kNResultFail;
    NSmartPtr<NMutableDictionary> parameters;
    parseChallenge(value, parameters);
    NSmartPtr<NHTTPAuthChallenge> challenge;
    if (digest) {
        NSmartPtr<NString> realm, nonce, qop, algorithm, opaque;
        if (parameters) {
            parameters->stringForKey(NSTR("realm"), realm);
            parameters->stringForKey(NSTR("nonce"), nonce);
            parameters->stringForKey(NSTR("qop"), qop);
            parameters->stringForKey(NSTR("algorithm"), algorithm);
            parameters->stringForKey(NSTR("opaque"), opaque);
        }
        if (!realm || !nonce) {
            NLog(kModule, this, 3, "wrong www-Authenticate header (realm is null = %d, nonce is null = %d).",
                realm ? 0 : 1, nonce ? 0 : 1);
            return kNResultFail;
        }
        NSmartPtr<NHTTPDigestAuthChallenge> made(
            new NHTTPDigestAuthChallenge(m_protectionSpace, realm, qop, nonce, algorithm));
        made->setOpaque(opaque);
        challenge = made.get();
    } else {
        challenge = NSmartPtr<NHTTPAuthChallenge>(new NHTTPBasicAuthChallenge(m_protectionSpace));
    }
    NSmartPtr<NDictionary> stored;
    if (m_credentialStorage)
        m_credentialStorage->credentialsFor(m_protectionSpace, stored);
    NSmartPtr<NMutableArray> users;
    if (stored)
        stored->allKeys(users);
    if (users && users->count()) {
        NSmartPtr<NObject> first;
        stored->objectForKey(users->objectAtIndexNoRetain(0), first);
        NHTTPCredential* credential = NCast<NHTTPCredential>(first.get());
        if (credential) {
            locker.unlock();
            useCredential(credential, challenge);
            return kNResultOK;
        }
    }
    locker.unlock();
    m_authListeners.invoke(this, challenge);
    return kNResultOK;
}

void NHTTPConnectionGeneric::useCredential(NHTTPCredential* credential, NHTTPAuthChallenge* challenge)
{
    NMutexLocker locker(m_mutex);
    if (m_cancelled)
        return;
    m_triedCredential = credential;
    if (m_credentialStorage && credential && m_protectionSpace)
        m_credentialStorage->setCredential(credential, m_protectionSpace);
    NSmartPtr<NString> value;
    NResult computed { kNResultFail };
    if (auto* digest = NCast<NHTTPDigestAuthChallenge>(challenge)) {
        NSmartPtr<NString> method, resource;
        NSmartPtr<NURL> url;
        m_request->method(method);
        m_request->url(url);
        url->resourceString(resource);
        computed = digest->authorization(method, resource, credential, value);
    } else if (auto* basic = NCast<NHTTPBasicAuthChallenge>(challenge)) {
        computed = basic->authorization(credential, value);
    }
    if (computed.failed()) {
        // The exchange cannot go on without a value: the owner learns it.
        m_simple = nullptr;
        locker.unlock();
        NLog(kModule, this, 2, "no authorization value from the credential");
        fail(kNResultFail);
        return;
    }
    NSmartPtr<NMutableHTTPRequest> copy;
    NMutableHTTPRequest::mutableCopyOf(m_request, copy);
    NSmartPtr<NHTTPHeader> header;
    copy->header(header);
    genericRemoveField(header, "authorization");
    (void)header->setValue(NSTR("Authorization"), value);
    m_request = copy.get();
    ++m_authenticationRounds;
    startExchange();
}

void NHTTPConnectionGeneric::continueWithoutCredential()
{
    NMutexLocker locker(m_mutex);
    ++m_authenticationRounds;
    startExchange();
}

void NHTTPConnectionGeneric::cancelAuthenticationChallenge()
{
    cancel();
}

void NHTTPConnectionGeneric::sendSynchronousRequest(NHTTPRequest* request, NSmartPtr<NHTTPResponse>* response,
    NSmartPtr<NData>* body, NSmartPtr<NError>& out)
{
    NSmartPtr<NHTTPConnectionSynchronous> collector(new NHTTPConnectionSynchronous());
    NSmartPtr<NHTTPSimpleConnection> simple(new NHTTPSimpleConnection(request, false));
    simple->responseListeners().add(collector.get(), &NHTTPConnectionSynchronous::onResponse<NHTTPSimpleConnection>);
    simple->dataListeners().add(collector.get(), &NHTTPConnectionSynchronous::onData<NHTTPSimpleConnection>);
    simple->finishedListeners().add(collector.get(), &NHTTPConnectionSynchronous::onFinished<NHTTPSimpleConnection>);
    simple->failureListeners().add(collector.get(), &NHTTPConnectionSynchronous::onFailure<NHTTPSimpleConnection>);
    (void)simple->runSynchronously();
    if (response)
        *response = collector->m_response;
    if (body)
        *body = collector->m_body.get();
    out = collector->m_error;
}

void NHTTPConnectionGeneric::parseChallenge(NString* value, NSmartPtr<NMutableDictionary>& out)
{
    out = nullptr;
    std::string text = genericText(value);
    size_t at = text.find_first_not_of(" \t");
    if (at == std::string::npos)
        return;
    // The scheme word, up to the first blank.
    at = text.find_first_of(" \t", at);
    if (at == std::string::npos)
        return;
    NSmartPtr<NMutableDictionary> parameters;
    NMutableDictionary::create(parameters);
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == ','))
            ++at;
        size_t nameEnd = text.find_first_of("=,", at);
        if (nameEnd == std::string::npos || text[nameEnd] == ',') {
            at = nameEnd;
            continue;
        }
        std::string name = genericTrim(text.substr(at, nameEnd - at));
        at = nameEnd + 1;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            ++at;
        std::string parameter;
        if (at < text.size() && text[at] == '"') {
            ++at;
            while (at < text.size() && text[at] != '"') {
                if (text[at] == '\\' && at + 1 < text.size())
                    ++at;
                parameter += text[at++];
            }
            ++at; // the closing quote
        } else {
            size_t end = text.find(',', at);
            if (end == std::string::npos)
                end = text.size();
            parameter = genericTrim(text.substr(at, end - at));
            at = end;
        }
        if (name.empty())
            continue;
        NSmartPtr<NString> key, item;
        NString::withCString(name.c_str(), key);
        NString::withCString(parameter.c_str(), item);
        parameters->setObjectForKey(item, key);
    }
    if (parameters->count())
        out = parameters;
}
