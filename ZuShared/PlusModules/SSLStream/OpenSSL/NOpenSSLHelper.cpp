#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLHelper.h"

#include <openssl/ssl.h>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NMutex.h"

#define kModule "NOpenSSLHelper"

N_REGISTER_CLASS_NAME(NOpenSSLHelper);

namespace {

NMutexInlineRec& helperMutex()
{
    static NMutexInlineRec mutex;
    return mutex;
}

int32_t gHelperCount = 0;

} // namespace

NOpenSSLHelper::NOpenSSLHelper()
{
    NMutexLocker locker(helperMutex());
    if (gHelperCount == 0) {
        OPENSSL_init_ssl(0, nullptr);
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    }
    ++gHelperCount;
}

NOpenSSLHelper::~NOpenSSLHelper()
{
    NMutexLocker locker(helperMutex());
    --gHelperCount;
}

int32_t NOpenSSLHelper::liveCount()
{
    NMutexLocker locker(helperMutex());
    return gHelperCount;
}
