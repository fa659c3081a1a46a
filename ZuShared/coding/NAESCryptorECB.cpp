#include "ZuShared/coding/NAESCryptorECB.h"

#include "ZuShared/coding/NAESCryptorECB_OpenSSL.h"
#include "ZuShared/collections/NMutableData.h"

NResult NAESCryptorECB::create(const void* key, int keyBits, NSmartPtr<NAESCryptorECB>& out)
{
    NSmartPtr<NAESCryptorECB_OpenSSL> cryptor = NMakeObject<NAESCryptorECB_OpenSSL>();
    NResult result = cryptor->setUp(key, keyBits);
    out = cryptor.get();
    return result;
}

NResult NAESCryptorECB::encryptData(NData* data, NSmartPtr<NMutableData>& out)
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

NResult NAESCryptorECB::decryptData(NData* data, NSmartPtr<NMutableData>& out)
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
