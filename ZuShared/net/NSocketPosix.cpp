#include "ZuShared/net/NSocketPosix.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "ZuShared/collections/NTime.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "NSocketPosix"

namespace {

// The structure a receive or a send to a destination uses: room for every
// family.
constexpr size_t kSocketAddressRoom = sizeof(sockaddr_storage);

bool socketWouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// poll()'s time-out in milliseconds: negative waits without limit, anything
// else is truncated to whole milliseconds (NaN counts as no time).
int socketPollMilliseconds(double seconds)
{
    if (std::isnan(seconds))
        return 0;
    if (seconds < 0)
        return -1;
    double milliseconds = seconds * 1000.0;
    return milliseconds >= double(INT_MAX) ? INT_MAX : int(milliseconds);
}

int64_t socketNowMilliseconds()
{
    return NTime::now() / 1000;
}

} // namespace

NSocketPosix::NSocketPosix(int descriptor, int protocol)
    : m_fd(descriptor)
    , m_protocol(protocol)
{
}

NSocketPosix::~NSocketPosix()
{
    releaseDescriptor();
    closeWakePipe();
}

void NSocketPosix::createWithType(int32_t addressType, int32_t kind, bool reuseAddress, NSmartPtr<NSocketPosix>& out)
{
    out = nullptr;
    int family;
    int type;
    int protocol;
    if (addressType == kNSocketAddressTypeUnix) {
        family = AF_UNIX;
        type = SOCK_STREAM;
        protocol = 0;
    } else if (addressType == kNSocketAddressTypeIPv4 || addressType == kNSocketAddressTypeIPv6) {
        family = addressType == kNSocketAddressTypeIPv4 ? AF_INET : AF_INET6;
        if (kind == kNSocketKindTCP) {
            type = SOCK_STREAM;
            protocol = IPPROTO_TCP;
        } else if (kind == kNSocketKindUDP) {
            type = SOCK_DGRAM;
            protocol = IPPROTO_UDP;
        } else if (kind == kNSocketKindICMP && family == AF_INET) {
            type = SOCK_DGRAM;
            protocol = IPPROTO_ICMP;
        } else {
            return;
        }
    } else {
        return;
    }

    int descriptor = ::socket(family, type | SOCK_CLOEXEC, protocol);
    int error = errno;
    NSmartPtr<NSocketPosix> socket = NMakeObject<NSocketPosix>(descriptor, protocol);
    if (descriptor < 0) {
        NLog(kModule, socket.get(), 2, "socket creation failed %s", std::strerror(error));
        out = socket;
        return;
    }
    int on = 1;
    if (ioctl(descriptor, FIONBIO, &on) < 0)
        NLog(kModule, socket.get(), 2, "socket non-blocking failed");
    if (type != SOCK_DGRAM && reuseAddress && setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        NLog(kModule, socket.get(), 2, "reuse address error %s", std::strerror(errno));
    out = socket;
}

int NSocketPosix::nativeHandle()
{
    return m_fd.load(std::memory_order_acquire);
}

int NSocketPosix::descriptor()
{
    return nativeHandle();
}

NResult NSocketPosix::bind(NSocketEndpoint* endpoint)
{
    DescriptorUse use(this);
    if (use.fd() < 0)
        return NResult { kNResultNotReady };
    sockaddr_storage address;
    uint64_t length = 0;
    if (!endpoint || endpoint->writeSockaddr(&address, sizeof address, &length).m_code != 0)
        return NResult { kNResultFail };
    if (::bind(use.fd(), reinterpret_cast<sockaddr*>(&address), socklen_t(length)) < 0)
        return NResult { NResultFromLastErrno() };
    return NResult { kNResultOK };
}

NResult NSocketPosix::connect(NSocketEndpoint* endpoint)
{
    if (!endpoint)
        return NResult { kNResultInvalidArguments };
    NMutexLocker locker(m_mutex);
    int fd = nativeHandle();
    if (fd < 0)
        return NResult { kNResultNotReady };
    m_remoteEndpoint = endpoint;
    sockaddr_storage address;
    uint64_t length = 0;
    NResult written = endpoint->writeSockaddr(&address, sizeof address, &length);
    if (written.m_code != 0)
        return written;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), socklen_t(length)) == 0)
        return NResult { kNResultOK };
    switch (errno) {
    case EINTR: // a non-blocking connect goes on in the background
    case EALREADY:
        return NResult { kNResultSocketInProgress };
    case EISCONN:
        return NResult { kNResultOK };
    default:
        return NResult { NResultFromLastErrno() };
    }
}

