#include "ZuShared/net/NSocketAddressPosix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "ZuShared/collections/NData.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "NSocketAddressPosix"

namespace {

constexpr uint64_t kSockaddrPathOffset = offsetof(sockaddr_un, sun_path);
// A path must leave room for its terminating zero.
constexpr uint64_t kSockaddrPathCapacity = sizeof(sockaddr_un::sun_path) - 1;

void socketAddressPosixNamed(const char* text, NSmartPtr<NSocketAddressPosix>& out)
{
    NSmartPtr<NString> string;
    NString::withCString(text, string);
    NSocketAddressPosix::createWithString(string, out);
}

} // namespace

NSocketAddressPosix::NSocketAddressPosix() = default;

NSocketAddressPosix::~NSocketAddressPosix() = default;

void NSocketAddressPosix::createIPv4(uint32_t ipv4, NSmartPtr<NSocketAddressPosix>& out)
{
    NSmartPtr<NSocketAddressPosix> address = NMakeObject<NSocketAddressPosix>();
    address->m_type = kNSocketAddressTypeIPv4;
    address->m_ipv4 = ipv4;
    out = address;
}

void NSocketAddressPosix::createIPv6(const uint8_t bytes[16], NSmartPtr<NSocketAddressPosix>& out)
{
    out = nullptr;
    if (!bytes)
        return;
    NSmartPtr<NSocketAddressPosix> address = NMakeObject<NSocketAddressPosix>();
    address->m_type = kNSocketAddressTypeIPv6;
    std::memcpy(address->m_ipv6, bytes, sizeof address->m_ipv6);
    out = address;
}

void NSocketAddressPosix::createWithString(NString* text, NSmartPtr<NSocketAddressPosix>& out)
{
    out = nullptr;
    // inet_pton reads up to the first zero byte: "1.2.3.4\0x" must not pass
    // for 1.2.3.4.
    std::string bytes;
    if (!NSocketTextForSystem(text, bytes))
        return;
    in_addr ipv4 {};
    if (inet_pton(AF_INET, bytes.c_str(), &ipv4) == 1) {
        createIPv4(ipv4.s_addr, out);
        return;
    }
    in6_addr ipv6 {};
    if (inet_pton(AF_INET6, bytes.c_str(), &ipv6) == 1)
        createIPv6(ipv6.s6_addr, out);
}

void NSocketAddressPosix::createFromSockaddr(const void* bytes, uint64_t length, int64_t* port,
    NSmartPtr<NSocketAddressPosix>& out)
{
    NSmartPtr<NSocketAddressPosix> address = NMakeObject<NSocketAddressPosix>();
    out = address->setFromSockaddr(bytes, length, port).m_code == 0 ? address.get() : nullptr;
}

void NSocketAddressPosix::createWithSockaddrData(NData* data, int64_t* port, NSmartPtr<NSocketAddressPosix>& out)
{
    out = nullptr;
    if (data)
        createFromSockaddr(data->bytes(), data->length(), port, out);
}

void NSocketAddressPosix::createUnix(NString* path, NSmartPtr<NSocketAddressPosix>& out)
{
    NSmartPtr<NSocketAddressPosix> address = NMakeObject<NSocketAddressPosix>();
    address->m_type = kNSocketAddressTypeUnix;
    address->m_path = path;
    out = address;
}

void NSocketAddressPosix::createNone(NSmartPtr<NSocketAddressPosix>& out)
{
    out = nullptr;
}

void NSocketAddressPosix::anyIPv4(NSmartPtr<NSocketAddressPosix>& out)
{
    createIPv4(htonl(INADDR_ANY), out);
}

void NSocketAddressPosix::loopbackIPv4(NSmartPtr<NSocketAddressPosix>& out)
{
    socketAddressPosixNamed("127.0.0.1", out);
}

void NSocketAddressPosix::anyIPv6(NSmartPtr<NSocketAddressPosix>& out)
{
    createIPv6(in6addr_any.s6_addr, out);
}

void NSocketAddressPosix::loopbackIPv6(NSmartPtr<NSocketAddressPosix>& out)
{
    createIPv6(in6addr_loopback.s6_addr, out);
}

void NSocketAddressPosix::copy(NSmartPtr<NObject>& out)
{
    out = nullptr;
    if (m_type == kNSocketAddressTypeNone)
        return;
    NSmartPtr<NSocketAddressPosix> address = NMakeObject<NSocketAddressPosix>();
    address->m_type = m_type;
    address->m_ipv4 = m_ipv4;
    std::memcpy(address->m_ipv6, m_ipv6, sizeof m_ipv6);
    address->m_path = m_path;
    out = address.get();
}

