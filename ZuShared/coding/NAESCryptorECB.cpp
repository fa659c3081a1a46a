#include "ZuShared/coding/NAESCryptorECB.h"

#include "ZuShared/coding/NAESCryptorECB_OpenSSL.h"
#include "ZuShared/coding/NAESTransformData.h"

NResult NAESCryptorECB::create(const void* key, int keyBits, NSmartPtr<NAESCryptorECB>& out)
{
    NSmartPtr<NAESCryptorECB_OpenSSL> cryptor = NMakeObject<NAESCryptorECB_OpenSSL>();
    NResult result = cryptor->setUp(key, keyBits);
    out = cryptor.get();
    return result;
}

NResult NAESCryptorECB::encryptData(NData* data, NSmartPtr<NMutableData>& out)
{
    return NAESTransformData(data, out, [this](const void* in, size_t length, void* to) { return encrypt(in, length, to); });
}

NResult NAESCryptorECB::decryptData(NData* data, NSmartPtr<NMutableData>& out)
{
    return NAESTransformData(data, out, [this](const void* in, size_t length, void* to) { return decrypt(in, length, to); });
}
