#include "ZuShared/net/NSocket.h"

#include <vector>

#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketPosix.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NRunLoop.h"

#define kModule "NSocket"

// Lock order: a socket may call into a run loop with its mutex held; a run
// loop never takes a socket's mutex while holding its own (it reads the
// descriptor without it and calls sources without its lock).

NSocket::NSocket() = default;

NSocket::~NSocket() = default;

void NSocket::create(int32_t addressType, int32_t kind, NSmartPtr<NSocket>& out)
{
    NSmartPtr<NSocketPosix> socket;
    NSocketPosix::createWithType(addressType, kind, true, socket);
    out = socket.get();
}

void NSocket::createTCP(int32_t addressType, NSmartPtr<NSocket>& out)
{
    create(addressType, kNSocketKindTCP, out);
}

void NSocket::createUDP(int32_t addressType, bool reserved, NSmartPtr<NSocket>& out)
{
    create(addressType, kNSocketKindUDP, out);
}

void NSocket::createUnix(NSmartPtr<NSocket>& out)
{
    create(kNSocketAddressTypeUnix, kNSocketKindTCP, out);
}

void NSocket::createUDPBound(NSocketEndpoint* endpoint, bool reserved, NSmartPtr<NSocket>& out)
{
    out = nullptr;
    NSocketAddress* address = endpoint ? endpoint->addressNoRetain() : nullptr;
    if (!address)
        return;
    NSmartPtr<NSocket> socket;
    createUDP(address->type(), reserved, socket);
    if (!socket || socket->bind(endpoint).m_code != 0)
        return;
    out = socket;
}

NResult NSocket::connectWithTimeout(NSocketEndpoint* endpoint, double seconds)
{
    NResult result = connect(endpoint);
    if (result.m_code != kNResultSocketInProgress)
        return result;
    result = pollConnect(seconds);
    if (result.m_code == kNResultSocketInProgress)
        return NResult { kNResultTimeout };
    return result;
}

NResult NSocket::asyncConnect(NRunLoop* runLoop, NSocketEndpoint* endpoint, NSmartPtr<NSocketConnectCallback> callback,
    const char* sourceName)
{
    if (!runLoop || !callback)
        return NResult { kNResultInvalidArguments };
    NResult result = connect(endpoint);
    if (result.m_code != kNResultSocketInProgress)
        return result;
    NMutexLocker locker(m_mutex);
    if (m_connectRunLoop && m_connectRunLoop.get() != runLoop)
        (void)m_connectRunLoop->removeSource(runLoopSource(), kNPollEventWrite);
    m_connectRunLoop = runLoop;
    m_connectCallback = callback;
    NResult added = runLoop->addSource(runLoopSource(), NRunLoopSourceCallback::create(this, &NSocket::connectReady),
        kNPollEventWrite, sourceName ? sourceName : "socket connect");
    if (added.m_code != 0) {
        // Nothing would ever report the outcome: say so now.
        NLog(kModule, this, 3, "socket connect could not be watched (%d)", added.m_code);
        m_connectRunLoop = nullptr;
        return added;
    }
    return NResult { kNResultSocketInProgress };
}

void NSocket::connectReady(MRunLoopSource* source, uint32_t events)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NRunLoop> runLoop = std::move(m_connectRunLoop);
    NSmartPtr<NSocketConnectCallback> callback = m_connectCallback;
    if (!runLoop)
        return; // cancelled while the loop was on its way here
    (void)runLoop->removeSource(runLoopSource(), kNPollEventWrite);
    locker.unlock();
    int32_t code = kNResultOK;
    if (events & kNPollEventError)
        code = kNResultFail;
    else if (events & kNPollEventEnd)
        code = kNResultEOF;
    if (!callback)
        return;
    callback->retainTarget();
    callback->invoke(this, NResult { code });
    callback->releaseTarget();
}

void NSocket::cancelAsyncConnect()
{
    dropAsyncConnect();
}

void NSocket::dropAsyncConnect()
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NRunLoop> runLoop = std::move(m_connectRunLoop);
    if (runLoop)
        (void)runLoop->removeSource(runLoopSource(), kNPollEventWrite);
}

NResult NSocket::read(void* buffer, uint64_t size, uint64_t* received, NSmartPtr<NSocketEndpoint>* sender)
{
    return receive(buffer, size, received, sender);
}

NResult NSocket::write(const void* bytes, uint64_t length, uint64_t* sent, NSocketEndpoint* destination)
{
    return send(bytes, length, sent, destination);
}

NResult NSocket::receiveBatch(NSocketDatagram* datagrams, uint64_t count, uint64_t* filled)
{
    *filled = 0;
    NSmartPtr<NSocketEndpoint> source;
    for (uint64_t i = 0; i < count; ++i) {
        NSocketDatagram& slot = datagrams[i];
        uint64_t received = 0;
        NResult result = receive(slot.bytes, slot.length, &received, &source);
        // A datagram socket reads an empty datagram as the end of a stream.
        if (result.failed() && result.m_code != kNResultEOF)
            return *filled ? NResult { kNResultOK } : result;
        slot.length = result.m_code == kNResultEOF ? 0 : received;
        slot.segmentSize = 0;
        uint64_t addressLength = 0;
        if (!source || source->writeSockaddr(slot.address, sizeof slot.address, &addressLength).failed())
            addressLength = 0;
        slot.addressLength = uint32_t(addressLength);
        ++*filled;
    }
    return NResult { kNResultOK };
}

