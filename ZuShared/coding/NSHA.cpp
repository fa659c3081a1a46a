#include "ZuShared/coding/NSHA.h"

#include <openssl/evp.h>

#include <cstring>

#include "ZuShared/coding/NDigestContext.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/system/NLog.h"

#define kModule "NSHA"

namespace {

// Each algorithm is fetched once; an implicit fetch on every initialisation
// costs a lookup in the provider tables.
const EVP_MD* shaAlgorithm(int sizeBits)
{
    static const EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    static const EVP_MD* sha224 = EVP_MD_fetch(nullptr, "SHA224", nullptr);
    static const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    switch (sizeBits) {
    case 160:
        return sha1;
    case 224:
        return sha224;
    case 256:
        return sha256;
    default:
        return nullptr;
    }
}

} // namespace

NSHA::NSHA(int sizeBits)
    : m_sizeBits(sizeBits)
    , m_outputWords(sizeBits / 32)
{
    const EVP_MD* algorithm = shaAlgorithm(sizeBits);
    if (!algorithm) {
        NLog(kModule, this, 3, "no SHA algorithm for %d bits", sizeBits);
        return;
    }
    m_context = NDigestContextTake(algorithm);
    if (!m_context || EVP_DigestInit_ex(m_context, algorithm, nullptr) != 1) {
        NLog(kModule, this, 1, "SHA-%d is not available", sizeBits);
        EVP_MD_CTX_free(m_context);
        m_context = nullptr;
    }
}

NSHA::~NSHA()
{
    // A digest given up before its end still holds state: wiped first.
    if (m_context && !m_finished)
        EVP_MD_CTX_reset(m_context);
    NDigestContextGiveBack(m_context);
}

void NSHA::createSHA1(NSmartPtr<NSHA>& out)
{
    out = NMakeObject<NSHA>(160);
}

void NSHA::createSHA224(NSmartPtr<NSHA>& out)
{
    out = NMakeObject<NSHA>(224);
}

void NSHA::createSHA256(NSmartPtr<NSHA>& out)
{
    out = NMakeObject<NSHA>(256);
}

NResult NSHA::update(const void* bytes, size_t length)
{
    if (!m_context || m_finished)
        return NResult { kNResultFail };
    if (!length)
        return NResult { kNResultOK };
    if (EVP_DigestUpdate(m_context, bytes, length) != 1)
        return NResult { kNResultFail };
    m_bytesHashed += length;
    return NResult { kNResultOK };
}

NResult NSHA::finishInternal()
{
    if (m_finished)
        return NResult { m_context ? kNResultOK : kNResultFail };
    m_finished = true;
    unsigned int length = 0;
    bool done = m_context && EVP_DigestFinal_ex(m_context, m_output, &length) == 1 && length == digestLength();
    if (!done) {
        std::memset(m_output, 0, sizeof m_output);
        // Without a context a later finish reports the failure again.
        EVP_MD_CTX_free(m_context);
        m_context = nullptr;
        return NResult { kNResultFail };
    }
    // The final step has wiped the message block; the context goes back
    // for reuse as it is.
    return NResult { kNResultOK };
}

NResult NSHA::finish(void* output, size_t outputSize)
{
    if (!digestLength() || outputSize != digestLength())
        return NResult { kNResultFail };
    NResult result = finishInternal();
    if (result.failed()) {
        std::memset(output, 0, outputSize);
        return result;
    }
    std::memcpy(output, m_output, outputSize);
    return result;
}

NResult NSHA::digestBytes(int sizeBits, const void* bytes, size_t length, uint8_t* out)
{
    const EVP_MD* algorithm = shaAlgorithm(sizeBits);
    if (!algorithm)
        return NResult { kNResultFail };
    EVP_MD_CTX* context = NDigestContextTake(algorithm);
    unsigned int produced = 0;
    bool done = context && EVP_DigestInit_ex(context, algorithm, nullptr) == 1
        && EVP_DigestUpdate(context, bytes, length) == 1 && EVP_DigestFinal_ex(context, out, &produced) == 1
        && produced == unsigned(sizeBits / 8);
    if (context && !done)
        EVP_MD_CTX_reset(context);
    NDigestContextGiveBack(context);
    if (!done) {
        NLog(kModule, nullptr, 1, "SHA-%d failed", sizeBits);
        std::memset(out, 0, size_t(sizeBits / 8));
        return NResult { kNResultFail };
    }
    return NResult { kNResultOK };
}

NResult NSHA::update(NData* data)
{
    if (!data)
        return NResult { kNResultInvalidArguments };
    return update(data->bytes(), size_t(data->length()));
}

void NSHA::digest(NSmartPtr<NData>& out)
{
    out = nullptr;
    if (!digestLength() || finishInternal().failed())
        return;
    NData::withBytes(m_output, digestLength(), out);
}

void NSHA::digestOfBytes(int sizeBits, const void* bytes, size_t length, NSmartPtr<NData>& out)
{
    out = nullptr;
    uint8_t digestBytes[kMaxDigestLength];
    if (NSHA::digestBytes(sizeBits, bytes, length, digestBytes).failed())
        return;
    NData::withBytes(digestBytes, uint64_t(sizeBits / 8), out);
}

void NSHA::sha1OfData(NData* data, NSmartPtr<NData>& out)
{
    digestOfBytes(160, data ? data->bytes() : nullptr, data ? size_t(data->length()) : 0, out);
}

void NSHA::sha224OfData(NData* data, NSmartPtr<NData>& out)
{
    digestOfBytes(224, data ? data->bytes() : nullptr, data ? size_t(data->length()) : 0, out);
}

void NSHA::sha256OfData(NData* data, NSmartPtr<NData>& out)
{
    digestOfBytes(256, data ? data->bytes() : nullptr, data ? size_t(data->length()) : 0, out);
}

void NSHA::sha256OfBytes(const void* bytes, size_t length, NSmartPtr<NData>& out)
{
    digestOfBytes(256, bytes, length, out);
}
