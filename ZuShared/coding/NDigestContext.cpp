#include "ZuShared/coding/NDigestContext.h"

#include <openssl/evp.h>

namespace {

// A few are enough: digest objects live for one message, and seldom more
// than two at a time on one thread.
struct DigestContextSpares {
    static constexpr int kCapacity = 4;
    EVP_MD_CTX* contexts[kCapacity] = {};
    int count = 0;

    ~DigestContextSpares()
    {
        while (count > 0)
            EVP_MD_CTX_free(contexts[--count]);
    }
};

thread_local DigestContextSpares tDigestContextSpares;

} // namespace

EVP_MD_CTX* NDigestContextTake(const EVP_MD* algorithm)
{
    DigestContextSpares& spares = tDigestContextSpares;
    if (spares.count == 0)
        return EVP_MD_CTX_new();
    int chosen = spares.count - 1;
    for (int i = spares.count - 1; i >= 0; --i) {
        if (EVP_MD_CTX_get0_md(spares.contexts[i]) == algorithm) {
            chosen = i;
            break;
        }
    }
    EVP_MD_CTX* context = spares.contexts[chosen];
    spares.contexts[chosen] = spares.contexts[--spares.count];
    return context;
}

void NDigestContextGiveBack(EVP_MD_CTX* context)
{
    if (!context)
        return;
    DigestContextSpares& spares = tDigestContextSpares;
    if (spares.count < DigestContextSpares::kCapacity) {
        spares.contexts[spares.count++] = context;
        return;
    }
    EVP_MD_CTX_free(context);
}
