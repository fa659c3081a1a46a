#include "transport/QVPTransportDest.h"

#include <algorithm>

#include "ZuShared/collections/NTime.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/stream/MStreamSocketInfo.h"
#include "ZuShared/stream/MSubstreamInfo.h"
#include "ZuShared/stream/NDestStreamingBuffer.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "ZuShared/system/NLog.h"
#include "transport/MMultichannelDest.h"
#include "transport/MNetworkRateInfo.h"
#include "transport/QVPControlRecord.h"
#include "transport/QVPListenerSnapshot.h"
#include "transport/QVPMultichannelFormat.h"
#include "transport/QVPOutputBudget.h"
#include "transport/QVPProxyRateInfo.h"

#define kModule "QVPTransportDest"

namespace {

void transportDestPutUInt32(uint8_t* out, uint32_t value)
{
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
    out[2] = uint8_t(value >> 16);
    out[3] = uint8_t(value >> 24);
}

// The socket under `stream`, through the streams that wrap it (the
// encrypting one); null when there is none.
void transportDestSocketBeneath(NStream* stream, NSmartPtr<NSocket>& out)
{
    out = nullptr;
    NSmartPtr<NStream> current(stream);
    // A few layers at most; the bound only guards against a loop.
    for (int depth = 0; current && depth < 8; ++depth) {
        if (MStreamSocketInfo* info = NCast<MStreamSocketInfo>(current.get())) {
            info->socket(out);
            return;
        }
        MSubstreamInfo* wrapper = NCast<MSubstreamInfo>(current.get());
        if (!wrapper)
            return;
        NSmartPtr<NStream> inner;
        wrapper->substream(inner);
        current = inner;
    }
}

} // namespace

QVPTransportDest::QVPTransportDest() = default;

QVPTransportDest::~QVPTransportDest()
{
    if (m_writer) {
        m_writer->removeFailureListeners(this);
        m_writer->cancel();
    }
    // Its thread would otherwise keep draining into the stream. What was
    // written reaches the stream, which stays open: it may have a new owner.
    if (m_streamingBuffer)
        retireStreamingBuffer();
}

void QVPTransportDest::create(NSmartPtr<QVPTransportDest>& out)
{
    out = NMakeObject<QVPTransportDest>();
}

void QVPTransportDest::retireStreamingBuffer()
{
    NSmartPtr<NDestStreamingBuffer> buffer = std::move(m_streamingBuffer);
    NResult flushed = buffer->flush();
    (void)flushed; // answers 0
    // Detached first: closing the buffer would close its destination too.
    buffer->setDestination(nullptr);
    buffer->close();
    if (m_channelZeroOutput == buffer.get())
        m_channelZeroOutput = nullptr;
}

void QVPTransportDest::setOutputStream(NOutputStream* stream, bool withRateProxy)
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, 3, "replacing output stream");
    m_output = stream;
    m_multichannelDest = nullptr;
    m_rateInfo = nullptr;
    m_nativeChannels = false;
    // Everything queued so far belongs to the previous stream (in the clear,
    // when the new one encrypts).
    if (m_streamingBuffer)
        retireStreamingBuffer();
    m_channelZeroOutput = nullptr;

    NSmartPtr<NSocket> socket;
    if (MStreamSocketInfo* info = NCast<MStreamSocketInfo>(stream))
        info->socket(socket);
    // The protocol's messages are small and wait for each other (a frame's
    // markers, an input event's answer): a stream socket that carries them
    // sends every write at once instead of holding it until the peer has
    // acknowledged the previous one. Sockets that are no TCP sockets (the
    // reliable-UDP socket) answer -7 and keep their ways.
    if (socket)
        (void)socket->setNoDelay();
    if (MMultichannelDest* native = NCast<MMultichannelDest>(socket)) {
        m_multichannelDest = native;
        m_nativeChannels = true;
    }
    if (MNetworkRateInfo* rateInfo = NCast<MNetworkRateInfo>(socket))
        m_rateInfo = rateInfo;
    if (withRateProxy)
        m_rateInfo = NMakeObject<QVPProxyRateInfo>().get();

    if (m_multichannelDest) {
        m_multichannelDest->channelOutputStream(0, m_channelZeroOutput);
        return;
    }
    if (!stream)
        return;
    NDestStreamingBuffer::create(stream, kChannelZeroBufferSize, m_streamingBuffer);
    m_channelZeroOutput = m_streamingBuffer.get();
}

