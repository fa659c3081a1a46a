#pragma once

#include "ZuShared/coding/NAESCryptorECB.h"
#include "ZuShared/coding/NAESEVPCipher.h"

// The ECB cryptor on libcrypto's EVP ciphers. Created through
// NAESCryptorECB::create.
class NAESCryptorECB_OpenSSL : public NAESCryptorECB {
    N_CLASS(NAESCryptorECB_OpenSSL, NAESCryptorECB)
public:
    NResult setUp(const void* key, int keyBits);

    NResult encrypt(const void* input, size_t length, void* output) override;
    NResult decrypt(const void* input, size_t length, void* output) override;

private:
    NAESEVPCipher m_cipher;
};
