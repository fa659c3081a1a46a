#include "transport/NSocketNUDP.h"

#include "ZuShared/coding/NSHA.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NRandom.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "transport/NUDPDestStream.h"
#include "transport/NUDPPacket.h"
#include "transport/NUDPReceiver.h"
#include "transport/NUDPRecvQueue.h"
#include "transport/NUDPSender.h"
#include "transport/QVPOutputBudget.h"

#define kModule "NSocketNUDP"

namespace {

// A window announced by a peer is taken as a window limit within these
// bounds: at least one segment, and not more than a peer could use.
constexpr uint64_t kNUDPSocketMinWindow = NSocketNUDP::kSegmentSize;
constexpr uint64_t kNUDPSocketMaxWindow = 64ull << 20;
// Waits on the writable condition are cut into slices of this length: the
// channel streams signal it without the socket's mutex, so a signal may come
// between a look and the wait.
constexpr double kNUDPSocketWriteSlice = 0.01;

uint64_t nudpSocketWindowLimit(uint32_t announced)
{
    uint64_t window = announced;
    if (window < kNUDPSocketMinWindow)
        return kNUDPSocketMinWindow;
    if (window > kNUDPSocketMaxWindow)
        return kNUDPSocketMaxWindow;
    return window;
}

double nudpSocketSecondsNow()
{
    return double(NTime::now()) / 1e6;
}

} // namespace

// Creation ---------------------------------------------------------------

void NSocketNUDP::create(int32_t addressType, NSmartPtr<NSocketNUDP>& out)
{
    out = nullptr;
    NSmartPtr<NSocket> udpSocket;
    NSocket::createUDP(addressType, false, udpSocket);
    if (!udpSocket || udpSocket->nativeHandle() < 0)
        return;
    out = NMakeObject<NSocketNUDP>(udpSocket.get());
}

void NSocketNUDP::createBound(NSocketEndpoint* endpoint, NSmartPtr<NSocketNUDP>& out)
{
    out = nullptr;
    NSmartPtr<NSocket> udpSocket;
    NSocket::createUDPBound(endpoint, false, udpSocket);
    if (!udpSocket)
        return;
    out = NMakeObject<NSocketNUDP>(udpSocket.get());
}

void NSocketNUDP::createWithSocket(NSocket* udpSocket, NSmartPtr<NSocketNUDP>& out)
{
    out = nullptr;
    if (!udpSocket)
        return;
    out = NMakeObject<NSocketNUDP>(udpSocket);
}

NSocketNUDP::NSocketNUDP(NSocket* udpSocket)
    : m_udpSocket(udpSocket)
{
    commonInit();
}

NSocketNUDP::NSocketNUDP(NSocket* udpSocket, NUDPReceiver* receiver, NSocketEndpoint* peer, uint32_t window,
    uint16_t proof)
    : m_udpSocket(udpSocket)
    , m_state(Connected)
    , m_receiver(receiver)
    , m_remoteEndpoint(peer)
{
    commonInit();
    makeSender(nudpSocketWindowLimit(window));
    // The peer answers every copy of the proof it gets, also once this
    // connection exists (it asked twice, or its first data came before its
    // answer): those answers echo the proof, which this sender must not
    // take for one of its own transmissions.
    m_sender->numberTransmissionsAfter(proof);
    m_sender->start();
}

void NSocketNUDP::commonInit()
{
    NConditionInitMonotonic(&m_readCondition);
    m_writeCondition = NMakeObject<NCondition>();
    m_recvQueue = NMakeObject<NUDPRecvQueue>(kSegmentSize, kWindow);
    if (m_udpSocket && m_udpSocket->setSendBufferSize(kSendBufferSize).failed())
        NLog(kModule, this, 3, "cannot set the send buffer size");
    // A full window arriving at once must fit the system's receive buffer,
    // or the system drops what the peer sent within the window. Where the
    // system caps the size lower, the socket keeps what it was given.
    if (m_udpSocket && m_udpSocket->setReceiveBufferSize(kReceiveBufferSize).failed())
        NLog(kModule, this, 3, "cannot set the receive buffer size");
}

