#include "ZuShared/net/NSSLCertificate.h"

#include <cstdio>
#include <string>

#include "ZuShared/collections/NData.h"
#include "ZuShared/text/NString.h"

#define kModule "NSSLCertificate"

NSSLCertificate::~NSSLCertificate() = default;

void NSSLCertificate::fingerprint(NSmartPtr<NString>& out)
{
    out = nullptr;
    NSmartPtr<NData> sha1;
    digest(sha1);
    if (!sha1)
        return;
    std::string text;
    const uint8_t* bytes = static_cast<const uint8_t*>(sha1->bytes());
    for (uint64_t i = 0; i < sha1->length(); ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        if (i)
            text += ':';
        text += pair;
    }
    NString::withCString(text.c_str(), out);
}
