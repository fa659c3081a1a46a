#pragma once

#include <cstdint>

#include "ZuShared/object/NResult.h"
#include "ZuShared/stream/MOutputStreamAsyncWrite.h"
#include "ZuShared/stream/MStreamSocketInfo.h"
#include "ZuShared/stream/NOutputStream.h"

// Declarations only: the networking layer defines this class.

class NRunLoop;
class NSocket;

// One connected socket as an output stream: write() sends everything,
// waiting for the socket at most the stream's time-out; writeAsync() queues
// the bytes without limit and sends them from a run loop. cancel() is
// close(), which closes the socket (once). Its description is its socket's.
class NSocketOutputStream : public NOutputStream, public MOutputStreamAsyncWrite, public MStreamSocketInfo {
    N_CLASS(NSocketOutputStream, NOutputStream, MOutputStreamAsyncWrite, MStreamSocketInfo)
public:
    ~NSocketOutputStream() override;
    // A new stream over the socket (retained until destruction).
    static void create(NSocket* socket, NSmartPtr<NSocketOutputStream>& out);

    // 0 once every byte is sent; -1 without a socket; -2 when the socket
    // stayed unwritable longer than the time-out; -3 when the stream was
    // closed during that wait; otherwise the socket's failure (bytes already
    // sent stay sent and counted).
    NResult write(const void* buffer, uint64_t length) override;
    void close() override;
    void socket(NSmartPtr<NSocket>& out) override;

    // The first call registers the socket for write readiness on `runLoop`
    // (tag "NSocketOutputStream"); later calls while registered only append.
    // The completion gets 0 once the queue is empty, -103 or -1 for an end
    // or error event, or the send failure; unsent bytes stay queued.
    NResult writeAsync(NRunLoop* runLoop, const void* bytes, uint64_t length,
        NSmartPtr<NOutputStreamWriteCompletion> completion) override;
    void cancelAsyncWrite() override;
};