NSocketNUDP::~NSocketNUDP()
{
    close();
    if (m_sender)
        m_sender->removeFailureListeners(this);
    pthread_cond_destroy(&m_readCondition);
}

void NSocketNUDP::makeSender(uint64_t windowLimit)
{
    m_sender = NMakeObject<NUDPSender>(m_udpSocket.get(), m_remoteEndpoint.get(), kSegmentSize, windowLimit);
    m_sender->addFailureListener(this, &NSocketNUDP::onSenderFailed);
    m_sender->streamForChannel(0, m_writeCondition.get(), kChannelBufferSize, m_channelZeroStream);
}

void NSocketNUDP::signalBoth()
{
    pthread_cond_broadcast(&m_readCondition);
    m_writeCondition->broadcast();
}

void NSocketNUDP::answer(uint8_t type, NSocketEndpoint* peer)
{
    NUDPPacket packet = NUDPPacket::make(NUDPPacketType(type));
    if (type == NUDP_ConnectAccepted)
        packet.window = kWindow;
    uint8_t buffer[NUDPPacket::kWriteBufferSize];
    uint64_t length = 0;
    if (packet.write(buffer, &length).failed())
        return;
    uint64_t sent = 0;
    NResult result = m_udpSocket->send(buffer, length, &sent, peer);
    if (result.failed())
        NLog(kModule, this, 3, "cannot answer %d to %N: %d", int(type), peer, int(result.m_code));
}

void NSocketNUDP::failLocked(int32_t code, NSmartPtr<NUDPSender>& senderToStop)
{
    // Only a connection fails; a failure after a disconnect or a first
    // failure changes nothing, so the first code is kept.
    if (m_state != Connecting && m_state != Connected)
        return;
    m_state = Failed;
    m_error = code == kNResultTimeout ? kNResultRFBClientConnectionTimeout : code;
    senderToStop = m_sender;
    signalBoth();
}

int32_t NSocketNUDP::state()
{
    NMutexLocker locker(m_mutex);
    return m_state;
}

int32_t NSocketNUDP::error()
{
    NMutexLocker locker(m_mutex);
    return m_error;
}

// The socket operations ----------------------------------------------------

void NSocketNUDP::description(NSmartPtr<NString>& out)
{
    NString::withCString("NSocketNUDP", out);
}

NResult NSocketNUDP::bind(NSocketEndpoint*)
{
    return NResult { kNResultNotImplemented };
}

NResult NSocketNUDP::connect(NSocketEndpoint* endpoint)
{
    if (!endpoint)
        return NResult { kNResultInvalidArguments };
    NSmartPtr<NUDPReceiver> receiver;
    {
        NMutexLocker locker(m_mutex);
        if (m_state != Idle)
            return NResult { kNResultFail };
        m_state = Connecting;
        m_remoteEndpoint = endpoint;
        makeSender(kWindow);
        m_sender->start();
        m_receiver = NMakeObject<NUDPReceiver>(m_udpSocket.get(), kSegmentSize);
        receiver = m_receiver;
    }
    // The receiver is called without our mutex: its thread takes its own
    // before ours.
    receiver->addTarget(this, endpoint);
    receiver->start();
    NMutexLocker locker(m_mutex);
    if (m_closed) {
        // Closed meanwhile, before the receiver knew us: we leave it here.
        locker.unlock();
        receiver->removeTarget(this);
        return NResult { kNResultCancelled };
    }
    m_sender->startConnect(uint32_t(m_recvQueue->freeWindow()));
    return NResult { kNResultSocketInProgress };
}

