#include "ZuShared/http/NHTTPMessageInputStream.h"

#include <cstring>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/http/NHTTPMessage.h"
#include "ZuShared/http/NHTTPRequest.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/stream/NInputStreamAsyncReader.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/NRunLoop.h"

#define kModule "NHTTPMessageInputStream"

namespace {

// Bytes read past a header wait here; room for this many from the start.
constexpr uint64_t kBufferedCapacity = 32768;

} // namespace

NHTTPMessageInputStream::NHTTPMessageInputStream(NInputStream* inner, NHTTPMessageMode mode)
    : m_requestMode(mode == NHTTPMessageMode::Request)
    , m_inner(inner)
{
    NMutableData::withCapacity(kBufferedCapacity, m_buffered);
}

NHTTPMessageInputStream::~NHTTPMessageInputStream()
{
    if (m_reader)
        m_reader->cancel();
}

void NHTTPMessageInputStream::create(NInputStream* inner, NHTTPMessageMode mode,
    NSmartPtr<NHTTPMessageInputStream>& out)
{
    out = NMakeObject<NHTTPMessageInputStream>(inner, mode);
}

void NHTTPMessageInputStream::readMessageAsync(NRunLoop* runLoop)
{
    if (!runLoop)
        return;
    m_runLoop = runLoop;
    if (m_reading)
        return;
    // A message that ended with its header has been taken by the owner: this
    // call asks for the next one.
    if (m_message && m_message->isComplete()) {
        m_message = nullptr;
        m_headerPhase = true;
    }
    if (!m_message) {
        if (m_requestMode)
            NHTTPMessage::createRequestParser(m_message);
        else
            NHTTPMessage::createResponseParser(m_message);
        NMutexLocker locker(m_streamMutex);
        m_request = nullptr;
        m_response = nullptr;
    }
    NSmartPtr<NMutableData> pending;
    {
        NMutexLocker locker(m_streamMutex);
        if (m_buffered->length()) {
            NMutableData::withBytes(m_buffered->bytes(), m_buffered->length(), pending);
            m_buffered->setLength(0);
        }
    }
    if (!pending) {
        startRead();
        return;
    }
    if (feed(pending->bytes(), pending->length()))
        check();
}

void NHTTPMessageInputStream::startRead()
{
    {
        NMutexLocker locker(m_streamMutex);
        if (m_buffered->length())
            return;
    }
    if (!m_reader)
        m_reader = NMakeObject<NInputStreamAsyncReader>();
    m_reading = true;
    m_readLength = 0;
    m_reader->read(this, m_runLoop, m_readBuffer, kReadSize, &m_readLength,
        NInputStreamReadCompletion::create(this, &NHTTPMessageInputStream::readDone));
}

void NHTTPMessageInputStream::readDone(int32_t code)
{
    m_reading = false;
    if (code < 0) {
        tell(m_headerListeners, code);
        return;
    }
    uint64_t count = m_readLength <= kReadSize ? m_readLength : 0;
    if (feed(m_readBuffer, count))
        check();
}

bool NHTTPMessageInputStream::feed(const uint8_t* bytes, uint64_t length)
{
    NSmartPtr<NHTTPMessage> message = m_message;
    uint64_t taken = 0;
    NResult parsed = message->appendData(bytes, length, &taken,
        m_headerPhase ? NHTTPParseStop::AfterHeader : NHTTPParseStop::AtMessageEnd);
    if (parsed.failed()) {
        // Nothing of this message can be read any more; the bytes are kept
        // for whoever reads the stream on.
        {
            NMutexLocker locker(m_streamMutex);
            m_buffered->appendBytes(bytes, length);
        }
        tell(m_headerPhase ? m_headerListeners : m_messageListeners, parsed.m_code);
        return false;
    }
    if (taken < length) {
        NMutexLocker locker(m_streamMutex);
        // Bytes put back keep their place in front of anything buffered.
        m_buffered->replaceBytesInRange(0, 0, bytes + taken, length - taken);
    }
    return true;
}

