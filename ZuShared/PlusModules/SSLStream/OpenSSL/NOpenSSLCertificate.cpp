#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLCertificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/net/NSSLStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "NOpenSSLCertificate"

const char* const NOpenSSLCertificate::kPKCS12Password = "1";
const char* const NOpenSSLCertificate::kPKCS12FriendlyName = "cert";

namespace {

constexpr unsigned long kCertNameFlags = XN_FLAG_ONELINE; // 0x82031F
constexpr long kSelfSignedValiditySeconds = 31536000;

void certificateNameLine(X509_NAME* name, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!name)
        return;
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        return;
    int written = X509_NAME_print_ex(bio, name, 0, kCertNameFlags);
    if (written > 0) {
        std::vector<char> text(size_t(written) + 1, 0);
        int got = BIO_read(bio, text.data(), written);
        if (got > 0) {
            text[size_t(got)] = 0;
            NString::withCString(text.data(), out);
        }
    }
    BIO_free(bio);
}

void certificateUTF8(ASN1_STRING* value, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!value)
        return;
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, value);
    // Every byte is kept, a zero included: a name "a.example" followed by a
    // zero and more is not the name "a.example", and a check of it must see
    // the rest.
    if (length >= 0 && utf8)
        NString::withBytes(utf8, uint64_t(length), kNStringEncodingUTF8, out);
    OPENSSL_free(utf8);
}

void certificateCommonName(X509_NAME* name, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!name)
        return;
    int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0)
        return;
    certificateUTF8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)), out);
}

void certificateBIOData(BIO* bio, NSmartPtr<NData>& out)
{
    char* bytes = nullptr;
    long length = BIO_get_mem_data(bio, &bytes);
    if (length > 0 && bytes)
        NData::withBytes(bytes, uint64_t(length), out);
}

} // namespace

NOpenSSLCertificate::NOpenSSLCertificate() = default;

NOpenSSLCertificate::~NOpenSSLCertificate()
{
    setX509(nullptr, false);
}

void NOpenSSLCertificate::setX509(X509* x509, bool owned)
{
    if (m_x509 && m_owned)
        X509_free(m_x509);
    m_x509 = x509;
    m_owned = owned;
}

void NOpenSSLCertificate::withX509(X509* x509, NSmartPtr<NOpenSSLCertificate>& out)
{
    out = nullptr;
    if (!x509)
        return;
    out = NMakeObject<NOpenSSLCertificate>();
    out->setX509(x509, false);
}

void NOpenSSLCertificate::adoptingX509(X509* x509, NSmartPtr<NOpenSSLCertificate>& out)
{
    out = nullptr;
    if (!x509)
        return;
    out = NMakeObject<NOpenSSLCertificate>();
    out->setX509(x509, true);
}

bool NOpenSSLCertificate::parsePEM(NData* pem)
{
    if (!pem || !pem->length() || pem->length() > uint64_t(INT32_MAX))
        return false;
    BIO* bio = BIO_new_mem_buf(pem->bytes(), int(pem->length()));
    if (!bio)
        return false;
    X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!x509)
        return false;
    setX509(x509, true);
    return true;
}

void NOpenSSLCertificate::withPEMData(NData* pem, NSmartPtr<NOpenSSLCertificate>& out)
{
    NSmartPtr<NOpenSSLCertificate> certificate = NMakeObject<NOpenSSLCertificate>();
    out = certificate->parsePEM(pem) ? certificate : nullptr;
}

void NOpenSSLCertificate::publicKey(NSmartPtr<NData>& out)
{
    out = nullptr;
    if (!m_x509)
        return;
    EVP_PKEY* key = X509_get_pubkey(m_x509);
    if (!key) {
        NLog(kModule, this, 3, "X509_get_pubkey() failed\n");
        return;
    }
    int length = i2d_PublicKey(key, nullptr);
    if (length <= 0) {
        NLog(kModule, this, 3, "crypto_cert_get_public_key: i2d_PublicKey() failed\n");
    } else {
        NSmartPtr<NMutableData> bytes;
        NMutableData::withLength(uint64_t(length), bytes);
        unsigned char* cursor = bytes->mutableBytes();
        if (i2d_PublicKey(key, &cursor) == length)
            out = bytes.get();
    }
    EVP_PKEY_free(key);
}

void NOpenSSLCertificate::subjectName(NSmartPtr<NString>& out)
{
    certificateNameLine(m_x509 ? X509_get_subject_name(m_x509) : nullptr, out);
}

void NOpenSSLCertificate::issuerName(NSmartPtr<NString>& out)
{
    certificateNameLine(m_x509 ? X509_get_issuer_name(m_x509) : nullptr, out);
}

