#include "ZuShared/PlusModules/SSLStream/OpenSSL/NSSLSystemTrustLinux.h"

#include <arpa/inet.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/net/NSSLCertificate.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "NSSLSystemTrustLinux"

N_REGISTER_CLASS(NSSLSystemTrustLinux, NSSLSystemTrust, 1);

namespace {

bool trustIsAddress(const std::string& name)
{
    unsigned char bytes[16];
    if (name.find('\0') != std::string::npos)
        return false;
    return inet_pton(AF_INET, name.c_str(), bytes) == 1 || inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}


struct TrustChain {
    X509* leaf = nullptr;
    STACK_OF(X509)* rest = nullptr;
    ~TrustChain()
    {
        X509_free(leaf);
        sk_X509_pop_free(rest, X509_free);
    }
};

X509* trustParseDER(NData* der)
{
    if (!der || !der->length() || der->length() > uint64_t(INT32_MAX))
        return nullptr;
    const unsigned char* cursor = der->bytes();
    X509* x509 = d2i_X509(nullptr, &cursor, long(der->length()));
    if (x509 && cursor != der->bytes() + der->length()) {
        X509_free(x509); // trailing bytes: not one certificate
        return nullptr;
    }
    return x509;
}

int32_t trustStatusForError(int error)
{
    if (error == X509_V_ERR_CERT_REVOKED)
        return kNSSLTrustDeny;
    return kNSSLTrustRecoverableFailure;
}

} // namespace

NSSLSystemTrustLinux::NSSLSystemTrustLinux() = default;
NSSLSystemTrustLinux::~NSSLSystemTrustLinux() = default;

NResult NSSLSystemTrustLinux::evaluate(NArray* chain, NString* host, int32_t* status)
{
    if (!chain || !chain->count() || !host || !host->length() || !status)
        return NResult { kNResultFail };
    TrustChain certificates;
    certificates.rest = sk_X509_new_null();
    if (!certificates.rest)
        return NResult { kNResultFail };
    for (uint64_t i = 0; i < chain->count(); ++i) {
        NSSLCertificate* certificate = NCast<NSSLCertificate>(chain->objectAtIndexNoRetain(i));
        NSmartPtr<NData> der;
        if (certificate)
            certificate->derData(der);
        if (!der)
            return NResult { kNResultFail };
        X509* x509 = trustParseDER(der);
        if (!x509) {
            NLog(kModule, this, 3, "failed to create cert");
            return NResult { kNResultFail };
        }
        if (!certificates.leaf) {
            certificates.leaf = x509;
        } else if (!sk_X509_push(certificates.rest, x509)) {
            X509_free(x509);
            return NResult { kNResultFail };
        }
    }
    X509_STORE* store = X509_STORE_new();
    X509_VERIFY_PARAM* policy = X509_VERIFY_PARAM_new();
    // The whole name: OpenSSL refuses one that holds a zero.
    std::string name = host->encodedBytes();
    // An address literal matches IP alternative names only (RFC 6125), a
    // name the DNS ones.
    bool address = trustIsAddress(name);
    if (!store || !policy || X509_STORE_set_default_paths(store) != 1
        || (address ? X509_VERIFY_PARAM_set1_ip_asc(policy, name.c_str())
                    : X509_VERIFY_PARAM_set1_host(policy, name.data(), name.size()))
            != 1
        || X509_VERIFY_PARAM_set_purpose(policy, X509_PURPOSE_SSL_SERVER) != 1) {
        X509_VERIFY_PARAM_free(policy);
        X509_STORE_free(store);
        NLog(kModule, this, 3, "failed to create sec policy");
        return NResult { kNResultFail };
    }
    X509_VERIFY_PARAM_set_hostflags(policy, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    int32_t code = kNResultFail;
    if (!context || X509_STORE_CTX_init(context, store, certificates.leaf, certificates.rest) != 1) {
        NLog(kModule, this, 3, "failed to create trust");
        NLog(kModule, this, 3, "evaluate returning %d", -1);
    } else {
        X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(context), policy);
        int verified = X509_verify_cert(context);
        if (verified < 0) {
            NLog(kModule, this, 3, "evaluate returning %d", verified);
        } else {
            int error = X509_STORE_CTX_get_error(context);
            *status = verified == 1 ? kNSSLTrustUnspecified : trustStatusForError(error);
            if (verified != 1)
                NLog(kModule, this, 3, "system trust: %s", X509_verify_cert_error_string(error));
            code = kNResultOK;
        }
    }
    X509_STORE_CTX_free(context);
    X509_VERIFY_PARAM_free(policy);
    X509_STORE_free(store);
    return NResult { code };
}
