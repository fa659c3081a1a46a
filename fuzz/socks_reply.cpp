// Plays a SOCKS proxy with arbitrary bytes against the blocking handshake.
// The first byte picks the variant: bit 0 SOCKS4 instead of SOCKS5, bit 1
// offers a user name and password. Checks that the handshake answers one of
// its codes, and that a successful one has read exactly its replies: every
// byte after them is still in the stream for the target's data.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/net/NProxyClient.h"
#include "ZuShared/net/NSocksProxyClient.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/text/NString.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    if (size < 1)
        return 0;
    bool socks4 = data[0] & 1;
    bool credentials = data[0] & 2;
    NSmartPtr<NDataInputStream> input;
    NDataInputStream::withBytes(data + 1, size - 1, input);
    NSmartPtr<NMutableData> written;
    NMutableData::create(written);
    NSmartPtr<NDataOutputStream> output;
    NDataOutputStream::withData(written, output);
    NSmartPtr<NHostEndpoint> target;
    // A numeric target: SOCKS4 resolves it without the network.
    NHostEndpoint::create(NSTR("127.0.0.1"), 443, target);
    NSmartPtr<NSocksProxyClient> client = NMakeObject<NSocksProxyClient>();
    NResult result = client->connect(socks4 ? NSTR("socks4") : NSTR("socks5"), input, output, target,
        credentials ? NSTR("user") : nullptr, credentials ? NSTR("secret") : nullptr);
    int32_t code = result.m_code;
    fuzzCheck(code == kNResultOK || code == kNResultFail || code == kNResultEOF || code == kNResultProxyFailed
        || code == kNResultProxyBadCredentials || code == kNResultProxyInvalidAuthType || code == kNResultTimeout);
    if (code != kNResultOK)
        return 0;
    // What the replies take, worked out apart from the client.
    const uint8_t* replies = data + 1;
    uint64_t length = size - 1;
    uint64_t expected = 8;
    if (!socks4) {
        expected = 2;
        if (credentials && replies[1] == 2)
            expected += 2;
        uint8_t type = replies[expected + 3];
        expected += 4;
        if (type == 1)
            expected += 4 + 2;
        else if (type == 4)
            expected += 16 + 2;
        else
            expected += 1 + uint64_t(replies[expected]) + 2;
    }
    fuzzCheck(expected <= length);
    // Every byte after them is still there, in order.
    uint64_t left = length - expected;
    NSmartPtr<NMutableData> rest;
    input->readToEnd(rest);
    fuzzCheck(rest && rest->length() == left);
    fuzzCheck(left == 0 || std::memcmp(rest->bytes(), replies + expected, left) == 0);
    return 0;
}
