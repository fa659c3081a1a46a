#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/thread/NSelector.h"

class NData;
class NRunLoop;
class NSSLCertificate;
class NString;

// TLS flags, one word given to a client.
// Anonymous (ADH/AECDH) suites, at most TLS 1.2; a server without a
// certificate is accepted.
constexpr uint32_t kNSSLFlagAllowAnonymous = 0x1;
constexpr uint32_t kNSSLFlagNoCompression = 0x2;
constexpr uint32_t kNSSLFlagNoEmptyFragments = 0x8;
// A server's certificate is not verified; a completed handshake is success.
constexpr uint32_t kNSSLFlagNoVerify = 0x10;
// Cipher list "ALL".
constexpr uint32_t kNSSLFlagAllCiphers = 0x20;
constexpr uint32_t kNSSLFlagNoTLS1 = 0x200;
constexpr uint32_t kNSSLFlagNoTLS11 = 0x400;
// Servers without secure renegotiation are refused.
constexpr uint32_t kNSSLFlagSecureRenegotiationOnly = 0x800;

// The results of the TLS layer (kNSSLError..., -12000 to -12004) are in
// NResult.h, beside their texts.

// Called with (source, result) when an asynchronous handshake ends; the
// source is null.
using NSSLHandshakeCompletion = NSelectorBase<void(NSmartPtr<NObject>, NResult)>;

// The decrypting side of a TLS session.
class NSSLInputStream : public NInputStream {
    N_CLASS(NSSLInputStream, NInputStream)
public:
    ~NSSLInputStream() override;
    NResult wait(double) override { return NResult { kNResultFail }; }
};

// The encrypting side of a TLS session.
class NSSLOutputStream : public NOutputStream {
    N_CLASS(NSSLOutputStream, NOutputStream)
public:
    ~NSSLOutputStream() override;
};

// TLS over a pair of streams (class-factory interface "NSSLStream"). A start
// sends nothing: the handshake runs explicitly (handshake, asyncHandshake) or
// on the first read, write or asynchronous write, and a client verifies the
// server when it completes. A failed verification fails that call and every
// later one.
class NSSLStream : public NObject {
    N_CLASS(NSSLStream, NObject)
public:
    ~NSSLStream() override;
    // A new instance of the registered implementation, or null.
    static void newInstance(NSmartPtr<NSSLStream>& out);

    // A client session; the host serves SNI and the certificate check (it
    // may be null only with kNSSLFlagNoVerify). 0, or -12000 when the
    // context cannot be set up.
    virtual NResult startClient(NInputStream* input, NOutputStream* output, NString* host, uint32_t flags) = 0;
    // A server session with a PEM certificate chain and a PEM RSA key; -1
    // when the key cannot be read.
    virtual NResult startServer(NInputStream* input, NOutputStream* output, NData* chain, NData* key) = 0;
    // One synchronous handshake step: 0 once done (or the verification's
    // failure), -102/-101 when the streams would block, -12000 on a failure.
    virtual NResult handshake() = 0;
    // Runs the handshake on `runLoop`; the completion gets 0 or the failure.
    virtual void asyncHandshake(NRunLoop* runLoop, NSmartPtr<NSSLHandshakeCompletion> completion) = 0;
    virtual NResult cancelAsyncHandshake() = 0;
    // The streams, retained; null before a start.
    virtual void inputStream(NSmartPtr<NSSLInputStream>& out) = 0;
    virtual void outputStream(NSmartPtr<NSSLOutputStream>& out) = 0;
    // The peer's certificate, or null.
    virtual void peerCertificate(NSmartPtr<NSSLCertificate>& out) = 0;
};
