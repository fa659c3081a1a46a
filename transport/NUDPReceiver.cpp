#include "transport/NUDPReceiver.h"

#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/NThread.h"
#include "transport/NSocketNUDP.h"
#include "transport/NUDPPacket.h"

#define kModule "NUDPReceiver"

namespace {

// Datagrams handled in one go before the mutex is let go for a moment, so
// that sockets adding or removing themselves are not starved by a flood.
constexpr int kNUDPReceiverBatch = 256;

} // namespace

NUDPReceiver::NUDPReceiver(NSocket* udpSocket, uint64_t segmentSize)
    : m_udpSocket(udpSocket)
    , m_segmentSize(segmentSize)
{
    NSocketEndpoint::createIPv4(0, 0, m_sourceEndpoint);
}

NUDPReceiver::~NUDPReceiver()
{
    stop();
    for (uint64_t i = 0; i < m_peers.count; ++i)
        m_peers.items[i]->release();
    m_peers.freeStorage();
    m_targets.freeStorage();
}

void NUDPReceiver::start()
{
    NMutexLocker locker(m_mutex);
    if (m_started || m_stopping)
        return;
    m_started = true;
    m_running = true;
    // The thread keeps the receiver alive until its body returns.
    retain();
    NThread::create(NSelectorWithTarget::create(this, &NUDPReceiver::threadMain), "NUDPReceiver", false, m_thread);
    m_thread->start();
}

void NUDPReceiver::stop()
{
    NSmartPtr<NThread> thread;
    {
        NMutexLocker locker(m_mutex);
        if (m_stopping)
            return;
        m_stopping = true;
        // Ends the thread's wait.
        if (m_udpSocket)
            m_udpSocket->close();
        thread = m_thread;
        if (thread)
            thread->cancel();
    }
    if (!thread)
        return;
    NSmartPtr<NThread> current;
    NThread::currentThread(current);
    if (current.get() != thread.get())
        thread->join();
}

bool NUDPReceiver::isRunning()
{
    NMutexLocker locker(m_mutex);
    return m_running;
}

uint64_t NUDPReceiver::targetCount()
{
    NMutexLocker locker(m_mutex);
    return m_targets.count;
}

void NUDPReceiver::addTarget(NSocketNUDP* socket, NSocketEndpoint* peer)
{
    if (!socket || !peer)
        return;
    NMutexLocker locker(m_mutex);
    peer->retain();
    m_targets.append(socket);
    m_peers.append(peer);
}

void NUDPReceiver::removeTarget(NSocketNUDP* socket)
{
    {
        NMutexLocker locker(m_mutex);
        for (uint64_t i = 0; i < m_targets.count; ++i) {
            if (m_targets.items[i] != socket)
                continue;
            m_peers.items[i]->release();
            m_targets.removeAt(i);
            m_peers.removeAt(i);
            break;
        }
    }
    stopIfUnused();
}

void NUDPReceiver::setDefaultTarget(NSocketNUDP* socket)
{
    {
        NMutexLocker locker(m_mutex);
        m_defaultTarget = socket;
    }
    if (!socket)
        stopIfUnused();
}

void NUDPReceiver::stopIfUnused()
{
    {
        NMutexLocker locker(m_mutex);
        if (!m_started || m_targets.count || m_defaultTarget)
            return;
    }
    stop();
}

