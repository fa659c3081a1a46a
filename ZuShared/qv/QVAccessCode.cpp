#include "ZuShared/qv/QVAccessCode.h"

#include <string>

#include "ZuShared/coding/NPBKDF2.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "QVAccessCode"

namespace {

// Shared by everything that hashes access codes: changing either makes
// every stored hash useless.
constexpr char kAccessCodeSalt[] = "quivertoadsy";
constexpr int64_t kAccessCodeIterations = 5000;
constexpr int64_t kAccessCodeHashBytes = 32;

constexpr uint32_t kAccessCodeLetters = sizeof kQVAccessCodeAlphabet - 1;
constexpr uint32_t kAccessCodeDigitCount = sizeof kQVAccessCodeDigits - 1;
static_assert(kAccessCodeLetters == 56 && kAccessCodeDigitCount == 10);

} // namespace

void hashAccessCode(NString* code, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!code)
        return;
    NSmartPtr<NData> bytes;
    code->dataUsingEncoding(kNStringEncodingUTF8, bytes);
    if (!bytes) {
        NLog(kModule, nullptr, 1, "access code is not valid text, no hash");
        return;
    }
    NSmartPtr<NData> salt;
    NData::withBytes(kAccessCodeSalt, sizeof kAccessCodeSalt - 1, salt);
    NSmartPtr<NData> key;
    NResult result = NPBKDF2SHA256(bytes, salt, kAccessCodeIterations, kAccessCodeHashBytes, key);
    if (result.failed() || !key) {
        NLog(kModule, nullptr, 1, "access code hash failed: %d", result.m_code);
        return;
    }
    NSmartPtr<NMutableString> hex;
    key->hexString(hex);
    NSmartPtr<NObject> immutable;
    hex->copy(immutable);
    out = NCast<NString>(immutable);
}

NResult generateAccessCode(NInputStream* random, int32_t count, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!random || count < 0)
        return NResult { kNResultInvalidArguments };
    std::string code;
    code.reserve(size_t(count));
    for (int32_t i = 0; i < count; ++i) {
        uint8_t byte = 0;
        uint64_t got = 0;
        NResult result = random->readFully(&byte, 1, &got);
        if (result.failed() || got != 1) {
            NLog(kModule, nullptr, 1, "no random bytes for a new access code: %d", result.m_code);
            return result.failed() ? result : NResult { kNResultInsufficientData };
        }
        if (i < 2)
            code += kQVAccessCodeAlphabet[byte % kAccessCodeLetters];
        else
            code += kQVAccessCodeDigits[byte % kAccessCodeDigitCount];
    }
    NString::withCString(code.c_str(), out);
    return NResult { kNResultOK };
}
