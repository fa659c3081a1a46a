#pragma once

#include "ZuShared/coding/NAESCryptorCBC.h"
#include "ZuShared/coding/NAESEVPCipher.h"

// The CBC cryptor on libcrypto's EVP ciphers. Created through
// NAESCryptorCBC::create.
class NAESCryptorCBC_OpenSSL : public NAESCryptorCBC {
    N_CLASS(NAESCryptorCBC_OpenSSL, NAESCryptorCBC)
public:
    NResult setUp(const void* key, int keyBits, const void* iv);

    NResult encrypt(const void* input, size_t length, void* output) override;
    NResult decrypt(const void* input, size_t length, void* output) override;
    NResult reset(const void* iv) override;

private:
    NAESEVPCipher m_cipher;
};