void NHTTPMessageInputStream::check()
{
    NSmartPtr<NHTTPMessage> message = m_message;
    if (m_headerPhase) {
        if (!message->isHeaderComplete()) {
            startRead();
            return;
        }
        m_headerPhase = false;
        // Nothing follows a header without a body: the message ends here, and
        // the next readMessageAsync starts the next one.
        if (!message->isComplete() && message->bodyRemaining() == 0)
            message->markComplete();
        tell(m_headerListeners, kNResultOK);
        return;
    }
    if (!message->isComplete()) {
        startRead();
        return;
    }
    bool built = false;
    if (m_requestMode) {
        NSmartPtr<NHTTPRequest> request;
        NHTTPRequest::createWithMessage(message, request);
        built = request != nullptr;
        NMutexLocker locker(m_streamMutex);
        if (built)
            m_request = request;
    } else {
        NSmartPtr<NHTTPResponse> response;
        NHTTPResponse::createWithMessage(message, response);
        built = response != nullptr;
        if (built) {
            NSmartPtr<NMutableData> body;
            message->body(body);
            response->setBodyData(body);
        }
        NMutexLocker locker(m_streamMutex);
        if (built)
            m_response = response;
    }
    m_headerPhase = true;
    m_message = nullptr;
    tell(m_messageListeners, built ? kNResultOK : kNResultFail);
}

void NHTTPMessageInputStream::tell(NHTTPMessageInputStreamListeners& listeners, int32_t code)
{
    NSmartPtr<NHTTPMessageInputStream> protectedThis(this);
    listeners.invoke(protectedThis, NResult { code });
}

void NHTTPMessageInputStream::cancelRead()
{
    if (!m_reading)
        return;
    m_reading = false;
    if (m_reader)
        m_reader->cancel();
}

void NHTTPMessageInputStream::request(NSmartPtr<NHTTPRequest>& out)
{
    NMutexLocker locker(m_streamMutex);
    if (!m_request && m_message)
        NHTTPRequest::createWithMessage(m_message, m_request);
    out = m_request;
    if (!out)
        NLog(kModule, this, 3, "failed to create request from message");
}

void NHTTPMessageInputStream::response(NSmartPtr<NHTTPResponse>& out)
{
    NMutexLocker locker(m_streamMutex);
    if (!m_response && m_message)
        NHTTPResponse::createWithMessage(m_message, m_response);
    out = m_response;
    if (!out)
        NLog(kModule, this, 3, "failed to create response from message");
}

NResult NHTTPMessageInputStream::wait(double seconds)
{
    NMutexLocker locker(m_streamMutex);
    if (m_buffered->length())
        return NResult { kNResultOK };
    NSmartPtr<NInputStream> inner = m_inner;
    locker.unlock();
    if (!inner)
        return NResult { kNResultFail };
    // Without the lock, so that a close from another thread can end the wait.
    return inner->wait(seconds);
}

NResult NHTTPMessageInputStream::read(void* buffer, uint64_t length, uint64_t* got)
{
    NMutexLocker locker(m_streamMutex);
    uint64_t buffered = m_buffered->length();
    if (buffered) {
        uint64_t count = length < buffered ? length : buffered;
        std::memcpy(buffer, m_buffered->bytes(), size_t(count));
        m_buffered->deleteBytesInRange(0, count);
        if (got)
            *got = count;
        addBytesRead(count);
        return NResult { kNResultOK };
    }
    if (!m_inner)
        return NResult { kNResultFail };
    uint64_t count = 0;
    NResult result = m_inner->read(buffer, length, &count);
    if (got && (result.ok() || result.m_code == kNResultEOF))
        *got = count;
    if (result.ok() && count)
        addBytesRead(count);
    return result;
}

void NHTTPMessageInputStream::close()
{
    NInputStream::close();
    NMutexLocker locker(m_streamMutex);
    NSmartPtr<NInputStream> inner = m_inner;
    locker.unlock();
    if (inner)
        inner->close();
}

void NHTTPMessageInputStream::runLoopSource(NSmartPtr<MRunLoopSource>& out)
{
    NMutexLocker locker(m_streamMutex);
    NSmartPtr<NInputStream> inner = m_inner;
    locker.unlock();
    out = nullptr;
    if (inner)
        inner->runLoopSource(out);
    // An inner stream without a source of its own is polled through this
    // one, which also sees the buffered bytes.
}

void NHTTPMessageInputStream::socket(NSmartPtr<NSocket>& out)
{
    NMutexLocker locker(m_streamMutex);
    NSmartPtr<NInputStream> inner = m_inner;
    locker.unlock();
    out = nullptr;
    if (MStreamSocketInfo* info = NCast<MStreamSocketInfo>(inner))
        info->socket(out);
}
