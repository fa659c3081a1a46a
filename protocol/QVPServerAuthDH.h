#pragma once

#include <cstddef>
#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "protocol/QVPAuthRecords.h"

typedef struct bignum_st BIGNUM;

class NAESCryptorECB;
class NData;

// The host's side of the two Diffie-Hellman exchanges that protect a
// viewer's credentials: the 1024-bit MODP group of RFC 2409 (the second
// Oakley group) with generator 2. The host makes a private key and sends
// its public key; the viewer answers with its own public key and the
// credentials encrypted (AES-128-ECB) with the MD5 of the shared secret.
//
// The shared secret's bytes are written without leading zero bytes at the
// start of a 128-byte zero buffer, and all 128 bytes are hashed: a secret
// shorter than 128 bytes is hashed with its zero fill at the end.
//
// A client public key outside 1 < Y < p-1 is refused: it would force a
// shared secret the client knows without the private key (0, 1 or p-1).
// Nothing is derived from it and nothing decrypted.
//
// One object serves one exchange on the protocol server's reader thread.

// The key the credentials are encrypted with, and the stream key kept from
// the second version.
constexpr size_t kQVPDHDerivedKeyLength = 16;

// Makes a private key (128 bytes of the system random source, or a copy
// of `fixedPrivateKey` when given: tests) and fills the parameters record
// with the generator, the prime and the public key. `prime` and
// `privateKey` receive new numbers the caller frees. -1 when the random
// source or the arithmetic fails.
NResult QVPDHMakeParameters(NData* fixedPrivateKey, BIGNUM** prime, BIGNUM** privateKey, QVPCmdDHParameters& out);

// The 16-byte key from the client's 128-byte public key: -1 (and a zeroed
// key) for a key outside 1 < Y < p-1 or a failed computation.
NResult QVPDHDeriveKey(const BIGNUM* prime, const BIGNUM* privateKey, const uint8_t* clientPublicKey,
    uint8_t key[kQVPDHDerivedKeyLength]);

// Reads a decrypted credential block of the second version: varint length
// of the user name, its bytes, varint length of the password, its bytes;
// anything after them is ignored. A length of 0 gives no part. -4 for a
// negative or malformed length, -10 when fewer bytes follow than a length
// says; a part read before the failure is kept. Never reads outside the
// block.
NResult QVPReadDHCredentials(const uint8_t* block, uint64_t length, NSmartPtr<NData>& user,
    NSmartPtr<NData>& password);

// The first version, for the user-and-password method: a 256-byte response
// of 128 encrypted bytes (64 of user name, 64 of password) and the
// client's public key.
class QVPServerAuthDH : public NObject {
    N_CLASS(QVPServerAuthDH, NObject)
public:
    QVPServerAuthDH();
    ~QVPServerAuthDH() override;

    NResult makeParameters(QVPCmdDHParameters& out, NData* fixedPrivateKey = nullptr);
    // The 64 raw bytes of each part: 0, or -1 for a refused public key or
    // a failed decryption (then neither part is given).
    NResult decodeResponse(const QVPCmdDHResponse& response, NSmartPtr<NData>& user, NSmartPtr<NData>& password);

private:
    BIGNUM* m_prime = nullptr;
    BIGNUM* m_privateKey = nullptr;
    NSmartPtr<NAESCryptorECB> m_cryptor;
};

// The second version: a block of encrypted 128-byte units followed by the
// client's public key; the derived key is kept as the stream key.
class QVPServerAuthDH2 : public NObject {
    N_CLASS(QVPServerAuthDH2, NObject)
public:
    QVPServerAuthDH2();
    ~QVPServerAuthDH2() override;

    NResult makeParameters(QVPCmdDHParameters& out, NData* fixedPrivateKey = nullptr);
    // Over the block of `length` bytes (copied; the caller's bytes are not
    // changed): its last 128 bytes are the client key, the whole 128-byte
    // units before them the encrypted credentials. 0; -1 for a block that
    // is not whole units of at least one key, a refused public key or a
    // failed decryption (nothing derived, no parts); or the credential
    // reader's code (the key stays derived).
    NResult decodeResponse(const uint8_t* block, uint64_t length, NSmartPtr<NData>& user,
        NSmartPtr<NData>& password);
    // The 16 bytes derived by a successful decode, retained; null before.
    void derivedKey(NSmartPtr<NData>& out) const;

private:
    BIGNUM* m_prime = nullptr;
    BIGNUM* m_privateKey = nullptr;
    NSmartPtr<NAESCryptorECB> m_cryptor;
    NSmartPtr<NData> m_derivedKey;
};
