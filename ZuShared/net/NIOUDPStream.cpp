#include "ZuShared/net/NIOUDPStream.h"

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/MRunLoopSource.h"
#include "ZuShared/thread/NRunLoop.h"

#define kModule "NIOUDPStream"

namespace {

constexpr uint64_t kUDPStreamDatagramRoom = 0x800;
// Datagrams handed on in one event at most. What is left waits for the
// next turn of the loop, which is still ready to read: a peer that sends
// without pause cannot keep the loop's timers and other sources waiting.
constexpr int kUDPStreamDatagramsPerEvent = 64;

} // namespace

NIOUDPStream::NIOUDPStream(NSocket* socket)
    : m_socket(socket)
{
    NMutableData::withLength(kUDPStreamDatagramRoom, m_receiveBuffer);
}

NIOUDPStream::~NIOUDPStream()
{
    m_readWanted = false;
    stopReading();
    stopWriting();
    m_pendingBytes.freeStorage();
}

void NIOUDPStream::startReading(NRunLoop* runLoop, NSmartPtr<NIOUDPStreamDatagramCallback> callback)
{
    m_datagramCallback = std::move(callback);
    if (!m_readRegistered && runLoop && m_socket) {
        m_runLoop = runLoop;
        NResult added = runLoop->addSource(m_socket->runLoopSource(),
            NRunLoopSourceCallback::create(this, &NIOUDPStream::onReadable), kNPollEventRead, "NIOUDPStream read");
        if (added.failed())
            NLog(kModule, this, 1, "cannot watch the socket (%d)", added.m_code);
        else
            m_readRegistered = true;
    }
    m_readWanted = true;
}

void NIOUDPStream::setRunLoop(NRunLoop* runLoop)
{
    if (!m_readRegistered && !m_writeRegistered)
        m_runLoop = runLoop;
}

void NIOUDPStream::stopReading()
{
    m_readWanted = false;
    if (!m_readRegistered)
        return;
    m_readRegistered = false;
    NResult removed = m_runLoop->removeSource(m_socket->runLoopSource(), kNPollEventRead);
    (void)removed;
}

NResult NIOUDPStream::sendTo(const void* bytes, uint64_t length, NSocketEndpoint* endpoint,
    NSmartPtr<NIOUDPStreamSendCompletion> completion)
{
    if (!m_socket)
        return NResult { kNResultFail };
    uint64_t sent = 0;
    NResult result = m_socket->write(bytes, length, &sent, endpoint);
    if (result.m_code != kNResultSocketInProgress)
        return result;
    if (!m_runLoop) {
        NLog(kModule, this, 1, "a datagram cannot wait without a run loop");
        return NResult { kNResultFail };
    }
    // One datagram waits; a later one that has to wait too replaces it.
    m_pendingBytes.resize(0);
    m_pendingBytes.replace(0, 0, static_cast<const uint8_t*>(bytes), length);
    m_pendingEndpoint = endpoint;
    m_pendingCompletion = std::move(completion);
    if (!m_writeRegistered) {
        NResult added = m_runLoop->addSource(m_socket->runLoopSource(),
            NRunLoopSourceCallback::create(this, &NIOUDPStream::onWritable), kNPollEventWrite, "NIOUDPStream write");
        if (added.failed())
            return added;
        m_writeRegistered = true;
    }
    return result;
}

void NIOUDPStream::stopWriting()
{
    if (!m_writeRegistered)
        return;
    m_writeRegistered = false;
    NResult removed = m_runLoop->removeSource(m_socket->runLoopSource(), kNPollEventWrite);
    (void)removed;
}

void NIOUDPStream::onReadable(MRunLoopSource*, uint32_t events)
{
    NSmartPtr<NIOUDPStream> protectedThis(this);
    int32_t report = kNResultOK;
    if (events & kNPollEventRead && !(events & (kNPollEventError | kNPollEventEnd))) {
        NSmartPtr<NSocket> socket = m_socket;
        for (int delivered = 0; delivered < kUDPStreamDatagramsPerEvent; ++delivered) {
            m_receiveBuffer->setLength(kUDPStreamDatagramRoom);
            uint64_t received = 0;
            NSmartPtr<NSocketEndpoint> sender;
            NResult result = socket->read(m_receiveBuffer->mutableBytes(), kUDPStreamDatagramRoom, &received, &sender);
            if (result.m_code == kNResultSocketEmpty)
                break;
            if (result.m_code != kNResultOK) {
                report = result.m_code;
                break;
            }
            m_receiveBuffer->setLength(received);
            // Cleared only now: a wake-up that finds nothing keeps the wish
            // for a datagram.
            m_readWanted = false;
            callDatagram(sender, m_receiveBuffer, kNResultOK);
            if (!m_readWanted)
                break;
        }
    } else {
        report = kNResultFail;
    }
    if (report != kNResultOK) {
        m_readWanted = false;
        callDatagram(nullptr, nullptr, report);
    }
    if (!m_readWanted && m_readRegistered) {
        NLog(kModule, this, 3, "removing source");
        stopReading();
    }
}

void NIOUDPStream::callDatagram(NSocketEndpoint* sender, NMutableData* data, int32_t code)
{
    if (!m_datagramCallback)
        return;
    NSmartPtr<NIOUDPStreamDatagramCallback> callback = m_datagramCallback;
    NSmartPtr<NIOUDPStream> protectedThis(this);
    NSmartPtr<NSocketEndpoint> heldSender(sender);
    NSmartPtr<NMutableData> heldData(data);
    callback->retainTarget();
    callback->invoke(protectedThis, heldSender, heldData, NResult { code });
    callback->releaseTarget();
}

void NIOUDPStream::onWritable(MRunLoopSource*, uint32_t events)
{
    NSmartPtr<NIOUDPStream> protectedThis(this);
    stopWriting();
    NResult result { kNResultFail };
    if ((events & kNPollEventWrite) && !(events & kNPollEventError)) {
        uint64_t sent = 0;
        result = m_socket->write(m_pendingBytes.items, m_pendingBytes.count, &sent, m_pendingEndpoint);
    }
    if (!m_pendingCompletion)
        return;
    NSmartPtr<NIOUDPStreamSendCompletion> completion = m_pendingCompletion;
    completion->retainTarget();
    completion->invoke(result);
    completion->releaseTarget();
}
