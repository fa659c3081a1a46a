#pragma once

#include <cstdint>

#include "ZuShared/net/NSocketAddress.h"

class NData;
class NString;

// The socket address over the system's structures (sockaddr_in,
// sockaddr_in6, sockaddr_un). Every creator answers a new retained address,
// or null.
class NSocketAddressPosix : public NSocketAddress {
    N_CLASS(NSocketAddressPosix, NSocketAddress)
public:
    NSocketAddressPosix();
    ~NSocketAddressPosix() override;

    // `ipv4` in network byte order.
    static void createIPv4(uint32_t ipv4, NSmartPtr<NSocketAddressPosix>& out);
    static void createIPv6(const uint8_t bytes[16], NSmartPtr<NSocketAddressPosix>& out);
    // A numeric IPv4 address, else a numeric IPv6 address; null for anything
    // else (host names are not resolved here, text holding a zero character
    // is refused).
    static void createWithString(NString* text, NSmartPtr<NSocketAddressPosix>& out);
    // From a system socket address; `port` (optional) receives its port.
    static void createFromSockaddr(const void* bytes, uint64_t length, int64_t* port, NSmartPtr<NSocketAddressPosix>& out);
    static void createWithSockaddrData(NData* data, int64_t* port, NSmartPtr<NSocketAddressPosix>& out);
    // The path is kept, not copied.
    static void createUnix(NString* path, NSmartPtr<NSocketAddressPosix>& out);
    // Always null: the "no address" creator.
    static void createNone(NSmartPtr<NSocketAddressPosix>& out);
    static void anyIPv4(NSmartPtr<NSocketAddressPosix>& out);
    static void loopbackIPv4(NSmartPtr<NSocketAddressPosix>& out);
    static void anyIPv6(NSmartPtr<NSocketAddressPosix>& out);
    static void loopbackIPv6(NSmartPtr<NSocketAddressPosix>& out);

    // A new address of the same type and value (a path shares the string);
    // null for type 0.
    void copy(NSmartPtr<NObject>& out) override;
    NResult setFromSockaddr(const void* bytes, uint64_t length, int64_t* port) override;
    void sockaddrData(int64_t port, NSmartPtr<NData>& out) override;
    NResult writeSockaddr(int64_t port, void* buffer, uint64_t capacity, uint64_t* length) override;
};
