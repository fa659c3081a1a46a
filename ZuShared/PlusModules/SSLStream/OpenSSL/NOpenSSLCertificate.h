#pragma once

#include <openssl/x509.h>

#include "ZuShared/net/NSSLCertificate.h"
#include "ZuShared/object/NResult.h"

class NData;
class NMutableData;

// An X.509 certificate over OpenSSL. It owns its X509 when it parsed it or
// was handed a reference to keep; the certificates of a peer chain belong to
// the TLS session and are only wrapped.
class NOpenSSLCertificate : public NSSLCertificate {
    N_CLASS(NOpenSSLCertificate, NSSLCertificate)
public:
    NOpenSSLCertificate();
    ~NOpenSSLCertificate() override;

    // Wraps without owning.
    static void withX509(X509* x509, NSmartPtr<NOpenSSLCertificate>& out);
    // Takes over a reference the caller holds (freed with the object).
    static void adoptingX509(X509* x509, NSmartPtr<NOpenSSLCertificate>& out);
    // The first PEM "CERTIFICATE" block of `pem`; null when none parses.
    static void withPEMData(NData* pem, NSmartPtr<NOpenSSLCertificate>& out);
    // A new RSA key (2048 bits) and a self-signed certificate for
    // `commonName` valid for 365 days, packed into a PKCS#12 bundle that
    // replaces `bundle`. 0, or -12000.
    static NResult createSelfSignedPKCS12(NSmartPtr<NMutableData>& bundle, const char* commonName);
    // The bundle's fixed password and friendly name.
    static const char* const kPKCS12Password;
    static const char* const kPKCS12FriendlyName;

    X509* x509() const { return m_x509; }

    void publicKey(NSmartPtr<NData>& out) override;
    void subjectName(NSmartPtr<NString>& out) override;
    void commonName(NSmartPtr<NString>& out) override;
    void subjectAltNames(NSmartPtr<NArray>& out) override;
    void issuerName(NSmartPtr<NString>& out) override;
    void issuerCommonName(NSmartPtr<NString>& out) override;
    void digest(NSmartPtr<NData>& out) override;
    void derData(NSmartPtr<NData>& out) override;

private:
    void setX509(X509* x509, bool owned);
    // Parses the first PEM certificate; false when none does.
    bool parsePEM(NData* pem);

    X509* m_x509 = nullptr;
    bool m_owned = false;
};
