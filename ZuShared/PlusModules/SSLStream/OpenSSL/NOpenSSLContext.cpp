#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLContext.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>

#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLCertificate.h"
#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLHelper.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/net/NSSLStream.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"

#define kModule "NOpenSSLContext"

namespace {

constexpr const char* kAnonymousCipherList = "@SECLEVEL=0:ADH:AECDH";
constexpr uint64_t kServerOptions = SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION;

BIO* contextMemoryBIO(NData* data)
{
    if (!data || !data->length() || data->length() > uint64_t(INT_MAX))
        return nullptr;
    return BIO_new_mem_buf(data->bytes(), int(data->length()));
}

// The PEM reader ran out of blocks rather than meeting a broken one.
bool contextIsNoStartLine(unsigned long error)
{
    return ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
}

} // namespace

NOpenSSLContext::NOpenSSLContext()
{
    NClassFactory::newInstanceOf<NOpenSSLHelper>(m_libraryHelper);
}

NOpenSSLContext::~NOpenSSLContext()
{
    if (m_sslContext)
        SSL_CTX_free(m_sslContext);
}

NResult NOpenSSLContext::initClient(uint32_t flags)
{
    if (m_sslContext)
        SSL_CTX_free(m_sslContext);
    m_sslContext = SSL_CTX_new(TLS_client_method());
    if (!m_sslContext)
        return NResult { kNSSLErrorNoPeerCertificate };
    uint64_t options = 0;
    if (flags & kNSSLFlagAllCiphers) {
        (void)SSL_CTX_set_cipher_list(m_sslContext, "ALL");
    } else if (flags & kNSSLFlagAllowAnonymous) {
        if (SSL_CTX_set_cipher_list(m_sslContext, kAnonymousCipherList) != 1)
            NLog(kModule, this, 3, "failed to set cipher suite");
        options |= SSL_OP_NO_TLSv1_3; // TLS 1.3 has no anonymous suites
    }
    if (flags & kNSSLFlagNoTLS11)
        options |= SSL_OP_NO_TLSv1_1;
    if (flags & kNSSLFlagNoTLS1)
        options |= SSL_OP_NO_TLSv1;
    if (flags & kNSSLFlagNoCompression)
        options |= SSL_OP_NO_COMPRESSION;
    if (flags & kNSSLFlagNoEmptyFragments)
        options |= SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS;
    // OpenSSL 3 no longer talks to servers without secure renegotiation by
    // default; only the flag asks for that strictness.
    if (flags & kNSSLFlagSecureRenegotiationOnly)
        SSL_CTX_clear_options(m_sslContext, SSL_OP_LEGACY_SERVER_CONNECT);
    else
        options |= SSL_OP_LEGACY_SERVER_CONNECT;
    SSL_CTX_set_options(m_sslContext, options);
    // Verification runs but never aborts the handshake: the session reads
    // its result afterwards.
    SSL_CTX_set_verify(m_sslContext, SSL_VERIFY_NONE, nullptr);
    X509_STORE* store = SSL_CTX_get_cert_store(m_sslContext);
    for (size_t i = 0; i < kEmbeddedRootCertificateCount; ++i) {
        const char* pem = kEmbeddedRootCertificates[i];
        NSmartPtr<NData> text;
        NData::withBytes(pem, std::strlen(pem), text);
        NSmartPtr<NOpenSSLCertificate> root;
        NOpenSSLCertificate::withPEMData(text, root);
        if (!root) {
            NLog(kModule, this, 3, "unable to parse certificate in memory\n");
            return NResult { kNSSLErrorNoPeerCertificate };
        }
        X509_STORE_add_cert(store, root->x509());
    }
    return NResult { kNResultOK };
}

bool NOpenSSLContext::useCertificateChain(NData* chain)
{
    BIO* bio = contextMemoryBIO(chain);
    if (!bio)
        return false;
    ERR_clear_error();
    pem_password_cb* callback = SSL_CTX_get_default_passwd_cb(m_sslContext);
    void* callbackData = SSL_CTX_get_default_passwd_cb_userdata(m_sslContext);
    X509* leaf = PEM_read_bio_X509_AUX(bio, nullptr, callback, callbackData);
    bool loaded = leaf && SSL_CTX_use_certificate(m_sslContext, leaf) == 1 && ERR_peek_error() == 0;
    if (loaded) {
        SSL_CTX_clear_chain_certs(m_sslContext);
        for (;;) {
            X509* extra = PEM_read_bio_X509(bio, nullptr, callback, callbackData);
            if (!extra)
                break;
            if (SSL_CTX_add0_chain_cert(m_sslContext, extra) != 1) {
                X509_free(extra);
                loaded = false;
                break;
            }
        }
        if (loaded) {
            unsigned long error = ERR_peek_last_error();
            if (error == 0 || contextIsNoStartLine(error))
                ERR_clear_error();
            else
                loaded = false;
        }
    }
    X509_free(leaf);
    BIO_free(bio);
    return loaded;
}

NResult NOpenSSLContext::initServer(uint32_t, NData* chain, NData* key)
{
    if (m_sslContext)
        SSL_CTX_free(m_sslContext);
    m_sslContext = SSL_CTX_new(TLS_server_method());
    if (!m_sslContext)
        return NResult { kNResultFail };
    SSL_CTX_set_options(m_sslContext, kServerOptions);
    if (!useCertificateChain(chain))
        NLog(kModule, this, 3, "the server's certificate chain did not load");
    BIO* bio = contextMemoryBIO(key);
    if (!bio)
        return NResult { kNResultFail };
    EVP_PKEY* privateKey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!privateKey || EVP_PKEY_get_base_id(privateKey) != EVP_PKEY_RSA) {
        EVP_PKEY_free(privateKey);
        NLog(kModule, this, 3, "the server's RSA key cannot be read");
        return NResult { kNResultFail };
    }
    (void)SSL_CTX_use_PrivateKey(m_sslContext, privateKey);
    EVP_PKEY_free(privateKey);
    return NResult { kNResultOK };
}
