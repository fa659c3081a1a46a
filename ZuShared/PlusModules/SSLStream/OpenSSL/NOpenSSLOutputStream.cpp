#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLOutputStream.h"

#include <cerrno>

#include "ZuShared/PlusModules/SSLStream/OpenSSL/NSSL.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/NRunLoop.h"

#define kModule "NOpenSSLOutputStream"

namespace {

void sslOutputComplete(NSmartPtr<NOutputStreamWriteCompletion> completion, NOutputStream* stream, int32_t code)
{
    if (!completion || !completion->retainTargetUnlessReleased())
        return;
    completion->invoke(stream, NResult { code });
    completion->releaseTarget();
}

} // namespace

NOpenSSLOutputStream::NOpenSSLOutputStream(NSSL* session, NInputStream* innerInput, NOutputStream* inner)
    : m_session(session)
    , m_innerInput(innerInput)
    , m_inner(inner)
{
}

NOpenSSLOutputStream::~NOpenSSLOutputStream()
{
    // The session's handshake completion points here without a reference.
    if (m_handshaking)
        (void)m_session->cancelAsyncHandshake();
}

NResult NOpenSSLOutputStream::write(const void* buffer, uint64_t length)
{
    NResult step = m_session->handshakeStep();
    if (step.m_code == kNResultSocketEmpty)
        return NResult { kNResultSocketInProgress };
    if (step.failed())
        return step;
    if (isClosed())
        return NResult { kNResultCancelled };
    int error = m_session->write(buffer, length);
    if (isClosed())
        return NResult { kNResultCancelled };
    switch (error) {
    case SSL_ERROR_NONE:
        addBytesWritten(length);
        return NResult { kNResultOK };
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return NResult { kNResultSocketInProgress };
    case SSL_ERROR_SYSCALL:
        NLog(kModule, this, 3, "ssl write errno %d (stream %d)", errno, m_session->bioLastError());
        return NResult { kNResultFail };
    default:
        NLog(kModule, this, 3, "SSL write problem %d", error);
        return NResult { kNResultFail };
    }
}

NResult NOpenSSLOutputStream::writeAsync(NRunLoop* runLoop, const void* bytes, uint64_t length,
    NSmartPtr<NOutputStreamWriteCompletion> completion)
{
    NSmartPtr<NOpenSSLOutputStream> protectedThis(this);
    NMutexLocker locker(m_streamMutex);
    if (!runLoop || isClosed())
        return NResult { kNResultFail };
    if (int32_t failure = m_session->failure())
        return NResult { failure };
    if (m_session->handshakeDone() && !m_handshaking) {
        int error = m_session->writeAsync(runLoop, bytes, length, std::move(completion));
        if (error != SSL_ERROR_NONE) {
            NLog(kModule, this, 3, "SSL write problem %d", error);
            return NResult { kNResultFail };
        }
        addBytesWritten(length);
        return NResult { kNResultOK };
    }
    if (!m_pendingData)
        NMutableData::create(m_pendingData);
    m_pendingData->appendBytes(bytes, length);
    m_pendingCompletion = std::move(completion);
    m_pendingRunLoop = runLoop;
    if (m_handshaking)
        return NResult { kNResultOK };
    m_handshaking = true;
    locker.unlock();
    // The completion may run before this returns.
    m_session->asyncHandshake(runLoop, NSSLHandshakeCompletion::create(this, &NOpenSSLOutputStream::didHandshake));
    return NResult { kNResultOK };
}

void NOpenSSLOutputStream::didHandshake(NSmartPtr<NObject>, NResult result)
{
    NSmartPtr<NOpenSSLOutputStream> protectedThis(this);
    NMutexLocker locker(m_streamMutex);
    NLog(kModule, this, 3, "didHandshake, result %d", result.m_code);
    m_handshaking = false;
    NSmartPtr<NOutputStreamWriteCompletion> completion = std::move(m_pendingCompletion);
    NSmartPtr<NRunLoop> runLoop = std::move(m_pendingRunLoop);
    NSmartPtr<NMutableData> data = m_pendingData;
    if (result.failed()) {
        locker.unlock();
        sslOutputComplete(completion, this, result.m_code);
        return;
    }
    int error = m_session->writeAsync(runLoop, data ? data->bytes() : nullptr, data ? data->length() : 0, completion);
    uint64_t sent = data ? data->length() : 0;
    if (data)
        data->setLength(0);
    if (error != SSL_ERROR_NONE) {
        NLog(kModule, this, 3, "SSL write problem %d", error);
        locker.unlock();
        sslOutputComplete(completion, this, kNResultFail);
        return;
    }
    addBytesWritten(sent);
}

void NOpenSSLOutputStream::cancelAsyncWrite()
{
    NMutexLocker locker(m_streamMutex);
    m_pendingCompletion = nullptr;
    bool handshaking = m_handshaking;
    m_handshaking = false;
    locker.unlock();
    if (handshaking)
        (void)m_session->cancelAsyncHandshake();
    else
        m_session->stopAsync();
}

void NOpenSSLOutputStream::close()
{
    NSSLOutputStream::close();
    m_innerInput->close();
    m_inner->close();
}

void NOpenSSLOutputStream::socket(NSmartPtr<NSocket>& out)
{
    out = nullptr;
    if (MStreamSocketInfo* info = NCast<MStreamSocketInfo>(m_inner.get()))
        info->socket(out);
}
