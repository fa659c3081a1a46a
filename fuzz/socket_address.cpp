// Reads arbitrary bytes the three ways addresses reach the host from outside:
// as address text (candidates, settings, URLs), as a system socket address
// of the length a datagram's sender came with, and as an "ip://" or "unix:"
// URL naming an endpoint. The first byte picks the way. Checks that a parsed
// address prints as text that reads back into the same address, that its
// system structure reads back into the same address and port, and that an
// endpoint goes to a URL and back unchanged.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ZuShared/collections/NData.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/system/NLogger.h"
#include "fuzz/FuzzSupport.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// The structure of the address reads back into an equal address and port.
void checkStructure(NSocketAddress* address, int64_t port)
{
    NSmartPtr<NData> structure;
    address->sockaddrData(port, structure);
    if (address->type() == kNSocketAddressTypeNone) {
        check(!structure);
        return;
    }
    if (!structure)
        return; // a unix path too long for the structure, or a port beyond 16 bits
    int64_t portBack = -1;
    NSmartPtr<NSocketAddressPosix> back;
    NSocketAddressPosix::createWithSockaddrData(structure, &portBack, back);
    check(bool(back));
    check(back->isEqual(address) || (address->type() == kNSocketAddressTypeUnix && back->type() == kNSocketAddressTypeUnix));
    if (address->type() != kNSocketAddressTypeUnix)
        check(portBack == port);
}

void fromText(const uint8_t* data, size_t size)
{
    NSmartPtr<NString> text;
    NString::withBytes(data, size, kNStringEncodingUTF8, text);
    if (!text)
        return;
    NSmartPtr<NSocketAddressPosix> address;
    NSocketAddressPosix::createWithString(text, address);
    if (!address)
        return;
    check(address->type() == kNSocketAddressTypeIPv4 || address->type() == kNSocketAddressTypeIPv6);
    check(address->compare(address) == 0 && address->isEqual(address));
    NSmartPtr<NString> printed;
    address->stringValue(printed);
    check(bool(printed));
    NSmartPtr<NSocketAddressPosix> again;
    NSocketAddressPosix::createWithString(printed, again);
    check(again && again->isEqual(address) && again->hash() == address->hash());
    checkStructure(address, size % 65536);
}

void fromStructure(const uint8_t* data, size_t size)
{
    int64_t port = -7;
    NSmartPtr<NSocketAddressPosix> address;
    NSocketAddressPosix::createFromSockaddr(data, size, &port, address);
    if (!address)
        return;
    NSmartPtr<NString> printed;
    address->stringValue(printed);
    check(bool(printed));
    if (address->type() == kNSocketAddressTypeUnix)
        check(port == -7);
    else
        check(port >= 0 && port <= 65535);
    checkStructure(address, address->type() == kNSocketAddressTypeUnix ? -1 : port);
    NSmartPtr<NSocketEndpoint> endpoint;
    NSocketEndpoint::createFromSockaddr(data, size, endpoint);
    check(bool(endpoint));
}

void fromURL(const uint8_t* data, size_t size)
{
    NSmartPtr<NString> text;
    NString::withBytes(data, size, kNStringEncodingUTF8, text);
    if (!text)
        return;
    NSmartPtr<NURL> url;
    NURL::withString(text, url);
    if (!url)
        return;
    NSmartPtr<NSocketEndpoint> endpoint;
    NSocketEndpoint::createWithURL(url, endpoint);
    if (!endpoint)
        return;
    NSmartPtr<NURL> written;
    endpoint->toURL(written);
    check(bool(written));
    NSmartPtr<NSocketEndpoint> again;
    NSocketEndpoint::createWithURL(written, again);
    check(again && again->isEqual(endpoint) && again->compare(endpoint) == 0);
    NSmartPtr<NString> description;
    endpoint->description(description);
    check(bool(description));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Fuzzing writes no log lines: neither the logger's outputs nor the
    // console (the logger's outputs alone left the console writing).
    fuzzQuiet();
    if (!size)
        return 0;
    switch (data[0] % 3) {
    case 0:
        fromText(data + 1, size - 1);
        break;
    case 1:
        fromStructure(data + 1, size - 1);
        break;
    default:
        fromURL(data + 1, size - 1);
        break;
    }
    return 0;
}