NResult NSocketPosix::makeWakePipe()
{
    if (m_wakePipe[0] >= 0)
        return NResult { kNResultOK };
    if (pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) == 0)
        return NResult { kNResultOK };
    int32_t code = NResultFromLastErrno();
    m_wakePipe[0] = m_wakePipe[1] = -1;
    NLog(kModule, this, 3, "epic pipe %d", code);
    NLog(kModule, this, 3, "pipe creation failed");
    return NResult { code };
}

NResult NSocketPosix::socketError()
{
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(nativeHandle(), SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        return NResult { NResultFromLastErrno() };
    if (!error)
        return NResult { kNResultFail };
    return NResult { NResultFromErrno(error) };
}

NResult NSocketPosix::waitFor(Wait kind, bool* readable, bool* writable, double seconds)
{
    NMutexLocker locker(m_mutex);
    if (nativeHandle() < 0)
        return NResult { kNResultNotReady };
    NResult piped = makeWakePipe();
    if (piped.m_code != 0)
        return piped;
    DescriptorUse use(this);
    if (use.fd() < 0)
        return NResult { kNResultNotReady };
    short events = kind == Wait::Read ? POLLIN : (kind == Wait::Either ? POLLIN | POLLOUT : POLLOUT);
    pollfd entries[2] = { { use.fd(), events, 0 }, { m_wakePipe[0], POLLIN, 0 } };
    // The lock is let go for the wait, so that close() can come from another
    // thread; it writes to the pipe, which ends the wait at once.
    locker.unlock();
    int timeout = socketPollMilliseconds(seconds);
    int64_t deadline = socketNowMilliseconds() + (timeout > 0 ? timeout : 0);
    int got;
    int error = 0;
    for (;;) {
        got = ::poll(entries, 2, timeout);
        error = errno;
        if (got >= 0 || error != EINTR)
            break;
        // A signal is no answer: wait for what remains of the time.
        if (timeout > 0) {
            int64_t left = deadline - socketNowMilliseconds();
            timeout = left > 0 ? int(left) : 0;
        }
    }
    // Before the lock: close() holds it while it waits for the users to leave.
    use.end();
    locker.relock();
    if (m_cancelled)
        return NResult { kNResultCancelled };
    if (got == 0)
        return NResult { kind == Wait::Read ? kNResultSocketEmpty : kNResultSocketInProgress };
    if (got < 0)
        return NResult { NResultFromErrno(error) };
    short returned = entries[0].revents;
    switch (kind) {
    case Wait::Read:
        if (returned & POLLIN)
            return NResult { kNResultOK };
        if (returned & (POLLERR | POLLNVAL))
            return socketError();
        if (returned & POLLHUP)
            return NResult { kNResultEOF };
        return NResult { kNResultOK };
    case Wait::Write:
    case Wait::Connect:
        if (!(returned & (POLLERR | POLLHUP | POLLNVAL)))
            return NResult { kNResultOK };
        return socketError();
    case Wait::Either:
        if (returned & POLLERR)
            return socketError();
        if (returned & POLLHUP)
            return NResult { kNResultEOF };
        if (readable)
            *readable = returned & POLLIN;
        if (writable)
            *writable = returned & POLLOUT;
        return NResult { kNResultOK };
    }
    return NResult { kNResultFail };
}

NResult NSocketPosix::pollConnect(double seconds)
{
    return waitFor(Wait::Connect, nullptr, nullptr, seconds);
}

NResult NSocketPosix::pollReadWithTimeout(double seconds)
{
    return waitFor(Wait::Read, nullptr, nullptr, seconds);
}

NResult NSocketPosix::pollWriteWithTimeout(double seconds)
{
    return waitFor(Wait::Write, nullptr, nullptr, seconds);
}

NResult NSocketPosix::poll(bool* readable, bool* writable, double seconds)
{
    return waitFor(Wait::Either, readable, writable, seconds);
}

NResult NSocketPosix::receive(void* buffer, uint64_t size, uint64_t* received, NSmartPtr<NSocketEndpoint>* sender)
{
    DescriptorUse use(this);
    if (use.fd() < 0)
        return NResult { kNResultNotReady };
    sockaddr_storage from;
    socklen_t fromLength;
    ssize_t count;
    do {
        fromLength = sizeof from;
        count = recvfrom(use.fd(), buffer, size_t(size), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    } while (count < 0 && errno == EINTR);
    use.end();
    if (count < 0) {
        if (socketWouldBlock(errno)) {
            if (received)
                *received = 0;
            return NResult { kNResultSocketEmpty };
        }
        return NResult { NResultFromLastErrno() };
    }
    if (sender) {
        if (*sender) {
            // A connected stream names no peer: the endpoint stays as it was.
            if (fromLength > 0)
                (void)(*sender)->setFromSockaddr(&from, fromLength);
        } else {
            NSocketEndpoint::createFromSockaddr(&from, fromLength, *sender);
        }
    }
    if (received)
        *received = uint64_t(count);
    if (count == 0)
        return NResult { kNResultEOF };
    addBytesRead(uint64_t(count));
    return NResult { kNResultOK };
}

NResult NSocketPosix::send(const void* bytes, uint64_t length, uint64_t* sent, NSocketEndpoint* destination)
{
    if (nativeHandle() < 0)
        return NResult { kNResultNotReady };
    sockaddr_storage to;
    uint64_t toLength = 0;
    if (destination) {
        NResult written = destination->writeSockaddr(&to, kSocketAddressRoom, &toLength);
        if (written.m_code != 0) {
            NLog(kModule, this, 3, "failed to obtain socket address, failing");
            return written;
        }
    }
    DescriptorUse use(this);
    if (use.fd() < 0)
        return NResult { kNResultNotReady };
    // MSG_NOSIGNAL: a peer that is gone fails the send instead of raising
    // SIGPIPE in the process.
    ssize_t count;
    do {
        count = destination ? ::sendto(use.fd(), bytes, size_t(length), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), socklen_t(toLength))
                            : ::send(use.fd(), bytes, size_t(length), MSG_NOSIGNAL);
    } while (count < 0 && errno == EINTR);
    use.end();
    if (count < 0) {
        if (socketWouldBlock(errno)) {
            if (sent)
                *sent = 0;
            return NResult { kNResultSocketInProgress };
        }
        return NResult { NResultFromLastErrno() };
    }
    if (sent)
        *sent = uint64_t(count);
    if (count == 0)
        return NResult { kNResultEOF };
    addBytesWritten(uint64_t(count));
    return NResult { kNResultOK };
}

NResult NSocketPosix::sendGathered(const NOutputPiece* pieces, uint64_t count, uint64_t* sent)
{
    if (sent)
        *sent = 0;
    if (nativeHandle() < 0)
        return NResult { kNResultNotReady };
    // More pieces than one call takes go in a later call: the caller sends
    // what is left.
    constexpr size_t kMostPieces = 64;
    iovec vectors[kMostPieces];
    size_t used = 0;
    for (uint64_t i = 0; i < count && used < kMostPieces; ++i) {
        if (!pieces[i].length)
            continue;
        vectors[used].iov_base = const_cast<void*>(pieces[i].bytes);
        vectors[used].iov_len = size_t(pieces[i].length);
        ++used;
    }
    if (!used)
        return NResult { kNResultOK };
    msghdr message {};
    message.msg_iov = vectors;
    message.msg_iovlen = used;
    DescriptorUse use(this);
    if (use.fd() < 0)
        return NResult { kNResultNotReady };
    ssize_t done;
    do {
        done = ::sendmsg(use.fd(), &message, MSG_NOSIGNAL);
    } while (done < 0 && errno == EINTR);
    use.end();
    if (done < 0) {
        if (socketWouldBlock(errno))
            return NResult { kNResultSocketInProgress };
        return NResult { NResultFromLastErrno() };
    }
    if (done == 0)
        return NResult { kNResultEOF };
    if (sent)
        *sent = uint64_t(done);
    addBytesWritten(uint64_t(done));
    return NResult { kNResultOK };
}

// Batches larger than this go through in several system calls.
constexpr uint64_t kSocketPosixBatchLimit = 64;

NResult NSocketPosix::receiveBatch(NSocketDatagram* datagrams, uint64_t count, uint64_t* filled)
{
    *filled = 0;
    if (nativeHandle() < 0)
        return NResult { kNResultNotReady };
    if (!count)
        return NResult { kNResultOK };
    uint64_t n = count < kSocketPosixBatchLimit ? count : kSocketPosixBatchLimit;
    mmsghdr messages[kSocketPosixBatchLimit];
    iovec vectors[kSocketPosixBatchLimit];
    // Room for the segment size of coalesced datagrams.
    alignas(cmsghdr) char controls[kSocketPosixBatchLimit][CMSG_SPACE(sizeof(int))];
    std::memset(messages, 0, sizeof(mmsghdr) * n);
    for (uint64_t i = 0; i < n; ++i) {
        vectors[i].iov_base = datagrams[i].bytes;
        vectors[i].iov_len = size_t(datagrams[i].length);
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = datagrams[i].address;
        messages[i].msg_hdr.msg_namelen = sizeof datagrams[i].address;
        messages[i].msg_hdr.msg_control = controls[i];
        messages[i].msg_hdr.msg_controllen = sizeof controls[i];
    }
    DescriptorUse use(this);
    if (use.fd() < 0)
        return NResult { kNResultNotReady };
    int got;
    do {
        got = recvmmsg(use.fd(), messages, unsigned(n), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    use.end();
    if (got < 0) {
        if (socketWouldBlock(errno))
            return NResult { kNResultSocketEmpty };
        return NResult { NResultFromLastErrno() };
    }
    uint64_t bytes = 0;
    for (int i = 0; i < got; ++i) {
        datagrams[i].length = messages[i].msg_len;
        datagrams[i].addressLength = messages[i].msg_hdr.msg_namelen;
        datagrams[i].segmentSize = 0;
        bytes += messages[i].msg_len;
        msghdr& header = messages[i].msg_hdr;
        for (cmsghdr* control = CMSG_FIRSTHDR(&header); control; control = CMSG_NXTHDR(&header, control)) {
            if (control->cmsg_level != SOL_UDP || control->cmsg_type != UDP_GRO)
                continue;
            int segment = 0;
            std::memcpy(&segment, CMSG_DATA(control), sizeof segment);
            // One datagram, or a size that does not divide the slot into
            // several, is reported as a single datagram.
            if (segment > 0 && uint64_t(segment) < datagrams[i].length)
                datagrams[i].segmentSize = uint32_t(segment);
        }
    }
    *filled = uint64_t(got);
    addBytesRead(bytes);
    return got ? NResult { kNResultOK } : NResult { kNResultSocketEmpty };
}

NResult NSocketPosix::setReceiveCoalescing(bool on)
{
    NMutexLocker locker(m_mutex);
    if (m_protocol != IPPROTO_UDP || nativeHandle() < 0)
        return NResult { kNResultNotImplemented };
    int value = on ? 1 : 0;
    if (setsockopt(nativeHandle(), SOL_UDP, UDP_GRO, &value, sizeof value) < 0) {
        NLog(kModule, this, 3, "receive coalescing refused (errno %d)", errno);
        return NResult { kNResultNotImplemented };
    }
    return NResult { kNResultOK };
}

NResult NSocketPosix::sendBatch(const NSocketDatagram* datagrams, uint64_t count, NSocketEndpoint* destination, uint64_t* sent)
{
    *sent = 0;
    if (nativeHandle() < 0)
        return NResult { kNResultNotReady };
    if (!count)
        return NResult { kNResultOK };
    sockaddr_storage to;
    uint64_t toLength = 0;
    if (destination) {
        NResult written = destination->writeSockaddr(&to, kSocketAddressRoom, &toLength);
        if (written.m_code != 0) {
            NLog(kModule, this, 3, "failed to obtain socket address, failing");
            return written;
        }
    }
    bool offload = m_protocol == IPPROTO_UDP && m_segmentOffload.load(std::memory_order_relaxed);
    int error = 0;
    NResult result = sendBatchOnce(datagrams, count, destination ? &to : nullptr, toLength, offload, sent, &error);
    // A route or device that cannot segment: datagram by datagram from now on.
    if (offload && (error == EIO || error == EINVAL || error == ENOPROTOOPT)) {
        NLog(kModule, this, 3, "segmentation offload refused (errno %d), sending datagrams one by one", error);
        m_segmentOffload.store(false, std::memory_order_relaxed);
        result = sendBatchOnce(datagrams, count, destination ? &to : nullptr, toLength, false, sent, &error);
    }
    return result;
}

// One system call. With `offload`, each message carries a run of datagrams
// of one size (the last of a run may be shorter), which the system cuts
// into separate datagrams again: the same datagrams leave, for the cost of
// one. Without, each message is one datagram.
NResult NSocketPosix::sendBatchOnce(const NSocketDatagram* datagrams, uint64_t count, const void* to,
    uint64_t toLength, bool offload, uint64_t* sent, int* error)
{
    // The most a run may carry: the system's segment limit and the 16-bit
    // length of the datagram it is built as.
    constexpr uint64_t kRunSegments = 64;
    constexpr uint64_t kRunBytes = 65000;
    *sent = 0;
    *error = 0;
    if (nativeHandle() < 0)
        return NResult { kNResultNotReady };
    uint64_t n = count < kSocketPosixBatchLimit ? count : kSocketPosixBatchLimit;
    mmsghdr messages[kSocketPosixBatchLimit];
    // Two pieces at most a datagram: its bytes and its tail.
    iovec vectors[2 * kSocketPosixBatchLimit];
    uint64_t vectorCount = 0;
    uint64_t runCounts[kSocketPosixBatchLimit];
    alignas(cmsghdr) char controls[kSocketPosixBatchLimit][CMSG_SPACE(sizeof(uint16_t))];
    std::memset(messages, 0, sizeof(mmsghdr) * n);
    uint64_t messageCount = 0;
    auto sizeOf = [&](uint64_t k) { return datagrams[k].length + datagrams[k].tailLength; };
    for (uint64_t i = 0; i < n;) {
        uint64_t size = sizeOf(i);
        uint64_t run = 1;
        if (offload && size > 0) {
            uint64_t limit = std::min<uint64_t>(kRunSegments, kRunBytes / size);
            uint64_t bytes = size;
            while (i + run < n && run < limit && sizeOf(i + run) == size) {
                bytes += size;
                ++run;
            }
            // A shorter datagram may end the run.
            if (i + run < n && run < limit && sizeOf(i + run) > 0 && sizeOf(i + run) < size
                && bytes + sizeOf(i + run) <= kRunBytes)
                ++run;
        }
        mmsghdr& message = messages[messageCount];
        iovec* first = &vectors[vectorCount];
        for (uint64_t k = i; k < i + run; ++k) {
            vectors[vectorCount].iov_base = datagrams[k].bytes;
            vectors[vectorCount++].iov_len = size_t(datagrams[k].length);
            if (datagrams[k].tailLength) {
                vectors[vectorCount].iov_base = const_cast<void*>(datagrams[k].tail);
                vectors[vectorCount++].iov_len = size_t(datagrams[k].tailLength);
            }
        }
        message.msg_hdr.msg_iov = first;
        message.msg_hdr.msg_iovlen = size_t(&vectors[vectorCount] - first);
        if (to) {
            message.msg_hdr.msg_name = const_cast<void*>(to);
            message.msg_hdr.msg_namelen = socklen_t(toLength);
        }
        if (run > 1) {
            message.msg_hdr.msg_control = controls[messageCount];
            message.msg_hdr.msg_controllen = sizeof controls[messageCount];
            cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
            header->cmsg_level = SOL_UDP;
            header->cmsg_type = UDP_SEGMENT;
            header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            uint16_t segment = uint16_t(size);
            std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
        }
        runCounts[messageCount++] = run;
        i += run;
    }
    DescriptorUse use(this);
    if (use.fd() < 0)
        return NResult { kNResultNotReady };
    int done;
    do {
        done = sendmmsg(use.fd(), messages, unsigned(messageCount), MSG_NOSIGNAL);
    } while (done < 0 && errno == EINTR);
    use.end();
    if (done < 0) {
        *error = errno;
        if (socketWouldBlock(errno))
            return NResult { kNResultSocketInProgress };
        return NResult { NResultFromLastErrno() };
    }
    uint64_t bytes = 0;
    uint64_t datagramsSent = 0;
    for (int i = 0; i < done; ++i) {
        bytes += messages[i].msg_len;
        datagramsSent += runCounts[i];
    }
    *sent = datagramsSent;
    addBytesWritten(bytes);
    return done ? NResult { kNResultOK } : NResult { kNResultSocketInProgress };
}

void NSocketPosix::localEndpoint(NSmartPtr<NSocketEndpoint>& out)
{
    out = nullptr;
    NMutexLocker locker(m_mutex);
    int fd = nativeHandle();
    if (fd < 0)
        return;
    sockaddr_storage address;
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0)
        return;
    NSocketEndpoint::createFromSockaddr(&address, length, out);
}

void NSocketPosix::remoteEndpoint(NSmartPtr<NSocketEndpoint>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_remoteEndpoint;
}

NResult NSocketPosix::setIntOption(int level, int name, int value)
{
    NMutexLocker locker(m_mutex);
    if (setsockopt(nativeHandle(), level, name, &value, sizeof value) < 0)
        return NResult { NResultFromLastErrno() };
    return NResult { kNResultOK };
}

bool NSocketPosix::intOption(int level, int name, int* value)
{
    NMutexLocker locker(m_mutex);
    socklen_t length = sizeof *value;
    return getsockopt(nativeHandle(), level, name, value, &length) == 0;
}

int32_t NSocketPosix::intOptionOrZero(int level, int name)
{
    int value = 0;
    return intOption(level, name, &value) ? value : 0;
}

NResult NSocketPosix::setBroadcast(int32_t on)
{
    NMutexLocker locker(m_mutex);
    return setIntOption(SOL_SOCKET, SO_BROADCAST, on);
}

NResult NSocketPosix::setMulticastTTL(int32_t ttl)
{
    NMutexLocker locker(m_mutex);
    return setIntOption(IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

NResult NSocketPosix::setMembership(int option, uint32_t group, uint32_t interfaceAddress)
{
    NMutexLocker locker(m_mutex);
    ip_mreq request {};
    request.imr_multiaddr.s_addr = group;
    request.imr_interface.s_addr = interfaceAddress;
    if (setsockopt(nativeHandle(), IPPROTO_IP, option, &request, sizeof request) < 0)
        return NResult { NResultFromLastErrno() };
    return NResult { kNResultOK };
}

NResult NSocketPosix::joinMulticastGroup(uint32_t group, uint32_t interfaceAddress)
{
    return setMembership(IP_ADD_MEMBERSHIP, group, interfaceAddress);
}

NResult NSocketPosix::leaveMulticastGroup(uint32_t group, uint32_t interfaceAddress)
{
    return setMembership(IP_DROP_MEMBERSHIP, group, interfaceAddress);
}

NSocketPosix::DescriptorUse::DescriptorUse(NSocketPosix* socket)
    : m_socket(socket)
{
    uint32_t users = m_socket->m_descriptorUsers.fetch_add(1, std::memory_order_acquire);
    m_fd = users & kDescriptorClosing ? -1 : m_socket->m_fd.load(std::memory_order_acquire);
    if (m_fd < 0)
        end();
}

void NSocketPosix::DescriptorUse::end()
{
    if (!m_socket)
        return;
    // Callers read errno after the system call this use covered.
    int error = errno;
    uint32_t left = m_socket->m_descriptorUsers.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == kDescriptorClosing)
        m_socket->m_descriptorUsers.notify_all();
    m_socket = nullptr;
    errno = error;
}

void NSocketPosix::releaseDescriptor()
{
    int fd = m_fd.load(std::memory_order_acquire);
    if (fd < 0)
        return;
    if (m_noClose) {
        m_fd.store(-1, std::memory_order_release);
        return;
    }
    uint32_t users = m_descriptorUsers.fetch_or(kDescriptorClosing, std::memory_order_acq_rel);
    // A stream's peer learns that nothing more comes; a call blocked in the
    // system on another thread returns at once.
    if (m_protocol == IPPROTO_TCP || (users & ~kDescriptorClosing))
        shutdown(fd, SHUT_RDWR);
    // The number goes back to the system only once no call can still use
    // it: given to the next file or connection at once, it would take the
    // bytes of a send still under way here.
    for (;;) {
        uint32_t now = m_descriptorUsers.load(std::memory_order_acquire);
        if (now == kDescriptorClosing)
            break;
        m_descriptorUsers.wait(now, std::memory_order_acquire);
    }
    m_fd.store(-1, std::memory_order_release);
    if (::close(fd) < 0)
        NLog(kModule, this, 3, "socket %d close failed with %s", fd, std::strerror(errno));
}

void NSocketPosix::close()
{
    NMutexLocker locker(m_mutex);
    m_cancelled = true;
    if (m_wakePipe[1] >= 0) {
        char byte = 1;
        ssize_t written = ::write(m_wakePipe[1], &byte, 1);
        (void)written; // a full pipe already wakes every waiter
    } else {
        NLog(kModule, this, 3, "no pipe for wake!");
    }
    // The socket's own registrations go before the descriptor does: a loop
    // watching a closed descriptor hears nothing more, and would keep the
    // socket for ever.
    dropAsyncConnect();
    dropAsyncAccept();
    releaseDescriptor();
    // The wake pipe goes with the descriptor: a closed socket that something
    // still holds (a stream, a waiting request) keeps no descriptor. Every
    // wait polls the pipe inside a use of the descriptor, and the release
    // above waited for those to end; a later wait finds the socket closed
    // before it looks at the pipe. A descriptor that is not ours is let go
    // without waiting for its uses, so its pipe stays until the end.
    if (!m_noClose)
        closeWakePipe();
}

void NSocketPosix::closeWakePipe()
{
    for (int& end : m_wakePipe) {
        if (end >= 0)
            ::close(end);
        end = -1;
    }
}

int32_t NSocketPosix::receiveBufferSize()
{
    NMutexLocker locker(m_mutex);
    return intOptionOrZero(SOL_SOCKET, SO_RCVBUF);
}

NResult NSocketPosix::setBufferSize(int name, int32_t size)
{
    NMutexLocker locker(m_mutex);
    if (setsockopt(nativeHandle(), SOL_SOCKET, name, &size, sizeof size) < 0)
        return NResult { kNResultFail };
    int value = 0;
    if (!intOption(SOL_SOCKET, name, &value))
        return NResult { kNResultFail };
    // The kernel doubles the size it is given (room for its bookkeeping) and
    // has a floor: a size at least as large as asked for is what was wanted.
    return NResult { value >= size ? kNResultOK : kNResultFail };
}

NResult NSocketPosix::setReceiveBufferSize(int32_t size)
{
    return setBufferSize(SO_RCVBUF, size);
}

int32_t NSocketPosix::sendBufferSize()
{
    NMutexLocker locker(m_mutex);
    return intOptionOrZero(SOL_SOCKET, SO_SNDBUF);
}

NResult NSocketPosix::setSendBufferSize(int32_t size)
{
    return setBufferSize(SO_SNDBUF, size);
}

NResult NSocketPosix::roundTripEstimate(int64_t* smoothed, int64_t* deviation)
{
    // Another thread may read, write or close meanwhile: the use keeps the
    // descriptor from being closed (and its number taken again) under it.
    DescriptorUse use(this);
    struct tcp_info info {};
    socklen_t length = sizeof info;
    // A UDP or local socket has no such information: the call fails.
    if (use.fd() < 0 || getsockopt(use.fd(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || length < offsetof(struct tcp_info, tcpi_rttvar) + sizeof info.tcpi_rttvar)
        return NResult { kNResultNotImplemented };
    if (smoothed)
        *smoothed = int64_t(info.tcpi_rtt);
    if (deviation)
        *deviation = int64_t(info.tcpi_rttvar);
    return NResult { kNResultOK };
}

bool NSocketPosix::keepAlive()
{
    NMutexLocker locker(m_mutex);
    int value = 0;
    return intOption(SOL_SOCKET, SO_KEEPALIVE, &value) && value != 0;
}

NResult NSocketPosix::setKeepAlive(bool on)
{
    NMutexLocker locker(m_mutex);
    return NResult { setIntOption(SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0).m_code == 0 ? kNResultOK : kNResultFail };
}

int32_t NSocketPosix::keepAliveIdle()
{
    return intOptionOrZero(IPPROTO_TCP, TCP_KEEPIDLE);
}

NResult NSocketPosix::setKeepAliveIdle(int32_t seconds)
{
    return setIntOption(IPPROTO_TCP, TCP_KEEPIDLE, seconds);
}

int32_t NSocketPosix::keepAliveInterval()
{
    return intOptionOrZero(IPPROTO_TCP, TCP_KEEPINTVL);
}

NResult NSocketPosix::setKeepAliveInterval(int32_t seconds)
{
    return setIntOption(IPPROTO_TCP, TCP_KEEPINTVL, seconds);
}

int32_t NSocketPosix::keepAliveCount()
{
    return intOptionOrZero(IPPROTO_TCP, TCP_KEEPCNT);
}

NResult NSocketPosix::setKeepAliveCount(int32_t count)
{
    return setIntOption(IPPROTO_TCP, TCP_KEEPCNT, count);
}

int32_t NSocketPosix::receiveLowWatermark()
{
    NMutexLocker locker(m_mutex);
    return intOptionOrZero(SOL_SOCKET, SO_RCVLOWAT);
}

int32_t NSocketPosix::sendLowWatermark()
{
    NMutexLocker locker(m_mutex);
    return intOptionOrZero(SOL_SOCKET, SO_SNDLOWAT);
}

NResult NSocketPosix::setNoClose()
{
    NMutexLocker locker(m_mutex);
    m_noClose = true;
    return NResult { kNResultOK };
}

NResult NSocketPosix::setBlocking(bool blocking)
{
    NMutexLocker locker(m_mutex);
    int nonBlocking = blocking ? 0 : 1;
    if (ioctl(nativeHandle(), FIONBIO, &nonBlocking) < 0) {
        int32_t code = NResultFromLastErrno();
        NLog(kModule, this, 3, "socket blocking %d failed", blocking ? 1 : 0);
        return NResult { code };
    }
    return NResult { kNResultOK };
}

NResult NSocketPosix::setTimeOption(int name, double seconds)
{
    // No time (or none that makes sense) is no time-out.
    if (!(seconds > 0))
        seconds = 0;
    timeval value {};
    double whole = std::floor(seconds);
    value.tv_sec = whole >= double(INT_MAX) ? INT_MAX : time_t(whole);
    value.tv_usec = whole >= double(INT_MAX) ? 0 : suseconds_t((seconds - whole) * 1000000.0);
    NMutexLocker locker(m_mutex);
    if (setsockopt(nativeHandle(), SOL_SOCKET, name, &value, sizeof value) < 0)
        return NResult { NResultFromLastErrno() };
    return NResult { kNResultOK };
}

NResult NSocketPosix::setReceiveTimeout(double seconds)
{
    return setTimeOption(SO_RCVTIMEO, seconds);
}

NResult NSocketPosix::setSendTimeout(double seconds)
{
    return setTimeOption(SO_SNDTIMEO, seconds);
}

NResult NSocketPosix::setNoDelay()
{
    NMutexLocker locker(m_mutex);
    return setIntOption(IPPROTO_TCP, TCP_NODELAY, 1);
}

NResult NSocketPosix::noDelay(bool* on)
{
    NMutexLocker locker(m_mutex);
    int value = 0;
    if (!intOption(IPPROTO_TCP, TCP_NODELAY, &value))
        return NResult { NResultFromLastErrno() };
    if (on)
        *on = value != 0;
    return NResult { kNResultOK };
}

int64_t NSocketPosix::bytesAvailable()
{
    NMutexLocker locker(m_mutex);
    int value = 0;
    if (ioctl(nativeHandle(), FIONREAD, &value) < 0)
        return -1;
    return value;
}

int64_t NSocketPosix::bytesUnsent()
{
    NMutexLocker locker(m_mutex);
    int value = 0;
    if (ioctl(nativeHandle(), SIOCOUTQ, &value) < 0)
        return -1;
    return value;
}

NResult NSocketPosix::setTTL(int32_t ttl)
{
    return setIntOption(IPPROTO_IP, IP_TTL, ttl);
}

NResult NSocketPosix::ttl(int32_t* ttl)
{
    int value = 0;
    if (!intOption(IPPROTO_IP, IP_TTL, &value))
        return NResult { NResultFromLastErrno() };
    if (ttl)
        *ttl = value;
    return NResult { kNResultOK };
}

NResult NSocketPosix::listen(int32_t backlog)
{
    NMutexLocker locker(m_mutex);
    int fd = nativeHandle();
    if (fd < 0)
        return NResult { kNResultNotReady };
    if (::listen(fd, backlog) < 0)
        return NResult { NResultFromLastErrno() };
    return NResult { kNResultOK };
}

NResult NSocketPosix::accept(NSmartPtr<NSocket>& out)
{
    NMutexLocker locker(m_mutex);
    int fd = nativeHandle();
    if (fd < 0)
        return NResult { kNResultNotReady };
    sockaddr_storage peer;
    socklen_t length = sizeof peer;
    int client;
    do {
        length = sizeof peer;
        client = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    } while (client < 0 && errno == EINTR);
    if (client < 0) {
        // No connection after all: none was pending, or the one that woke us
        // was reset before we came. Neither is a failure of the listener.
        if (socketWouldBlock(errno) || errno == ECONNABORTED || errno == EPROTO)
            return NResult { kNResultSocketEmpty };
        return NResult { NResultFromLastErrno() };
    }
    NSmartPtr<NSocketPosix> socket = NMakeObject<NSocketPosix>(client, IPPROTO_TCP);
    int on = 1;
    if (ioctl(client, FIONBIO, &on) < 0)
        NLog(kModule, socket.get(), 2, "setting non-blocking failed");
    NSocketEndpoint::createFromSockaddr(&peer, length, socket->m_remoteEndpoint);
    out = socket.get();
    return NResult { kNResultOK };
}

void NSocketPosix::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NSocketEndpoint> peer;
    remoteEndpoint(peer);
    NSmartPtr<NSocketEndpoint> name;
    localEndpoint(name);
    NSmartPtr<NString> peerPart;
    if (peer)
        NString::withFormat(peerPart, "[peer %N]", peer.get());
    NSmartPtr<NString> namePart;
    if (name)
        NString::withFormat(namePart, "[name %N]", name.get());
    NString::withFormat(out, "<NSocketPosix[tr %llu tw %llu]%s%s[wp %lld]]",
        static_cast<unsigned long long>(bytesRead()), static_cast<unsigned long long>(bytesWritten()),
        peerPart ? peerPart->utf8String() : "", namePart ? namePart->utf8String() : "",
        static_cast<long long>(bytesUnsent()));
}
