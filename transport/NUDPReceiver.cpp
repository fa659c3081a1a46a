#include "transport/NUDPReceiver.h"

#include <algorithm>
#include <cstring>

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
// Datagrams read by one system call: single datagrams, or, with receive
// coalescing, slots of many each.
constexpr uint64_t kNUDPReceiverSlots = 64;
constexpr uint64_t kNUDPReceiverCoalescedSlots = 16;

} // namespace

NUDPReceiver::NUDPReceiver(NSocket* udpSocket, uint64_t segmentSize)
    : m_udpSocket(udpSocket)
    , m_segmentSize(segmentSize)
{
    NSocketEndpoint::createIPv4(0, 0, m_sourceEndpoint);
    // Datagrams that a peer sent together (a run segmented by its system)
    // then arrive as one, and the system's work is per run, not per
    // datagram.
    if (m_udpSocket && m_udpSocket->setReceiveCoalescing(true).ok())
        makeSlots(kNUDPReceiverCoalescedSlots, kCoalescedBufferSize);
    else
        makeSlots(kNUDPReceiverSlots, kDatagramBufferSize);
}

void NUDPReceiver::makeSlots(uint64_t count, uint64_t size)
{
    m_slotSize = size;
    m_slotBytes.resize(count * size);
    m_slots.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
        m_slots[i].bytes = m_slotBytes.data() + i * size;
        m_slots[i].length = size;
    }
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
        // Datagrams come in batches of one system call each; every packet is
        // handed to its connection, which acknowledges it, as it comes.
        int handled = 0;
        for (;;) {
            if (handled >= kNUDPReceiverBatch) {
                // Let sockets that wait for the mutex in.
                announceReadable();
                locker.unlock();
                locker.relock();
                handled = 0;
                if (m_stopping)
                    break;
            }
            uint64_t filled = 0;
            result = udpSocket->receiveBatch(m_slots.data(), m_slots.size(), &filled);
            if (result.failed())
                break;
            for (uint64_t i = 0; i < filled && !m_stopping; ++i) {
                NSocketDatagram& slot = m_slots[i];
                ++handled;
                handleSlot(slot);
                slot.length = m_slotSize;
                slot.segmentSize = 0;
            }
            // One wake of a connection's readers per batch, not per packet.
            announceReadable();
            if (m_stopping)
                break;
        }
        announceReadable();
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

// The datagrams of one slot: one, or a run the system joined, each of the
// segment size but the last. They all come from the slot's address, so the
// connection they go to is looked up once for the slot (again after a
// connection packet, which may add or end one).
void NUDPReceiver::handleSlot(const NSocketDatagram& slot)
{
    // An empty datagram reads as the end of a stream: anyone could end every
    // connection on the socket with one. It is only a malformed packet.
    if (!slot.length) {
        NLog(kModule, this, 3, "depacketize failed, ignoring packet");
        return;
    }
    if (!updateSource(slot))
        return;
    const uint8_t* bytes = static_cast<const uint8_t*>(slot.bytes);
    uint64_t step = slot.segmentSize ? slot.segmentSize : slot.length;
    NSmartPtr<NSocketNUDP> target;
    for (uint64_t offset = 0; offset < slot.length && !m_stopping; offset += step)
        handleLocked(bytes + offset, std::min(step, slot.length - offset), m_sourceEndpoint, target);
}

// The source endpoint takes the slot's address; it is refilled only when
// the address differs from the previous datagram's. False for an address it
// cannot take (the datagram is ignored).
bool NUDPReceiver::updateSource(const NSocketDatagram& slot)
{
    if (!slot.addressLength)
        return true;
    if (slot.addressLength == m_sourceAddressLength
        && std::memcmp(slot.address, m_sourceAddress, slot.addressLength) == 0)
        return true;
    m_sourceAddressLength = 0;
    if (slot.addressLength > sizeof m_sourceAddress || m_sourceEndpoint->setFromSockaddr(slot.address, slot.addressLength).failed()) {
        NLog(kModule, this, 3, "datagram from an unknown address family, ignoring");
        return false;
    }
    std::memcpy(m_sourceAddress, slot.address, slot.addressLength);
    m_sourceAddressLength = slot.addressLength;
    return true;
}

void NUDPReceiver::handleDatagram(const uint8_t* bytes, uint64_t length, NSocketEndpoint* source)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NSocketNUDP> target;
    handleLocked(bytes, length, source, target);
    target = nullptr;
    announceReadable();
}

void NUDPReceiver::announceReadable()
{
    for (const NSmartPtr<NSocketNUDP>& socket : m_fed)
        socket->announceReadable();
    // A socket whose last reference this was removes itself now, under our
    // mutex, which this thread holds.
    m_fed.clear();
}

void NUDPReceiver::handleLocked(const uint8_t* bytes, uint64_t length, NSocketEndpoint* source,
    NSmartPtr<NSocketNUDP>& target)
{
    // The payload of data and message packets stays in the datagram until
    // the receive queue copies it into the record that keeps it; the other
    // types are read whole (an acknowledgement's runs are its payload).
    NUDPPacket packet;
    const uint8_t* payload = nullptr;
    bool carriesData = length && (bytes[0] == NUDP_Data || NUDPPacket::isMessageType(bytes[0]));
    NResult read = carriesData ? packet.readHeader(bytes, length, NUDPPacket::kReadCapacity, &payload)
                               : packet.read(bytes, length, NUDPPacket::kReadCapacity);
    if (read.failed()) {
        NLog(kModule, this, 3, "depacketize failed, ignoring packet");
        return;
    }
    bool connection = packet.type == NUDP_ConnectRequest || packet.type == NUDP_ConnectAccepted
        || packet.type == NUDP_ConnectRefused || packet.type == NUDP_Disconnect;
    if (connection || !target)
        target = targetFor(packet, source);
    if (!target)
        return;
    if (!connection && target.get() == m_defaultTarget) {
        // No connection claims the peer: the listener takes its proof of
        // address, or answers a peer whose proof was lost.
        target->onStrangerPacket(packet, source);
        target = nullptr;
        return;
    }
    dispatch(target.get(), packet, payload ? payload : packet.payload, source);
    // Data and shifts may make something readable: the socket's readers are
    // woken once the batch is handled.
    if (carriesData || packet.type == NUDP_ShiftSeqNum) {
        if (std::find(m_fed.begin(), m_fed.end(), target) == m_fed.end())
            m_fed.push_back(target);
    }
    // A connection packet may have added or ended a connection of this peer.
    if (connection)
        target = nullptr;
}

NSmartPtr<NSocketNUDP> NUDPReceiver::targetFor(const NUDPPacket& packet, NSocketEndpoint* source)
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
        return nullptr;
    }
    // A socket whose last reference is gone is on its way out: it removes
    // itself as soon as the receiver lets its mutex go.
    if (!target->retainUnlessReleased())
        return nullptr;
    return NSmartPtr<NSocketNUDP>::adopt(target);
}

void NUDPReceiver::dispatch(NSocketNUDP* held, const NUDPPacket& packet, const uint8_t* payload,
    NSocketEndpoint* source)
{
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
        held->onData(packet, payload);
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
