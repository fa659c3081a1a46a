#pragma once

typedef struct evp_md_ctx_st EVP_MD_CTX;

// Digest contexts of libcrypto kept per thread for reuse, so that a digest
// object made for one message costs no context of its own: NSHA and NMD5
// take one when made and give it back when they go. A context given back
// must hold no state (it is reset, which also wipes it); one taken is in
// that state. Null when libcrypto cannot make one.
EVP_MD_CTX* NDigestContextTake();
void NDigestContextGiveBack(EVP_MD_CTX* context);
