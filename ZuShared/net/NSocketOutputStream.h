#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/stream/MOutputStreamAsyncWrite.h"
#include "ZuShared/stream/MOutputStreamGather.h"
#include "ZuShared/stream/MStreamSocketInfo.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/thread/MRunLoopSource.h"

class NMutableData;
class NRunLoop;
class NSocket;
class NString;

// One connected socket as an output stream: write() sends everything,
// waiting for the socket at most the stream's time-out; writeAsync() queues
// the bytes without limit and sends them from a run loop. cancel() is
// close(), which closes the socket (once); an asynchronous write still
// pending then hears -120 on its run loop. Its description is its socket's.
//
// The run loop holds the stream's write-readiness callback without a
// reference (as every callback): the last reference to a stream with a write
// pending goes on the loop's thread, or after cancelAsyncWrite().
//
// writeGathered() sends its pieces with one system call where the socket can
// (as many as it takes at once), so that a run of small packets leaves as
// one segment rather than one each.
class NSocketOutputStream : public NOutputStream,
                            public MOutputStreamAsyncWrite,
                            public MOutputStreamGather,
                            public MStreamSocketInfo {
    N_CLASS(NSocketOutputStream, NOutputStream, MOutputStreamAsyncWrite, MOutputStreamGather, MStreamSocketInfo)
public:
    explicit NSocketOutputStream(NSocket* socket);
    ~NSocketOutputStream() override;
    // A new stream over the socket (retained until destruction).
    static void create(NSocket* socket, NSmartPtr<NSocketOutputStream>& out);

    // 0 once every byte is sent; -1 without a socket; -2 when the socket
    // stayed unwritable longer than the time-out; -3 when the stream was
    // closed during that wait; otherwise the socket's failure (bytes already
    // sent stay sent and counted).
    NResult write(const void* buffer, uint64_t length) override;
    // The same for the pieces in order.
    NResult writeGathered(const NOutputPiece* pieces, uint64_t count) override;
    void close() override;
    void socket(NSmartPtr<NSocket>& out) override;

    // The first call registers the socket for write readiness on `runLoop`
    // (tag "NSocketOutputStream"); later calls while registered only append.
    // The completion gets 0 once the queue is empty, -103 or -1 for an end
    // or error event, or the send failure; unsent bytes stay queued.
    NResult writeAsync(NRunLoop* runLoop, const void* bytes, uint64_t length,
        NSmartPtr<NOutputStreamWriteCompletion> completion) override;
    void cancelAsyncWrite() override;

    void description(NSmartPtr<NString>& out) override;

private:
    // On the run loop's thread: sends what is queued.
    void writeReady(MRunLoopSource* source, uint32_t events);
    // Takes the registration out (the mutex held): removes the socket from
    // the loop and answers the loop and the pending completion.
    void unregister(NSmartPtr<NRunLoop>& runLoop, NSmartPtr<NOutputStreamWriteCompletion>& completion);

    // Guards the members below; the base's own mutex guards the closed flag,
    // the counter and the time-out.
    NMutexInlineRec m_socketMutex;
    NSmartPtr<NSocket> m_socket;
    // Bytes before m_pendingOffset are sent; the front is cut off now and
    // then rather than after every partial send.
    NSmartPtr<NMutableData> m_pendingData;
    uint64_t m_pendingOffset = 0;
    NSmartPtr<NOutputStreamWriteCompletion> m_writeCompletion;
    NSmartPtr<NRunLoop> m_writeRunLoop;
};
