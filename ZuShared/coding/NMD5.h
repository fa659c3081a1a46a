#pragma once

#include <cstddef>
#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

// MD5 (RFC 1321) over bytes in memory, on libcrypto's EVP digests. Used for
// HTTP Digest authentication and the protocol's authentication exchanges.
// An object is used once by one thread: construct, update, finish.
class NMD5 : public NObject {
    N_CLASS(NMD5, NObject)
public:
    static constexpr size_t kDigestLength = 16;

    NMD5();
    ~NMD5() override;

    // -1 when the digest could not be set up or was already finished.
    NResult update(const void* bytes, size_t length);
    // Writes the 16-byte digest; libcrypto's final step wipes the message
    // block, and the state left is the digest itself. On failure (-1) the
    // output is zeroed.
    NResult finish(uint8_t* out);

    // The MD5 of the bytes into a caller's 16-byte buffer (zeroed on -1).
    static NResult digest(const void* bytes, size_t length, uint8_t* out);
    // 32 hexadecimal digits of the MD5 of the string's UTF-8 form up to its
    // first zero byte, upper-case when asked; null when the string has no
    // UTF-8 form or the digest failed. A null string counts as empty.
    static void hexDigestOfString(NString* string, bool upperCase, NSmartPtr<NString>& out);

private:
    EVP_MD_CTX* m_context = nullptr;
    bool m_finished = false;
};
