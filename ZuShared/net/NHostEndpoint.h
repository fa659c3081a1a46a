#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

// Declarations only: the networking layer defines this class.

class NString;

// A host name (or a numeric address as text) and a port, before resolution.
// Equal to another NHostEndpoint with an equal host string (exact, case
// included) and an equal port; the key of the HTTP connection pool.
class NHostEndpoint : public NObject {
    N_CLASS(NHostEndpoint, NObject)
public:
    ~NHostEndpoint() override;
    static void create(NString* host, int64_t port, NSmartPtr<NHostEndpoint>& out);
    bool isEqual(NObject* other) override;
    uint64_t hash() override;
    // The host, ":" and the port.
    void description(NSmartPtr<NString>& out) override;
};
