#pragma once

#include <cstdint>

#include "ZuShared/net/NSSLStream.h"

class NOpenSSLInputStream;
class NOpenSSLOutputStream;
class NSSL;

// TLS over OpenSSL, registered as "NSSLStream". A start makes the context,
// the stream bridge, the session and the two streams; nothing is sent until
// the handshake runs.
class NOpenSSLStream : public NSSLStream {
    N_CLASS(NOpenSSLStream, NSSLStream)
public:
    NOpenSSLStream();
    ~NOpenSSLStream() override;

    NResult startClient(NInputStream* input, NOutputStream* output, NString* host, uint32_t flags) override;
    NResult startServer(NInputStream* input, NOutputStream* output, NData* chain, NData* key) override;
    NResult handshake() override;
    void asyncHandshake(NRunLoop* runLoop, NSmartPtr<NSSLHandshakeCompletion> completion) override;
    NResult cancelAsyncHandshake() override;
    void inputStream(NSmartPtr<NSSLInputStream>& out) override;
    void outputStream(NSmartPtr<NSSLOutputStream>& out) override;
    void peerCertificate(NSmartPtr<NSSLCertificate>& out) override;

    // The session, for tests and diagnostics; null before a start.
    NSSL* session() const { return m_session.get(); }

private:
    void makeStreams(NInputStream* input, NOutputStream* output);

    NSmartPtr<NOpenSSLInputStream> m_inputStream;
    NSmartPtr<NOpenSSLOutputStream> m_outputStream;
    NSmartPtr<NSSL> m_session;
};
