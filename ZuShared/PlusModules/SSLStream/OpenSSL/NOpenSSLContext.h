#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/ssl.h>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NData;
class NOpenSSLHelper;

// One OpenSSL SSL_CTX per TLS session: client or server method, cipher list,
// protocol options, a client's trust store (the embedded roots only) and a
// server's certificate and key. Set up by one thread before the session
// exists, read-only afterwards.
class NOpenSSLContext : public NObject {
    N_CLASS(NOpenSSLContext, NObject)
public:
    NOpenSSLContext();
    ~NOpenSSLContext() override;

    // A client context for the TLS flags: 0, or -12000 when an embedded
    // root certificate cannot be parsed.
    NResult initClient(uint32_t flags);
    // A server context with a PEM chain (leaf first) and a PEM RSA key: 0, or
    // -1 when the key cannot be read. A chain that does not load is not
    // reported here; the handshake fails for want of a certificate.
    NResult initServer(uint32_t flags, NData* chain, NData* key);
    SSL_CTX* sslContext() const { return m_sslContext; }

    static const char* const kEmbeddedRootCertificates[];
    static const size_t kEmbeddedRootCertificateCount;

private:
    // Loads the chain the way OpenSSL loads a chain file; false on failure.
    bool useCertificateChain(NData* chain);

    SSL_CTX* m_sslContext = nullptr;
    NSmartPtr<NOpenSSLHelper> m_libraryHelper;
};
