#include "ZuShared/http/NProxyInfo.h"

#include "ZuShared/text/NString.h"

NProxyInfo::NProxyInfo(NString* scheme, NString* host, int64_t port, NString* user, NString* password)
    : m_scheme(scheme)
    , m_host(host)
    , m_port(port)
    , m_user(user)
    , m_password(password)
{
}

NProxyInfo::~NProxyInfo() = default;

void NProxyInfo::create(NString* scheme, NString* host, int64_t port, NString* user, NString* password,
    NSmartPtr<NProxyInfo>& out)
{
    out = NMakeObject<NProxyInfo>(scheme, host, port, user, password);
}

bool NProxyInfo::isEqual(NObject* other)
{
    NProxyInfo* proxy = NCast<NProxyInfo>(other);
    if (!proxy)
        return false;
    return NIsEqual(m_scheme, proxy->m_scheme) && NIsEqual(m_host, proxy->m_host) && m_port == proxy->m_port
        && NIsEqual(m_user, proxy->m_user) && NIsEqual(m_password, proxy->m_password);
}

void NProxyInfo::description(NSmartPtr<NString>& out)
{
    const char* user = m_user && m_user->length() ? "has user" : "(null)";
    const char* password = m_password && m_password->length() ? "has pass" : "(null)";
    NString::withFormat(out, "<NProxyInfo: %N:%N:%lld %s, %s>", m_scheme.get(), m_host.get(),
        static_cast<long long>(m_port), user, password);
}

void NProxyInfo::scheme(NSmartPtr<NString>& out) const
{
    out = m_scheme;
}

void NProxyInfo::host(NSmartPtr<NString>& out) const
{
    out = m_host;
}

void NProxyInfo::user(NSmartPtr<NString>& out) const
{
    out = m_user;
}

void NProxyInfo::password(NSmartPtr<NString>& out) const
{
    out = m_password;
}
