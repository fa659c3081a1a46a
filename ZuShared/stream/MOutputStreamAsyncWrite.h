#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NSelector.h"

class NOutputStream;
class NRunLoop;

// Called on the writing run loop's thread with (stream, result): 0 once
// everything queued so far has been written, or the failure (-1, -103, the
// socket's send failure).
using NOutputStreamWriteCompletion = NSelectorBase<void(NSmartPtr<NOutputStream>, NResult)>;

// An output stream that can also write without blocking, on a run loop.
// Socket, TLS and websocket output streams implement it; users find it by
// casting the stream by name.
class MOutputStreamAsyncWrite : public MObject {
    N_INTERFACE(MOutputStreamAsyncWrite, MObject)
public:
    // Copies the bytes before it returns (the caller may reuse its buffer at
    // once) and answers 0, or -1 when the stream cannot write at all. The
    // bytes are written on `runLoop` and the completion runs there. While
    // bytes are pending, a further call appends its bytes and replaces the
    // completion: one completion reports everything queued so far.
    virtual NResult writeAsync(NRunLoop* runLoop, const void* bytes, uint64_t length,
        NSmartPtr<NOutputStreamWriteCompletion> completion) = 0;
    // Drops the pending completion without calling it and stops watching the
    // run loop; bytes not yet written stay queued and go first after the next
    // writeAsync.
    virtual void cancelAsyncWrite() = 0;
};
