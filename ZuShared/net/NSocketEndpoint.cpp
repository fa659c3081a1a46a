#include "ZuShared/net/NSocketEndpoint.h"

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/object/NHashKey.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"

#define kModule "NSocketEndpoint"

namespace {

bool socketEndpointSchemeIs(NString* scheme, const char* name)
{
    return scheme && scheme->compareCString(name, kNStringEncodingUTF8) == 0;
}

// An IPv6 host keeps its brackets in a URL.
void socketEndpointHostWithoutBrackets(NString* host, NSmartPtr<NString>& out)
{
    out = host;
    if (!host || host->length() < 2 || host->characterAtIndex(0) != '['
        || host->characterAtIndex(host->length() - 1) != ']')
        return;
    host->substringWithRange(1, host->length() - 2, out);
}

} // namespace

NSocketEndpoint::NSocketEndpoint(NSocketAddress* address, int64_t port)
    : m_address(address)
    , m_port(port)
{
}

NSocketEndpoint::~NSocketEndpoint() = default;

void NSocketEndpoint::create(NSocketAddress* address, int64_t port, NSmartPtr<NSocketEndpoint>& out)
{
    out = address ? NMakeObject<NSocketEndpoint>(address, port) : nullptr;
}

void NSocketEndpoint::createIPv4(uint32_t ipv4, int64_t port, NSmartPtr<NSocketEndpoint>& out)
{
    NSmartPtr<NSocketAddressPosix> address;
    NSocketAddressPosix::createIPv4(ipv4, address);
    create(address, port, out);
}

void NSocketEndpoint::createIPv6(const uint8_t bytes[16], int64_t port, NSmartPtr<NSocketEndpoint>& out)
{
    NSmartPtr<NSocketAddressPosix> address;
    NSocketAddressPosix::createIPv6(bytes, address);
    create(address, port, out);
}

void NSocketEndpoint::createWithString(NString* text, int64_t port, NSmartPtr<NSocketEndpoint>& out)
{
    NSmartPtr<NSocketAddressPosix> address;
    NSocketAddressPosix::createWithString(text, address);
    create(address, port, out);
}

void NSocketEndpoint::createFromSockaddr(const void* bytes, uint64_t length, NSmartPtr<NSocketEndpoint>& out)
{
    int64_t port = -1;
    NSmartPtr<NSocketAddressPosix> address;
    NSocketAddressPosix::createFromSockaddr(bytes, length, &port, address);
    create(address, port, out);
}

void NSocketEndpoint::createWithSockaddrData(NData* data, NSmartPtr<NSocketEndpoint>& out)
{
    out = nullptr;
    if (data)
        createFromSockaddr(data->bytes(), data->length(), out);
}

void NSocketEndpoint::createUnix(NString* path, NSmartPtr<NSocketEndpoint>& out)
{
    NSmartPtr<NSocketAddressPosix> address;
    NSocketAddressPosix::createUnix(path, address);
    create(address, -1, out);
}

void NSocketEndpoint::createNone(NSmartPtr<NSocketEndpoint>& out)
{
    out = nullptr;
}

void NSocketEndpoint::createWithURL(NURL* url, NSmartPtr<NSocketEndpoint>& out)
{
    out = nullptr;
    if (!url)
        return;
    NSmartPtr<NString> scheme;
    url->scheme(scheme);
    if (socketEndpointSchemeIs(scheme, "ip")) {
        NSmartPtr<NString> host;
        NSmartPtr<NString> bare;
        url->host(host);
        socketEndpointHostWithoutBrackets(host, bare);
        NSmartPtr<NNumber> port;
        url->port(port);
        createWithString(bare, port ? port->int64Value() : 0, out);
        return;
    }
    if (socketEndpointSchemeIs(scheme, "unix")) {
        NSmartPtr<NString> path;
        url->path(path);
        if (path)
            createUnix(path, out);
    }
}

void NSocketEndpoint::address(NSmartPtr<NSocketAddress>& out) const
{
    out = m_address;
}

