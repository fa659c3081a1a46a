#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/MRunLoopSource.h"
#include "ZuShared/thread/NRunLoop.h"
#include "ZuShared/thread/NSelector.h"

class NInputStream;

// Called once with the result of an asynchronous read.
using NInputStreamReadCompletion = NSelectorBase<void(int32_t)>;

// Reads an input stream asynchronously on a run loop: when nothing is there
// yet it watches the stream's run-loop source and reads once it is readable.
// Completions run on the run loop's thread, without the reader's lock, with
// their target retained from the start of the read until the call has run.
// While it watches a source or has a read step queued, the reader keeps
// itself alive. A new read may be started from a completion.
class NInputStreamAsyncReader : public NObject {
    N_CLASS(NInputStreamAsyncReader, NObject)
public:
    NInputStreamAsyncReader();
    ~NInputStreamAsyncReader() override;

    // Starts one read of up to `length` bytes into `buffer`; the byte count
    // goes to `count` when given. The completion gets the read's code: 0,
    // -103 at the end, the stream's failure, -1 for an error event from the
    // run loop.
    void read(NInputStream* stream, NRunLoop* runLoop, void* buffer, uint64_t length, uint64_t* count,
        NSmartPtr<NInputStreamReadCompletion> completion);
    // Reads exactly `length` bytes in as many reads as needed, then calls the
    // completion with 0, or with the first failing code.
    void readFully(NInputStream* stream, NRunLoop* runLoop, void* buffer, uint64_t length,
        NSmartPtr<NInputStreamReadCompletion> completion);
    // Stops watching, drops the queued work, the stream and both completions;
    // no completion runs afterwards. The run loop stays referenced until the
    // reader is destroyed.
    void cancel();

private:
    void startWatching();
    void stopWatching();
    void readStep();
    void sourceEvent(MRunLoopSource* source, uint32_t events);
    void finish(int32_t code);
    void chunkDone(int32_t code);
    void completeEmptyReadFully();
    static void dropCompletion(NSmartPtr<NInputStreamReadCompletion>& completion);

    NMutexInlineRec m_mutex;
    NSmartPtr<NInputStream> m_stream;
    NSmartPtr<NInputStreamReadCompletion> m_completion;
    uint64_t m_length = 0;
    NSmartPtr<MRunLoopSource> m_watchedSource;
    uint8_t* m_buffer = nullptr;
    uint64_t* m_count = nullptr;
    NSmartPtr<NRunLoop> m_runLoop;
    NSmartPtr<NInputStreamReadCompletion> m_fullCompletion;
    uint64_t m_fullRemaining = 0;
    uint64_t m_lastChunkCount = 0;
};
