#include "ZuShared/coding/NAESEVPCipher.h"

#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "ZuShared/system/NLog.h"

namespace {

// Each cipher is fetched once; an implicit fetch on every initialisation
// costs a lookup in the provider tables.
const EVP_CIPHER* aesCipher(NAESEVPCipher::Mode mode, int keyBits)
{
    static const EVP_CIPHER* ciphers[2][3] = {
        { EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr), EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr),
            EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr) },
        { EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr), EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr),
            EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr) },
    };
    int row = mode == NAESEVPCipher::Mode::CBC ? 0 : 1;
    switch (keyBits) {
    case 128:
        return ciphers[row][0];
    case 192:
        return ciphers[row][1];
    case 256:
        return ciphers[row][2];
    default:
        return nullptr;
    }
}

int32_t makeAESContext(NAESEVPCipher::Mode mode, const void* key, int keyBits, const void* iv, int encrypt,
    EVP_CIPHER_CTX*& out)
{
    out = nullptr;
    const EVP_CIPHER* cipher = aesCipher(mode, keyBits);
    if (!cipher || !key || (mode == NAESEVPCipher::Mode::CBC && !iv))
        return kNResultInvalidArguments;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (!context)
        return kNResultFail;
    const unsigned char* ivBytes = mode == NAESEVPCipher::Mode::CBC ? static_cast<const unsigned char*>(iv) : nullptr;
    if (EVP_CipherInit_ex(context, cipher, nullptr, static_cast<const unsigned char*>(key), ivBytes, encrypt) != 1
        || EVP_CIPHER_CTX_set_padding(context, 0) != 1) {
        EVP_CIPHER_CTX_free(context);
        return kNResultFail;
    }
    out = context;
    return kNResultOK;
}

bool aesRangesOverlap(const void* a, const void* b, size_t length)
{
    uintptr_t x = reinterpret_cast<uintptr_t>(a);
    uintptr_t y = reinterpret_cast<uintptr_t>(b);
    return x < y + length && y < x + length;
}

} // namespace

NAESEVPCipher::~NAESEVPCipher()
{
    EVP_CIPHER_CTX_free(m_encryptor);
    EVP_CIPHER_CTX_free(m_decryptor);
}

NResult NAESEVPCipher::setUp(const char* module, const void* owner, Mode mode, const void* key, int keyBits,
    const void* iv)
{
    int32_t encryptCode = makeAESContext(mode, key, keyBits, iv, 1, m_encryptor);
    if (encryptCode < 0)
        NLog(module, owner, 3, "CCCryptorCreate() enc error %d.", encryptCode);
    int32_t decryptCode = makeAESContext(mode, key, keyBits, iv, 0, m_decryptor);
    if (decryptCode < 0)
        NLog(module, owner, 3, "CCCryptorCreate() dec error %d.", decryptCode);
    return NResult { encryptCode < 0 ? encryptCode : decryptCode };
}

NResult NAESEVPCipher::update(const char* module, const void* owner, Direction direction, const void* input,
    size_t length, void* output)
{
    bool encrypt = direction == Direction::Encrypt;
    EVP_CIPHER_CTX* context = encrypt ? m_encryptor : m_decryptor;
    int32_t code = kNResultOK;
    if (!context)
        code = kNResultNotReady;
    else if (length % kBlockSize || !input || !output)
        // Without padding only whole blocks go through; a partial block
        // would stay buffered in the context and shift every later call.
        code = kNResultInvalidArguments;
    else if (input != output && aesRangesOverlap(input, output, length))
        code = kNResultInvalidArguments;

    bool& needsIV = encrypt ? m_encryptorNeedsIV : m_decryptorNeedsIV;
    if (code == kNResultOK && needsIV) {
        // Only the IV changes: no cipher and no key, so the key schedule stays.
        if (EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, m_pendingIV, -1) != 1)
            code = kNResultFail;
        else
            needsIV = false;
    }

    const unsigned char* in = static_cast<const unsigned char*>(input);
    unsigned char* out = static_cast<unsigned char*>(output);
    size_t done = 0;
    // EVP counts in int: large inputs go through in block-aligned pieces.
    constexpr size_t kMaxPiece = size_t(1) << 30;
    while (code == kNResultOK && done < length) {
        size_t piece = length - done < kMaxPiece ? length - done : kMaxPiece;
        int produced = 0;
        if (EVP_CipherUpdate(context, out + done, &produced, in + done, int(piece)) != 1)
            code = kNResultFail;
        else if (size_t(produced) != piece)
            code = kNResultIncomplete;
        done += piece;
    }
    if (code == kNResultOK)
        return NResult { kNResultOK };
    NLog(module, owner, 3, encrypt ? "CCCryptorUpdate() enc error %d." : "CCCryptorUpdate() dec error %d.", code);
    if (output && length)
        std::memset(output, 0, length);
    return NResult { code };
}

NResult NAESEVPCipher::resetIV(const void* iv)
{
    if (!iv)
        return NResult { kNResultInvalidArguments };
    std::memcpy(m_pendingIV, iv, kBlockSize);
    m_encryptorNeedsIV = m_encryptor != nullptr;
    m_decryptorNeedsIV = m_decryptor != nullptr;
    return NResult { m_encryptor && m_decryptor ? kNResultOK : kNResultNotReady };
}