NResult NSocketEndpoint::setFromSockaddr(const void* bytes, uint64_t length)
{
    int64_t port = m_port;
    // The address object may be shared with other endpoints (create() keeps
    // the one it is given): it is refilled in place only when this endpoint
    // is its one holder, which is the usual case of a receive loop reusing
    // one sender endpoint.
    if (m_address && m_address->isUniquelyReferenced()) {
        NResult result = m_address->setFromSockaddr(bytes, length, &port);
        if (result.m_code == 0)
            m_port = port;
        return result;
    }
    NSmartPtr<NSocketAddressPosix> address;
    NSocketAddressPosix::createFromSockaddr(bytes, length, &port, address);
    if (!address)
        return NResult { kNResultFail };
    m_address = address.get();
    m_port = port;
    return NResult { kNResultOK };
}

void NSocketEndpoint::sockaddrData(NSmartPtr<NData>& out)
{
    out = nullptr;
    if (m_address)
        m_address->sockaddrData(m_port, out);
}

NResult NSocketEndpoint::writeSockaddr(void* buffer, uint64_t capacity, uint64_t* length)
{
    if (!m_address)
        return NResult { kNResultFail };
    return m_address->writeSockaddr(m_port, buffer, capacity, length);
}

void NSocketEndpoint::toURL(NSmartPtr<NURL>& out)
{
    out = nullptr;
    if (!m_address)
        return;
    int32_t type = m_address->type();
    if (type == kNSocketAddressTypeIPv4 || type == kNSocketAddressTypeIPv6) {
        NSmartPtr<NString> text;
        m_address->stringValue(text);
        NSmartPtr<NString> host;
        if (type == kNSocketAddressTypeIPv6)
            NString::withFormat(host, "[%N]", text.get());
        else
            host = text;
        NSmartPtr<NNumber> port;
        NNumber::withInt64(m_port, port);
        NURL::withComponents(NSTR("ip"), host, port, nullptr, nullptr, nullptr, nullptr, out);
        return;
    }
    if (type == kNSocketAddressTypeUnix) {
        NSmartPtr<NString> path;
        m_address->path(path);
        NURL::withComponents(NSTR("unix"), nullptr, nullptr, path, nullptr, nullptr, nullptr, out);
    }
}

int NSocketEndpoint::compare(NSocketEndpoint* other)
{
    if (!other)
        return 1;
    NSocketAddress* otherAddress = other->m_address.get();
    int order;
    if (m_address)
        order = m_address->compare(otherAddress);
    else
        order = otherAddress ? -1 : 0;
    if (order)
        return order;
    return m_port < other->m_port ? -1 : (m_port > other->m_port ? 1 : 0);
}

bool NSocketEndpoint::isEqual(NObject* other)
{
    NSocketEndpoint* endpoint = NCast<NSocketEndpoint>(other);
    if (!endpoint || endpoint->m_port != m_port)
        return false;
    return m_address && m_address->isEqual(endpoint->m_address);
}

uint64_t NSocketEndpoint::hash()
{
    // Keyed pair: with a XOR, a sender could choose ports that cancel the
    // differences of the addresses.
    return NHashPair(m_address ? m_address->hash() : 0, uint64_t(m_port));
}

void NSocketEndpoint::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NString> text;
    if (m_address)
        m_address->stringValue(text);
    if (m_address && m_address->type() == kNSocketAddressTypeUnix) {
        out = text;
        if (!out)
            NString::emptyString(out);
        return;
    }
    NString::withFormat(out, "%N:%lld", text.get(), static_cast<long long>(m_port));
}

void NSocketEndpoint::copy(NSmartPtr<NObject>& out)
{
    out = nullptr;
    if (!m_address)
        return;
    NSmartPtr<NObject> address;
    m_address->copy(address);
    NSmartPtr<NSocketEndpoint> endpoint;
    create(NCast<NSocketAddress>(address), m_port, endpoint);
    out = endpoint.get();
}
