#include "ZuShared/stream/NInputStreamAsyncReader.h"

#include <utility>

#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/system/NLog.h"

#define kModule "NInputStreamAsyncReader"

NInputStreamAsyncReader::NInputStreamAsyncReader() = default;

NInputStreamAsyncReader::~NInputStreamAsyncReader()
{
    dropCompletion(m_completion);
    dropCompletion(m_fullCompletion);
}

void NInputStreamAsyncReader::dropCompletion(NSmartPtr<NInputStreamReadCompletion>& completion)
{
    if (!completion)
        return;
    NSmartPtr<NInputStreamReadCompletion> held = std::move(completion);
    held->releaseTarget();
}

void NInputStreamAsyncReader::read(NInputStream* stream, NRunLoop* runLoop, void* buffer, uint64_t length,
    uint64_t* count, NSmartPtr<NInputStreamReadCompletion> completion)
{
    if (!stream || !runLoop) {
        NLog(kModule, this, 1, "read without a stream or a run loop");
        return;
    }
    // The completion's target lives until the completion has run.
    if (completion)
        completion->retainTarget();
    NSmartPtr<NInputStreamReadCompletion> replaced;
    {
        NMutexLocker locker(m_mutex);
        m_stream = stream;
        replaced = std::move(m_completion);
        m_completion = std::move(completion);
        m_buffer = static_cast<uint8_t*>(buffer);
        m_length = length;
        m_count = count;
        m_runLoop = runLoop;
    }
    dropCompletion(replaced);

    NResult ready = stream->wait(0);
    if (ready.m_code == kNResultSocketEmpty) {
        startWatching();
        return;
    }
    // Data, the end or a failure is known: the read step tells the
    // completion on the loop's next turn.
    runLoop->performSelector(NSelectorWithTarget::create(this, &NInputStreamAsyncReader::readStep), false);
}

void NInputStreamAsyncReader::readFully(NInputStream* stream, NRunLoop* runLoop, void* buffer, uint64_t length,
    NSmartPtr<NInputStreamReadCompletion> completion)
{
    if (!stream || !runLoop) {
        NLog(kModule, this, 1, "readFully without a stream or a run loop");
        return;
    }
    if (completion)
        completion->retainTarget();
    NSmartPtr<NInputStreamReadCompletion> replaced;
    {
        NMutexLocker locker(m_mutex);
        replaced = std::move(m_fullCompletion);
        m_fullCompletion = std::move(completion);
        m_fullRemaining = length;
        m_lastChunkCount = 0;
        m_runLoop = runLoop;
        m_stream = stream;
    }
    dropCompletion(replaced);
    if (!length) {
        runLoop->performSelector(
            NSelectorWithTarget::create(this, &NInputStreamAsyncReader::completeEmptyReadFully), false);
        return;
    }
    read(stream, runLoop, buffer, length, &m_lastChunkCount,
        NInputStreamReadCompletion::create(this, &NInputStreamAsyncReader::chunkDone));
}

void NInputStreamAsyncReader::cancel()
{
    NSmartPtr<NInputStreamAsyncReader> protectedThis(this);
    stopWatching();
    NSmartPtr<NInputStreamReadCompletion> completion;
    NSmartPtr<NInputStreamReadCompletion> fullCompletion;
    {
        NMutexLocker locker(m_mutex);
        completion = std::move(m_completion);
        fullCompletion = std::move(m_fullCompletion);
        m_stream = nullptr;
    }
    dropCompletion(completion);
    dropCompletion(fullCompletion);
}

void NInputStreamAsyncReader::startWatching()
{
    NSmartPtr<NInputStream> stream;
    NSmartPtr<NRunLoop> runLoop;
    {
        NMutexLocker locker(m_mutex);
        if (m_watchedSource || !m_stream || !m_completion)
            return;
        stream = m_stream;
        runLoop = m_runLoop;
    }
    NSmartPtr<MRunLoopSource> source;
    stream->runLoopSource(source);
    // A stream without a source of its own is watched by polling it.
    if (!source)
        source = static_cast<MRunLoopSourcePoll*>(stream.get());
    {
        NMutexLocker locker(m_mutex);
        if (m_watchedSource || m_stream != stream || !m_completion)
            return;
        m_watchedSource = source;
        // The loop holds no reference to a source callback's target: the
        // reader keeps itself alive while it watches.
        retain();
    }
    NResult added = runLoop->addSource(source, NRunLoopSourceCallback::create(this, &NInputStreamAsyncReader::sourceEvent),
        kNPollEventRead, stream->className());
    if (added.failed()) {
        NLog(kModule, this, 1, "cannot watch %s (%d)", stream->className(), added.m_code);
        finish(added.m_code);
    }
}

