#pragma once

#include <atomic>
#include <cstdint>

#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/thread/MRunLoopSource.h"

// The socket over the system's BSD sockets. Its descriptor is a native
// run-loop source, watched by the loop's poller directly. Every wait polls the
// socket together with a private wake pipe, which close() writes to, so a
// close from any thread ends every wait at once with -3. Writes never raise
// SIGPIPE.
//
// Sends, receives and waits use the descriptor without the lock; close()
// shuts the socket down, which returns such a call at once, and closes the
// descriptor only after the last of them has left it, so that a number the
// system hands out again never takes bytes meant for this socket.
class NSocketPosix : public NServerSocket, public MRunLoopSourceNative {
    N_CLASS(NSocketPosix, NServerSocket, MRunLoopSourceNative)
public:
    // Takes over `descriptor` (made for `protocol`: 6 TCP, 17 UDP, 1 ICMP, 0
    // unix); -1 makes a closed socket.
    NSocketPosix(int descriptor, int protocol);
    ~NSocketPosix() override;

    // A new socket per the creation table (see NSocket::create); null for a
    // combination that has none. `reuseAddress` applies to stream sockets.
    static void createWithType(int32_t addressType, int32_t kind, bool reuseAddress, NSmartPtr<NSocketPosix>& out);

    NResult bind(NSocketEndpoint* endpoint) override;
    NResult connect(NSocketEndpoint* endpoint) override;
    NResult receive(void* buffer, uint64_t size, uint64_t* received, NSmartPtr<NSocketEndpoint>* sender) override;
    NResult send(const void* bytes, uint64_t length, uint64_t* sent, NSocketEndpoint* destination) override;
    NResult receiveBatch(NSocketDatagram* datagrams, uint64_t count, uint64_t* filled) override;
    NResult setReceiveCoalescing(bool on) override;
    NResult sendBatch(const NSocketDatagram* datagrams, uint64_t count, NSocketEndpoint* destination, uint64_t* sent) override;
    NResult sendGathered(const NOutputPiece* pieces, uint64_t count, uint64_t* sent) override;
    NResult pollConnect(double seconds) override;
    NResult pollReadWithTimeout(double seconds) override;
    NResult pollWriteWithTimeout(double seconds) override;
    NResult poll(bool* readable, bool* writable, double seconds) override;
    void localEndpoint(NSmartPtr<NSocketEndpoint>& out) override;
    void remoteEndpoint(NSmartPtr<NSocketEndpoint>& out) override;
    NResult setBroadcast(int32_t on) override;
    NResult setMulticastTTL(int32_t ttl) override;
    NResult joinMulticastGroup(uint32_t group, uint32_t interfaceAddress) override;
    NResult leaveMulticastGroup(uint32_t group, uint32_t interfaceAddress) override;
    void close() override;
    int nativeHandle() override;
    // Without the lock: the run loop asks for it while holding its own.
    int descriptor() override;

    int32_t receiveBufferSize() override;
    NResult setReceiveBufferSize(int32_t size) override;
    int32_t sendBufferSize() override;
    NResult setSendBufferSize(int32_t size) override;
    NResult roundTripEstimate(int64_t* smoothed, int64_t* deviation) override;
    bool keepAlive() override;
    NResult setKeepAlive(bool on) override;
    int32_t keepAliveIdle() override;
    NResult setKeepAliveIdle(int32_t seconds) override;
    int32_t keepAliveInterval() override;
    NResult setKeepAliveInterval(int32_t seconds) override;
    int32_t keepAliveCount() override;
    NResult setKeepAliveCount(int32_t count) override;
    int32_t receiveLowWatermark() override;
    int32_t sendLowWatermark() override;
    NResult setNoClose() override;
    NResult setBlocking(bool blocking) override;
    NResult setReceiveTimeout(double seconds) override;
    NResult setSendTimeout(double seconds) override;
    NResult setNoDelay() override;
    NResult noDelay(bool* on) override;
    int64_t bytesAvailable() override;
    int64_t bytesUnsent() override;
    NResult setTTL(int32_t ttl) override;
    NResult ttl(int32_t* ttl) override;

    NResult listen(int32_t backlog) override;
    NResult accept(NSmartPtr<NSocket>& out) override;

    // "<NSocketPosix[tr N tw M][peer P][name L][wp U]]".
    void description(NSmartPtr<NString>& out) override;

private:
    enum class Wait : uint8_t { Read, Write, Connect, Either };

    // Set in m_descriptorUsers once close() has begun: no new use starts.
    static constexpr uint32_t kDescriptorClosing = 0x80000000u;
    // One call's use of the descriptor without the lock, from before it
    // reads the descriptor to after its last system call on it. fd() is -1
    // when the socket is closed or closing. A use never takes the lock
    // (close() holds it while it waits for the uses to end).
    class DescriptorUse {
    public:
        explicit DescriptorUse(NSocketPosix* socket);
        ~DescriptorUse() { end(); }
        DescriptorUse(const DescriptorUse&) = delete;
        DescriptorUse& operator=(const DescriptorUse&) = delete;
        int fd() const { return m_fd; }
        // Ends the use early; errno is kept.
        void end();

    private:
        NSocketPosix* m_socket;
        int m_fd;
    };

    NResult waitFor(Wait kind, bool* readable, bool* writable, double seconds);
    NResult makeWakePipe();
    void closeWakePipe();
    NResult socketError();
    // Closes the descriptor (shut down first for TCP, or while a use is
    // under way) once no use is left, unless noClose is set.
    void releaseDescriptor();
    NResult setIntOption(int level, int name, int value);
    bool intOption(int level, int name, int* value);
    // The option's value, 0 when it cannot be read.
    int32_t intOptionOrZero(int level, int name);
    NResult setTimeOption(int name, double seconds);
    NResult setBufferSize(int name, int32_t size);
    // IP_ADD_MEMBERSHIP or IP_DROP_MEMBERSHIP for the group on the interface.
    NResult setMembership(int option, uint32_t group, uint32_t interfaceAddress);
    NResult sendBatchOnce(const NSocketDatagram* datagrams, uint64_t count, const void* to, uint64_t toLength,
        bool offload, uint64_t* sent, int* error);

    std::atomic<int> m_fd;
    // The uses under way, and kDescriptorClosing.
    std::atomic<uint32_t> m_descriptorUsers { 0 };
    int m_wakePipe[2] = { -1, -1 };
    NSmartPtr<NSocketEndpoint> m_remoteEndpoint;
    bool m_cancelled = false;
    int m_protocol;
    bool m_noClose = false;
    // Whether sendBatch may hand runs of equal datagrams to the system as one
    // (UDP segmentation offload); cleared when the system refuses it.
    std::atomic<bool> m_segmentOffload { true };
};
