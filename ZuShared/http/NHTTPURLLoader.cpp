#include "ZuShared/http/NHTTPURLLoader.h"

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/http/NHTTPAuthChallenge.h"
#include "ZuShared/http/NHTTPConnection.h"
#include "ZuShared/http/NHTTPRequest.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/object/NError.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NURL.h"

#define kModule "NHTTPURLLoader"

NHTTPURLLoader::NHTTPURLLoader(NHTTPRequest* request)
    : m_request(request)
{
    NMutableData::create(m_body);
}

NHTTPURLLoader::~NHTTPURLLoader()
{
    if (m_connection)
        m_connection->cancel();
}

void NHTTPURLLoader::create(NHTTPRequest* request, NSmartPtr<NHTTPURLLoader>& out)
{
    out = NSmartPtr<NHTTPURLLoader>(new NHTTPURLLoader(request));
}

void NHTTPURLLoader::setEndpoint(NSocketEndpoint* endpoint)
{
    NMutexLocker locker(m_mutex);
    m_endpoint = endpoint;
}

void NHTTPURLLoader::setCredential(NHTTPCredential* credential)
{
    NMutexLocker locker(m_mutex);
    m_credential = credential;
}

void NHTTPURLLoader::setConnectionFlags(uint32_t flags)
{
    NMutexLocker locker(m_mutex);
    m_extraFlags = flags;
}

void NHTTPURLLoader::setMaximumBodyLength(int64_t bytes)
{
    NMutexLocker locker(m_mutex);
    m_maximumBodyLength = bytes;
}

void NHTTPURLLoader::url(NSmartPtr<NURL>& out) const
{
    out = nullptr;
    if (m_request)
        m_request->url(out);
}

void NHTTPURLLoader::start(double timeout)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NHTTPConnection> connection;
    NHTTPConnection::newInstance(m_request, (m_endpoint ? kNHTTPConnectionPreferGeneric : 0) | m_extraFlags,
        connection);
    NSmartPtr<NHTTPConnection> previous = m_connection;
    m_connection = connection;
    if (!connection) {
        // No implementation: the caller still hears of the request once.
        NLog(kModule, this, 1, "no HTTP connection available");
        locker.unlock();
        if (previous)
            previous->cancel();
        NSmartPtr<NHTTPURLLoader> protectedThis(this);
        m_completionListeners.invoke(this, kNResultNotImplemented, nullptr, nullptr);
        return;
    }
    (void)connection->setEndpoint(m_endpoint);
    connection->setMaximumBodyLength(m_maximumBodyLength);
    connection->responseListeners().addWeak(this, &NHTTPURLLoader::onResponse);
    connection->dataListeners().addWeak(this, &NHTTPURLLoader::onData);
    connection->finishedListeners().addWeak(this, &NHTTPURLLoader::onFinished);
    connection->failureListeners().addWeak(this, &NHTTPURLLoader::onFailure);
    connection->setRedirectDecision(NHTTPRedirectDecision::createWeak(this, &NHTTPURLLoader::onRedirect));
    if (m_credential)
        connection->authenticationListeners().addWeak(this, &NHTTPURLLoader::onChallenge);
    connection->setTimeout(timeout);
    locker.unlock();
    if (previous)
        previous->cancel();
    connection->start();
}

void NHTTPURLLoader::cancel()
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NHTTPConnection> connection = m_connection;
    locker.unlock();
    if (connection)
        connection->cancel();
}

bool NHTTPURLLoader::isCurrent(NHTTPConnection* connection)
{
    NMutexLocker locker(m_mutex);
    return connection && connection == m_connection.get();
}

void NHTTPURLLoader::onResponse(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NHTTPResponse> response)
{
    NMutexLocker locker(m_mutex);
    if (connection == m_connection)
        m_response = response;
}

void NHTTPURLLoader::onData(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NData> data)
{
    NMutexLocker locker(m_mutex);
    if (connection == m_connection && data)
        m_body->appendData(data);
}

void NHTTPURLLoader::onFinished(NSmartPtr<NHTTPConnection> connection)
{
    NSmartPtr<NHTTPURLLoader> protectedThis(this);
    NSmartPtr<NHTTPResponse> response;
    NSmartPtr<NData> body;
    {
        NMutexLocker locker(m_mutex);
        if (connection != m_connection)
            return;
        response = m_response;
        body = m_body.get();
    }
    m_completionListeners.invoke(this, kNResultOK, response, body);
}

void NHTTPURLLoader::onFailure(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NError> error)
{
    NSmartPtr<NHTTPURLLoader> protectedThis(this);
    NSmartPtr<NHTTPResponse> response;
    {
        NMutexLocker locker(m_mutex);
        if (connection != m_connection)
            return;
        response = m_response;
    }
    m_completionListeners.invoke(this, error ? error->code() : kNResultFail, response, nullptr);
}

NSmartPtr<NHTTPRequest> NHTTPURLLoader::onRedirect(NSmartPtr<NHTTPConnection>, NSmartPtr<NHTTPRequest> proposed,
    NSmartPtr<NHTTPResponse>)
{
    return proposed;
}

void NHTTPURLLoader::onChallenge(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NHTTPAuthChallenge> challenge)
{
    NSmartPtr<NHTTPCredential> credential;
    {
        NMutexLocker locker(m_mutex);
        if (connection != m_connection)
            return;
        credential = m_credential;
    }
    connection->useCredential(credential, challenge);
}
