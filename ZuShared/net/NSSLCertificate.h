#pragma once

#include "ZuShared/object/NObject.h"

class NArray;
class NData;
class NString;

// The system's view of an X.509 certificate. Immutable; every query answers
// null rather than failing.
class NSSLCertificate : public NObject {
    N_CLASS(NSSLCertificate, NObject)
public:
    ~NSSLCertificate() override;

    // The public key in DER (for RSA the PKCS #1 RSAPublicKey structure).
    virtual void publicKey(NSmartPtr<NData>& out) = 0;
    // The subject on one line ("C = US, O = Example, CN = host").
    virtual void subjectName(NSmartPtr<NString>& out) = 0;
    // The subject's first common name.
    virtual void commonName(NSmartPtr<NString>& out) = 0;
    // The DNS names of the subject-alternative-name extension, in order; null
    // when there is none.
    virtual void subjectAltNames(NSmartPtr<NArray>& out) = 0;
    virtual void issuerName(NSmartPtr<NString>& out) = 0;
    virtual void issuerCommonName(NSmartPtr<NString>& out) = 0;
    // SHA-1 of the DER certificate, 20 bytes.
    virtual void digest(NSmartPtr<NData>& out) = 0;
    // The digest as lower-case hex pairs joined by ":" (59 characters).
    virtual void fingerprint(NSmartPtr<NString>& out);
    // The certificate in DER.
    virtual void derData(NSmartPtr<NData>& out) = 0;
};
