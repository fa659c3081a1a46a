#include "ZuShared/coding/NPBKDF2.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/system/NLog.h"

#define kModule "NPBKDF2"

NResult NPBKDF2SHA256(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
    int64_t iterations, uint8_t* out, size_t keyLength)
{
    // libcrypto takes every length and the count as int: refuse what would
    // be cut rather than derive a different key.
    if (passwordLength > INT_MAX || saltLength > INT_MAX || keyLength > INT_MAX || iterations < 1
        || iterations > INT_MAX || (keyLength && !out)) {
        NLog(kModule, nullptr, 1, "PBKDF2 arguments out of range");
        if (out && keyLength)
            std::memset(out, 0, keyLength);
        return NResult { kNResultInvalidArguments };
    }
    static const char kEmpty[1] = { 0 };
    const char* passwordBytes = password ? static_cast<const char*>(password) : kEmpty;
    const unsigned char* saltBytes = salt ? static_cast<const unsigned char*>(salt) : reinterpret_cast<const unsigned char*>(kEmpty);
    if (PKCS5_PBKDF2_HMAC(passwordBytes, int(passwordLength), saltBytes, int(saltLength), int(iterations), EVP_sha256(),
            int(keyLength), out)
        != 1) {
        NLog(kModule, nullptr, 1, "PBKDF2 failed");
        if (keyLength)
            std::memset(out, 0, keyLength);
        return NResult { kNResultFail };
    }
    return NResult { kNResultOK };
}

NResult NPBKDF2SHA256(NData* password, NData* salt, int64_t iterations, int64_t keyLength, NSmartPtr<NData>& out)
{
    out = nullptr;
    if (keyLength < 0 || keyLength > INT_MAX) {
        NLog(kModule, nullptr, 1, "PBKDF2 key length %lld out of range", (long long)keyLength);
        return NResult { kNResultInvalidArguments };
    }
    NSmartPtr<NMutableData> key;
    NMutableData::withLength(uint64_t(keyLength), key);
    NResult result = NPBKDF2SHA256(password ? password->bytes() : nullptr, password ? size_t(password->length()) : 0,
        salt ? salt->bytes() : nullptr, salt ? size_t(salt->length()) : 0, iterations, key->mutableBytes(),
        size_t(keyLength));
    if (result.ok())
        out = key.get();
    return result;
}