void NUDPReceiver::threadMain()
{
    // Adopts the reference start() took for the thread.
    NSmartPtr<NUDPReceiver> keepAlive = NSmartPtr<NUDPReceiver>::adopt(this);
    NMutexLocker locker(m_mutex);
    NResult result { kNResultOK };
    uint8_t buffer[kDatagramBufferSize];
    while (!m_stopping && !NThread::isCurrentThreadCancelled()) {
        NSmartPtr<NSocket> udpSocket = m_udpSocket;
        locker.unlock();
        result = udpSocket->pollReadWithTimeout(kWaitSeconds);
        locker.relock();
        if (m_stopping)
            break;
        if (result.failed() && result.m_code != kNResultSocketEmpty) {
            NLog(kModule, this, 3, "NUDPReceiver error %d", int(result.m_code));
            break;
        }
        int handled = 0;
        for (;;) {
            if (handled == kNUDPReceiverBatch) {
                // Let sockets that wait for the mutex in.
                locker.unlock();
                locker.relock();
                handled = 0;
                if (m_stopping)
                    break;
            }
            uint64_t received = 0;
            result = udpSocket->receive(buffer, sizeof buffer, &received, &m_sourceEndpoint);
            // An empty datagram reads as the end of a stream: anyone could
            // end every connection on the socket with one. It is only a
            // malformed packet.
            if (result.m_code == kNResultEOF) {
                NLog(kModule, this, 3, "depacketize failed, ignoring packet");
                ++handled;
                continue;
            }
            if (result.failed())
                break;
            ++handled;
            handleDatagram(buffer, received, m_sourceEndpoint);
            if (m_stopping)
                break;
        }
        if (m_stopping)
            break;
        if (result.failed() && result.m_code != kNResultSocketEmpty && result.m_code != kNResultSocketResetByPeer) {
            NLog(kModule, this, 3, "NUDPReceiver error %d", int(result.m_code));
            break;
        }
        result = NResult { kNResultOK };
    }
    m_running = false;
    // Everything registered learns that no packet will come any more; a
    // receiver stopped on purpose has no targets left.
    std::vector<NSmartPtr<NSocketNUDP>> targets;
    if (!m_stopping && result.failed()) {
        for (uint64_t i = 0; i < m_targets.count; ++i) {
            if (m_targets.items[i]->retainUnlessReleased())
                targets.push_back(NSmartPtr<NSocketNUDP>::adopt(m_targets.items[i]));
        }
    }
    locker.unlock();
    for (const NSmartPtr<NSocketNUDP>& target : targets)
        target->onReceiverFailed(result.m_code);
}

void NUDPReceiver::handleDatagram(const uint8_t* bytes, uint64_t length, NSocketEndpoint* source)
{
    NMutexLocker locker(m_mutex);
    NUDPPacket packet;
    if (packet.read(bytes, length, NUDPPacket::kReadCapacity).failed()) {
        NLog(kModule, this, 3, "depacketize failed, ignoring packet");
        return;
    }
    dispatch(packet, source);
}

void NUDPReceiver::dispatch(const NUDPPacket& packet, NSocketEndpoint* source)
{
    NSocketNUDP* target = nullptr;
    for (uint64_t i = 0; i < m_targets.count && !target; ++i) {
        if (m_peers.items[i]->isEqual(source))
            target = m_targets.items[i];
    }
    if (!target)
        target = m_defaultTarget;
    if (!target) {
        NLog(kModule, this, 3, "no target for packet of type %d from %N, ignoring", int(packet.type), source);
        return;
    }
    // A socket whose last reference is gone is on its way out: it removes
    // itself as soon as this dispatch lets the mutex go.
    if (!target->retainUnlessReleased())
        return;
    NSmartPtr<NSocketNUDP> held = NSmartPtr<NSocketNUDP>::adopt(target);
    switch (packet.type) {
    case NUDP_ConnectRequest:
    case NUDP_ConnectAccepted:
    case NUDP_ConnectRefused: {
        NSmartPtr<NObject> copied;
        source->copy(copied);
        NSmartPtr<NSocketEndpoint> peer(static_cast<NSocketEndpoint*>(copied.get()));
        if (packet.type == NUDP_ConnectRequest)
            held->onConnectRequest(packet, peer);
        else if (packet.type == NUDP_ConnectAccepted)
            held->onConnectAccepted(packet, peer);
        else
            held->onConnectRefused(packet, peer);
        break;
    }
    case NUDP_Data:
    case NUDP_MessageFirst:
    case NUDP_MessageMiddle:
    case NUDP_MessageLast:
    case NUDP_MessageWhole:
        held->onData(packet);
        break;
    case NUDP_Ack:
        held->onAck(packet);
        break;
    case NUDP_Disconnect:
        held->onDisconnect(packet);
        break;
    case NUDP_ShiftSeqNum:
        held->onShift(packet);
        break;
    default:
        break;
    }
}
