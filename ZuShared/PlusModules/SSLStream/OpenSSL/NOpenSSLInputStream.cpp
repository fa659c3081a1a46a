#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLInputStream.h"

#include "ZuShared/PlusModules/SSLStream/OpenSSL/NSSL.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"

#define kModule "NOpenSSLInputStream"

NOpenSSLInputStream::NOpenSSLInputStream(NSSL* session, NInputStream* inner, NOutputStream* innerOutput)
    : m_session(session)
    , m_inner(inner)
    , m_innerOutput(innerOutput)
{
}

NOpenSSLInputStream::~NOpenSSLInputStream() = default;

NResult NOpenSSLInputStream::wait(double seconds)
{
    NResult step = m_session->handshakeStep();
    if (step.failed())
        return step;
    switch (m_session->lastSSLError()) {
    case SSL_ERROR_WANT_READ:
        return m_inner->wait(seconds);
    case SSL_ERROR_WANT_WRITE:
        NLog(kModule, this, 3, "wait wri");
        return NResult { kNResultOK };
    default:
        return NResult { kNResultOK }; // OpenSSL may hold decrypted bytes
    }
}

NResult NOpenSSLInputStream::read(void* buffer, uint64_t length, uint64_t* got)
{
    NMutexLocker locker(m_streamMutex);
    uint64_t count = 0;
    if (got)
        *got = 0;
    if (isClosed())
        return NResult { kNResultCancelled };
    NResult step = m_session->handshakeStep();
    if (step.failed())
        return step;
    int error = m_session->read(buffer, length, &count);
    switch (error) {
    case SSL_ERROR_NONE:
        if (got)
            *got = count;
        addBytesRead(count);
        return NResult { kNResultOK };
    case SSL_ERROR_WANT_READ:
        return NResult { kNResultSocketEmpty };
    case SSL_ERROR_WANT_WRITE:
        NLog(kModule, this, 3, "wait write on read!");
        return NResult { kNResultSocketEmpty };
    case SSL_ERROR_SYSCALL: {
        int32_t streamError = m_session->bioLastError();
        if (streamError == kNResultOK || streamError == kNResultSocketEmpty || streamError == kNResultSocketInProgress) {
            NLog(kModule, this, 3, "SSL syscall error");
            return NResult { kNResultSocketResetByPeer };
        }
        NLog(kModule, this, 3, "SSL Error: %d", streamError);
        return NResult { streamError };
    }
    case SSL_ERROR_ZERO_RETURN:
        return NResult { kNResultEOF };
    default:
        if (isClosed())
            return NResult { kNResultCancelled };
        NLog(kModule, this, 3, "SSL read problem %d", error);
        return NResult { kNResultFail };
    }
}

void NOpenSSLInputStream::close()
{
    NSSLInputStream::close();
    m_inner->close();
    m_innerOutput->close();
}

void NOpenSSLInputStream::runLoopSource(NSmartPtr<MRunLoopSource>& out)
{
    m_inner->runLoopSource(out);
}

void NOpenSSLInputStream::socket(NSmartPtr<NSocket>& out)
{
    out = nullptr;
    if (MStreamSocketInfo* info = NCast<MStreamSocketInfo>(m_inner.get()))
        info->socket(out);
}
