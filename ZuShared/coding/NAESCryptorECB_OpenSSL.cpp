#include "ZuShared/coding/NAESCryptorECB_OpenSSL.h"

#define kModule "AESCryptorECB"

NResult NAESCryptorECB_OpenSSL::setUp(const void* key, int keyBits)
{
    return m_cipher.setUp(kModule, this, NAESEVPCipher::Mode::ECB, key, keyBits, nullptr);
}

NResult NAESCryptorECB_OpenSSL::encrypt(const void* input, size_t length, void* output)
{
    return m_cipher.update(kModule, this, NAESEVPCipher::Direction::Encrypt, input, length,
        output ? output : const_cast<void*>(input));
}

NResult NAESCryptorECB_OpenSSL::decrypt(const void* input, size_t length, void* output)
{
    return m_cipher.update(kModule, this, NAESEVPCipher::Direction::Decrypt, input, length,
        output ? output : const_cast<void*>(input));
}