void NInputStreamAsyncReader::stopWatching()
{
    NSmartPtr<NInputStreamAsyncReader> protectedThis(this);
    NSmartPtr<NRunLoop> runLoop;
    NSmartPtr<MRunLoopSource> source;
    {
        NMutexLocker locker(m_mutex);
        runLoop = m_runLoop;
        source = std::move(m_watchedSource);
    }
    if (source) {
        if (runLoop)
            (void)runLoop->removeSource(source, kNPollEventRead);
        release(); // the reference taken when watching started
    }
    if (runLoop)
        runLoop->cancelPerformSelectors(this);
}

void NInputStreamAsyncReader::readStep()
{
    NResult result { kNResultOK };
    bool watching = false;
    {
        NMutexLocker locker(m_mutex);
        if (!m_completion || !m_stream)
            return;
        uint64_t count = 0;
        result = m_stream->read(m_buffer, m_length, &count);
        if (count > m_length)
            count = 0;
        if (m_count)
            *m_count = result.m_code >= 0 || result.m_code == kNResultEOF ? count : 0;
        // A read that brought nothing is waited on like an empty one, so a
        // stream answering 0 bytes cannot keep the loop turning.
        if (result.m_code == kNResultSocketEmpty || (result.m_code >= 0 && !count && m_length)) {
            result = NResult { kNResultSocketEmpty };
            watching = m_watchedSource != nullptr;
        }
    }
    if (result.m_code == kNResultSocketEmpty) {
        if (!watching)
            startWatching();
        return;
    }
    finish(result.m_code);
}

void NInputStreamAsyncReader::sourceEvent(MRunLoopSource*, uint32_t events)
{
    if (events & kNPollEventError) {
        finish(kNResultFail);
        return;
    }
    if (events & kNPollEventEnd) {
        finish(kNResultEOF);
        return;
    }
    readStep();
}

void NInputStreamAsyncReader::finish(int32_t code)
{
    NSmartPtr<NInputStreamAsyncReader> protectedThis(this);
    stopWatching();
    NSmartPtr<NInputStreamReadCompletion> completion;
    {
        NMutexLocker locker(m_mutex);
        completion = std::move(m_completion);
        // A whole read keeps the stream for its next piece.
        if (!m_fullCompletion)
            m_stream = nullptr;
    }
    if (!completion)
        return;
    completion->invoke(code);
    completion->releaseTarget();
}

void NInputStreamAsyncReader::chunkDone(int32_t code)
{
    NSmartPtr<NInputStreamReadCompletion> whole;
    NSmartPtr<NInputStream> stream;
    NSmartPtr<NRunLoop> runLoop;
    uint8_t* next = nullptr;
    uint64_t remaining = 0;
    {
        NMutexLocker locker(m_mutex);
        if (code >= 0) {
            uint64_t chunk = m_lastChunkCount <= m_fullRemaining ? m_lastChunkCount : m_fullRemaining;
            m_fullRemaining -= chunk;
            next = m_buffer + chunk;
            remaining = m_fullRemaining;
        }
        if (code < 0 || !remaining) {
            whole = std::move(m_fullCompletion);
            m_stream = nullptr;
        } else {
            stream = m_stream;
            runLoop = m_runLoop;
        }
    }
    if (stream && runLoop) {
        read(stream, runLoop, next, remaining, &m_lastChunkCount,
            NInputStreamReadCompletion::create(this, &NInputStreamAsyncReader::chunkDone));
        return;
    }
    if (!whole)
        return;
    whole->invoke(code < 0 ? code : kNResultOK);
    whole->releaseTarget();
}

void NInputStreamAsyncReader::completeEmptyReadFully()
{
    NSmartPtr<NInputStreamReadCompletion> whole;
    {
        NMutexLocker locker(m_mutex);
        whole = std::move(m_fullCompletion);
        m_stream = nullptr;
    }
    if (!whole)
        return;
    whole->invoke(kNResultOK);
    whole->releaseTarget();
}
