#include "protocol/QVPServerAuthDH.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstring>

#include "ZuShared/coding/NAESCryptorECB.h"
#include "ZuShared/coding/NMD5.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NRandom.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/system/NLog.h"

#define kModule "QVPServerAuthDH"

namespace {

constexpr uint8_t kDHGenerator = 2;


// Frees a number that held a secret, wiping it.
void dhFreeSecret(BIGNUM*& number)
{
    BN_clear_free(number);
    number = nullptr;
}

// Decrypts `length` bytes (whole AES blocks) in place with a new ECB
// cryptor of the key, kept in `cryptor`.
NResult dhDecryptInPlace(const uint8_t* key, uint8_t* bytes, uint64_t length, NSmartPtr<NAESCryptorECB>& cryptor)
{
    NResult made = NAESCryptorECB::create(key, 128, cryptor);
    if (made.failed() || !cryptor)
        return NResult { kNResultFail };
    if (!length)
        return NResult { kNResultOK };
    NResult decrypted = cryptor->decrypt(bytes, size_t(length), nullptr);
    return decrypted.failed() ? NResult { kNResultFail } : NResult { kNResultOK };
}

} // namespace

NResult QVPDHMakeParameters(NData* fixedPrivateKey, BIGNUM** prime, BIGNUM** privateKey, QVPCmdDHParameters& out)
{
    uint8_t secret[kQVPDHKeyLength];
    if (fixedPrivateKey) {
        std::memset(secret, 0, sizeof secret);
        uint64_t length = fixedPrivateKey->length() < sizeof secret ? fixedPrivateKey->length() : sizeof secret;
        // Right-aligned: the number of the given big-endian bytes.
        std::memcpy(secret + sizeof secret - length, fixedPrivateKey->bytes(), size_t(length));
    } else if (NRandom::systemRandomBytes(secret, sizeof secret) != 0) {
        NLog(kModule, nullptr, kNLogLevelWarn, "no system random bytes for the private key");
        return NResult { kNResultFail };
    }
    BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
    BIGNUM* x = BN_secure_new();
    BIGNUM* g = BN_new();
    BIGNUM* y = BN_new();
    BN_CTX* context = BN_CTX_new();
    bool ok = p && x && g && y && context && BN_bin2bn(secret, int(sizeof secret), x) && BN_set_word(g, kDHGenerator);
    OPENSSL_cleanse(secret, sizeof secret);
    if (ok) {
        // The exponent is the secret: keep the exponentiation's timing
        // independent of it.
        BN_set_flags(x, BN_FLG_CONSTTIME);
        ok = BN_mod_exp(y, g, x, p, context) == 1;
    }
    if (ok) {
        out.m_generator = kDHGenerator;
        out.m_prime.assign(kQVPDHKeyLength, 0);
        out.m_publicKey.assign(kQVPDHKeyLength, 0);
        ok = BN_bn2binpad(p, out.m_prime.data(), int(kQVPDHKeyLength)) == int(kQVPDHKeyLength)
            && BN_bn2binpad(y, out.m_publicKey.data(), int(kQVPDHKeyLength)) == int(kQVPDHKeyLength);
    }
    BN_CTX_free(context);
    BN_free(g);
    BN_free(y);
    if (!ok) {
        NLog(kModule, nullptr, kNLogLevelWarn, "making the Diffie-Hellman parameters failed");
        BN_free(p);
        dhFreeSecret(x);
        return NResult { kNResultFail };
    }
    *prime = p;
    *privateKey = x;
    return NResult { kNResultOK };
}

