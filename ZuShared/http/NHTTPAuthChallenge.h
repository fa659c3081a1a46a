#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/text/NString.h"

class NDictionary;
class NMutableDictionary;

// Where a server's credentials apply: host, port, scheme, realm and
// authentication method. The key of a credential storage; equal to another
// with equal strings (letter case significant) and port. Immutable.
class NHTTPProtectionSpace : public NObject {
    N_CLASS(NHTTPProtectionSpace, NObject)
public:
    NHTTPProtectionSpace(NString* host, int32_t port, NString* protocol, NString* realm, NString* method);
    ~NHTTPProtectionSpace() override;
    void host(NSmartPtr<NString>& out) const { out = m_host; }
    int32_t port() const { return m_port; }
    void realm(NSmartPtr<NString>& out) const { out = m_realm; }
    bool isEqual(NObject* other) override;
    uint64_t hash() override;
    // "<NHTTPProtectionSpace host: ... port: ... proto: ... realm: ... auth: ...>"
    void description(NSmartPtr<NString>& out) override;

private:
    NSmartPtr<NString> m_host;
    int32_t m_port;
    NSmartPtr<NString> m_protocol;
    NSmartPtr<NString> m_realm;
    NSmartPtr<NString> m_method;
};

// A user name and password, in memory only. Immutable.
class NHTTPCredential : public NObject {
    N_CLASS(NHTTPCredential, NObject)
public:
    NHTTPCredential(NString* user, NString* password);
    ~NHTTPCredential() override;
    static void create(NString* user, NString* password, NSmartPtr<NHTTPCredential>& out);
    void user(NSmartPtr<NString>& out) const { out = m_user; }
    void password(NSmartPtr<NString>& out) const { out = m_password; }
    // The user name only: the password never reaches a log line.
    void description(NSmartPtr<NString>& out) override;

private:
    NSmartPtr<NString> m_user;
    NSmartPtr<NString> m_password;
};

// Credentials by protection space, then by user name. No lock: an owner
// that shares one storage between connections running at once guards it.
class NHTTPCredentialStorage : public NObject {
    N_CLASS(NHTTPCredentialStorage, NObject)
public:
    NHTTPCredentialStorage();
    ~NHTTPCredentialStorage() override;
    static void create(NSmartPtr<NHTTPCredentialStorage>& out);
    // The user-name dictionary stored for the space, or null.
    void credentialsFor(NHTTPProtectionSpace* space, NSmartPtr<NDictionary>& out);
    // Stores the credential under its user name (replacing one of that name).
    void setCredential(NHTTPCredential* credential, NHTTPProtectionSpace* space);
    void removeCredentials(NHTTPProtectionSpace* space);

private:
    NSmartPtr<NMutableDictionary> m_credentials;
};

// A server's request for credentials, for the space it was issued for.
class NHTTPAuthChallenge : public NObject {
    N_CLASS(NHTTPAuthChallenge, NObject)
public:
    ~NHTTPAuthChallenge() override;
    void protectionSpace(NSmartPtr<NHTTPProtectionSpace>& out) const { out = m_space; }

protected:
    explicit NHTTPAuthChallenge(NHTTPProtectionSpace* space);

private:
    NSmartPtr<NHTTPProtectionSpace> m_space;
};

// The Basic scheme: "Basic " and the Base64 form of "user:password".
class NHTTPBasicAuthChallenge : public NHTTPAuthChallenge {
    N_CLASS(NHTTPBasicAuthChallenge, NHTTPAuthChallenge)
public:
    explicit NHTTPBasicAuthChallenge(NHTTPProtectionSpace* space);
    ~NHTTPBasicAuthChallenge() override;
    // 0 and the Authorization value; -1 without a user name or password.
    NResult authorization(NHTTPCredential* credential, NSmartPtr<NString>& value);
};

// The Digest scheme of RFC 7616 (and RFC 2617/2069) with the algorithms MD5
// and MD5-sess. A qop list is searched for "auth" ("auth-int" alone is not
// supported); without qop the RFC 2069 form is written. The nonce count is
// written as eight hexadecimal digits, and opaque and algorithm are echoed.
class NHTTPDigestAuthChallenge : public NHTTPAuthChallenge {
    N_CLASS(NHTTPDigestAuthChallenge, NHTTPAuthChallenge)
public:
    NHTTPDigestAuthChallenge(NHTTPProtectionSpace* space, NString* realm, NString* qop, NString* nonce,
        NString* algorithm);
    ~NHTTPDigestAuthChallenge() override;
    // The server's opaque value, echoed in every answer (null: none).
    void setOpaque(NString* opaque);
    // 0 and the Authorization value for the request method and resource
    // string; -1 without realm, nonce, user name or password, for another
    // algorithm, or for a qop that offers no "auth". The nonce count grows
    // by one after each success.
    NResult authorization(NString* method, NString* uri, NHTTPCredential* credential, NSmartPtr<NString>& value);
    // Fixes the client nonce for tests (null: a new random one each time).
    void setClientNonce(NString* cnonce);
    uint32_t nonceCount() const { return m_nonceCount; }

private:
    NSmartPtr<NString> m_realm;
    NSmartPtr<NString> m_qop;
    NSmartPtr<NString> m_nonce;
    uint32_t m_nonceCount = 1;
    NSmartPtr<NString> m_algorithm;
    NSmartPtr<NString> m_opaque;
    NSmartPtr<NString> m_fixedClientNonce;
};
