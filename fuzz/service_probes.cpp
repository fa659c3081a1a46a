// fuzz-link: zu_agent
// Feeds the input as a server's answer to each service probe (RFB, SSH,
// RDP, ARD, AMT and an unknown type) over a real loopback TCP connection,
// then ends the stream; the probe is stepped with a clock that moves past
// its time-out, so every probe must end probed, without reading past what
// it bounds, whatever the server sent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "ZuShared/net/NSocketPosix.h"
#include "agent/NNetScannerService.h"

namespace {

constexpr size_t kMaxInput = 32768;

// A connected pair on loopback: `client` for the probe, `server` for the
// bytes; false when the system refused.
bool fuzzLoopbackPair(int& client, int& server)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool ok = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener, 1) == 0
        && getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    client = ok ? socket(AF_INET, SOCK_STREAM, 0) : -1;
    ok = ok && client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    server = ok ? accept(listener, nullptr, nullptr) : -1;
    close(listener);
    if (server >= 0)
        return true;
    if (client >= 0)
        close(client);
    return false;
}

void fuzzOneProbe(int32_t type, const uint8_t* data, size_t size)
{
    int client = -1;
    int server = -1;
    if (!fuzzLoopbackPair(client, server))
        return;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(server, data + done, size - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    shutdown(server, SHUT_WR);
    NSmartPtr<NSocketPosix> socket = NMakeObject<NSocketPosix>(client, IPPROTO_TCP);
    (void)socket->setBlocking(false);
    NSmartPtr<NNetScannerService> probe;
    NNetScannerService::create(type, 5900, 0, 0, 0, probe);
    double clock = 0;
    probe->setClock([&clock] { return clock; });
    probe->setSocket(socket);
    probe->setState(kNNetScannerServiceConnected);
    for (int i = 0; i < 40000 && probe->state() != kNNetScannerServiceProbed; ++i) {
        if (!probe->step(5.0))
            clock += 1.0;
    }
    if (probe->state() != kNNetScannerServiceProbed)
        abort();
    if (probe->reply().size() > probe->expectedReplyLength())
        abort();
    probe->setSocket(nullptr);
    close(server);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        size = kMaxInput;
    for (int32_t type = 0; type <= 5; ++type)
        fuzzOneProbe(type, data, size);
    return 0;
}
