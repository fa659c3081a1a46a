#include "ZuShared/net/NIOStream.h"

#include <utility>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "ZuShared/stream/MOutputStreamAsyncWrite.h"
#include "ZuShared/stream/MStreamSocketInfo.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/MRunLoopSource.h"
#include "ZuShared/thread/MRunLoopSourcePoll.h"
#include "ZuShared/thread/NRunLoop.h"

#define kModule "NIOStream"

namespace {

constexpr uint64_t kIOStreamBufferRoom = 0x8000;
// Past this, a read's buffer is not kept for the next read.
constexpr uint64_t kIOStreamLargeReadBuffer = 0x40000;

} // namespace

NIOStream::NIOStream(NRunLoop* runLoop, NInputStream* input, NOutputStream* output, const char* name)
    : m_input(input)
    , m_output(output)
    , m_asyncWriter(NCast<MOutputStreamAsyncWrite>(output))
    , m_name(name)
    , m_runLoop(runLoop)
{
    m_readSourceSelector = NRunLoopSourceCallback::create(this, &NIOStream::onReadable);
    m_queuedReadSelector = NSelectorWithTarget::create(this, &NIOStream::onQueuedRead);
}

NIOStream::~NIOStream()
{
    stop();
}

void NIOStream::create(NRunLoop* runLoop, NInputStream* input, NOutputStream* output, const char* name,
    NSmartPtr<NIOStream>& out)
{
    out = NMakeObject<NIOStream>(runLoop, input, output, name);
}

void NIOStream::createWithSocket(NRunLoop* runLoop, NSocket* socket, const char* name, NSmartPtr<NIOStream>& out)
{
    NSmartPtr<NSocketInputStream> input;
    NSocketInputStream::create(socket, input);
    NSmartPtr<NSocketOutputStream> output;
    NSocketOutputStream::create(socket, output);
    create(runLoop, input, output, name, out);
}

void NIOStream::read(uint64_t count, NSmartPtr<NIOStreamReadCompletion> completion,
    NSmartPtr<NIOStreamReadCompletion> chunkCallback)
{
    m_bytesWanted += int64_t(count);
    m_readCompletion = std::move(completion);
    m_chunkCallback = std::move(chunkCallback);
    if (!m_readBuffer)
        NMutableData::withCapacity(kIOStreamBufferRoom, m_readBuffer);
    m_readBuffer->setLength(0);
    m_readFilled = 0;
    if (!m_input || !m_runLoop)
        return;
    NResult ready = m_input->wait(0);
    if (ready.m_code != kNResultOK) {
        armReadSource();
        return;
    }
    // Data is there, but the outcome still arrives from the loop.
    disarmReadSource();
    m_runLoop->performSelector(m_queuedReadSelector, false);
}

void NIOStream::armReadSource()
{
    if (m_readSourceArmed)
        return;
    NSmartPtr<MRunLoopSource> source;
    m_input->runLoopSource(source);
    // A stream without a source of its own is polled.
    if (!source)
        source = static_cast<MRunLoopSourcePoll*>(m_input.get());
    NResult added = m_runLoop->addSource(source, m_readSourceSelector, kNPollEventRead, sourceTag());
    if (added.failed()) {
        NLog(kModule, this, 1, "cannot watch the input (%d)", added.m_code);
        return;
    }
    m_armedSource = source;
    m_readSourceArmed = true;
}

void NIOStream::disarmReadSource()
{
    if (!m_readSourceArmed)
        return;
    m_readSourceArmed = false;
    NSmartPtr<MRunLoopSource> source = std::move(m_armedSource);
    NResult removed = m_runLoop->removeSource(source, kNPollEventRead);
    (void)removed; // a source the loop already dropped is no failure here
}

int32_t NIOStream::pumpRead()
{
    // The buffer of a whole read takes its full length once and keeps it
    // while the pieces come (m_readFilled counts them): cutting it to what
    // has come after each piece would let the storage shrink and grow
    // again, copying the frame once per piece. A chunked read asks for
    // every missing byte too, and hands out each piece as it comes.
    if (!m_readBuffer)
        NMutableData::withCapacity(kIOStreamBufferRoom, m_readBuffer);
    while (m_bytesWanted > 0) {
        uint64_t offset = 0;
        uint64_t want = uint64_t(m_bytesWanted);
        if (m_chunkCallback) {
            m_readBuffer->setLength(want);
        } else {
            offset = m_readFilled;
            if (m_readBuffer->length() != offset + want)
                m_readBuffer->setLength(offset + want);
        }
        uint64_t got = 0;
        NResult result = m_input->read(m_readBuffer->mutableBytes() + offset, want, &got);
        if (result.m_code == kNResultOK) {
            m_bytesWanted -= int64_t(got);
            if (m_chunkCallback) {
                m_readBuffer->setLength(got);
                NSmartPtr<NIOStreamReadCompletion> chunk = m_chunkCallback;
                callRead(chunk, m_readBuffer, kNResultOK);
            } else {
                m_readFilled = offset + got;
            }
            continue;
        }
        if (result.m_code == kNResultSocketEmpty)
            break;
        m_readBuffer->setLength(offset);
        giveBackLargeReadBuffer();
        NLog(kModule, this, 3, "ERROR %d", result.m_code);
        callRead(std::move(m_readCompletion), nullptr, result.m_code);
        return result.m_code;
    }
    if (m_bytesWanted > 0) {
        armReadSource();
        return kNResultOK;
    }
    NSmartPtr<NMutableData> data;
    if (!m_chunkCallback) {
        m_readBuffer->setLength(m_readFilled);
        data = m_readBuffer;
    }
    giveBackLargeReadBuffer();
    callRead(std::move(m_readCompletion), data, kNResultOK);
    return kNResultOK;
}