std::function<int64_t()> QVPTransportDest::unsentBeneath()
{
    NSmartPtr<NOutputStream> output;
    {
        NMutexLocker locker(m_mutex);
        output = m_output;
    }
    NSmartPtr<NSocket> socket;
    transportDestSocketBeneath(output.get(), socket);
    if (!socket)
        return {};
    return [socket] { return socket->bytesUnsent(); };
}

NResult QVPTransportDest::drainChannelZero(double idleSeconds)
{
    NSmartPtr<NDestStreamingBuffer> buffer;
    {
        NMutexLocker locker(m_mutex);
        buffer = m_streamingBuffer;
    }
    if (!buffer)
        return NResult { kNResultOK };
    // Waited for as long as bytes move: out of the buffer, or out of the
    // socket's send queue beneath it. A peer that reads slowly is waited
    // for, one that took nothing for the whole time is not.
    constexpr double kDrainSlice = 0.05;
    std::function<int64_t()> unsentNow = unsentBeneath();
    uint64_t free = buffer->freeSpace();
    int64_t unsent = unsentNow ? unsentNow() : -1;
    int64_t lastProgress = NTime::now();
    for (;;) {
        // Room for the whole ring: nothing is queued any more.
        NResult waited = buffer->waitForSpace(buffer->capacity(), kDrainSlice);
        if (waited.m_code != kNResultSocketInProgress)
            return waited.failed() ? waited : NResult { kNResultOK };
        int64_t current = NTime::now();
        uint64_t freeNow = buffer->freeSpace();
        int64_t unsentThen = unsent;
        unsent = unsentNow ? unsentNow() : -1;
        if (freeNow > free || (unsent >= 0 && unsentThen >= 0 && unsent < unsentThen))
            lastProgress = current;
        free = freeNow;
        if (current - lastProgress >= int64_t(idleSeconds * 1e6))
            return NResult { kNResultSocketInProgress };
    }
}

NResult QVPTransportDest::waitForChannelZeroRoom(double seconds)
{
    NSmartPtr<NDestStreamingBuffer> buffer;
    NSmartPtr<NOutputStream> output;
    {
        NMutexLocker locker(m_mutex);
        buffer = m_streamingBuffer;
        output = m_output;
    }
    if (!buffer)
        return NResult { kNResultOK };
    int64_t deadline = NTime::now() + int64_t(seconds * 1e6);
    NResult emptied = buffer->waitForSpace(buffer->capacity(), seconds);
    if (emptied.m_code == kNResultSocketInProgress)
        return emptied;
    // A failed buffer answers every write at once.
    if (emptied.failed())
        return NResult { kNResultOK };
    NSmartPtr<NSocket> socket;
    if (MStreamSocketInfo* info = NCast<MStreamSocketInfo>(output.get()))
        info->socket(socket);
    if (!socket)
        return NResult { kNResultOK };
    int64_t left = deadline - NTime::now();
    NResult writable = socket->pollWriteWithTimeout(left > 0 ? double(left) / 1e6 : 0);
    if (writable.m_code == kNResultSocketInProgress || writable.m_code == kNResultTimeout)
        return NResult { kNResultSocketInProgress };
    return NResult { kNResultOK };
}

void QVPTransportDest::setVarintFraming()
{
    NMutexLocker locker(m_mutex);
    m_varintFraming = true;
}

