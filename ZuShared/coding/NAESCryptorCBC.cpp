#include "ZuShared/coding/NAESCryptorCBC.h"

#include "ZuShared/coding/NAESCryptorCBC_OpenSSL.h"

NResult NAESCryptorCBC::create(const void* key, int keyBits, const void* iv, NSmartPtr<NAESCryptorCBC>& out)
{
    NSmartPtr<NAESCryptorCBC_OpenSSL> cryptor = NMakeObject<NAESCryptorCBC_OpenSSL>();
    NResult result = cryptor->setUp(key, keyBits, iv);
    out = cryptor.get();
    return result;
}
