#include "platform/network/Netlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ZuShared/system/NLog.h"

#define kModule "vmac"

namespace vmac {

namespace {

// The kernel sizes dump messages to the reader's buffer up to 32 KiB.
constexpr size_t kNetlinkBufferSize = 64 * 1024;

} // namespace

NetlinkSocket::~NetlinkSocket()
{
    close();
}

NResult NetlinkSocket::open(uint32_t groups)
{
    close();
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return NResult { NResultFromLastErrno() };
    sockaddr_nl local {};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        NResult result { NResultFromLastErrno() };
        ::close(fd);
        return result;
    }
    m_fd = fd;
    return NResult {};
}

void NetlinkSocket::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

NResult NetlinkSocket::request(nlmsghdr* message, const std::function<void(const nlmsghdr*)>& visit)
{
    if (m_fd < 0)
        return NResult { kNResultBadDescriptor };
    message->nlmsg_seq = ++m_sequence;
    message->nlmsg_pid = 0;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = sendto(m_fd, message, message->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != ssize_t(message->nlmsg_len))
        return NResult { sent < 0 ? NResultFromLastErrno() : kNResultFail };

    const bool dump = (message->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    std::vector<uint8_t> buffer(kNetlinkBufferSize);
    for (;;) {
        pollfd wait { m_fd, POLLIN, 0 };
        // The kernel answers at once; the bound only keeps a lost answer from
        // hanging the caller.
        int ready = poll(&wait, 1, 5000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return NResult { ready == 0 ? kNResultTimeout : NResultFromLastErrno() };
        sockaddr_nl from {};
        iovec vector { buffer.data(), buffer.size() };
        msghdr header {};
        header.msg_name = &from;
        header.msg_namelen = sizeof from;
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        ssize_t received = recvmsg(m_fd, &header, 0);
        if (received < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (received < 0)
            return NResult { NResultFromLastErrno() };
        if (header.msg_flags & MSG_TRUNC) {
            NLog(kModule, nullptr, kNLogLevelWarn, "netlink answer truncated");
            return NResult { kNResultFail };
        }
        if (from.nl_pid != 0)
            continue; // not from the kernel
        size_t left = size_t(received);
        for (const nlmsghdr* answer = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(answer, left);
             answer = NLMSG_NEXT(answer, left)) {
            if (answer->nlmsg_seq != message->nlmsg_seq)
                continue; // a late answer to an earlier request
            if (answer->nlmsg_type == NLMSG_DONE)
                return NResult {};
            if (answer->nlmsg_type == NLMSG_ERROR) {
                if (answer->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return NResult { kNResultFail };
                const nlmsgerr* error = static_cast<const nlmsgerr*>(NLMSG_DATA(answer));
                if (error->error == 0)
                    return NResult {}; // an acknowledgement
                return NResult { NResultFromErrno(-error->error) };
            }
            visit(answer);
            if (!dump)
                return NResult {};
        }
    }
}

NResult NetlinkSocket::dump(uint16_t type, size_t headerSize, const std::function<void(const nlmsghdr*)>& visit)
{
    // Room for the largest family header asked for here.
    struct {
        nlmsghdr header;
        uint8_t family[32];
    } request {};
    if (headerSize == 0 || headerSize > sizeof request.family)
        return NResult { kNResultInvalidArguments };
    request.header.nlmsg_len = NLMSG_LENGTH(headerSize);
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.family[0] = AF_UNSPEC;
    return this->request(&request.header, visit);
}

bool NetlinkSocket::drain()
{
    if (m_fd < 0)
        return false;
    bool any = false;
    char buffer[8192];
    for (;;) {
        ssize_t received = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0) {
            // An overrun lost messages: whoever drains looks afresh anyway.
            if (errno == ENOBUFS) {
                any = true;
                continue;
            }
            return any;
        }
        any = true;
    }
}

void forEachNetlinkAttribute(const void* bytes, size_t length,
    const std::function<void(uint16_t type, const uint8_t* payload, size_t payloadLength)>& visit)
{
    const rtattr* attribute = static_cast<const rtattr*>(bytes);
    unsigned int left = unsigned(length);
    for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left))
        visit(uint16_t(attribute->rta_type & NLA_TYPE_MASK), static_cast<const uint8_t*>(RTA_DATA(attribute)),
            size_t(RTA_PAYLOAD(attribute)));
}

} // namespace vmac