NResult NSocketNUDP::listen(int32_t)
{
    NSmartPtr<NUDPReceiver> receiver;
    {
        NMutexLocker locker(m_mutex);
        if (m_state != Idle)
            return NResult { kNResultFail };
        m_state = Listening;
        NMutableArray::create(m_acceptQueue);
        if (NRandom::systemRandomBytes(m_proofKey, sizeof m_proofKey) != 0)
            NLog(kModule, this, 2, "no system random bytes for the proofs of address");
        m_receiver = NMakeObject<NUDPReceiver>(m_udpSocket.get(), kSegmentSize);
        receiver = m_receiver;
    }
    // Without our mutex, as in connect.
    receiver->setDefaultTarget(this);
    receiver->start();
    NMutexLocker locker(m_mutex);
    if (m_closed) {
        locker.unlock();
        receiver->setDefaultTarget(nullptr);
        return NResult { kNResultCancelled };
    }
    return NResult { kNResultOK };
}

NResult NSocketNUDP::accept(NSmartPtr<NSocket>& out)
{
    out = nullptr;
    NMutexLocker locker(m_mutex);
    if (m_state != Listening || !m_acceptQueue || !m_acceptQueue->count())
        return NResult { kNResultFail };
    out = static_cast<NSocket*>(static_cast<NSocketNUDP*>(m_acceptQueue->objectAtIndexNoRetain(0)));
    m_acceptQueue->removeObjectAtIndex(0);
    return NResult { kNResultOK };
}

NResult NSocketNUDP::readChannelData(int64_t* channel, void* buffer, uint64_t size, uint64_t* count)
{
    *count = 0;
    NMutexLocker locker(m_mutex);
    // After the peer's disconnect, what arrived before it can still be read.
    bool drain = m_state == Disconnected && !m_closed;
    if (m_state != Connected && !drain) {
        if (m_state == Failed)
            return NResult { m_error };
        return NResult { kNResultFail };
    }
    bool windowUpdate = false;
    NUDPPacket ack;
    m_recvQueue->readData(channel, buffer, size, count, &windowUpdate, &ack);
    if (!*count)
        return NResult { drain ? kNResultFail : kNResultSocketEmpty };
    m_bytesRead += *count;
    if (!windowUpdate || drain || !m_sender)
        return NResult { kNResultOK };
    // Handed over under the mutex, as a packet's acknowledgement is: the
    // sender takes them in the order the queue built them.
    NResult result = m_sender->queueAck(ack, false, true);
    return result.failed() ? result : NResult { kNResultOK };
}

NResult NSocketNUDP::receive(void* buffer, uint64_t size, uint64_t* received, NSmartPtr<NSocketEndpoint>*)
{
    uint64_t count = 0;
    NResult result = readChannelData(nullptr, buffer, size, &count);
    if (received)
        *received = count;
    return result;
}

NResult NSocketNUDP::readMessage(int32_t* tag, int32_t* reserved, NSmartPtr<NData>& out)
{
    out = nullptr;
    if (reserved)
        *reserved = 0;
    NSmartPtr<NMutableData> message;
    NResult result = m_recvQueue->readMessage(tag, reserved, message);
    if (result.ok())
        out = message.get();
    return result;
}

NResult NSocketNUDP::sendMessage(int32_t tag, const void* bytes, uint64_t length, double seconds)
{
    NSmartPtr<NUDPSender> sender;
    {
        NMutexLocker locker(m_mutex);
        sender = m_sender;
    }
    if (sender) {
        NResult queued = sender->queueMessage(uint16_t(tag), bytes, length, seconds);
        if (queued.failed())
            NLog(kModule, this, 3, "message of %llu bytes not queued: %d", (unsigned long long)length,
                int(queued.m_code));
    }
    return NResult { kNResultOK };
}

// Room as long as less than the stream's nominal capacity waits. The ring
// itself grows when a write does not fit, so its own free space would let a
// writer that never waits grow it without bound.
bool NSocketNUDP::channelZeroHasSpace()
{
    return m_channelZeroStream && m_channelZeroStream->bufferedBytes() < kChannelBufferSize;
}

