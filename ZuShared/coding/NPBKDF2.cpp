#include "ZuShared/coding/NPBKDF2.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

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
