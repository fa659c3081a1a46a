#include "ZuShared/coding/NAESCryptorCBC.h"

#include "ZuShared/coding/NAESCryptorCBC_OpenSSL.h"
#include "ZuShared/coding/NAESTransformData.h"

NResult NAESCryptorCBC::create(const void* key, int keyBits, const void* iv, NSmartPtr<NAESCryptorCBC>& out)
{
    NSmartPtr<NAESCryptorCBC_OpenSSL> cryptor = NMakeObject<NAESCryptorCBC_OpenSSL>();
    NResult result = cryptor->setUp(key, keyBits, iv);
    out = cryptor.get();
    return result;
}

NResult NAESCryptorCBC::encryptData(NData* data, NSmartPtr<NMutableData>& out)
{
    return NAESTransformData(data, out, [this](const void* in, size_t length, void* to) { return encrypt(in, length, to); });
}

NResult NAESCryptorCBC::decryptData(NData* data, NSmartPtr<NMutableData>& out)
{
    return NAESTransformData(data, out, [this](const void* in, size_t length, void* to) { return decrypt(in, length, to); });
}
