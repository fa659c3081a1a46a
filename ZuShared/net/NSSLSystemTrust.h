#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NArray;
class NString;

// How the operating system judged a chain. The TLS session counts Proceed
// and Unspecified as trusted.
constexpr int32_t kNSSLTrustProceed = 0;
constexpr int32_t kNSSLTrustDeny = 1;
// Trusted through an anchor, without an explicit user setting.
constexpr int32_t kNSSLTrustUnspecified = 2;
constexpr int32_t kNSSLTrustRecoverableFailure = 3;
constexpr int32_t kNSSLTrustFatalFailure = 4;
constexpr int32_t kNSSLTrustOther = 5;

// The operating system's trust evaluation of a TLS server's chain for a host
// name (class-factory interface "NSSLSystemTrust"); a build without one
// registers none and the TLS session keeps its own verdict. Stateless; runs
// on the caller's thread.
class NSSLSystemTrust : public NObject {
    N_CLASS(NSSLSystemTrust, NObject)
public:
    ~NSSLSystemTrust() override;
    static void newInstance(NSmartPtr<NSSLSystemTrust>& out);

    // `chain` holds NSSLCertificate objects, leaf first as the peer sent
    // them. 0 when an evaluation took place (`status` says how it went), -1
    // when none could be made (`status` untouched).
    virtual NResult evaluate(NArray* chain, NString* host, int32_t* status) = 0;
};