NResult NSocketNUDP::send(const void* bytes, uint64_t length, uint64_t* sent, NSocketEndpoint*)
{
    if (sent)
        *sent = 0;
    NMutexLocker locker(m_mutex);
    if (m_state == Failed)
        return NResult { m_error };
    if (m_state != Connected)
        return NResult { kNResultFail };
    if (!channelZeroHasSpace())
        return NResult { kNResultSocketInProgress };
    NResult written = m_channelZeroStream->write(bytes, length);
    if (written.failed())
        return written;
    if (sent)
        *sent = length;
    return NResult { kNResultOK };
}

NResult NSocketNUDP::read(void*, uint64_t, uint64_t* received, NSmartPtr<NSocketEndpoint>*)
{
    if (received)
        *received = 0;
    return NResult { kNResultNotImplemented };
}

NResult NSocketNUDP::write(const void*, uint64_t, uint64_t* sent, NSocketEndpoint*)
{
    if (sent)
        *sent = 0;
    return NResult { kNResultNotImplemented };
}

NResult NSocketNUDP::poll(bool*, bool*, double)
{
    return NResult { kNResultFail };
}

NResult NSocketNUDP::setTTL(int32_t)
{
    return NResult { kNResultNotImplemented };
}

NResult NSocketNUDP::ttl(int32_t*)
{
    return NResult { kNResultNotImplemented };
}

void NSocketNUDP::localEndpoint(NSmartPtr<NSocketEndpoint>& out)
{
    out = nullptr;
    if (m_udpSocket)
        m_udpSocket->localEndpoint(out);
}

void NSocketNUDP::remoteEndpoint(NSmartPtr<NSocketEndpoint>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_remoteEndpoint;
}

int NSocketNUDP::nativeHandle()
{
    return m_udpSocket ? m_udpSocket->nativeHandle() : -1;
}

uint64_t NSocketNUDP::bytesWritten()
{
    NMutexLocker locker(m_mutex);
    if (m_sender)
        m_bytesWrittenCache = m_sender->bytesTaken();
    return m_bytesWrittenCache;
}

// Waiting -----------------------------------------------------------------

NResult NSocketNUDP::pollReadWithTimeout(double seconds)
{
    NMutexLocker locker(m_mutex);
    bool unlimited = seconds < 0;
    double deadline = nudpSocketSecondsNow() + (unlimited ? 0 : seconds);
    for (;;) {
        if (m_closed)
            return NResult { kNResultCancelled };
        bool ready = false;
        switch (m_state) {
        case Connected:
            ready = m_recvQueue->hasReadable();
            break;
        case Disconnected:
            // What arrived before the peer's disconnect is read first.
            if (!m_recvQueue->hasReadable())
                return NResult { kNResultEOF };
            ready = true;
            break;
        case Listening:
            ready = m_acceptQueue && m_acceptQueue->count();
            break;
        default:
            NLog(kModule, this, 3, "pollReadWithTimeout: state %d, failing", int(m_state));
            return NResult { m_error ? m_error : kNResultFail };
        }
        if (ready)
            return NResult { kNResultOK };
        double remaining = deadline - nudpSocketSecondsNow();
        if (!unlimited && remaining <= 0)
            return NResult { kNResultSocketEmpty };
        NConditionWaitSeconds(&m_readCondition, &m_mutex.m_mutex, unlimited ? 1.0 : remaining);
        if (unlimited)
            continue;
        // One wait only: a wake-up before the data came answers "nothing
        // yet", and the caller polls again.
        if (m_closed)
            return NResult { kNResultCancelled };
        switch (m_state) {
        case Connected:
            return NResult { m_recvQueue->hasReadable() ? kNResultOK : kNResultSocketEmpty };
        case Disconnected:
            return NResult { m_recvQueue->hasReadable() ? kNResultOK : kNResultEOF };
        case Listening:
            return NResult { m_acceptQueue && m_acceptQueue->count() ? kNResultOK : kNResultSocketEmpty };
        case Failed:
            NLog(kModule, this, 3, "pollReadWithTimeout: error state, failing");
            return NResult { m_error };
        default:
            return NResult { kNResultSocketEmpty };
        }
    }
}