NResult QVPDHDeriveKey(const BIGNUM* prime, const BIGNUM* privateKey, const uint8_t* clientPublicKey,
    uint8_t key[kQVPDHDerivedKeyLength])
{
    std::memset(key, 0, kQVPDHDerivedKeyLength);
    if (!prime || !privateKey)
        return NResult { kNResultFail };
    BIGNUM* y = BN_bin2bn(clientPublicKey, int(kQVPDHKeyLength), nullptr);
    BIGNUM* limit = BN_dup(prime);
    BIGNUM* shared = BN_secure_new();
    BN_CTX* context = BN_CTX_new();
    bool ok = y && limit && shared && context && BN_sub_word(limit, 1);
    // 1 < Y < p - 1: 0, 1 and p - 1 (and anything not below p) give a
    // secret the client knows without the private key.
    bool inRange = ok && BN_cmp(y, BN_value_one()) > 0 && BN_cmp(y, limit) < 0;
    if (ok && !inRange)
        NLog(kModule, nullptr, kNLogLevelWarn, "client public key out of range, refused");
    uint8_t buffer[kQVPDHKeyLength];
    std::memset(buffer, 0, sizeof buffer);
    ok = ok && inRange && BN_mod_exp(shared, y, privateKey, prime, context) == 1 && BN_num_bytes(shared) <= int(sizeof buffer);
    if (ok) {
        // Its bytes first, the zero fill after them.
        BN_bn2bin(shared, buffer);
        ok = NMD5::digest(buffer, sizeof buffer, key).ok();
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    BN_CTX_free(context);
    BN_clear_free(shared);
    BN_free(limit);
    BN_free(y);
    if (!ok) {
        std::memset(key, 0, kQVPDHDerivedKeyLength);
        return NResult { kNResultFail };
    }
    return NResult { kNResultOK };
}

NResult QVPReadDHCredentials(const uint8_t* block, uint64_t length, NSmartPtr<NData>& user, NSmartPtr<NData>& password)
{
    user = nullptr;
    password = nullptr;
    NByteReader reader { block, length, 0 };
    NSmartPtr<NData>* parts[2] = { &user, &password };
    for (NSmartPtr<NData>* part : parts) {
        int64_t count = 0;
        if (reader.readVarint(&count).failed() || count < 0)
            return NResult { kNResultOverflow };
        uint64_t left = reader.m_length - reader.m_position;
        if (uint64_t(count) > left)
            return NResult { kNResultInsufficientData };
        if (count > 0)
            NData::withBytes(block + reader.m_position, uint64_t(count), *part);
        reader.m_position += uint64_t(count);
    }
    return NResult { kNResultOK };
}

QVPServerAuthDH::QVPServerAuthDH() = default;

QVPServerAuthDH::~QVPServerAuthDH()
{
    BN_free(m_prime);
    dhFreeSecret(m_privateKey);
}

NResult QVPServerAuthDH::makeParameters(QVPCmdDHParameters& out, NData* fixedPrivateKey)
{
    BN_free(m_prime);
    dhFreeSecret(m_privateKey);
    m_prime = nullptr;
    return QVPDHMakeParameters(fixedPrivateKey, &m_prime, &m_privateKey, out);
}

NResult QVPServerAuthDH::decodeResponse(const QVPCmdDHResponse& response, NSmartPtr<NData>& user,
    NSmartPtr<NData>& password)
{
    user = nullptr;
    password = nullptr;
    uint8_t key[kQVPDHDerivedKeyLength];
    NResult result = QVPDHDeriveKey(m_prime, m_privateKey, response.m_publicKey.data(), key);
    if (result.failed())
        return result;
    uint8_t plain[kQVPDHKeyLength];
    std::memcpy(plain, response.m_credentials.data(), sizeof plain);
    result = dhDecryptInPlace(key, plain, sizeof plain, m_cryptor);
    OPENSSL_cleanse(key, sizeof key);
    if (result.ok()) {
        NData::withBytes(plain, 64, user);
        NData::withBytes(plain + 64, 64, password);
    }
    OPENSSL_cleanse(plain, sizeof plain);
    return result;
}

QVPServerAuthDH2::QVPServerAuthDH2() = default;

QVPServerAuthDH2::~QVPServerAuthDH2()
{
    BN_free(m_prime);
    dhFreeSecret(m_privateKey);
}

NResult QVPServerAuthDH2::makeParameters(QVPCmdDHParameters& out, NData* fixedPrivateKey)
{
    BN_free(m_prime);
    dhFreeSecret(m_privateKey);
    m_prime = nullptr;
    return QVPDHMakeParameters(fixedPrivateKey, &m_prime, &m_privateKey, out);
}

NResult QVPServerAuthDH2::decodeResponse(const uint8_t* block, uint64_t length, NSmartPtr<NData>& user,
    NSmartPtr<NData>& password)
{
    user = nullptr;
    password = nullptr;
    if (length < kQVPDHKeyLength || length % kQVPDHKeyLength != 0) {
        NLog(kModule, this, kNLogLevelWarn, "credential block of %llu bytes refused", (unsigned long long)length);
        return NResult { kNResultFail };
    }
    uint64_t keyOffset = length - kQVPDHKeyLength;
    uint8_t key[kQVPDHDerivedKeyLength];
    NResult result = QVPDHDeriveKey(m_prime, m_privateKey, block + keyOffset, key);
    if (result.failed())
        return result;
    NSmartPtr<NMutableData> plain;
    NMutableData::withLength(keyOffset, plain);
    if (keyOffset)
        std::memcpy(plain->mutableBytes(), block, size_t(keyOffset));
    result = dhDecryptInPlace(key, plain->mutableBytes(), keyOffset, m_cryptor);
    if (result.ok()) {
        NData::withBytes(key, sizeof key, m_derivedKey);
        result = QVPReadDHCredentials(plain->bytes(), keyOffset, user, password);
    }
    OPENSSL_cleanse(key, sizeof key);
    if (keyOffset)
        OPENSSL_cleanse(plain->mutableBytes(), size_t(keyOffset));
    return result;
}

void QVPServerAuthDH2::derivedKey(NSmartPtr<NData>& out) const
{
    out = m_derivedKey;
}
