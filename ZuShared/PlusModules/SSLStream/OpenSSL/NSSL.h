#pragma once

#include <cstdint>

#include <openssl/ssl.h>

#include "ZuShared/net/NSSLStream.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/stream/MOutputStreamAsyncWrite.h"
#include "ZuShared/thread/MRunLoopSource.h"

class NOpenSSLBIO;
class NOpenSSLContext;
class NRunLoop;
class NSSLCertificate;
class NString;

// One TLS session over OpenSSL: the handshake (synchronous steps or
// asynchronously on a run loop), the client's verification of the server,
// and record reads and writes through the stream bridge. Every OpenSSL call
// runs under the session's recursive mutex, so the two streams over it may
// be used from different threads.
//
// A client verifies in two stages: OpenSSL's chain check against the
// context's store plus a host-name match (RFC 6125), then, when that fails,
// the operating system's trust ("NSSLSystemTrust"). A failed verification is
// the answer of every later handshake step, read and write.
class NSSL : public NObject {
    N_CLASS(NSSL, NObject)
public:
    NSSL(NOpenSSLContext* context, NOpenSSLBIO* bio, bool isClient, NString* host, uint32_t flags);
    ~NSSL() override;
    // Null when OpenSSL cannot make the session.
    static void create(NOpenSSLContext* context, NOpenSSLBIO* bio, bool isClient, NString* host, uint32_t flags,
        NSmartPtr<NSSL>& out);

    // 0 once the handshake is done (and verified), -102/-101 when a stream
    // would block, the verification's failure, or -12000.
    NResult handshakeStep();
    void asyncHandshake(NRunLoop* runLoop, NSmartPtr<NSSLHandshakeCompletion> completion);
    NResult cancelAsyncHandshake();
    bool handshakeDone();
    // The stored failure of the handshake or the verification; 0 without one.
    int32_t failure();

    // SSL_read without blocking; answers the SSL_get_error value.
    int read(void* buffer, uint64_t length, uint64_t* got);
    // SSL_write of every byte, blocking; answers the SSL_get_error value.
    int write(const void* bytes, uint64_t length);
    // SSL_write through the output stream's asynchronous write on `runLoop`;
    // the completion hears the inner stream's result. Answers the
    // SSL_get_error value.
    int writeAsync(NRunLoop* runLoop, const void* bytes, uint64_t length,
        NSmartPtr<NOutputStreamWriteCompletion> completion);
    int lastSSLError();
    int32_t bioLastError();
    NOpenSSLBIO* bio() const { return m_bio.get(); }
    // The peer's certificate with a reference for the caller, or null.
    X509* copyPeerCertificate();
    // Stops waiting for readability and cancels the output's pending write.
    void stopAsync();

    // Whether a certificate name (a DNS name, perhaps with a wildcard as
    // its whole leftmost label) covers the host, by RFC 6125: no case, one
    // label per wildcard, no partial-label wildcards.
    static bool hostMatches(NString* pattern, NString* host);
    // Drains OpenSSL's error queue into the log with the given format.
    void logErrorQueue(const char* format);
    // The same, each line "SSL Err <code> - <text>".
    void logErrorQueueWithCodes();

    // The session's own check of the server: OpenSSL's chain result, then
    // the host name (0, or -12000 to -12004).
    NResult verifyPeer(NString* host);
    // The host-name part of it: 0 when an alternative DNS name (or, without
    // any, the common name) covers the host; -12004 or -12002 otherwise.
    static int32_t checkHostName(NSSLCertificate* certificate, NString* host);

private:
    // The own check, then, when it fails, the system's trust: 0 when either
    // accepts the server; otherwise the own check's code.
    NResult verify(NString* host);
    void continueHandshake();
    void waitForRead();
    void stopWaitForRead();
    void onReadReady(MRunLoopSource* source, uint32_t events);
    void onWriteDone(NSmartPtr<NOutputStream> stream, NResult result);
    void finishAsyncHandshake(int32_t code);

    NMutexInlineRec m_mutex;
    bool m_isClient = false;
    NSmartPtr<NOpenSSLBIO> m_bio;
    NSmartPtr<NOpenSSLContext> m_context;
    SSL* m_ssl = nullptr;
    bool m_handshakeDone = false;
    NSmartPtr<NString> m_host;
    uint32_t m_flags = 0;
    int m_lastSSLError = 0;
    bool m_waitingForRead = false;
    NSmartPtr<NSSLHandshakeCompletion> m_handshakeCompletion;
    // Where the asynchronous handshake waits for readability.
    NSmartPtr<NRunLoop> m_runLoop;
    NSmartPtr<MRunLoopSource> m_waitSource;
    // The handshake's or verification's failure, answered by every later call.
    int32_t m_failure = 0;
};