NResult NSocketNUDP::pollWriteWithTimeout(double seconds)
{
    NMutexLocker locker(m_mutex);
    if (m_closed)
        return NResult { kNResultCancelled };
    if (m_state == Disconnected)
        return NResult { kNResultEOF };
    if (m_state == Connected && channelZeroHasSpace())
        return NResult { kNResultOK };
    if (m_state != Connecting && m_state != Connected) {
        NLog(kModule, this, 3, "pollWriteWithTimeout: state %d, failing", int(m_state));
        return NResult { kNResultFail };
    }
    bool unlimited = seconds < 0;
    double deadline = nudpSocketSecondsNow() + (unlimited ? 0 : seconds);
    for (;;) {
        double remaining = unlimited ? kNUDPSocketWriteSlice : deadline - nudpSocketSecondsNow();
        if (remaining <= 0)
            return NResult { kNResultSocketInProgress };
        m_writeCondition->waitWithTimeout(m_mutex, remaining < kNUDPSocketWriteSlice ? remaining : kNUDPSocketWriteSlice);
        if (m_closed)
            return NResult { kNResultCancelled };
        switch (m_state) {
        case Connected:
            if (channelZeroHasSpace())
                return NResult { kNResultOK };
            break;
        case Disconnected:
            return NResult { kNResultEOF };
        case Failed:
            return NResult { m_error };
        default:
            break;
        }
    }
}

NResult NSocketNUDP::pollConnect(double seconds)
{
    // A refusal or time-out that came before the caller started waiting is
    // the connect's outcome, as one that comes during the wait is.
    {
        NMutexLocker locker(m_mutex);
        if (m_state == Failed && !m_closed)
            return NResult { m_error };
    }
    return pollWriteWithTimeout(seconds);
}

uint32_t NSocketNUDP::pollEvents(uint32_t requested)
{
    uint32_t events = 0;
    if (requested & kNPollEventRead) {
        NResult result = pollReadWithTimeout(0);
        if (result.m_code == kNResultOK)
            events |= kNPollEventRead;
        else if (result.m_code == kNResultEOF)
            events |= kNPollEventEnd;
        else if (result.m_code != kNResultSocketEmpty) {
            NLog(kModule, this, 3, "NSocketNUDP::pollEvents read error %d", int(result.m_code));
            events |= kNPollEventError;
        }
    }
    if (requested & kNPollEventWrite) {
        NResult result = pollWriteWithTimeout(0);
        if (result.m_code == kNResultOK)
            events |= kNPollEventWrite;
        else if (result.m_code == kNResultEOF)
            events |= kNPollEventEnd;
        else if (result.m_code != kNResultSocketInProgress) {
            NLog(kModule, this, 3, "NSocketNUDP::pollEvents write error %d", int(result.m_code));
            events |= kNPollEventError;
        }
    }
    return events;
}

// Closing ----------------------------------------------------------------

void NSocketNUDP::close()
{
    NMutexLocker locker(m_mutex);
    if (m_closed)
        return;
    NLog(kModule, this, 3, "%p destroy begin", static_cast<void*>(this));
    m_closed = true;
    signalBoth();
    int32_t previous = m_state;
    m_state = Disconnected;
    NSmartPtr<NUDPSender> sender = m_sender;
    NSmartPtr<NUDPReceiver> receiver = m_receiver;
    NSmartPtr<NSocketEndpoint> peer = m_remoteEndpoint;
    locker.unlock();

    if (sender)
        sender->stop();
    // The disconnect goes out before the receiver may close the UDP socket
    // (it does once its last connection has left). Once sendto has returned
    // the datagram is the kernel's, so the socket need not be kept longer.
    if (previous == Connected && peer)
        answer(NUDP_Disconnect, peer);
    if (receiver) {
        if (previous == Listening)
            receiver->setDefaultTarget(nullptr);
        else
            receiver->removeTarget(this);
    }
    wakeRunLoops();
    NLog(kModule, this, 3, "%p destroy finish", static_cast<void*>(this));
}

