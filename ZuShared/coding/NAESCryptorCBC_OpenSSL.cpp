#include "ZuShared/coding/NAESCryptorCBC_OpenSSL.h"

#define kModule "AESCryptorCBC"

NResult NAESCryptorCBC_OpenSSL::setUp(const void* key, int keyBits, const void* iv)
{
    return m_cipher.setUp(kModule, this, NAESEVPCipher::Mode::CBC, key, keyBits, iv);
}

NResult NAESCryptorCBC_OpenSSL::encrypt(const void* input, size_t length, void* output)
{
    return m_cipher.update(kModule, this, NAESEVPCipher::Direction::Encrypt, input, length,
        output ? output : const_cast<void*>(input));
}

NResult NAESCryptorCBC_OpenSSL::decrypt(const void* input, size_t length, void* output)
{
    return m_cipher.update(kModule, this, NAESEVPCipher::Direction::Decrypt, input, length,
        output ? output : const_cast<void*>(input));
}

NResult NAESCryptorCBC_OpenSSL::reset(const void* iv)
{
    return m_cipher.resetIV(iv);
}