void NIOStream::giveBackLargeReadBuffer()
{
    // A buffer that grew for a large read goes with that read (its reader
    // holds it as long as it needs it) and the next read starts with the
    // usual room: kept here, a peer's one frame of megabytes would stay
    // allocated for as long as the stream lives, also when no read follows
    // (a path that stops reading after a message it does not take).
    if (m_readBuffer && m_readBuffer->capacity() > kIOStreamLargeReadBuffer)
        m_readBuffer = nullptr;
}

void NIOStream::callRead(NSmartPtr<NIOStreamReadCompletion> completion, NMutableData* data, int32_t code)
{
    if (!completion)
        return;
    NSmartPtr<NIOStream> protectedThis(this);
    NSmartPtr<NMutableData> held(data);
    completion->retainTarget();
    completion->invoke(protectedThis, held, NResult { code });
    completion->releaseTarget();
}

void NIOStream::onReadable(MRunLoopSource*, uint32_t events)
{
    NSmartPtr<NIOStream> protectedThis(this);
    if (events & (kNPollEventError | kNPollEventEnd)) {
        NSmartPtr<NIOStreamReadCompletion> completion = m_readCompletion;
        callRead(completion, nullptr, (events & kNPollEventError) ? kNResultFail : kNResultEOF);
        if (m_readCompletion == completion)
            m_readCompletion = nullptr;
        disarmReadSource();
        return;
    }
    if (events & kNPollEventRead) {
        if (!m_readCompletion && !m_chunkCallback) {
            disarmReadSource();
            return;
        }
        int32_t pumped = pumpRead();
        if (pumped < 0) {
            NLog(kModule, this, 3, "stopping reads");
            disarmReadSource();
            return;
        }
    }
    if (m_bytesWanted == 0)
        disarmReadSource();
}

void NIOStream::onQueuedRead()
{
    if (!m_readCompletion)
        return; // stopped meanwhile
    int32_t pumped = pumpRead();
    if (pumped < 0 || m_bytesWanted == 0)
        disarmReadSource();
}

NResult NIOStream::write(const void* bytes, uint64_t length, NSmartPtr<NIOStreamWriteCompletion> completion)
{
    m_writeCompletion = std::move(completion);
    if (!m_asyncWriter || !m_runLoop)
        return NResult { kNResultFail };
    m_writePending = true;
    NResult started = m_asyncWriter->writeAsync(m_runLoop, bytes, length,
        NOutputStreamWriteCompletion::create(this, &NIOStream::onWriteDone));
    if (started.failed())
        m_writePending = false;
    return started;
}

void NIOStream::onWriteDone(NSmartPtr<NOutputStream>, NResult result)
{
    m_writePending = false;
    if (!m_writeCompletion)
        return;
    NSmartPtr<NIOStreamWriteCompletion> completion = m_writeCompletion;
    NSmartPtr<NIOStream> protectedThis(this);
    completion->retainTarget();
    completion->invoke(protectedThis, result);
    completion->releaseTarget();
}

void NIOStream::stop()
{
    disarmReadSource();
    // A queued read holds the stream until it runs: drop it, or a loop that
    // never turns again would keep both alive.
    if (m_runLoop)
        m_runLoop->cancelPerformSelectors(this);
    if (m_writePending && m_asyncWriter) {
        m_asyncWriter->cancelAsyncWrite();
        m_writePending = false;
    }
    m_readCompletion = nullptr;
    m_chunkCallback = nullptr;
    m_writeCompletion = nullptr;
}

void NIOStream::socket(NSmartPtr<NSocket>& out)
{
    out = nullptr;
    if (MStreamSocketInfo* info = NCast<MStreamSocketInfo>(m_input))
        info->socket(out);
}

uint64_t NIOStream::totalBytesRead()
{
    return m_input ? m_input->totalBytesRead() : 0;
}

uint64_t NIOStream::totalBytesWritten()
{
    return m_output ? m_output->totalBytesWritten() : 0;
}
