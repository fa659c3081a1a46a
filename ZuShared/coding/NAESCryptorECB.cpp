#include "ZuShared/coding/NAESCryptorECB.h"

#include "ZuShared/coding/NAESCryptorECB_OpenSSL.h"

NResult NAESCryptorECB::create(const void* key, int keyBits, NSmartPtr<NAESCryptorECB>& out)
{
    NSmartPtr<NAESCryptorECB_OpenSSL> cryptor = NMakeObject<NAESCryptorECB_OpenSSL>();
    NResult result = cryptor->setUp(key, keyBits);
    out = cryptor.get();
    return result;
}
