#include "ZuShared/net/NSocketAddress.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "ZuShared/object/NHashKey.h"
#include "ZuShared/text/NString.h"

#define kModule "NSocketAddress"

namespace {

uint64_t socketAddressHalf(const uint8_t* bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

template<typename T>
int socketAddressOrder(T a, T b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// The eight groups of an IPv6 address, with the first longest run of zero
// groups that a non-zero group closes shortened to "::". A run reaching the
// last group is never shortened (except for the all-zero address), so the
// text is not always the canonical one; peers only ever parse it back.
void socketAddressIPv6Text(const uint8_t* bytes, char (&text)[48])
{
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = uint16_t((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    int chosenStart = -1;
    int chosenLength = 0;
    int runStart = -1;
    int runLength = 0;
    for (int i = 0; i < 8; ++i) {
        if (groups[i] == 0) {
            if (runStart < 0) {
                runStart = i;
                runLength = 1;
            } else {
                ++runLength;
            }
            continue;
        }
        if (runStart >= 0 && runLength > chosenLength) {
            chosenStart = runStart;
            chosenLength = runLength;
        }
        runStart = -1;
        runLength = 0;
    }
    if (runStart == 0 && runLength == 8) {
        std::snprintf(text, sizeof text, "::");
        return;
    }
    size_t used = 0;
    auto appendGroups = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            if (i > from)
                text[used++] = ':';
            used += size_t(std::snprintf(text + used, sizeof text - used, "%02x%02x", bytes[2 * i], bytes[2 * i + 1]));
        }
    };
    if (chosenStart < 0) {
        appendGroups(0, 8);
    } else {
        appendGroups(0, chosenStart);
        text[used++] = ':';
        text[used++] = ':';
        appendGroups(chosenStart + chosenLength, 8);
    }
    text[used] = 0;
}

} // namespace

bool NSocketTextForSystem(NString* text, std::string& out)
{
    out.clear();
    if (!text)
        return false;
    for (uint64_t i = 0; i < text->length(); ++i) {
        if (text->characterAtIndex(i) == 0)
            return false;
    }
    const char* bytes = text->utf8String();
    if (!bytes)
        return false;
    out = bytes;
    return true;
}

NSocketAddress::NSocketAddress() = default;

NSocketAddress::~NSocketAddress() = default;

bool NSocketAddress::isEqual(NObject* other)
{
    NSocketAddress* address = NCast<NSocketAddress>(other);
    if (!address || address->m_type != m_type)
        return false;
    switch (m_type) {
    case kNSocketAddressTypeIPv4:
        return m_ipv4 == address->m_ipv4;
    case kNSocketAddressTypeIPv6:
        return std::memcmp(m_ipv6, address->m_ipv6, sizeof m_ipv6) == 0;
    case kNSocketAddressTypeUnix:
        return NIsEqual(m_path, address->m_path);
    default:
        return false;
    }
}

uint64_t NSocketAddress::hash()
{
    // The whole address, keyed, each family apart: addresses arrive from
    // the network, and tables keyed by them must not let a sender put every
    // entry into one chain (a hash of the first half of an IPv6 address gave
    // every address of one /64 network the same).
    constexpr uint64_t kIPv4HashTweak = 0x4e495076340000ull;
    constexpr uint64_t kIPv6HashTweak = 0x4e495076360000ull;
    if (m_type == kNSocketAddressTypeIPv6)
        return NHashBytes(m_ipv6, sizeof m_ipv6, kIPv6HashTweak);
    if (m_type == kNSocketAddressTypeIPv4)
        return NHashBytes(&m_ipv4, sizeof m_ipv4, kIPv4HashTweak);
    if (m_type == kNSocketAddressTypeUnix)
        return m_path ? m_path->hash() : 0;
    return 0;
}

void NSocketAddress::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NString> text;
    stringValue(text);
    NString::withFormat(out, "<sa: %N>", text.get());
}

uint32_t NSocketAddress::ipv4Address()
{
    return m_type == kNSocketAddressTypeIPv4 ? m_ipv4 : 0;
}

uint32_t NSocketAddress::ipv4HostOrder()
{
    return ntohl(ipv4Address());
}

const uint8_t* NSocketAddress::ipv6Bytes()
{
    return m_ipv6;
}

int32_t NSocketAddress::type()
{
    return m_type;
}

void NSocketAddress::stringValue(NSmartPtr<NString>& out)
{
    out = nullptr;
    switch (m_type) {
    case kNSocketAddressTypeIPv4: {
        uint8_t bytes[4];
        std::memcpy(bytes, &m_ipv4, sizeof bytes);
        char text[16];
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
        NString::withCString(text, out);
        return;
    }
    case kNSocketAddressTypeIPv6: {
        char text[48];
        socketAddressIPv6Text(m_ipv6, text);
        NString::withCString(text, out);
        return;
    }
    case kNSocketAddressTypeUnix:
        out = m_path;
        return;
    default:
        return;
    }
}

void NSocketAddress::path(NSmartPtr<NString>& out)
{
    out = m_type == kNSocketAddressTypeUnix ? m_path : nullptr;
}

void NSocketAddress::extra(NSmartPtr<NObject>& out)
{
    out = m_extra;
}

int NSocketAddress::compare(NSocketAddress* other)
{
    int32_t otherType = other ? other->m_type : kNSocketAddressTypeNone;
    if (m_type != otherType)
        return socketAddressOrder(m_type, otherType);
    switch (m_type) {
    case kNSocketAddressTypeIPv4:
        return socketAddressOrder(ntohl(m_ipv4), ntohl(other->m_ipv4));
    case kNSocketAddressTypeIPv6: {
        int first = socketAddressOrder(socketAddressHalf(m_ipv6), socketAddressHalf(other->m_ipv6));
        return first ? first : socketAddressOrder(socketAddressHalf(m_ipv6 + 8), socketAddressHalf(other->m_ipv6 + 8));
    }
    case kNSocketAddressTypeUnix: {
        if (!m_path || !other->m_path)
            return socketAddressOrder(m_path != nullptr, other->m_path != nullptr);
        int order = m_path->compare(other->m_path);
        return order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    default:
        return 0;
    }
}

bool NSocketAddress::isLoopback()
{
    if (m_type == kNSocketAddressTypeIPv4)
        return ntohl(m_ipv4) == INADDR_LOOPBACK;
    if (m_type == kNSocketAddressTypeIPv6)
        return std::memcmp(m_ipv6, &in6addr_loopback, sizeof m_ipv6) == 0;
    return false;
}

bool NSocketAddress::isPrivate()
{
    if (m_type == kNSocketAddressTypeIPv4) {
        uint32_t host = ntohl(m_ipv4);
        return (host >> 24) == 10 || (host >> 20) == 0xAC1 || (host >> 16) == 0xC0A8;
    }
    if (m_type == kNSocketAddressTypeIPv6)
        return m_ipv6[0] == 0xfd;
    return false;
}

bool NSocketAddress::isAnyIPv4()
{
    return m_type == kNSocketAddressTypeIPv4 && m_ipv4 == 0;
}

bool NSocketAddress::isMulticastRoutable(uint32_t ipv4)
{
    uint32_t host = ntohl(ipv4);
    return host >= 0xE0000100u && host <= 0xEFFFFFFFu;
}

NResult NSocketAddress::toIPv4MappedIPv6(NSocketAddress* address, uint8_t out[16])
{
    if (!address || address->m_type != kNSocketAddressTypeIPv4 || !out)
        return NResult { kNResultFail };
    std::memset(out, 0, 10);
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out + 12, &address->m_ipv4, 4);
    return NResult { kNResultOK };
}

bool NSocketAddress::isIPv4Compatible(const uint8_t bytes[16])
{
    static const uint8_t zeros[12] = {};
    return std::memcmp(bytes, zeros, sizeof zeros) == 0;
}

bool NSocketAddress::isIPv4Mapped(const uint8_t bytes[16])
{
    static const uint8_t zeros[10] = {};
    return std::memcmp(bytes, zeros, sizeof zeros) == 0 && bytes[10] == 0xff && bytes[11] == 0xff;
}

NResult NSocketAddress::mappedIPv4(NSocketAddress* address, uint32_t* ipv4)
{
    if (!address || address->m_type != kNSocketAddressTypeIPv6 || !isIPv4Mapped(address->m_ipv6))
        return NResult { kNResultFail };
    if (ipv4)
        std::memcpy(ipv4, address->m_ipv6 + 12, 4);
    return NResult { kNResultOK };
}