NResult NSocketAddressPosix::setFromSockaddr(const void* bytes, uint64_t length, int64_t* port)
{
    // The structure comes from the kernel or from a peer's datagram: its
    // length decides what may be read, never the family alone.
    if (!bytes || length < sizeof(sa_family_t))
        return NResult { kNResultFail };
    sa_family_t family;
    std::memcpy(&family, bytes, sizeof family);
    const uint8_t* raw = static_cast<const uint8_t*>(bytes);
    switch (family) {
    case AF_UNIX: {
        uint64_t room = length > kSockaddrPathOffset ? length - kSockaddrPathOffset : 0;
        if (room > sizeof(sockaddr_un::sun_path))
            room = sizeof(sockaddr_un::sun_path);
        std::string path(reinterpret_cast<const char*>(raw + kSockaddrPathOffset), size_t(room));
        path.resize(std::strlen(path.c_str()));
        NSmartPtr<NString> text;
        NString::withFileSystemRepresentation(path.c_str(), text);
        if (!text)
            NString::emptyString(text);
        m_type = kNSocketAddressTypeUnix;
        m_path = text;
        return NResult { kNResultOK };
    }
    case AF_INET6: {
        if (length < sizeof(sockaddr_in6))
            break;
        sockaddr_in6 address;
        std::memcpy(&address, bytes, sizeof address);
        m_type = kNSocketAddressTypeIPv6;
        std::memcpy(m_ipv6, address.sin6_addr.s6_addr, sizeof m_ipv6);
        m_path = nullptr;
        if (port)
            *port = ntohs(address.sin6_port);
        return NResult { kNResultOK };
    }
    case AF_INET: {
        if (length < sizeof(sockaddr_in))
            break;
        sockaddr_in address;
        std::memcpy(&address, bytes, sizeof address);
        m_type = kNSocketAddressTypeIPv4;
        m_ipv4 = address.sin_addr.s_addr;
        m_path = nullptr;
        if (port)
            *port = ntohs(address.sin_port);
        return NResult { kNResultOK };
    }
    default:
        NLog(kModule, this, 1, "unknown address family");
        m_type = kNSocketAddressTypeNone;
        return NResult { kNResultFail };
    }
    NLog(kModule, this, 1, "socket address of family %d cut short at %llu bytes", int(family),
        static_cast<unsigned long long>(length));
    m_type = kNSocketAddressTypeNone;
    return NResult { kNResultFail };
}

void NSocketAddressPosix::sockaddrData(int64_t port, NSmartPtr<NData>& out)
{
    out = nullptr;
    sockaddr_storage storage;
    uint64_t length = 0;
    if (writeSockaddr(port, &storage, sizeof storage, &length).m_code != 0)
        return;
    NData::withBytes(&storage, length, out);
}

NResult NSocketAddressPosix::writeSockaddr(int64_t port, void* buffer, uint64_t capacity, uint64_t* length)
{
    if (!buffer)
        return NResult { kNResultInvalidArguments };
    bool isIP = m_type == kNSocketAddressTypeIPv4 || m_type == kNSocketAddressTypeIPv6;
    // A port that does not fit 16 bits would silently name another port.
    if (isIP && (port < 0 || port > 65535))
        return NResult { kNResultInvalidArguments };
    switch (m_type) {
    case kNSocketAddressTypeIPv4: {
        if (capacity < sizeof(sockaddr_in))
            return NResult { kNResultOverflow };
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = m_ipv4;
        std::memcpy(buffer, &address, sizeof address);
        if (length)
            *length = sizeof address;
        return NResult { kNResultOK };
    }
    case kNSocketAddressTypeIPv6: {
        if (capacity < sizeof(sockaddr_in6))
            return NResult { kNResultOverflow };
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(uint16_t(port));
        std::memcpy(address.sin6_addr.s6_addr, m_ipv6, sizeof m_ipv6);
        std::memcpy(buffer, &address, sizeof address);
        if (length)
            *length = sizeof address;
        return NResult { kNResultOK };
    }
    case kNSocketAddressTypeUnix: {
        if (capacity < sizeof(sockaddr_un))
            return NResult { kNResultOverflow };
        const char* path = m_path ? m_path->fileSystemRepresentation() : "";
        if (!path)
            return NResult { kNResultInvalidArguments }; // a zero character would cut the path short
        uint64_t pathLength = std::strlen(path);
        // Cutting a long path would name another file: refused instead.
        if (pathLength > kSockaddrPathCapacity) {
            NLog(kModule, this, 3, "unix path of %llu bytes does not fit", static_cast<unsigned long long>(pathLength));
            return NResult { kNResultOverflow };
        }
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path, pathLength);
        std::memcpy(buffer, &address, sizeof address);
        // An empty path is the family alone: an unnamed socket, never an
        // abstract name of zero bytes.
        if (length)
            *length = pathLength ? kSockaddrPathOffset + pathLength + 1 : sizeof(sa_family_t);
        return NResult { kNResultOK };
    }
    default:
        return NResult { kNResultFail };
    }
}
