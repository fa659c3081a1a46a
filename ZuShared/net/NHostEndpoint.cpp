#include "ZuShared/net/NHostEndpoint.h"

#include "ZuShared/object/NHashKey.h"
#include "ZuShared/text/NString.h"

NHostEndpoint::NHostEndpoint(NString* host, int64_t port)
    : m_host(host)
    , m_port(port)
{
}

NHostEndpoint::~NHostEndpoint() = default;

void NHostEndpoint::create(NString* host, int64_t port, NSmartPtr<NHostEndpoint>& out)
{
    out = NMakeObject<NHostEndpoint>(host, port);
}

void NHostEndpoint::host(NSmartPtr<NString>& out) const
{
    out = m_host;
}

bool NHostEndpoint::isEqual(NObject* other)
{
    NHostEndpoint* endpoint = NCast<NHostEndpoint>(other);
    return endpoint && endpoint->m_port == m_port && NIsEqual(m_host, endpoint->m_host);
}

uint64_t NHostEndpoint::hash()
{
    // Keyed pair: with a XOR, a sender could choose ports that cancel the
    // differences of the host names.
    return NHashPair(m_host ? m_host->hash() : 0, uint64_t(m_port));
}

void NHostEndpoint::description(NSmartPtr<NString>& out)
{
    NString::withFormat(out, "%N:%lld", m_host.get(), static_cast<long long>(m_port));
}
