#include "ZuShared/net/NIORelay.h"

#include <atomic>

#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "ZuShared/stream/MOutputStreamAsyncWrite.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NInputStreamAsyncReader.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NRunLoop.h"

#define kModule "NIORelay"

namespace {

constexpr uint64_t kRelayBufferRoom = 0x8000;

double relaySystemClock()
{
    return double(NTime::now()) / 1e6;
}

std::atomic<double (*)()> gRelayClock { &relaySystemClock };

} // namespace

NIORelaySingle::NIORelaySingle(NRunLoop* runLoop, NInputStream* input, NOutputStream* output, const char* name)
    : m_runLoop(runLoop)
    , m_name(name)
    , m_input(input)
    , m_output(output)
    , m_asyncWriter(NCast<MOutputStreamAsyncWrite>(output))
{
    NMutableData::withLength(kRelayBufferRoom, m_buffer);
    m_writeSelector = NOutputStreamWriteCompletion::create(this, &NIORelaySingle::onWriteDone);
}

NIORelaySingle::~NIORelaySingle()
{
    stop();
}

void NIORelaySingle::setClockForTesting(double (*clock)())
{
    gRelayClock = clock ? clock : &relaySystemClock;
}

void NIORelaySingle::start()
{
    if (!m_input || !m_runLoop)
        return;
    m_readPending = true;
    if (!m_reader)
        m_reader = NMakeObject<NInputStreamAsyncReader>();
    m_reader->read(m_input, m_runLoop, m_buffer->mutableBytes(), kRelayBufferRoom, &m_bytesRead,
        NInputStreamReadCompletion::create(this, &NIORelaySingle::onReadDone));
}

void NIORelaySingle::onReadDone(int32_t result)
{
    if (result != kNResultOK) {
        fail(result);
        return;
    }
    m_lastActivity = NDate::absoluteNow();
    if (!m_bytesRead) {
        start(); // nothing to hand on yet
        return;
    }
    if (!m_asyncWriter) {
        fail(kNResultFail);
        return;
    }
    m_writePending = true;
    NResult started = m_asyncWriter->writeAsync(m_runLoop, m_buffer->bytes(), m_bytesRead, m_writeSelector);
    if (started.failed()) {
        m_writePending = false;
        fail(started.m_code);
    }
}

void NIORelaySingle::onWriteDone(NSmartPtr<NOutputStream>, NResult result)
{
    if (result.failed()) {
        fail(result.m_code);
        return;
    }
    m_writePending = false;
    m_pendingWriteCount = 0;
    start();
}

void NIORelaySingle::fail(int32_t code)
{
    NSmartPtr<NIORelaySingle> protectedThis(this);
    m_failureListeners.invoke(protectedThis, NResult { code });
}

void NIORelaySingle::stop()
{
    if (m_readPending) {
        if (m_reader)
            m_reader->cancel();
        m_readPending = false;
    }
    if (m_writePending) {
        if (m_asyncWriter)
            m_asyncWriter->cancelAsyncWrite();
        m_writePending = false;
    }
}

uint64_t NIORelaySingle::currentRate()
{
    double now = gRelayClock.load()();
    if (m_rateTime >= 0 && now - m_rateTime <= 1.0)
        return m_rate;
    uint64_t written = m_output ? m_output->totalBytesWritten() : 0;
    if (m_rateTime >= 0 && now > m_rateTime)
        m_rate = uint64_t(double(written - m_rateBytes) / (now - m_rateTime));
    m_rateBytes = written;
    m_rateTime = now;
    return m_rate;
}

void NIORelaySingle::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> text;
    NMutableString::withString(NSTR("RS: isRead "), text);
    NSmartPtr<NString> numbers;
    NString::withCStringFormat(numbers, "%d write pending %d", int(m_readPending), int(m_pendingWriteCount));
    text->appendString(numbers);
    if (m_pendingWriteCount > 0 && m_output) {
        NSmartPtr<NString> output;
        m_output->description(output);
        text->appendString(output);
    }
    out = text.get();
}

NIORelay::NIORelay(NRunLoop* runLoop, NInputStream* cInput, NOutputStream* cOutput, NInputStream* aInput,
    NOutputStream* aOutput, const char* name)
    : m_name(name)
{
    m_cToA = NMakeObject<NIORelaySingle>(runLoop, cInput, aOutput, "c->a");
    m_aToC = NMakeObject<NIORelaySingle>(runLoop, aInput, cOutput, "a->c");
    m_cToA->failureListeners().add(this, &NIORelay::onRelayFail);
    m_aToC->failureListeners().add(this, &NIORelay::onRelayFail);
}

NIORelay::~NIORelay()
{
    m_cToA->failureListeners().removeTarget(this);
    m_aToC->failureListeners().removeTarget(this);
    stop();
}

void NIORelay::create(NRunLoop* runLoop, NInputStream* cInput, NOutputStream* cOutput, NInputStream* aInput,
    NOutputStream* aOutput, const char* name, NSmartPtr<NIORelay>& out)
{
    out = NMakeObject<NIORelay>(runLoop, cInput, cOutput, aInput, aOutput, name);
}

void NIORelay::createWithSockets(NRunLoop* runLoop, NSocket* cSocket, NSocket* aSocket, const char* name,
    NSmartPtr<NIORelay>& out)
{
    NSmartPtr<NSocketInputStream> cInput, aInput;
    NSmartPtr<NSocketOutputStream> cOutput, aOutput;
    NSocketInputStream::create(cSocket, cInput);
    NSocketOutputStream::create(cSocket, cOutput);
    NSocketInputStream::create(aSocket, aInput);
    NSocketOutputStream::create(aSocket, aOutput);
    create(runLoop, cInput, cOutput, aInput, aOutput, name, out);
}

void NIORelay::start()
{
    m_cToA->start();
    m_aToC->start();
}

void NIORelay::stop()
{
    m_cToA->stop();
    m_aToC->stop();
}

double NIORelay::lastActivity() const
{
    double c = m_cToA->lastActivity();
    double a = m_aToC->lastActivity();
    return c > a ? c : a;
}

void NIORelay::onRelayFail(NSmartPtr<NIORelaySingle> direction, NResult result)
{
    bool isAgent = direction == m_aToC;
    NLog(kModule, this, 3, "relay %s fail %d, isAgent %d", m_name ? m_name : "", result.m_code, int(isAgent));
    NSmartPtr<NIORelay> protectedThis(this);
    m_failureListeners.invoke(protectedThis, result);
}

void NIORelay::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> text;
    NMutableString::withString(NSTR("a2c: "), text);
    NSmartPtr<NString> part;
    m_aToC->description(part);
    text->appendString(part);
    text->appendUTF8String("\nc2a: ");
    m_cToA->description(part);
    text->appendString(part);
    text->appendUTF8String("\n");
    out = text.get();
}
