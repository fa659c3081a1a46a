#pragma once

#include <cstdint>
#include <string>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NData;
class NString;

// Address types and socket kinds: the numbers every socket creator takes.
constexpr int32_t kNSocketAddressTypeNone = 0;
constexpr int32_t kNSocketAddressTypeIPv4 = 1;
constexpr int32_t kNSocketAddressTypeIPv6 = 2;
constexpr int32_t kNSocketAddressTypeUnix = 3;
constexpr int32_t kNSocketKindTCP = 0;
constexpr int32_t kNSocketKindUDP = 1;
constexpr int32_t kNSocketKindICMP = 2;

// `text` as the UTF-8 bytes a system call reads (an address, a host name):
// false for null text and for text holding a zero character, which the
// system would take for the end, acting on a shorter text.
bool NSocketTextForSystem(NString* text, std::string& out);

// A host address without a port: an IPv4 address, an IPv6 address (no scope,
// no flow information) or a unix-domain path. A value: made once by the
// creators of NSocketAddressPosix, then only read, except that an endpoint
// refills its own address in place from a received socket address
// (setFromSockaddr). Shared between threads once made; the one that refills
// an address in place owns it at that moment.
//
// The listeners and the peer broker choose and filter addresses with the
// loopback, private and wildcard tests.
class NSocketAddress : public NObject {
    N_CLASS(NSocketAddress, NObject)
public:
    ~NSocketAddress() override;

    // Another NSocketAddress of the same type and value; type 0 is never
    // equal, not even to itself.
    bool isEqual(NObject* other) override;
    // IPv6: the first eight address bytes as one 64-bit value; IPv4: the
    // 32-bit value; otherwise 0.
    uint64_t hash() override;
    // "<sa: " + stringValue + ">".
    void description(NSmartPtr<NString>& out) override;

    // Refills the address from a system socket address of `length` bytes:
    // 0, or -1 for a null or short structure or an unknown family (which
    // leaves type 0). `port` (optional) receives the port of an IP address.
    virtual NResult setFromSockaddr(const void* bytes, uint64_t length, int64_t* port) = 0;
    // The IPv4 address in network byte order; 0 unless type 1.
    virtual uint32_t ipv4Address();
    virtual uint32_t ipv4HostOrder();
    // The 16 IPv6 address bytes (all zero unless type 2).
    virtual const uint8_t* ipv6Bytes();
    // The system socket address for this address and `port` (ignored for a
    // unix path); null for type 0, a port outside 0-65535 or a path that does
    // not fit the structure.
    virtual void sockaddrData(int64_t port, NSmartPtr<NData>& out) = 0;
    // The same bytes into the caller's buffer, their count into `length`: 0;
    // -4 when `capacity` is smaller than the structure; -1 for type 0; -5 for
    // a port outside 0-65535; -4 for a path too long for the structure.
    virtual NResult writeSockaddr(int64_t port, void* buffer, uint64_t capacity, uint64_t* length) = 0;
    // One of the kNSocketAddressType values.
    virtual int32_t type();
    // IPv4 as "a.b.c.d"; a unix path as itself; IPv6 as eight groups of four
    // lower-case hexadecimal digits, the first longest run of zero groups
    // that ends before the last group written as "::" ("::0001",
    // "fe80::0001:0002", "::" for all zeros). Null for type 0.
    virtual void stringValue(NSmartPtr<NString>& out);
    // The unix-domain path, retained; null unless type 3.
    virtual void path(NSmartPtr<NString>& out);
    // Room for a caller's object; nothing sets it, so it is null.
    virtual void extra(NSmartPtr<NObject>& out);
    // -1, 0 or 1: lower types first; IPv4 by host-order value, IPv6 by its
    // bytes, paths by string comparison; type 0 addresses are all equal.
    virtual int compare(NSocketAddress* other);
    // Exactly 127.0.0.1 or ::1.
    virtual bool isLoopback();
    // 10/8, 172.16/12, 192.168/16, or IPv6 fd00::/8.
    virtual bool isPrivate();
    // 0.0.0.0 (the IPv6 wildcard answers false).
    virtual bool isAnyIPv4();

    // 224.0.1.0 to 239.255.255.255 (network byte order).
    static bool isMulticastRoutable(uint32_t ipv4);
    // For an IPv4 address writes ::ffff:a.b.c.d into `out` and answers 0;
    // otherwise -1.
    static NResult toIPv4MappedIPv6(NSocketAddress* address, uint8_t out[16]);
    // The first 12 bytes are zero.
    static bool isIPv4Compatible(const uint8_t bytes[16]);
    // 10 zero bytes, then 0xff 0xff.
    static bool isIPv4Mapped(const uint8_t bytes[16]);
    // For an IPv4-mapped IPv6 address stores the IPv4 address (network byte
    // order) and answers 0; otherwise -1.
    static NResult mappedIPv4(NSocketAddress* address, uint32_t* ipv4);

protected:
    NSocketAddress();

    int32_t m_type = kNSocketAddressTypeNone;
    uint32_t m_ipv4 = 0; // network byte order
    uint8_t m_ipv6[16] = {};
    NSmartPtr<NString> m_path;
    NSmartPtr<NObject> m_extra;
};