// Handlers of the receiver thread -------------------------------------------

void NSocketNUDP::onConnectRequest(const NUDPPacket& packet, NSocketEndpoint* peer)
{
    NMutexLocker locker(m_mutex);
    if (m_state == Connected) {
        NLog(kModule, this, 3, "conn request onto connected %d from %N", int(packet.counter), peer);
        answer(NUDP_ConnectAccepted, peer);
        return;
    }
    if (m_state != Listening) {
        NLog(kModule, this, 3, "connect request in wrong %d state", int(m_state));
        answer(NUDP_ConnectRefused, peer);
        return;
    }
    if (m_acceptQueue->count() >= kAcceptQueueLimit) {
        NLog(kModule, this, 2, "accept queue full, refusing %N", peer);
        answer(NUDP_ConnectRefused, peer);
        return;
    }
    // Nothing is made yet: the address may be forged. The peer's answer
    // to the keep-alive makes the connection (onStrangerPacket).
    NLog(kModule, this, 3, "conn request %d from %N", int(packet.counter), peer);
    answer(NUDP_ConnectAccepted, peer);
    sendProof(peer);
}

uint16_t NSocketNUDP::proofFor(NSocketEndpoint* peer)
{
    NSmartPtr<NString> text;
    peer->description(text);
    std::string shown = text ? text->stdString() : std::string();
    std::string input(reinterpret_cast<const char*>(m_proofKey), sizeof m_proofKey);
    input += shown;
    uint8_t digest[32] = {};
    if (NSHA::digestBytes(256, input.data(), input.size(), digest).failed())
        return 0;
    return uint16_t(digest[0] << 8 | digest[1]);
}

void NSocketNUDP::sendProof(NSocketEndpoint* peer)
{
    // A keep-alive: sequence 0, channel 0, no payload. The peer answers it
    // with an acknowledgement at once, echoing its transmission number.
    NUDPPacket probe = NUDPPacket::make(NUDP_Data);
    probe.sequence = 0;
    probe.channel = 0;
    probe.transmission = proofFor(peer);
    probe.payloadLength = 0;
    uint8_t buffer[NUDPPacket::kWriteBufferSize];
    uint64_t length = 0;
    if (probe.write(buffer, &length).failed())
        return;
    uint64_t sent = 0;
    NResult result = m_udpSocket->send(buffer, length, &sent, peer);
    if (result.failed())
        NLog(kModule, this, 3, "cannot send the proof of address to %N: %d", peer, int(result.m_code));
}

void NSocketNUDP::onStrangerPacket(const NUDPPacket& packet, NSocketEndpoint* peer)
{
    NMutexLocker locker(m_mutex);
    if (m_state != Listening || !peer)
        return;
    if (packet.type == NUDP_Ack) {
        // Anything but the echo of this peer's number proves nothing.
        if (packet.transmission != proofFor(peer))
            return;
        if (m_acceptQueue->count() >= kAcceptQueueLimit) {
            // The peer believes it is connected: it is told it is not.
            NLog(kModule, this, 2, "accept queue full, disconnecting %N", peer);
            answer(NUDP_Disconnect, peer);
            return;
        }
        NLog(kModule, this, 3, "%N proved its address", peer);
        acceptProvenPeer(peer, packet.freeWindow, packet.transmission);
        locker.unlock();
        wakeRunLoops();
        return;
    }
    bool carriesData = packet.type == NUDP_Data || NUDPPacket::isMessageType(packet.type);
    // Data of an old connection (one this side closed) gets nothing: it
    // must not become a connection in the middle of its stream.
    if (carriesData && packet.sequence <= kProofSequenceLimit)
        sendProof(peer);
}

