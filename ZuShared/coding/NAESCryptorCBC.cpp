#include "ZuShared/coding/NAESCryptorCBC.h"

#include "ZuShared/coding/NAESCryptorCBC_OpenSSL.h"
#include "ZuShared/collections/NMutableData.h"

NResult NAESCryptorCBC::create(const void* key, int keyBits, const void* iv, NSmartPtr<NAESCryptorCBC>& out)
{
    NSmartPtr<NAESCryptorCBC_OpenSSL> cryptor = NMakeObject<NAESCryptorCBC_OpenSSL>();
    NResult result = cryptor->setUp(key, keyBits, iv);
    out = cryptor.get();
    return result;
}

NResult NAESCryptorCBC::encryptData(NData* data, NSmartPtr<NMutableData>& out)
{
    out = nullptr;
    if (!data)
        return NResult { kNResultInvalidArguments };
    NSmartPtr<NMutableData> result;
    NMutableData::withLength(data->length(), result);
    NResult code = encrypt(data->bytes(), size_t(data->length()), result->mutableBytes());
    if (code.ok())
        out = result;
    return code;
}

NResult NAESCryptorCBC::decryptData(NData* data, NSmartPtr<NMutableData>& out)
{
    out = nullptr;
    if (!data)
        return NResult { kNResultInvalidArguments };
    NSmartPtr<NMutableData> result;
    NMutableData::withLength(data->length(), result);
    NResult code = decrypt(data->bytes(), size_t(data->length()), result->mutableBytes());
    if (code.ok())
        out = result;
    return code;
}
