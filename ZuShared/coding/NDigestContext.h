#pragma once

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

// Digest contexts of libcrypto kept per thread for reuse, so that a digest
// object made for one message costs no context of its own: NSHA and NMD5
// take one when made and give it back when they go. A context is given
// back either finished (libcrypto's final step has wiped the message block;
// what stays is the digest itself, freed with the state at the context's
// next use) or reset. One set up for `algorithm` is taken first, since
// setting one up again for the same algorithm costs least. Null when
// libcrypto cannot make one.
EVP_MD_CTX* NDigestContextTake(const EVP_MD* algorithm);
void NDigestContextGiveBack(EVP_MD_CTX* context);
