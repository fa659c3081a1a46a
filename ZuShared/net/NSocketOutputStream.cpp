#include "ZuShared/net/NSocketOutputStream.h"

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NRunLoop.h"

#define kModule "NSocketOutputStream"

namespace {

// Sent bytes are cut off the front of the queue once they are this many and
// at least half of it, so a large queue drained in many partial sends is not
// moved after each one.
constexpr uint64_t kOutputStreamCompactBytes = 65536;

} // namespace

// Lock order: stream, then socket, then run loop.

NSocketOutputStream::NSocketOutputStream(NSocket* socket)
    : m_socket(socket)
{
}

NSocketOutputStream::~NSocketOutputStream()
{
    if (m_writeRunLoop && m_socket)
        (void)m_writeRunLoop->removeSource(m_socket->runLoopSource(), kNPollEventWrite);
}

void NSocketOutputStream::create(NSocket* socket, NSmartPtr<NSocketOutputStream>& out)
{
    out = NMakeObject<NSocketOutputStream>(socket);
}

NResult NSocketOutputStream::write(const void* buffer, uint64_t length)
{
    NOutputPiece piece { buffer, length };
    return writeGathered(&piece, 1);
}

NResult NSocketOutputStream::writeGathered(const NOutputPiece* pieces, uint64_t count)
{
    NMutexLocker locker(m_socketMutex);
    if (!m_socket)
        return NResult { kNResultFail };
    // The first piece not yet sent whole, and how much of it went out.
    uint64_t index = 0;
    uint64_t offset = 0;
    bool gathering = count > 1;
    for (;;) {
        while (index < count && offset >= pieces[index].length) {
            ++index;
            offset = 0;
        }
        if (index == count)
            return NResult { kNResultOK };
        uint64_t sent = 0;
        NResult result { kNResultNotImplemented };
        if (gathering) {
            // The rest of the current piece, then the pieces after it.
            constexpr uint64_t kPiecesAtOnce = 64;
            NOutputPiece batch[kPiecesAtOnce];
            uint64_t used = 0;
            for (uint64_t i = index; i < count && used < kPiecesAtOnce; ++i) {
                uint64_t skip = i == index ? offset : 0;
                batch[used++] = NOutputPiece { static_cast<const uint8_t*>(pieces[i].bytes) + skip,
                    pieces[i].length - skip };
            }
            result = m_socket->sendGathered(batch, used, &sent);
            // A socket without the gathered call sends piece by piece.
            if (result.m_code == kNResultNotImplemented)
                gathering = false;
        }
        if (!gathering)
            result = m_socket->send(static_cast<const uint8_t*>(pieces[index].bytes) + offset,
                pieces[index].length - offset, &sent, nullptr);
        if (result.m_code >= 0) {
            addBytesWritten(sent);
            while (sent && index < count) {
                uint64_t left = pieces[index].length - offset;
                if (sent < left) {
                    offset += sent;
                    sent = 0;
                } else {
                    sent -= left;
                    ++index;
                    offset = 0;
                }
            }
            continue;
        }
        if (result.m_code != kNResultSocketInProgress)
            return result;
        // The wait lets go of the lock, so that close() from another thread
        // can end it.
        NSmartPtr<NSocket> socket = m_socket;
        locker.unlock();
        NResult waited = socket->pollWriteWithTimeout(timeout());
        locker.relock();
        if (isClosed())
            return NResult { kNResultCancelled };
        if (waited.m_code == kNResultSocketInProgress)
            return NResult { kNResultTimeout };
        if (waited.m_code < 0)
            return waited;
    }
}

void NSocketOutputStream::close()
{
    {
        NMutexLocker closedLocker(m_mutex);
        if (m_closed)
            return;
        m_closed = true;
    }
    NMutexLocker locker(m_socketMutex);
    // The registration goes before the descriptor: a loop would hear nothing
    // more from a closed socket, and the completion would wait for ever.
    NSmartPtr<NRunLoop> runLoop;
    NSmartPtr<NOutputStreamWriteCompletion> completion;
    unregister(runLoop, completion);
    if (m_socket)
        m_socket->close();
    locker.unlock();
    if (runLoop && completion)
        runLoop->performSelector(completion->bind(this, NResult { kNResultNotReady }), false);
}