void NOpenSSLCertificate::commonName(NSmartPtr<NString>& out)
{
    certificateCommonName(m_x509 ? X509_get_subject_name(m_x509) : nullptr, out);
}

void NOpenSSLCertificate::issuerCommonName(NSmartPtr<NString>& out)
{
    certificateCommonName(m_x509 ? X509_get_issuer_name(m_x509) : nullptr, out);
}

void NOpenSSLCertificate::subjectAltNames(NSmartPtr<NArray>& out)
{
    out = nullptr;
    if (!m_x509)
        return;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(m_x509, NID_subject_alt_name, nullptr, nullptr));
    if (!names)
        return;
    NSmartPtr<NMutableArray> dnsNames;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_DNS)
            continue;
        NSmartPtr<NString> text;
        certificateUTF8(name->d.dNSName, text);
        if (!text)
            continue;
        if (!dnsNames)
            NMutableArray::create(dnsNames);
        dnsNames->addObject(text);
    }
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    out = dnsNames.get();
}

void NOpenSSLCertificate::digest(NSmartPtr<NData>& out)
{
    out = nullptr;
    if (!m_x509)
        return;
    unsigned char sha1[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(m_x509, EVP_sha1(), sha1, &length) == 1)
        NData::withBytes(sha1, length, out);
}

void NOpenSSLCertificate::derData(NSmartPtr<NData>& out)
{
    out = nullptr;
    if (!m_x509)
        return;
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        return;
    if (i2d_X509_bio(bio, m_x509) == 1)
        certificateBIOData(bio, out);
    BIO_free(bio);
}

NResult NOpenSSLCertificate::createSelfSignedPKCS12(NSmartPtr<NMutableData>& bundle, const char* commonName)
{
    int32_t code = kNSSLErrorNoPeerCertificate;
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* keyContext = nullptr;
    X509* x509 = nullptr;
    PKCS12* pkcs12 = nullptr;
    BIO* bio = nullptr;
    const char* failure = nullptr;
    do {
        if (!commonName) {
            failure = "no common name";
            break;
        }
        key = EVP_PKEY_new();
        if (!key) {
            failure = "EVP_PKEY_new() failed";
            break;
        }
        keyContext = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
        if (!keyContext) {
            failure = "EVP_PKEY_CTX_new_id() failed";
            break;
        }
        if (EVP_PKEY_keygen_init(keyContext) <= 0) {
            failure = "EVP_PKEY_keygen_init() failed";
            break;
        }
        if (EVP_PKEY_keygen(keyContext, &key) <= 0) {
            failure = "EVP_PKEY_keygen() failed";
            break;
        }
        x509 = X509_new();
        if (!x509) {
            failure = "X509_new() failed";
            break;
        }
        if (ASN1_INTEGER_set(X509_get_serialNumber(x509), 1) != 1) {
            failure = "ASN1_INTEGER_set() failed";
            break;
        }
        X509_gmtime_adj(X509_getm_notBefore(x509), 0);
        X509_gmtime_adj(X509_getm_notAfter(x509), kSelfSignedValiditySeconds);
        X509_set_pubkey(x509, key);
        X509_NAME* name = X509_get_subject_name(x509);
        const auto* cn = reinterpret_cast<const unsigned char*>(commonName);
        if (X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("CA"), -1, -1, 0) != 1
            || X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Microsoft"), -1, -1, 0) != 1
            || X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1) {
            failure = "X509_NAME_add_entry_by_txt() failed";
            break;
        }
        if (X509_set_issuer_name(x509, name) != 1) {
            failure = "X509_set_issuer_name() failed";
            break;
        }
        if (X509_sign(x509, key, EVP_sha256()) < 1) {
            failure = "X509_sign() failed";
            break;
        }
        pkcs12 = PKCS12_create(kPKCS12Password, kPKCS12FriendlyName, key, x509, nullptr, 0, 0, 0, 0, 0);
        if (!pkcs12) {
            failure = "PKCS12_create() failed";
            break;
        }
        bio = BIO_new(BIO_s_mem());
        if (!bio || i2d_PKCS12_bio(bio, pkcs12) < 1) {
            failure = "i2d_PKCS12_bio() failed";
            break;
        }
        char* bytes = nullptr;
        long length = BIO_get_mem_data(bio, &bytes);
        if (length <= 0 || !bytes) {
            failure = "i2d_PKCS12_bio() failed";
            break;
        }
        NMutableData::withBytes(bytes, uint64_t(length), bundle);
        code = kNResultOK;
    } while (false);
    if (failure)
        NLog(kModule, nullptr, 3, "%s", failure);
    BIO_free(bio);
    PKCS12_free(pkcs12);
    X509_free(x509);
    EVP_PKEY_CTX_free(keyContext);
    EVP_PKEY_free(key);
    return NResult { code };
}
