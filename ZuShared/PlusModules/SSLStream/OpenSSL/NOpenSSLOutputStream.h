#pragma once

#include <cstdint>

#include "ZuShared/net/NSSLStream.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/stream/MOutputStreamAsyncWrite.h"
#include "ZuShared/stream/MStreamSocketInfo.h"

class NMutableData;
class NRunLoop;
class NSSL;

// The encrypting stream of a TLS session. write() completes the handshake
// first and blocks; writeAsync() before the handshake starts it on the run
// loop and sends the bytes once it is done, so the completion hears a
// handshake or verification failure.
class NOpenSSLOutputStream : public NSSLOutputStream, public MOutputStreamAsyncWrite, public MStreamSocketInfo {
    N_CLASS(NOpenSSLOutputStream, NSSLOutputStream, MOutputStreamAsyncWrite, MStreamSocketInfo)
public:
    NOpenSSLOutputStream(NSSL* session, NInputStream* innerInput, NOutputStream* inner);
    ~NOpenSSLOutputStream() override;

    // 0; -101 when the handshake would block; -3 once closed; -1 on a TLS
    // failure; or the handshake's failure.
    NResult write(const void* buffer, uint64_t length) override;
    // Closes both inner streams.
    void close() override;
    NResult writeAsync(NRunLoop* runLoop, const void* bytes, uint64_t length,
        NSmartPtr<NOutputStreamWriteCompletion> completion) override;
    void cancelAsyncWrite() override;
    void socket(NSmartPtr<NSocket>& out) override;

private:
    void didHandshake(NSmartPtr<NObject> source, NResult result);

    NMutexInlineRec m_streamMutex;
    NSmartPtr<NSSL> m_session;
    NSmartPtr<NInputStream> m_innerInput;
    NSmartPtr<NOutputStream> m_inner;
    // Bytes written before the handshake finished, sent once it has.
    NSmartPtr<NMutableData> m_pendingData;
    NSmartPtr<NOutputStreamWriteCompletion> m_pendingCompletion;
    NSmartPtr<NRunLoop> m_pendingRunLoop;
    bool m_handshaking = false;
};
