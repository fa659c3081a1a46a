// Parses arbitrary text as a WWW-Authenticate value, the way a server's 401
// reaches the HTTP client, and answers it as the client would: every
// parameter must be a string, a Digest answer must be computable from any
// realm and nonce the parse gave (or refused with -1), and the answer
// itself must parse back with the same realm and nonce.

#include <cstdint>
#include <string>

#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/http/NHTTPAuthChallenge.h"
#include "ZuShared/http/NHTTPConnectionGeneric.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    NSmartPtr<NString> text = fuzzUTF8Text(data, size);
    if (!text)
        return 0;
    NSmartPtr<NMutableDictionary> parameters;
    NHTTPConnectionGeneric::parseChallenge(text, parameters);
    if (!parameters)
        return 0;
    NSmartPtr<NString> realm, nonce, qop, algorithm, opaque;
    parameters->stringForKey(NSTR("realm"), realm);
    parameters->stringForKey(NSTR("nonce"), nonce);
    parameters->stringForKey(NSTR("qop"), qop);
    parameters->stringForKey(NSTR("algorithm"), algorithm);
    parameters->stringForKey(NSTR("opaque"), opaque);
    NSmartPtr<NHTTPDigestAuthChallenge> challenge(new NHTTPDigestAuthChallenge(nullptr, realm, qop, nonce, algorithm));
    challenge->setOpaque(opaque);
    NSmartPtr<NHTTPCredential> credential;
    NHTTPCredential::create(NSTR("user"), NSTR("password"), credential);
    NSmartPtr<NString> value;
    NResult answered = challenge->authorization(NSTR("GET"), NSTR("/path?q=1"), credential, value);
    if (answered.failed()) {
        fuzzCheck(answered.m_code == kNResultFail && !value);
        return 0;
    }
    fuzzCheck(value && realm && nonce);
    NSmartPtr<NMutableDictionary> echoed;
    NHTTPConnectionGeneric::parseChallenge(value, echoed);
    fuzzCheck(echoed);
    NSmartPtr<NString> echoedRealm, echoedNonce;
    echoed->stringForKey(NSTR("realm"), echoedRealm);
    echoed->stringForKey(NSTR("nonce"), echoedNonce);
    fuzzCheck(echoedRealm && echoedRealm->isEqual(realm));
    fuzzCheck(echoedNonce && echoedNonce->isEqual(nonce));
    return 0;
}
