// One authentication of the access-code method against its bare anchor in
// the same run. Ours: the host's parameters (a private key and the first
// 1024-bit modular exponentiation), the response decoded (the range check,
// the second exponentiation, the MD5, AES-128-ECB and the credential
// reader) and the access code's hash checked as the agent core does
// (PBKDF2-HMAC-SHA256, 5000 rounds). The anchor: two bare BN_mod_exp of
// the same sizes and one bare PKCS5_PBKDF2_HMAC.
// Goal: ours at least 90 % of the anchor's rate.

#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/text/NString.h"
#include "protocol/QVPAuthRecords.h"
#include "protocol/QVPServerAuthDH.h"

namespace {

void authBenchQuiet()
{
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    (void)quiet;
}

NSmartPtr<NData> authBenchHostKey()
{
    std::vector<uint8_t> secret(128);
    for (size_t i = 0; i < secret.size(); ++i)
        secret[i] = uint8_t(i * 13 + 5);
    NSmartPtr<NData> key;
    NData::withBytes(secret.data(), secret.size(), key);
    return key;
}

// The viewer's response to the fixed host key, made once.
std::vector<uint8_t> authBenchResponse(const std::vector<uint8_t>& hostPublic)
{
    BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
    BIGNUM* c = BN_new();
    BIGNUM* g = BN_new();
    BIGNUM* y = BN_new();
    BIGNUM* s = BN_new();
    BIGNUM* x = BN_bin2bn(hostPublic.data(), int(hostPublic.size()), nullptr);
    BN_CTX* context = BN_CTX_new();
    BN_rand(c, 1023, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    BN_set_word(g, 2);
    BN_mod_exp(y, g, c, p, context);
    BN_mod_exp(s, x, c, p, context);
    std::vector<uint8_t> shared(128, 0);
    BN_bn2bin(s, shared.data());
    uint8_t key[16];
    EVP_Digest(shared.data(), shared.size(), key, nullptr, EVP_md5(), nullptr);
    std::vector<uint8_t> plain = { 0x00, 0x0c, 'Z', 'x', '7', '3', '9', '1' };
    plain.resize(128, 0);
    std::vector<uint8_t> block(128 + 128);
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(cipher, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(cipher, 0);
    int written = 0;
    EVP_EncryptUpdate(cipher, block.data(), &written, plain.data(), int(plain.size()));
    EVP_CIPHER_CTX_free(cipher);
    BN_bn2binpad(y, block.data() + 128, 128);
    BN_CTX_free(context);
    for (BIGNUM* n : { p, c, g, y, s, x })
        BN_free(n);
    return block;
}

void BM_Authentication(benchmark::State& state)
{
    authBenchQuiet();
    NSmartPtr<NData> hostKey = authBenchHostKey();
    QVPCmdDHParameters parameters;
    if (NMakeObject<QVPServerAuthDH2>()->makeParameters(parameters, hostKey).failed()) {
        state.SkipWithError("no parameters");
        return;
    }
    std::vector<uint8_t> response = authBenchResponse(parameters.m_publicKey);
    NSmartPtr<NString> code;
    NString::withCString("Zx7391", code);
    NSmartPtr<NString> expected;
    hashAccessCode(code, expected);
    for (auto _ : state) {
        NSmartPtr<QVPServerAuthDH2> dh = NMakeObject<QVPServerAuthDH2>();
        QVPCmdDHParameters made;
        NSmartPtr<NData> user;
        NSmartPtr<NData> password;
        if (dh->makeParameters(made, hostKey).failed()
            || dh->decodeResponse(response.data(), response.size(), user, password).failed() || !password) {
            state.SkipWithError("the response did not decode");
            break;
        }
        NSmartPtr<NString> text;
        NString::withBytes(password->bytes(), password->length(), kNStringEncodingUTF8, text);
        NSmartPtr<NString> hash;
        hashAccessCode(text, hash);
        if (!hash || !hash->isEqual(expected)) {
            state.SkipWithError("the code did not match");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Authentication)->Unit(benchmark::kMicrosecond);

void BM_AuthenticationAnchor(benchmark::State& state)
{
    BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
    BIGNUM* x = BN_new();
    BIGNUM* g = BN_new();
    BIGNUM* y = BN_new();
    BIGNUM* s = BN_new();
    BN_CTX* context = BN_CTX_new();
    BN_rand(x, 1024, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_set_flags(x, BN_FLG_CONSTTIME);
    BN_set_word(g, 2);
    BN_mod_exp(y, g, x, p, context);
    const char code[] = "Zx7391";
    const unsigned char salt[] = "quivertoadsy";
    unsigned char derived[32];
    for (auto _ : state) {
        BN_mod_exp(y, g, x, p, context);
        BN_mod_exp(s, y, x, p, context);
        PKCS5_PBKDF2_HMAC(code, 6, salt, 12, 5000, EVP_sha256(), sizeof derived, derived);
        benchmark::DoNotOptimize(derived);
    }
    state.SetItemsProcessed(state.iterations());
    BN_CTX_free(context);
    for (BIGNUM* n : { p, x, g, y, s })
        BN_free(n);
}
BENCHMARK(BM_AuthenticationAnchor)->Unit(benchmark::kMicrosecond);

} // namespace
