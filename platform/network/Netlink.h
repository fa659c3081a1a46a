#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "ZuShared/object/NResult.h"

struct nlmsghdr;

namespace vmac {

// A route-netlink socket: the kernel's interface, address and route tables.
// It belongs to the network namespace of the thread that opened it, and
// every answer comes from that namespace.
//
// One thread at a time.
class NetlinkSocket {
public:
    NetlinkSocket() = default;
    ~NetlinkSocket();
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    // `groups`: the RTMGRP_ multicast groups to hear (0: requests only).
    NResult open(uint32_t groups);
    void close();
    int descriptor() const { return m_fd; }

    // Sends one request (its length, sequence and port are filled in here)
    // and hands each answer to `visit`, until the end of a dump or the one
    // answer of a plain request. An error answer from the kernel gives its
    // errno as a code; a truncated or malformed answer gives -1.
    NResult request(nlmsghdr* message, const std::function<void(const nlmsghdr*)>& visit);

    // Dumps one of the kernel's tables (RTM_GETLINK, RTM_GETROUTE, ...) of
    // every family; `headerSize` is the size of the request's family header
    // (ifinfomsg, rtmsg), whose first byte is the family.
    NResult dump(uint16_t type, size_t headerSize, const std::function<void(const nlmsghdr*)>& visit);

    // Reads and drops whatever the multicast groups delivered, without
    // waiting: true when anything (or an overrun) was pending.
    bool drain();

private:
    int m_fd = -1;
    uint32_t m_sequence = 0;
};

// Walks route attributes (struct rtattr records) in `length` bytes,
// stopping at the first record that does not fit.
void forEachNetlinkAttribute(const void* bytes, size_t length,
    const std::function<void(uint16_t type, const uint8_t* payload, size_t payloadLength)>& visit);

} // namespace vmac
