#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

// Declarations only: the networking layer defines these classes. They state
// what the foundation's run loop and HTTP code rely on.

// Address types and socket kinds.
constexpr int32_t kNSocketAddressTypeNone = 0;
constexpr int32_t kNSocketAddressTypeIPv4 = 1;
constexpr int32_t kNSocketAddressTypeIPv6 = 2;
constexpr int32_t kNSocketAddressTypeUnix = 3;
constexpr int32_t kNSocketKindTCP = 0;
constexpr int32_t kNSocketKindUDP = 1;
constexpr int32_t kNSocketKindICMP = 2;

// A host address without a port: IPv4, IPv6 or a unix-domain path.
class NSocketAddress : public NObject {
    N_CLASS(NSocketAddress, NObject)
public:
    // One of the kNSocketAddressType values.
    virtual int32_t type() = 0;
};
