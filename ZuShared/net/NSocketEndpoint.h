#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

// Declarations only: the networking layer defines this class.

class NSocketAddress;
class NString;

// A socket address and a port. Its users only pass it on; its description is
// the address, a colon and the port (a unix-domain path alone).
class NSocketEndpoint : public NObject {
    N_CLASS(NSocketEndpoint, NObject)
public:
    ~NSocketEndpoint() override;
    static void create(NSocketAddress* address, int64_t port, NSmartPtr<NSocketEndpoint>& out);
    void description(NSmartPtr<NString>& out) override;
};
