#pragma once

#include <cstddef>
#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NData;
typedef struct evp_md_ctx_st EVP_MD_CTX;

// SHA-1, SHA-224 and SHA-256 (FIPS 180-4) over bytes in memory, on
// libcrypto's EVP digests: SHA-1 for the websocket handshake, SHA-256 for the
// agent, the peer broker and the protocol server. An object is used once by
// one thread: construct with the digest size in bits, update, finish.
class NSHA : public NObject {
    N_CLASS(NSHA, NObject)
public:
    static constexpr size_t kMaxDigestLength = 32;

    // 160, 224 or 256; any other size makes every operation fail.
    explicit NSHA(int sizeBits);
    ~NSHA() override;

    static void createSHA1(NSmartPtr<NSHA>& out);
    static void createSHA224(NSmartPtr<NSHA>& out);
    static void createSHA256(NSmartPtr<NSHA>& out);

    int sizeBits() const { return m_sizeBits; }
    // The digest's length in bytes: 20, 28 or 32 (0 for an unknown size).
    size_t digestLength() const { return m_sizeBits == 160 || m_sizeBits == 224 || m_sizeBits == 256 ? size_t(m_sizeBits) / 8 : 0; }
    int outputWords() const { return m_outputWords; }
    uint64_t bytesHashed() const { return m_bytesHashed; }

    // -1 when the size has no algorithm or the digest is finished.
    NResult update(const void* bytes, size_t length);
    NResult update(NData* data);
    // Writes the digest (big-endian words, the standard's byte order) into
    // `output`; -1 when the size has no algorithm or outputSize is not the
    // digest's length. Finishing twice gives the same digest again.
    NResult finish(void* output, size_t outputSize);
    // Finishes (when not done yet) and hands out the digest; null on failure.
    void digest(NSmartPtr<NData>& out);

    // One-shot: the digest of the bytes for a size of 160, 224 or 256 bits
    // into a buffer of the digest's length; -1 for any other size.
    static NResult digestBytes(int sizeBits, const void* bytes, size_t length, uint8_t* out);
    // The same as new data (null for another size or on failure).
    static void digestOfBytes(int sizeBits, const void* bytes, size_t length, NSmartPtr<NData>& out);
    static void sha1OfData(NData* data, NSmartPtr<NData>& out);
    static void sha224OfData(NData* data, NSmartPtr<NData>& out);
    static void sha256OfData(NData* data, NSmartPtr<NData>& out);
    static void sha256OfBytes(const void* bytes, size_t length, NSmartPtr<NData>& out);

private:
    NResult finishInternal();

    int m_sizeBits;
    int m_outputWords;
    uint64_t m_bytesHashed = 0;
    EVP_MD_CTX* m_context = nullptr;
    bool m_finished = false;
    uint8_t m_output[kMaxDigestLength] = {};
};