void QVPTransportDest::enableMultichannel()
{
    NMutexLocker locker(m_mutex);
    m_multichannel = true;
    if (m_multichannelDest || m_cancelled || !m_output)
        return;
    NLog(kModule, this, 3, "socket does not support direct multichannel, let's create ours");
    // Every raw message already written reaches the stream before the first
    // packet does.
    if (m_streamingBuffer)
        retireStreamingBuffer();
    QVPMultichannelWriter::create(m_output, m_writer);
    m_writer->addFailureListener(this, &QVPTransportDest::writerFailed);
    m_writer->channelOutputStream(0, m_channelZeroOutput);
    m_multichannelDest = static_cast<MMultichannelDest*>(m_writer.get());
    m_writer->start();
}

void QVPTransportDest::cancel()
{
    NSmartPtr<QVPMultichannelWriter> writer;
    NSmartPtr<NDestStreamingBuffer> buffer;
    NSmartPtr<NOutputStream> output;
    NSmartPtr<NOutputStream> channelZero;
    {
        NMutexLocker locker(m_mutex);
        if (m_cancelled)
            return;
        m_cancelled = true;
        writer = std::move(m_writer);
        buffer = std::move(m_streamingBuffer);
        output = m_output;
        channelZero = m_channelZeroOutput;
    }
    // Outside the mutex: closing the streaming buffer waits for its thread,
    // and a writer thread that fails meanwhile reports to writerFailed,
    // which takes the mutex (and then finds the destination cancelled).
    if (output)
        output->close();
    if (buffer)
        buffer->close();
    if (channelZero)
        channelZero->close();
    if (writer) {
        writer->removeFailureListeners(this);
        writer->cancel();
    }
}

void QVPTransportDest::multichannelDest(NSmartPtr<MMultichannelDest>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_multichannelDest;
}

bool QVPTransportDest::usesSocketChannels()
{
    NMutexLocker locker(m_mutex);
    return m_nativeChannels;
}

void QVPTransportDest::outputBudget(NSmartPtr<QVPOutputBudget>& out)
{
    NSmartPtr<MMultichannelDest> destination;
    multichannelDest(destination);
    out = nullptr;
    if (destination)
        destination->outputBudget(out);
}

void QVPTransportDest::networkRateInfo(NSmartPtr<MNetworkRateInfo>& out)
{
    NMutexLocker locker(m_mutex);
    if (m_rateInfo)
        out = m_rateInfo;
    else if (m_writer)
        out = static_cast<MNetworkRateInfo*>(m_writer.get());
    else
        out = nullptr;
}

NResult QVPTransportDest::sendMessage(int32_t code, const QVPControlRecord* message)
{
    NWriteByteBuffer body;
    if (message) {
        NResult result = message->encode(body);
        if (result.failed()) {
            NLog(kModule, this, 1, "message %d cannot be encoded: %d", int(code), int(result.m_code));
            return result;
        }
    }
    return sendRawMessage(code, body.bytes(), body.length());
}

NResult QVPTransportDest::sendRawMessage(int32_t code, const void* bytes, uint64_t length)
{
    NMutexLocker locker(m_mutex);
    if (m_handedOver) {
        NLog(kModule, this, 3, "message %d dropped: the stream has another owner", int(code));
        return NResult { kNResultCancelled };
    }
    QVPChannelZeroFraming framing = m_varintFraming ? QVPChannelZeroFraming::Varint : QVPChannelZeroFraming::Legacy;
    NWriteByteBuffer framed;
    NResult result = QVPFrameChannelZeroMessage(framing, code, static_cast<const uint8_t*>(bytes), length, framed);
    if (result.failed())
        return result;
    NSmartPtr<NOutputStream> output = m_channelZeroOutput;
    if (!output) {
        NLog(kModule, this, 1, "no output for message %d", int(code));
        return NResult { kNResultNotReady };
    }
    // The streaming buffer may make us wait for room; a replaced output
    // still takes this message whole.
    locker.unlock();
    return output->write(framed.bytes(), framed.length());
}

