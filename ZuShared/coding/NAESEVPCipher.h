#pragma once

#include <cstddef>

#include "ZuShared/object/NResult.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

// The two directions of an AES cryptor on libcrypto's EVP ciphers, without
// padding: one context encrypts and one decrypts, each keeping its own CBC
// chain across calls. A plain record owned by one cryptor object; the
// cryptor's user serialises calls.
struct NAESEVPCipher {
    enum class Mode { CBC, ECB };
    enum class Direction { Encrypt, Decrypt };
    static constexpr size_t kBlockSize = 16;

    NAESEVPCipher() = default;
    ~NAESEVPCipher();
    NAESEVPCipher(const NAESEVPCipher&) = delete;
    NAESEVPCipher& operator=(const NAESEVPCipher&) = delete;

    // Sets up both directions with a key of 128, 192 or 256 bits (and, for
    // CBC, a 16-byte IV). A direction that fails is logged under `module`
    // ("CCCryptorCreate() enc error %d.") and stays null; the first failing
    // code is answered.
    NResult setUp(const char* module, const void* owner, Mode mode, const void* key, int keyBits, const void* iv);

    // Runs whole 16-byte blocks through one direction, from `input` into
    // `output` (the same pointer works in place). On any failure (logged as
    // "CCCryptorUpdate() enc error %d." with the code) the output is zeroed,
    // so that no plaintext is left where ciphertext was expected.
    NResult update(const char* module, const void* owner, Direction direction, const void* input, size_t length,
        void* output);

    // Restarts both CBC chains at a new IV; the key schedule is kept. Each
    // direction takes the IV when it is next used, so a sender that resets
    // before every datagram pays for one direction only.
    NResult resetIV(const void* iv);

    EVP_CIPHER_CTX* m_encryptor = nullptr;
    EVP_CIPHER_CTX* m_decryptor = nullptr;
    unsigned char m_pendingIV[kBlockSize] = {};
    bool m_encryptorNeedsIV = false;
    bool m_decryptorNeedsIV = false;
};
