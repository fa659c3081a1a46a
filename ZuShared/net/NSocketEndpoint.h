#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NData;
class NSocketAddress;
class NString;
class NURL;

// A resolved address and a port: what sockets bind to, connect to, receive
// from and send to. A value compared by address and port; it changes only
// through setPort and setFromSockaddr, which its owner calls (a receiving
// socket refills the caller's sender endpoint in place). Its description is
// the address, a colon and the port (IPv6 without brackets), or a unix path
// alone.
class NSocketEndpoint : public NObject {
    N_CLASS(NSocketEndpoint, NObject)
public:
    NSocketEndpoint(NSocketAddress* address, int64_t port);
    ~NSocketEndpoint() override;

    // Each creator answers a new retained endpoint, or null.
    static void create(NSocketAddress* address, int64_t port, NSmartPtr<NSocketEndpoint>& out);
    // `ipv4` in network byte order.
    static void createIPv4(uint32_t ipv4, int64_t port, NSmartPtr<NSocketEndpoint>& out);
    static void createIPv6(const uint8_t bytes[16], int64_t port, NSmartPtr<NSocketEndpoint>& out);
    // A numeric IPv4 or IPv6 address; null for anything else.
    static void createWithString(NString* text, int64_t port, NSmartPtr<NSocketEndpoint>& out);
    // Address and port of a system socket address; null for an unsupported
    // family or a short structure.
    static void createFromSockaddr(const void* bytes, uint64_t length, NSmartPtr<NSocketEndpoint>& out);
    static void createWithSockaddrData(NData* data, NSmartPtr<NSocketEndpoint>& out);
    // A unix-domain endpoint: port -1.
    static void createUnix(NString* path, NSmartPtr<NSocketEndpoint>& out);
    // Always null.
    static void createNone(NSmartPtr<NSocketEndpoint>& out);
    // "ip://HOST:PORT" with a numeric host (brackets around an IPv6 host are
    // allowed; no port is port 0), or "unix://" and a path (port -1); null
    // for any other scheme or a host name.
    static void createWithURL(NURL* url, NSmartPtr<NSocketEndpoint>& out);

    // The address, retained; the borrowed form for callers that hold the
    // endpoint anyway.
    void address(NSmartPtr<NSocketAddress>& out) const;
    NSocketAddress* addressNoRetain() const { return m_address.get(); }
    int64_t port() const { return m_port; }
    void setPort(int64_t port) { m_port = port; }
    // Refills the address in place from a system socket address and takes its
    // port (a unix path keeps the port): 0, or the address's failure, which
    // leaves the endpoint as it was.
    NResult setFromSockaddr(const void* bytes, uint64_t length);
    // The address's system structure for this port; null when there is none.
    void sockaddrData(NSmartPtr<NData>& out);
    // The same into the caller's buffer (see NSocketAddress::writeSockaddr).
    NResult writeSockaddr(void* buffer, uint64_t capacity, uint64_t* length);
    // "ip" with the address's text as host (IPv6 in brackets, as URLs write
    // it) and the port; "unix" with the path; null for type 0.
    void toURL(NSmartPtr<NURL>& out);
    // The addresses first, then the smaller port.
    virtual int compare(NSocketEndpoint* other);

    bool isEqual(NObject* other) override;
    uint64_t hash() override;
    void description(NSmartPtr<NString>& out) override;
    // A new endpoint around a copy of the address.
    void copy(NSmartPtr<NObject>& out) override;

private:
    NSmartPtr<NSocketAddress> m_address;
    int64_t m_port;
};
