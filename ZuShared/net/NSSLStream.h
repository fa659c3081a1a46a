#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

// Declarations only: the networking layer defines this class (class-factory
// interface "NSSLStream").

class NData;
class NInputStream;
class NOutputStream;
class NString;

// A server's certificate is not verified; a completed handshake is success.
constexpr uint32_t kNSSLFlagNoVerify = 16;

// TLS over a pair of streams.
class NSSLStream : public NObject {
    N_CLASS(NSSLStream, NObject)
public:
    // The client handshake; the server name serves SNI and the certificate
    // check. 0, or the failure (-12000 to -12004 for verification results).
    virtual NResult startClient(NInputStream* input, NOutputStream* output, NString* serverName, uint32_t flags) = 0;
    // The server handshake with a PEM certificate chain and a PEM RSA key.
    virtual NResult startServer(NInputStream* input, NOutputStream* output, NData* certificate, NData* privateKey) = 0;
    // The decrypted input and the encrypting output, retained.
    virtual void inputStream(NSmartPtr<NInputStream>& out) = 0;
    virtual void outputStream(NSmartPtr<NOutputStream>& out) = 0;
};
