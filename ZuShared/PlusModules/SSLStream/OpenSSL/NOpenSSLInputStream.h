#pragma once

#include <cstdint>

#include "ZuShared/net/NSSLStream.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/stream/MStreamSocketInfo.h"

class NOutputStream;
class NSSL;

// The decrypting stream of a TLS session. A read first completes the
// handshake (blocking, with the inner stream's time-out) and then never
// blocks. Readiness is the inner stream's: a run loop wakes on encrypted
// bytes, and wait() answers at once while OpenSSL may hold decrypted ones.
class NOpenSSLInputStream : public NSSLInputStream, public MStreamSocketInfo {
    N_CLASS(NOpenSSLInputStream, NSSLInputStream, MStreamSocketInfo)
public:
    NOpenSSLInputStream(NSSL* session, NInputStream* inner, NOutputStream* innerOutput);
    ~NOpenSSLInputStream() override;

    NResult wait(double seconds) override;
    // 0 with bytes, -102 nothing now, -103 after the peer's close_notify,
    // -106 when the peer vanished, the inner stream's failure, -3 once
    // closed, or the handshake's failure.
    NResult read(void* buffer, uint64_t length, uint64_t* got) override;
    // Closes both inner streams.
    void close() override;
    void runLoopSource(NSmartPtr<MRunLoopSource>& out) override;
    void socket(NSmartPtr<NSocket>& out) override;

private:
    NMutexInlineRec m_streamMutex;
    NSmartPtr<NSSL> m_session;
    NSmartPtr<NInputStream> m_inner;
    NSmartPtr<NOutputStream> m_innerOutput;
};
