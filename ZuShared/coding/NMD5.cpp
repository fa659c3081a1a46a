#include "ZuShared/coding/NMD5.h"

#include <openssl/evp.h>

#include <cstring>

#include "ZuShared/coding/NDigestContext.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "NMD5"

namespace {

// Fetched once: an implicit fetch on every initialisation costs a lookup in
// the provider tables.
const EVP_MD* md5Algorithm()
{
    static const EVP_MD* algorithm = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return algorithm;
}

} // namespace

NMD5::NMD5()
{
    const EVP_MD* algorithm = md5Algorithm();
    m_context = NDigestContextTake(algorithm);
    if (!algorithm || !m_context || EVP_DigestInit_ex(m_context, algorithm, nullptr) != 1) {
        NLog(kModule, this, 1, "MD5 is not available");
        EVP_MD_CTX_free(m_context);
        m_context = nullptr;
    }
}

NMD5::~NMD5()
{
    // A digest given up before its end still holds state: wiped first.
    if (m_context && !m_finished)
        EVP_MD_CTX_reset(m_context);
    NDigestContextGiveBack(m_context);
}

NResult NMD5::update(const void* bytes, size_t length)
{
    if (!m_context || m_finished)
        return NResult { kNResultFail };
    if (!length)
        return NResult { kNResultOK };
    if (EVP_DigestUpdate(m_context, bytes, length) != 1)
        return NResult { kNResultFail };
    return NResult { kNResultOK };
}

NResult NMD5::finish(uint8_t* out)
{
    unsigned int length = 0;
    bool done = m_context && !m_finished && EVP_DigestFinal_ex(m_context, out, &length) == 1 && length == kDigestLength;
    // The final step has wiped the message block; what stays is the digest
    // itself. A context that failed is reset before it goes back.
    if (m_context && !m_finished && !done)
        EVP_MD_CTX_reset(m_context);
    m_finished = true;
    if (!done) {
        std::memset(out, 0, kDigestLength);
        return NResult { kNResultFail };
    }
    return NResult { kNResultOK };
}

NResult NMD5::digest(const void* bytes, size_t length, uint8_t* out)
{
    unsigned int produced = 0;
    const EVP_MD* algorithm = md5Algorithm();
    EVP_MD_CTX* context = algorithm ? NDigestContextTake(algorithm) : nullptr;
    bool done = context && EVP_DigestInit_ex(context, algorithm, nullptr) == 1
        && EVP_DigestUpdate(context, bytes, length) == 1 && EVP_DigestFinal_ex(context, out, &produced) == 1
        && produced == kDigestLength;
    if (context && !done)
        EVP_MD_CTX_reset(context);
    NDigestContextGiveBack(context);
    if (!done) {
        NLog(kModule, nullptr, 1, "MD5 failed");
        std::memset(out, 0, kDigestLength);
        return NResult { kNResultFail };
    }
    return NResult { kNResultOK };
}

void NMD5::hexDigestOfString(NString* string, bool upperCase, NSmartPtr<NString>& out)
{
    out = nullptr;
    // A string without a UTF-8 form (a lone surrogate) has no digest.
    const char* text = string ? string->cString() : "";
    if (!text)
        return;
    uint8_t digestBytes[kDigestLength];
    if (digest(text, std::strlen(text), digestBytes).failed())
        return;
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    char hex[2 * kDigestLength + 1];
    for (size_t i = 0; i < kDigestLength; ++i) {
        hex[2 * i] = digits[digestBytes[i] >> 4];
        hex[2 * i + 1] = digits[digestBytes[i] & 15];
    }
    hex[2 * kDigestLength] = 0;
    NString::withCString(hex, out);
}