void NSocketNUDP::acceptProvenPeer(NSocketEndpoint* peer, uint32_t window, uint16_t proof)
{
    NSmartPtr<NObject> copied;
    peer->copy(copied);
    NSmartPtr<NSocketEndpoint> kept(NCast<NSocketEndpoint>(copied.get()));
    if (!kept)
        return;
    // The window the peer announced in its acknowledgement is its free
    // receive space, as its request's was.
    NSmartPtr<NSocketNUDP> connection(new NSocketNUDP(m_udpSocket.get(), m_receiver.get(), kept, window, proof));
    m_acceptQueue->addObject(connection.get());
    m_receiver->addTarget(connection.get(), kept);
    pthread_cond_broadcast(&m_readCondition);
}

void NSocketNUDP::onConnectAccepted(const NUDPPacket& packet, NSocketEndpoint*)
{
    NMutexLocker locker(m_mutex);
    if (m_state != Connecting) {
        NLog(kModule, this, 3, "wrong state %d for connAccepted", int(m_state));
        return;
    }
    m_sender->setWindowLimit(nudpSocketWindowLimit(packet.window));
    m_sender->connectDone();
    m_state = Connected;
    m_writeCondition->broadcast();
    locker.unlock();
    wakeRunLoops();
}

void NSocketNUDP::onConnectRefused(const NUDPPacket&, NSocketEndpoint*)
{
    NMutexLocker locker(m_mutex);
    if (m_state != Connecting)
        return;
    NSmartPtr<NUDPSender> sender;
    failLocked(kNResultSocketConnectionRefused, sender);
    locker.unlock();
    // Nothing is left to send: the handshake is not repeated.
    if (sender)
        sender->stop();
    wakeRunLoops();
}

void NSocketNUDP::onData(const NUDPPacket& packet)
{
    onData(packet, packet.payload);
}

void NSocketNUDP::onData(const NUDPPacket& packet, const uint8_t* payload)
{
    NMutexLocker locker(m_mutex);
    if (m_state != Connected) {
        NLog(kModule, this, 3, "wrong state %d for data receive", int(m_state));
        return;
    }
    bool readable = false;
    bool keepAlive = false;
    NUDPPacket ack;
    m_recvQueue->insert(packet, payload, &readable, &ack, &keepAlive);
    // Readers hear of it once for the receiver's whole batch.
    if (readable)
        m_readableNews.store(true, std::memory_order_relaxed);
    if (m_beforeAckHandOver)
        m_beforeAckHandOver();
    // Every packet's acknowledgement goes to the sender, which writes it at
    // once or paces it. Under the mutex, as a read's window update is: a
    // read that came in between would build a newer acknowledgement (the
    // window after the read), which this older one must not follow.
    NResult queued = m_sender->queueAck(ack, keepAlive, false);
    (void)queued;
}

void NSocketNUDP::onShift(const NUDPPacket& packet)
{
    NMutexLocker locker(m_mutex);
    if (m_state != Connected)
        return;
    bool readable = false;
    NUDPPacket ack;
    m_recvQueue->shift(packet, &readable, &ack);
    if (readable)
        m_readableNews.store(true, std::memory_order_relaxed);
    NResult queued = m_sender->queueAck(ack, false, false);
    (void)queued;
}

void NSocketNUDP::announceReadable()
{
    if (!m_readableNews.exchange(false, std::memory_order_relaxed))
        return;
    // Without the mutex: a woken reader takes it at once. The data went in
    // under the mutex, so a reader that looked before is in its wait by now
    // and this reaches it.
    pthread_cond_broadcast(&m_readCondition);
    wakeRunLoops();
}

void NSocketNUDP::onAck(const NUDPPacket& packet)
{
    NSmartPtr<NUDPSender> sender;
    {
        NMutexLocker locker(m_mutex);
        if (m_state != Connected)
            return;
        sender = m_sender;
    }
    sender->onAck(packet);
}

void NSocketNUDP::onDisconnect(const NUDPPacket&)
{
    NMutexLocker locker(m_mutex);
    if (m_state == Listening) {
        NLog(kModule, this, 3, "wrong state %d for disconnect", int(m_state));
        return;
    }
    NLog(kModule, this, 3, "got disconnect packet");
    NSmartPtr<NUDPSender> sender;
    if (m_state != Failed && m_state != Disconnected) {
        m_state = Disconnected;
        // Nobody is left to take what the sender holds, nor to answer its
        // retransmissions.
        sender = m_sender;
    }
    signalBoth();
    locker.unlock();
    if (sender)
        sender->stop();
    wakeRunLoops();
}

