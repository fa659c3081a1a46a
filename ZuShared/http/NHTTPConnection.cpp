#include "ZuShared/http/NHTTPConnection.h"

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/http/NHTTPRequest.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/net/NProxySettings.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NError.h"

#define kModule "NHTTPConnection"

NHTTPConnection::NHTTPConnection() = default;

NHTTPConnection::~NHTTPConnection() = default;

void NHTTPConnection::newInstance(NHTTPRequest* request, uint32_t flags, NSmartPtr<NHTTPConnection>& out)
{
    out = nullptr;
    bool wanted = false;
    if (!(flags & kNHTTPConnectionNoProxy)) {
        NSmartPtr<NProxySettings> settings;
        NProxySettings::current(settings);
        wanted = !settings || settings->isSystem();
    }
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    int32_t count = factory->implementationCount(NNameMatch::ByPointer, NHTTPConnection::kClassName);
    if (count == 1) {
        NSmartPtr<NObject> object;
        factory->createInstance(NNameMatch::ByPointer, NHTTPConnection::kClassName, 0, object);
        out = NCast<NHTTPConnection>(object.get());
    }
    for (int32_t i = 0; count > 1 && i < count && !out; ++i) {
        NSmartPtr<NObject> object;
        factory->createInstance(NNameMatch::ByPointer, NHTTPConnection::kClassName, i, object);
        NHTTPConnection* candidate = NCast<NHTTPConnection>(object.get());
        if (!candidate)
            continue;
        bool platform = candidate->usesPlatformStack();
        if ((flags & kNHTTPConnectionPreferGeneric) ? !platform : platform == wanted)
            out = candidate;
    }
    if (!out)
        return;
    out->setRequest(request);
    out->setKeepAlive(!(flags & kNHTTPConnectionNoKeepAlive));
    out->setUseProxy(!(flags & kNHTTPConnectionNoProxy));
    out->setVerifyCertificate(!(flags & kNHTTPConnectionNoCertificateCheck));
}

NHTTPConnectionSynchronous::NHTTPConnectionSynchronous()
{
    NMutableData::create(m_body);
}

NHTTPConnectionSynchronous::~NHTTPConnectionSynchronous() = default;

void NHTTPConnectionSynchronous::append(NData* data)
{
    if (data)
        m_body->appendData(data);
}
