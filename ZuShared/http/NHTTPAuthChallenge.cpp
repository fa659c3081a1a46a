#include "ZuShared/http/NHTTPAuthChallenge.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "ZuShared/coding/NBase64.h"
#include "ZuShared/coding/NMD5.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NGUID.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

#define kModule "NHTTPDigestAuthChallenge"

namespace {

std::string authText(NString* text)
{
    return text ? text->stdString() : std::string();
}

std::string authLower(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool authEqual(NString* a, NString* b)
{
    if (!a || !b)
        return a == b;
    return a->isEqual(b);
}

uint64_t authHash(NString* text)
{
    return text ? text->hash() : 0;
}

std::string authMD5(const std::string& text)
{
    NSmartPtr<NString> input, digest;
    NString::withCString(text.c_str(), input);
    NMD5::hexDigestOfString(input, false, digest);
    return authText(digest);
}

// A quoted-string value: quotes and backslashes escaped.
std::string authQuote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string authTrim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

} // namespace

NHTTPProtectionSpace::NHTTPProtectionSpace(NString* host, int32_t port, NString* protocol, NString* realm,
    NString* method)
    : m_host(host)
    , m_port(port)
    , m_protocol(protocol)
    , m_realm(realm)
    , m_method(method)
{
}

NHTTPProtectionSpace::~NHTTPProtectionSpace() = default;

bool NHTTPProtectionSpace::isEqual(NObject* other)
{
    NHTTPProtectionSpace* space = NCast<NHTTPProtectionSpace>(other);
    if (!space)
        return false;
    return authEqual(m_host, space->m_host) && authEqual(m_protocol, space->m_protocol)
        && authEqual(m_realm, space->m_realm) && authEqual(m_method, space->m_method) && m_port == space->m_port;
}

uint64_t NHTTPProtectionSpace::hash()
{
    return authHash(m_host) ^ authHash(m_protocol) ^ authHash(m_realm) ^ authHash(m_method) ^ uint64_t(m_port);
}

void NHTTPProtectionSpace::description(NSmartPtr<NString>& out)
{
    std::string text = "<NHTTPProtectionSpace host: " + authText(m_host) + " port: " + std::to_string(m_port)
        + " proto: " + authText(m_protocol) + " realm: " + authText(m_realm) + " auth: " + authText(m_method) + ">";
    NString::withCString(text.c_str(), out);
}

NHTTPCredential::NHTTPCredential(NString* user, NString* password)
    : m_user(user)
    , m_password(password)
{
}

NHTTPCredential::~NHTTPCredential() = default;

void NHTTPCredential::create(NString* user, NString* password, NSmartPtr<NHTTPCredential>& out)
{
    out = NSmartPtr<NHTTPCredential>(new NHTTPCredential(user, password));
}

void NHTTPCredential::description(NSmartPtr<NString>& out)
{
    std::string text = "<NHTTPCredential user: " + authText(m_user) + ">";
    NString::withCString(text.c_str(), out);
}

NHTTPCredentialStorage::NHTTPCredentialStorage()
{
    NMutableDictionary::create(m_credentials);
}

NHTTPCredentialStorage::~NHTTPCredentialStorage() = default;

void NHTTPCredentialStorage::create(NSmartPtr<NHTTPCredentialStorage>& out)
{
    out = NSmartPtr<NHTTPCredentialStorage>(new NHTTPCredentialStorage());
}

void NHTTPCredentialStorage::credentialsFor(NHTTPProtectionSpace* space, NSmartPtr<NDictionary>& out)
{
    out = nullptr;
    if (!space)
        return;
    NSmartPtr<NObject> found;
    m_credentials->objectForKey(space, found);
    out = NCast<NDictionary>(found.get());
}

void NHTTPCredentialStorage::setCredential(NHTTPCredential* credential, NHTTPProtectionSpace* space)
{
    if (!credential || !space)
        return;
    NSmartPtr<NString> user;
    credential->user(user);
    if (!user)
        return;
    NSmartPtr<NObject> found;
    m_credentials->objectForKey(space, found);
    NMutableDictionary* users = NCast<NMutableDictionary>(found.get());
    if (users) {
        users->setObjectForKey(credential, user);
        return;
    }
    NSmartPtr<NMutableDictionary> created;
    NMutableDictionary::withObjectForKey(credential, user, created);
    m_credentials->setObjectForKey(created, space);
}

void NHTTPCredentialStorage::removeCredentials(NHTTPProtectionSpace* space)
{
    if (space)
        m_credentials->removeObjectForKey(space);
}

NHTTPAuthChallenge::NHTTPAuthChallenge(NHTTPProtectionSpace* space)
    : m_space(space)
{
}

NHTTPAuthChallenge::~NHTTPAuthChallenge() = default;

NHTTPBasicAuthChallenge::NHTTPBasicAuthChallenge(NHTTPProtectionSpace* space)
    : NHTTPAuthChallenge(space)
{
}

NHTTPBasicAuthChallenge::~NHTTPBasicAuthChallenge() = default;

NResult NHTTPBasicAuthChallenge::authorization(NHTTPCredential* credential, NSmartPtr<NString>& value)
{
    value = nullptr;
    NSmartPtr<NString> user, password;
    if (credential) {
        credential->user(user);
        credential->password(password);
    }
    if (!user || !password)
        return NResult { kNResultFail };
    std::string pair = authText(user) + ":" + authText(password);
    NSmartPtr<NMutableString> encoded;
    NBase64EncodeBytes(pair.data(), pair.size(), encoded);
    std::string text = "Basic " + authText(encoded);
    NString::withCString(text.c_str(), value);
    return NResult { kNResultOK };
}

NHTTPDigestAuthChallenge::NHTTPDigestAuthChallenge(NHTTPProtectionSpace* space, NString* realm, NString* qop,
    NString* nonce, NString* algorithm)
    : NHTTPAuthChallenge(space)
    , m_realm(realm)
    , m_qop(qop)
    , m_nonce(nonce)
    , m_algorithm(algorithm)
{
}

NHTTPDigestAuthChallenge::~NHTTPDigestAuthChallenge() = default;

void NHTTPDigestAuthChallenge::setOpaque(NString* opaque)
{
    m_opaque = opaque;
}

void NHTTPDigestAuthChallenge::setClientNonce(NString* cnonce)
{
    m_fixedClientNonce = cnonce;
}

NResult NHTTPDigestAuthChallenge::authorization(NString* method, NString* uri, NHTTPCredential* credential,
    NSmartPtr<NString>& value)
{
    value = nullptr;
    NSmartPtr<NString> user, password;
    if (credential) {
        credential->user(user);
        credential->password(password);
    }
    if (!m_realm || !m_nonce || !user || !password)
        return NResult { kNResultFail };
    std::string cnonce;
    if (m_fixedClientNonce) {
        cnonce = authText(m_fixedClientNonce);
    } else {
        NSmartPtr<NGUID> guid;
        NGUID::create(guid);
        NSmartPtr<NString> text;
        guid->string(text);
        cnonce = authText(text);
    }
    std::string realm = authText(m_realm), nonce = authText(m_nonce);
    std::string ha1 = authMD5(authText(user) + ":" + realm + ":" + authText(password));
    std::string algorithm = authLower(authText(m_algorithm));
    if (algorithm == "md5-sess") {
        ha1 = authMD5(ha1 + ":" + nonce + ":" + cnonce);
    } else if (!algorithm.empty() && algorithm != "md5") {
        NLog(kModule, this, 3, "not implemented hash algorithm \"%N\".", m_algorithm.get());
        return NResult { kNResultFail };
    }
    // A qop list offers the options the server takes; "auth" is the one
    // computed here.
    bool withQop = false;
    if (m_qop) {
        std::string list = authText(m_qop);
        size_t start = 0;
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            if (comma == std::string::npos)
                comma = list.size();
            if (authLower(authTrim(list.substr(start, comma - start))) == "auth")
                withQop = true;
            start = comma + 1;
        }
        if (!withQop) {
            NLog(kModule, this, 3, "ha2 for qop \"%N\" is not implemented.", m_qop.get());
            return NResult { kNResultFail };
        }
    }
    std::string uriText = authText(uri);
    std::string ha2 = authMD5(authText(method) + ":" + uriText);
    char nc[16];
    std::snprintf(nc, sizeof nc, "%08x", m_nonceCount);
    std::string response = withQop ? authMD5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                                   : authMD5(ha1 + ":" + nonce + ":" + ha2);
    std::string text = "Digest username=" + authQuote(authText(user)) + ", realm=" + authQuote(realm)
        + ", nonce=" + authQuote(nonce) + ", uri=" + authQuote(uriText);
    if (withQop)
        text += ", cnonce=" + authQuote(cnonce) + ", nc=" + nc + ", qop=auth";
    text += ", response=" + authQuote(response);
    if (m_algorithm)
        text += ", algorithm=" + authText(m_algorithm);
    if (m_opaque)
        text += ", opaque=" + authQuote(authText(m_opaque));
    NString::withCString(text.c_str(), value);
    ++m_nonceCount;
    return NResult { kNResultOK };
}
