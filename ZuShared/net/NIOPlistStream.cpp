#include "ZuShared/net/NIOPlistStream.h"

#include <utility>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/system/NLog.h"

#define kModule "NIOPlistStream"

namespace {

constexpr uint64_t kPlistFrameHeader = 4;

} // namespace

NIOPlistStream::NIOPlistStream(NRunLoop* runLoop, NInputStream* input, NOutputStream* output, const char* name)
    : m_name(name)
{
    NIOStream::create(runLoop, input, output, name, m_ioStream);
    m_lengthSelector = NIOStreamReadCompletion::create(this, &NIOPlistStream::onLengthRead);
    m_bodySelector = NIOStreamReadCompletion::create(this, &NIOPlistStream::onBodyRead);
    m_writeDoneSelector = NIOStreamWriteCompletion::create(this, &NIOPlistStream::onWriteDone);
}

NIOPlistStream::~NIOPlistStream()
{
    close();
}

void NIOPlistStream::create(NRunLoop* runLoop, NInputStream* input, NOutputStream* output, const char* name,
    NSmartPtr<NIOPlistStream>& out)
{
    out = NMakeObject<NIOPlistStream>(runLoop, input, output, name);
}

void NIOPlistStream::createWithSocket(NRunLoop* runLoop, NSocket* socket, const char* name,
    NSmartPtr<NIOPlistStream>& out)
{
    NSmartPtr<NIOStream> io;
    NIOStream::createWithSocket(runLoop, socket, name, io);
    create(runLoop, io->input(), io->output(), name, out);
}

void NIOPlistStream::startReading(NSmartPtr<NIOPlistStreamMessageCallback> callback)
{
    m_messageCallback = std::move(callback);
    m_ioStream->read(kPlistFrameHeader, m_lengthSelector, nullptr);
}

void NIOPlistStream::onLengthRead(NSmartPtr<NIOStream>, NSmartPtr<NMutableData> data, NResult result)
{
    if (result.failed()) {
        failLength(result.m_code);
        return;
    }
    if (!data || data->length() != kPlistFrameHeader) {
        failLength(kNResultFail);
        return;
    }
    const uint8_t* bytes = data->bytes();
    uint64_t length = uint64_t(bytes[0]) | uint64_t(bytes[1]) << 8 | uint64_t(bytes[2]) << 16
        | uint64_t(bytes[3]) << 24;
    if (m_maximumLength && length > m_maximumLength) {
        NLog(kModule, this, 3, "corrupted");
        NLog(kModule, this, 1, "frame of %llu bytes refused", static_cast<unsigned long long>(length));
        failLength(kNResultFail);
        return;
    }
    if (!length) {
        // Nothing to parse; the stream stays usable for the next frame.
        NLog(kModule, this, 2, "empty frame refused");
        deliver(nullptr, kNResultFail);
        return;
    }
    m_ioStream->read(length, m_bodySelector, nullptr);
}

void NIOPlistStream::failLength(int32_t code)
{
    m_ioStream->stop();
    deliver(nullptr, code);
}

void NIOPlistStream::onBodyRead(NSmartPtr<NIOStream>, NSmartPtr<NMutableData> data, NResult result)
{
    if (result.m_code != kNResultOK) {
        deliver(nullptr, result.m_code);
        return;
    }
    NSmartPtr<NObject> object;
    if (data)
        NPropertyList::withBinaryData(data, object);
    if (!object) {
        NLog(kModule, this, 2, "frame is no property list");
        deliver(nullptr, kNResultFail);
        return;
    }
    deliver(object, kNResultOK);
}

void NIOPlistStream::deliver(NObject* object, int32_t code)
{
    if (!m_messageCallback)
        return;
    NSmartPtr<NIOPlistStreamMessageCallback> callback = m_messageCallback;
    NSmartPtr<NIOPlistStream> protectedThis(this);
    NSmartPtr<NObject> held(object);
    callback->retainTarget();
    callback->invoke(protectedThis, held, NResult { code });
    callback->releaseTarget();
}

void NIOPlistStream::send(NObject* object, NSmartPtr<NIOPlistStreamSendCompletion> completion)
{
    NSmartPtr<NMutableData> frame;
    NMutableData::withLength(kPlistFrameHeader, frame);
    if (frame && object && NPropertyList::writeBinaryToData(object, frame).failed())
        frame = nullptr;
    if (frame && frame->length() - kPlistFrameHeader > 0xFFFFFFFFull)
        frame = nullptr;
    if (!frame) {
        NLog(kModule, this, 3, "epic");
        if (completion) {
            NSmartPtr<NIOPlistStream> protectedThis(this);
            completion->retainTarget();
            completion->invoke(protectedThis, NResult { kNResultFail });
            completion->releaseTarget();
        }
        return;
    }
    m_sendCompletion = std::move(completion);
    uint64_t length = frame->length() - kPlistFrameHeader;
    uint8_t* bytes = frame->mutableBytes();
    bytes[0] = uint8_t(length);
    bytes[1] = uint8_t(length >> 8);
    bytes[2] = uint8_t(length >> 16);
    bytes[3] = uint8_t(length >> 24);
    NResult written = m_ioStream->write(frame->bytes(), frame->length(), m_writeDoneSelector);
    if (written.failed())
        onWriteDone(m_ioStream, written);
}

void NIOPlistStream::onWriteDone(NSmartPtr<NIOStream>, NResult result)
{
    if (!m_sendCompletion)
        return;
    NSmartPtr<NIOPlistStreamSendCompletion> completion = m_sendCompletion;
    NSmartPtr<NIOPlistStream> protectedThis(this);
    completion->retainTarget();
    completion->invoke(protectedThis, result);
    completion->releaseTarget();
}

void NIOPlistStream::close()
{
    if (m_ioStream)
        m_ioStream->stop();
    m_messageCallback = nullptr;
    m_sendCompletion = nullptr;
}

void NIOPlistStream::socket(NSmartPtr<NSocket>& out)
{
    out = nullptr;
    if (m_ioStream)
        m_ioStream->socket(out);
}