NResult NSocket::setReceiveCoalescing(bool)
{
    return NResult { kNResultNotImplemented };
}

NResult NSocket::sendBatch(const NSocketDatagram* datagrams, uint64_t count, NSocketEndpoint* destination, uint64_t* sent)
{
    *sent = 0;
    std::vector<uint8_t> joined;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t written = 0;
        const NSocketDatagram& datagram = datagrams[i];
        const void* bytes = datagram.bytes;
        uint64_t length = datagram.length;
        if (datagram.tailLength) {
            const uint8_t* head = static_cast<const uint8_t*>(datagram.bytes);
            const uint8_t* tail = static_cast<const uint8_t*>(datagram.tail);
            joined.assign(head, head + datagram.length);
            joined.insert(joined.end(), tail, tail + datagram.tailLength);
            bytes = joined.data();
            length = joined.size();
        }
        NResult result = send(bytes, length, &written, destination);
        if (result.failed())
            return *sent ? NResult { kNResultOK } : result;
        ++*sent;
    }
    return NResult { kNResultOK };
}

NResult NSocket::setBroadcast(int32_t on)
{
    return NResult { kNResultFail };
}

NResult NSocket::setMulticastTTL(int32_t ttl)
{
    return NResult { kNResultNotImplemented };
}

NResult NSocket::joinMulticastGroup(uint32_t group, uint32_t interfaceAddress)
{
    return NResult { kNResultNotImplemented };
}

NResult NSocket::leaveMulticastGroup(uint32_t group, uint32_t interfaceAddress)
{
    return NResult { kNResultNotImplemented };
}

int NSocket::descriptor()
{
    return nativeHandle();
}

uint64_t NSocket::bytesRead()
{
    NMutexLocker locker(m_mutex);
    return m_bytesRead;
}

uint64_t NSocket::bytesWritten()
{
    NMutexLocker locker(m_mutex);
    return m_bytesWritten;
}

void NSocket::addBytesRead(uint64_t count)
{
    NMutexLocker locker(m_mutex);
    m_bytesRead += count;
}

void NSocket::addBytesWritten(uint64_t count)
{
    NMutexLocker locker(m_mutex);
    m_bytesWritten += count;
}

int32_t NSocket::receiveBufferSize()
{
    NMutexLocker locker(m_mutex);
    return 0;
}

NResult NSocket::setReceiveBufferSize(int32_t size)
{
    NMutexLocker locker(m_mutex);
    return NResult { kNResultFail };
}

int32_t NSocket::sendBufferSize()
{
    NMutexLocker locker(m_mutex);
    return 0;
}

NResult NSocket::setSendBufferSize(int32_t size)
{
    NMutexLocker locker(m_mutex);
    return NResult { kNResultFail };
}

NResult NSocket::roundTripEstimate(int64_t*, int64_t*)
{
    return NResult { kNResultNotImplemented };
}

bool NSocket::keepAlive()
{
    NMutexLocker locker(m_mutex);
    return false;
}

NResult NSocket::setKeepAlive(bool on)
{
    NMutexLocker locker(m_mutex);
    return NResult { kNResultFail };
}

int32_t NSocket::keepAliveIdle()
{
    return 0;
}

NResult NSocket::setKeepAliveIdle(int32_t seconds)
{
    return NResult { kNResultNotImplemented };
}

int32_t NSocket::keepAliveInterval()
{
    return 0;
}

NResult NSocket::setKeepAliveInterval(int32_t seconds)
{
    return NResult { kNResultNotImplemented };
}

int32_t NSocket::keepAliveCount()
{
    return 0;
}

NResult NSocket::setKeepAliveCount(int32_t count)
{
    return NResult { kNResultNotImplemented };
}

int32_t NSocket::receiveLowWatermark()
{
    return 0;
}

int32_t NSocket::sendLowWatermark()
{
    return 0;
}

NResult NSocket::setNoClose()
{
    return NResult { kNResultNotImplemented };
}

NResult NSocket::setBlocking(bool blocking)
{
    return NResult { kNResultNotImplemented };
}

NResult NSocket::setReceiveTimeout(double seconds)
{
    return NResult { kNResultNotImplemented };
}

NResult NSocket::setSendTimeout(double seconds)
{
    return NResult { kNResultNotImplemented };
}

NResult NSocket::sendGathered(const NOutputPiece*, uint64_t, uint64_t* sent)
{
    if (sent)
        *sent = 0;
    return NResult { kNResultNotImplemented };
}

NResult NSocket::setNoDelay()
{
    return NResult { kNResultNotImplemented };
}

NResult NSocket::noDelay(bool* on)
{
    return NResult { kNResultNotImplemented };
}

NResult NSocket::setReservedFlag(bool on)
{
    return NResult { kNResultNotImplemented };
}

int64_t NSocket::bytesAvailable()
{
    return -1;
}

int64_t NSocket::bytesUnsent()
{
    return -1;
}

NResult NSocket::setTTL(int32_t ttl)
{
    return NResult { kNResultNotImplemented };
}

NResult NSocket::ttl(int32_t* ttl)
{
    return NResult { kNResultNotImplemented };
}

void NSocket::description(NSmartPtr<NString>& out)
{
    NString::withFormat(out, "<NSocket [total read %llu write %llu]>", static_cast<unsigned long long>(bytesRead()),
        static_cast<unsigned long long>(bytesWritten()));
}

NSocketFactory::~NSocketFactory() = default;