void QVPTransportDest::closeChannelOutput(int64_t channel)
{
    NSmartPtr<QVPMultichannelWriter> writer;
    {
        NMutexLocker locker(m_mutex);
        writer = m_writer;
    }
    if (writer)
        writer->closeChannel(channel);
}

NResult QVPTransportDest::queueControlPacket(const uint8_t* bytes, uint64_t length)
{
    NMutexLocker locker(m_mutex);
    if (!m_writer || m_handedOver)
        return NResult { kNResultFail };
    return m_writer->appendControlPacket(bytes, length);
}

void QVPTransportDest::queueControl(uint8_t type, const uint8_t* payload, uint64_t length)
{
    NWriteByteBuffer packet;
    NResult result = QVPWriteControlPacket(packet, type, payload, length);
    if (result.ok())
        result = queueControlPacket(packet.bytes(), packet.length());
    if (result.failed())
        NLog(kModule, this, 3, "control packet %d dropped", int(type));
}

NResult QVPTransportDest::sendLastMessage(int32_t code, const QVPControlRecord* message, double idleSeconds)
{
    NSmartPtr<QVPMultichannelWriter> writer;
    {
        NMutexLocker locker(m_mutex);
        if (m_cancelled || m_handedOver)
            return NResult { kNResultCancelled };
        writer = m_writer;
    }
    // Channel 0 goes before the other channels: bytes they still hold would
    // follow the last message into the new owner's stream.
    NResult result { kNResultOK };
    std::function<int64_t()> unsent = unsentBeneath();
    if (writer)
        result = writer->waitUntilSent(idleSeconds, unsent);
    if (result.ok())
        result = sendMessage(code, message);
    {
        // From here on nothing is queued behind it, whatever comes of the
        // wait.
        NMutexLocker locker(m_mutex);
        m_handedOver = true;
    }
    if (result.ok())
        result = writer ? writer->waitUntilSent(idleSeconds, unsent) : drainChannelZero(idleSeconds);
    if (result.failed()) {
        NLog(kModule, this, 1, "last message %d not sent whole (%d)", int(code), int(result.m_code));
        return result;
    }
    {
        NMutexLocker locker(m_mutex);
        // Drained above: retiring finds the ring empty and does not wait.
        if (m_streamingBuffer)
            retireStreamingBuffer();
        m_channelZeroOutput = nullptr;
        m_multichannelDest = nullptr;
        writer = std::move(m_writer);
    }
    if (writer) {
        writer->removeFailureListeners(this);
        writer->cancel();
        writer->waitUntilStopped();
    }
    NLog(kModule, this, 3, "output handed over after message %d", int(code));
    return NResult { kNResultOK };
}

void QVPTransportDest::sendAck(int64_t now, uint64_t bytesReceived, int64_t lastDataTime)
{
    uint8_t payload[12];
    transportDestPutUInt32(payload, uint32_t(bytesReceived));
    transportDestPutUInt32(payload + 4, uint32_t(lastDataTime));
    transportDestPutUInt32(payload + 8, uint32_t(now));
    NWriteByteBuffer packet;
    NResult result = QVPWriteControlPacket(packet, QVPC_Ack, payload, sizeof payload);
    if (result.ok()) {
        // Under the mutex, as every control packet: none follows the last
        // message of a hand-over.
        NMutexLocker locker(m_mutex);
        if (!m_writer || m_handedOver)
            result = NResult { kNResultFail };
        else
            result = m_writer->queueAck(packet.bytes(), packet.length());
    }
    if (result.failed())
        NLog(kModule, this, 3, "control packet %d dropped", int(QVPC_Ack));
}

