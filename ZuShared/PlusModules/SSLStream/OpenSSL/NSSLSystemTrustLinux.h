#pragma once

#include "ZuShared/net/NSSLSystemTrust.h"

// The system's trust on Linux: the chain is verified by OpenSSL against the
// default certificate store (which honours SSL_CERT_FILE and SSL_CERT_DIR)
// for a TLS server with the host name, by RFC 6125. A chain that verifies is
// "unspecified" (trusted through an anchor), a revoked one "deny", any other
// failure "recoverable failure". Registered as "NSSLSystemTrust".
class NSSLSystemTrustLinux : public NSSLSystemTrust {
    N_CLASS(NSSLSystemTrustLinux, NSSLSystemTrust)
public:
    NSSLSystemTrustLinux();
    ~NSSLSystemTrustLinux() override;

    NResult evaluate(NArray* chain, NString* host, int32_t* status) override;
};
