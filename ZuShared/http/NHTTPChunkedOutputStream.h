#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/stream/MOutputStreamAsyncWrite.h"
#include "ZuShared/stream/NOutputStream.h"

class NRunLoop;

// An output stream over another for a chunked request or response body. It
// does not encode: every write fails (-1) and every asynchronous write
// answers -7, so that nothing unframed ever reaches the inner stream. Closing
// it closes the inner stream; cancelling an asynchronous write reaches the
// inner stream's. Nothing in the system sends chunked bodies.
class NHTTPChunkedOutputStream : public NOutputStream, public MOutputStreamAsyncWrite {
    N_CLASS(NHTTPChunkedOutputStream, NOutputStream, MOutputStreamAsyncWrite)
public:
    explicit NHTTPChunkedOutputStream(NOutputStream* inner);
    ~NHTTPChunkedOutputStream() override;

    NResult write(const void* buffer, uint64_t length) override;
    void close() override;
    NResult writeAsync(NRunLoop* runLoop, const void* bytes, uint64_t length,
        NSmartPtr<NOutputStreamWriteCompletion> completion) override;
    void cancelAsyncWrite() override;

private:
    NMutexInlineRec m_innerMutex;
    NSmartPtr<NOutputStream> m_inner;
};