void NSocketNUDP::onReceiverFailed(int32_t code)
{
    NLog(kModule, this, 3, "receiver failed %d", int(code));
    NSmartPtr<NUDPSender> sender;
    {
        NMutexLocker locker(m_mutex);
        failLocked(code, sender);
    }
    if (sender)
        sender->stop();
    wakeRunLoops();
}

void NSocketNUDP::onSenderFailed(int32_t code)
{
    NLog(kModule, this, 3, "sender failed %d", int(code));
    NSmartPtr<NUDPSender> sender;
    {
        NMutexLocker locker(m_mutex);
        failLocked(code, sender);
    }
    if (sender)
        sender->stop();
    wakeRunLoops();
}

// Channels, messages, statistics, encryption --------------------------------

void NSocketNUDP::channelOutputStream(int64_t channel, NSmartPtr<NOutputStream>& out)
{
    out = nullptr;
    if (channel < 0 || channel > 255)
        return;
    NMutexLocker locker(m_mutex);
    if (!m_sender)
        return;
    NSmartPtr<NUDPDestStream> stream;
    m_sender->streamForChannel(uint8_t(channel), m_writeCondition.get(), kChannelBufferSize, stream);
    out = stream.get();
}

void NSocketNUDP::outputBudget(NSmartPtr<QVPOutputBudget>& out)
{
    out = nullptr;
    NMutexLocker locker(m_mutex);
    if (m_sender)
        m_sender->outputBudget(out);
}

NNetworkRate NSocketNUDP::rateInfo()
{
    NSmartPtr<NUDPSender> sender;
    {
        NMutexLocker locker(m_mutex);
        sender = m_sender;
    }
    if (sender)
        return sender->statistics();
    NNetworkRate rate;
    rate.timestamp = NTime::now();
    return rate;
}

NResult NSocketNUDP::enableReadEncryption(NData* key)
{
    NLog(kModule, this, 3, "enabling read encryption");
    return m_recvQueue->setKey(key);
}

NResult NSocketNUDP::enableWriteEncryption(NData* key)
{
    NLog(kModule, this, 3, "enabling write encryption");
    NSmartPtr<NUDPSender> sender;
    {
        NMutexLocker locker(m_mutex);
        sender = m_sender;
    }
    if (!sender)
        return NResult { kNResultOK };
    return sender->setEncryptionKey(key);
}

NResult NSocketNUDP::flush()
{
    NSmartPtr<NUDPSender> sender;
    {
        NMutexLocker locker(m_mutex);
        sender = m_sender;
    }
    if (!sender)
        return NResult { kNResultOK };
    return sender->waitUntilSent();
}

// Tests --------------------------------------------------------------------

void NSocketNUDP::senderForTesting(NSmartPtr<NUDPSender>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_sender;
}

void NSocketNUDP::setBeforeAckHandOverForTesting(std::function<void()> hook)
{
    NMutexLocker locker(m_mutex);
    m_beforeAckHandOver = std::move(hook);
}

void NSocketNUDP::receiverForTesting(NSmartPtr<NUDPReceiver>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_receiver;
}

void NSocketNUDP::recvQueueForTesting(NSmartPtr<NUDPRecvQueue>& out)
{
    out = m_recvQueue;
}

uint64_t NSocketNUDP::acceptQueueCountForTesting()
{
    NMutexLocker locker(m_mutex);
    return m_acceptQueue ? m_acceptQueue->count() : 0;
}

// The factory ----------------------------------------------------------------

void NUDPSocketFactory::newSocket(int32_t addressType, NSmartPtr<NSocket>& out)
{
    NSmartPtr<NSocketNUDP> socket;
    NSocketNUDP::create(addressType, socket);
    out = socket.get();
}