void QVPTransportDest::sendAckRequest(int64_t interval)
{
    NWriteByteBuffer payload;
    NResult result = payload.writeVarint(interval);
    (void)result; // in memory: cannot fail
    NMutexLocker locker(m_mutex);
    // Without acknowledgements coming, the log of sent packets would only
    // grow.
    if (m_writer)
        m_writer->enableAckBookkeeping(interval > 0);
    queueControl(QVPC_AckRequest, payload.bytes(), payload.length());
}

void QVPTransportDest::sendNetInfoRequest(int64_t interval)
{
    NWriteByteBuffer payload;
    NResult result = payload.writeVarint(interval);
    (void)result;
    queueControl(QVPC_NetInfoRequest, payload.bytes(), payload.length());
}

void QVPTransportDest::sendAskAuthResponse(int32_t answer)
{
    NWriteByteBuffer payload;
    NResult result = payload.writeVarint(answer);
    (void)result;
    queueControl(QVPC_AskAuthResponse, payload.bytes(), payload.length());
}

void QVPTransportDest::sendChannelPriority(int64_t channel, uint8_t priority)
{
    NWriteByteBuffer payload;
    NResult result = payload.writeVarint(channel);
    if (result.ok())
        result = payload.writeBytes(&priority, 1);
    (void)result;
    queueControl(QVPC_ChannelPriority, payload.bytes(), payload.length());
}

void QVPTransportDest::sendInjectSAS()
{
    queueControl(QVPC_InjectSAS, nullptr, 0);
}

void QVPTransportDest::sendFileServerStats(int64_t first, int64_t second)
{
    NWriteByteBuffer payload;
    NResult result = payload.writeVarint(first);
    if (result.ok())
        result = payload.writeVarint(second);
    (void)result;
    queueControl(QVPC_FileServerStats, payload.bytes(), payload.length());
}

void QVPTransportDest::sendCurtainMode(bool on, NString* message)
{
    NWriteByteBuffer payload;
    uint8_t flag = on ? 1 : 0;
    NResult result = payload.writeBytes(&flag, 1);
    if (result.ok() && message)
        result = writeVarintString(payload, message);
    if (result.failed()) {
        NLog(kModule, this, 1, "curtain message cannot be sent");
        return;
    }
    queueControl(QVPC_CurtainMode, payload.bytes(), payload.length());
}

void QVPTransportDest::sendQueryCurtainModeStatus()
{
    queueControl(QVPC_QueryCurtainModeStatus, nullptr, 0);
}

void QVPTransportDest::onAck(uint32_t bytes, uint32_t lastDataTime, uint32_t builtTime)
{
    NMutexLocker locker(m_mutex);
    if (m_writer)
        m_writer->onAck(bytes, lastDataTime, builtTime);
}

void QVPTransportDest::storeNetInfo(int64_t rtt, int64_t rate, int64_t buffered)
{
    NMutexLocker locker(m_mutex);
    if (QVPProxyRateInfo* proxy = NCast<QVPProxyRateInfo>(m_rateInfo))
        proxy->store(rtt, rate, buffered, NTime::now());
}

void QVPTransportDest::writerFailed(int32_t code)
{
    NSmartPtr<QVPTransportDest> protectedThis(this);
    QVPListenerSnapshot<QVPTransportFailure> listeners;
    {
        NMutexLocker locker(m_mutex);
        NLog(kModule, this, 1, "mcwriter fail %d", int(code));
        if (m_cancelled)
            return;
        listeners.take(m_failureListeners);
    }
    // The protocol server's listener stops the whole connection on the spot.
    listeners.invoke(code);
}

void QVPTransportDest::addFailureListener(NSmartPtr<NSelectorBase<QVPTransportFailure>> callback)
{
    NMutexLocker locker(m_mutex);
    m_failureListeners.add(std::move(callback));
}

void QVPTransportDest::removeFailureListeners(const void* target)
{
    NMutexLocker locker(m_mutex);
    m_failureListeners.removeTarget(target);
}

void QVPTransportDest::writerForTesting(NSmartPtr<QVPMultichannelWriter>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_writer;
}
