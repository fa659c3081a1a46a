#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/net/NSocket.h"
#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NSocket;
class NSocketEndpoint;
class NSocketNUDP;
class NThread;
struct NUDPPacket;

// Reads one UDP socket for every reliable UDP connection on it: its thread,
// "NUDPReceiver", waits for datagrams, parses each into a packet and hands it
// to the connection whose peer sent it, or to the default target (a listening
// socket) when no connection claims the peer.
//
// The receiver's mutex is held by the thread while it reads and dispatches
// (handlers take the socket's mutex inside it) and released while it waits.
// Targets are not retained: each socket removes itself before it goes away,
// and a socket whose last reference is already gone is passed over. The
// thread keeps the receiver alive while it runs; it ends when the UDP socket
// fails, or when the last target leaves (stop), and it is the receiver that
// closes the UDP socket.
class NUDPReceiver : public NObject {
    N_CLASS(NUDPReceiver, NObject)
public:
    static constexpr uint64_t kDatagramBufferSize = 2048;
    // With receive coalescing a slot takes the largest datagram there is.
    static constexpr uint64_t kCoalescedBufferSize = 65536;
    static constexpr double kWaitSeconds = 60.0;

    NUDPReceiver(NSocket* udpSocket, uint64_t segmentSize);
    ~NUDPReceiver() override;

    // Starts the thread once.
    void start();
    // Closes the UDP socket and ends the thread (waits for it unless called
    // on it). Final.
    void stop();

    void addTarget(NSocketNUDP* socket, NSocketEndpoint* peer);
    // Removes the socket and its peer; unknown sockets are ignored. When no
    // target and no default target remain, the receiver stops.
    void removeTarget(NSocketNUDP* socket);
    // The listening socket, or null (which also stops the receiver when no
    // other target remains).
    void setDefaultTarget(NSocketNUDP* socket);

    uint64_t targetCount();
    bool isRunning();

    // One datagram as the thread handles it (tests drive dispatch directly).
    void handleDatagram(const uint8_t* bytes, uint64_t length, NSocketEndpoint* source);

private:
    void threadMain();
    // One datagram with m_mutex held. `target` is the connection found for
    // the previous datagram of the same source (null: none yet); it is
    // looked up when null and kept for the next one.
    void handleLocked(const uint8_t* bytes, uint64_t length, NSocketEndpoint* source, NSmartPtr<NSocketNUDP>& target);
    // The socket a packet from `source` goes to, retained; null when none
    // takes it.
    NSmartPtr<NSocketNUDP> targetFor(const NUDPPacket& packet, NSocketEndpoint* source);
    // `payload`: the packet's payload bytes, in the datagram or the packet.
    void dispatch(NSocketNUDP* target, const NUDPPacket& packet, const uint8_t* payload, NSocketEndpoint* source);
    void stopIfUnused();
    bool updateSource(const NSocketDatagram& slot);
    void makeSlots(uint64_t count, uint64_t size);
    // Tells each socket fed since the last call to wake its readers (m_mutex
    // held).
    void announceReadable();
    void handleSlot(const NSocketDatagram& slot);

    NMutexInlineRec m_mutex;
    NSmartPtr<NSocket> m_udpSocket;
    uint64_t m_segmentSize;
    NSmartPtr<NSocketEndpoint> m_sourceEndpoint;
    // The system address m_sourceEndpoint was last filled from.
    uint8_t m_sourceAddress[128] = {};
    uint32_t m_sourceAddressLength = 0;
    // The thread's batch: the slots and the bytes behind them.
    std::vector<uint8_t> m_slotBytes;
    std::vector<NSocketDatagram> m_slots;
    uint64_t m_slotSize = 0;
    // Sockets handed data or shift packets in the batch being handled.
    std::vector<NSmartPtr<NSocketNUDP>> m_fed;
    NSmartPtr<NThread> m_thread;
    bool m_started = false;
    bool m_stopping = false;
    bool m_running = false;
    NSocketNUDP* m_defaultTarget = nullptr;
    NGrowableArray<NSocketNUDP*> m_targets = NGrowableArray<NSocketNUDP*>::make(NGrowableArray<NSocketNUDP*>::kGrowable);
    NGrowableArray<NSocketEndpoint*> m_peers = NGrowableArray<NSocketEndpoint*>::make(NGrowableArray<NSocketEndpoint*>::kGrowable);
};