void NSocketOutputStream::socket(NSmartPtr<NSocket>& out)
{
    NMutexLocker locker(m_socketMutex);
    out = m_socket;
}

NResult NSocketOutputStream::writeAsync(NRunLoop* runLoop, const void* bytes, uint64_t length,
    NSmartPtr<NOutputStreamWriteCompletion> completion)
{
    NMutexLocker locker(m_socketMutex);
    if (!m_socket || !runLoop)
        return NResult { kNResultFail };
    if (!m_pendingData)
        NMutableData::create(m_pendingData);
    if (bytes && length)
        m_pendingData->appendBytes(bytes, length);
    // One completion reports everything queued so far: an earlier one is let
    // go without a call.
    m_writeCompletion = completion;
    if (m_writeRunLoop)
        return NResult { kNResultOK };
    NResult added = runLoop->addSource(m_socket->runLoopSource(),
        NRunLoopSourceCallback::create(this, &NSocketOutputStream::writeReady), kNPollEventWrite, "NSocketOutputStream");
    if (added.m_code != 0) {
        // Nothing would ever send the bytes; they stay queued for a later try.
        NLog(kModule, this, 3, "socket could not be watched for writing (%d)", added.m_code);
        m_writeCompletion = nullptr;
        return NResult { kNResultFail };
    }
    m_writeRunLoop = runLoop;
    return NResult { kNResultOK };
}

void NSocketOutputStream::cancelAsyncWrite()
{
    NMutexLocker locker(m_socketMutex);
    NSmartPtr<NRunLoop> runLoop;
    NSmartPtr<NOutputStreamWriteCompletion> completion;
    unregister(runLoop, completion);
}

void NSocketOutputStream::unregister(NSmartPtr<NRunLoop>& runLoop, NSmartPtr<NOutputStreamWriteCompletion>& completion)
{
    runLoop = std::move(m_writeRunLoop);
    completion = std::move(m_writeCompletion);
    if (runLoop && m_socket)
        (void)runLoop->removeSource(m_socket->runLoopSource(), kNPollEventWrite);
}

void NSocketOutputStream::writeReady(MRunLoopSource* source, uint32_t events)
{
    NMutexLocker locker(m_socketMutex);
    if (!m_writeRunLoop)
        return; // cancelled while the loop was on its way here
    int32_t code = kNResultOK;
    if (events & kNPollEventEnd) {
        code = kNResultEOF;
    } else if (events & kNPollEventError) {
        code = kNResultFail;
    } else if (m_pendingData && m_pendingOffset < m_pendingData->length()) {
        uint64_t sent = 0;
        NResult result = m_socket->send(m_pendingData->bytes() + m_pendingOffset, m_pendingData->length() - m_pendingOffset,
            &sent, nullptr);
        if (result.m_code == kNResultSocketInProgress)
            return; // the next readiness goes on
        code = result.m_code;
        if (result.m_code >= 0) {
            addBytesWritten(sent);
            m_pendingOffset += sent;
            if (m_pendingOffset < m_pendingData->length()) {
                if (m_pendingOffset >= kOutputStreamCompactBytes && m_pendingOffset * 2 >= m_pendingData->length()) {
                    m_pendingData->deleteBytesInRange(0, m_pendingOffset);
                    m_pendingOffset = 0;
                }
                return;
            }
        }
    }
    if (m_pendingData && m_pendingOffset >= m_pendingData->length()) {
        m_pendingData->setLength(0);
        m_pendingOffset = 0;
    }
    NSmartPtr<NRunLoop> runLoop;
    NSmartPtr<NOutputStreamWriteCompletion> completion;
    unregister(runLoop, completion);
    locker.unlock();
    if (!completion)
        return;
    completion->retainTarget();
    completion->invoke(this, NResult { code });
    completion->releaseTarget();
}

void NSocketOutputStream::description(NSmartPtr<NString>& out)
{
    NMutexLocker locker(m_socketMutex);
    if (m_socket)
        m_socket->description(out);
    else
        NOutputStream::description(out);
}
