// fuzz-link: zu_qvp_test_host
// The relay to a local service and the hand-over of bytes read ahead when a
// connection switches layers. The first byte chooses the case, the second
// carries its options, the rest is the payload:
//
//   0  the prefixed stream alone: a prefix of the payload given back in
//      front of a stream of the rest, read in pieces of the sizes the
//      option byte and the payload choose; the whole payload must come out
//      once, in order
//   1  a relay (QVPRelayServer) from a viewer stream that hands out the
//      payload in reads of at most the chosen size, to a service this
//      target listens for on 127.0.0.1; threaded or on a run loop, the
//      viewer's side encrypted or not. The service must receive exactly
//      the payload
//   2  a protocol server (the test host around it, admitted) that the
//      viewer asks, in one write, for a relay in place, maybe after
//      switching the connection to encryption, with the payload right
//      behind the request: whatever the reader had read ahead of each
//      switch must reach the next layer, so the service again receives
//      exactly the payload
//   3  as 2, but the payload follows the requests as it is, not encrypted
//      where it should be: nothing is checked but the servers' soundness
//
// In 2 and 3, a first byte of 4 or more has the viewer turn the connection
// to multichannel packets before asking for the relay (after the switch to
// encryption, or on a connection admitted as encrypted): the request then
// travels as a channel-zero data packet, and the reader holds whatever
// followed the packet.
//
// The reads are cut at the chosen size so that the read-ahead ends
// anywhere: inside a request, at its end, or inside an encrypted record.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/stream/NVarint.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "fuzz/FuzzSupport.h"
#include "protocol/QVPCommand.h"
#include "protocol/QVPControlRecords.h"
#include "protocol/QVPRelayServer.h"
#include "protocol/QVPServer.h"
#include "tests/protocol/RelayTestSupport.h"
#include "tests/support/NScriptedInputStream.h"
#include "tests/support/QVPTestHost.h"
#include "transport/NCryptOutputStream.h"
#include "transport/NPrefixedInputStream.h"

namespace {

const std::vector<uint8_t> kFuzzKey = { 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC,
    0xED, 0xFE, 0x0F };

using Bytes = std::vector<uint8_t>;

// Throws away what a relay writes back to the viewer.
class FuzzDiscard : public NOutputStream {
    N_CLASS(FuzzDiscard, NOutputStream)
public:
    NResult write(const void*, uint64_t length) override { return NResult { int32_t(length) }; }
};

// A listening socket on 127.0.0.1 that plays the local service: it takes
// one connection per input and keeps what arrives. It sends nothing back:
// a relay that stops with unread bytes on its socket resets the
// connection, and the bytes in flight towards the service would be lost
// with it.
class FuzzService {
public:
    FuzzService()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        fuzzCheck(m_listen >= 0 && ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::listen(m_listen, 16) == 0
            && ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        m_port = ntohs(address.sin_port);
    }
    uint16_t port() const { return m_port; }

    // The bytes of the next connection: read until `expected` many came,
    // the connection ends, or `done` says no more will come. `done` is
    // asked before each wait, so a wait that finds nothing after it said
    // yes saw everything. Empty when no connection came.
    template<typename Done>
    std::string receive(size_t expected, Done done)
    {
        int fd = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
            bool finished = done();
            pollfd wait { m_listen, POLLIN, 0 };
            if (::poll(&wait, 1, 1) > 0)
                fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            else if (finished)
                break;
        }
        std::string received;
        if (fd < 0)
            return received;
        char buffer[65536];
        while (received.size() < expected && std::chrono::steady_clock::now() < deadline) {
            bool finished = done();
            pollfd wait { fd, POLLIN, 0 };
            if (::poll(&wait, 1, 1) <= 0) {
                if (finished)
                    break;
                continue;
            }
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            received.append(buffer, size_t(got));
        }
        ::close(fd);
        return received;
    }

private:
    int m_listen = -1;
    uint16_t m_port = 0;
};

FuzzService& fuzzService()
{
    static FuzzService* service = new FuzzService();
    return *service;
}

relaytest::LoopThread& fuzzLoop()
{
    static relaytest::LoopThread* loop = new relaytest::LoopThread();
    return *loop;
}

NSmartPtr<NData> fuzzKey()
{
    NSmartPtr<NData> key;
    NData::withBytes(kFuzzKey.data(), kFuzzKey.size(), key);
    return key;
}

// The bytes as the viewer sends them under the stream key.
Bytes fuzzEncrypted(const Bytes& plain)
{
    NSmartPtr<NMutableData> data;
    NMutableData::create(data);
    NSmartPtr<NDataOutputStream> sink;
    NDataOutputStream::withData(data, sink);
    NSmartPtr<NCryptOutputStream> crypt = NMakeObject<NCryptOutputStream>(sink.get());
    fuzzCheck(crypt->setKey(fuzzKey()).ok());
    if (!plain.empty())
        fuzzCheck(crypt->write(plain.data(), plain.size()).ok());
    fuzzCheck(crypt->flush().ok());
    return Bytes(data->bytes(), data->bytes() + data->length());
}

// The read size of the option byte: 1 to 64, or unlimited.
size_t fuzzReadLimit(uint8_t options)
{
    size_t limit = (options >> 2) & 0x3F;
    return limit == 0 ? SIZE_MAX : limit;
}

void fuzzPrefixed(uint8_t options, const Bytes& payload)
{
    size_t split = payload.empty() ? 0 : size_t(options) % (payload.size() + 1);
    NSmartPtr<NData> prefix;
    NData::withBytes(payload.data(), split, prefix);
    NSmartPtr<NDataInputStream> rest;
    NDataInputStream::withBytes(payload.data() + split, payload.size() - split, rest);
    NSmartPtr<NPrefixedInputStream> stream = NMakeObject<NPrefixedInputStream>(prefix.get(), rest.get());
    Bytes out;
    size_t turn = 0;
    for (;;) {
        // The read sizes follow the payload's bytes, one to 16.
        size_t want = payload.empty() ? 1 : size_t(payload[turn++ % payload.size()] & 0x0F) + 1;
        uint8_t buffer[16];
        uint64_t got = 0;
        NResult waited = stream->wait(0);
        NResult result = stream->read(buffer, want, &got);
        fuzzCheck(got <= want);
        out.insert(out.end(), buffer, buffer + got);
        if (result.failed() || (got == 0 && waited.m_code == kNResultEOF))
            break;
        fuzzCheck(out.size() <= payload.size());
        if (got == 0 && out.size() == payload.size())
            break;
    }
    fuzzCheck(out == payload);
}

void fuzzRelay(uint8_t options, const Bytes& payload)
{
    bool encrypted = options & 1;
    bool threaded = options & 2;
    Bytes sent = encrypted ? fuzzEncrypted(payload) : payload;
    NSmartPtr<NScriptedInputStream> input = NMakeObject<NScriptedInputStream>();
    input->setChunkLimit(fuzzReadLimit(options));
    input->feed(sent);
    input->end();
    NSmartPtr<FuzzDiscard> output = NMakeObject<FuzzDiscard>();
    NSmartPtr<QVPRelayServer> relay = NMakeObject<QVPRelayServer>(fuzzLoop().loop(), input.get(), output.get(),
        fuzzService().port(), encrypted ? 1 : 0, encrypted ? fuzzKey().get() : nullptr, threaded);
    relay->start();
    std::string received = fuzzService().receive(payload.size(), [] { return false; });
    relay->stop();
    fuzzCheck(received == std::string(payload.begin(), payload.end()));
}

Bytes fuzzZigzag(int64_t value)
{
    uint8_t bytes[kNVarintMaxLength];
    return Bytes(bytes, bytes + NVarintEncode(value, bytes));
}

void fuzzAppend(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

Bytes fuzzCommand(int64_t code, const Bytes& body)
{
    Bytes inner = fuzzZigzag(code);
    fuzzAppend(inner, body);
    Bytes frame = fuzzZigzag(int64_t(inner.size()));
    fuzzAppend(frame, inner);
    return frame;
}

// A channel-zero message as the payload of one data packet on channel 0.
Bytes fuzzPacket(const Bytes& message)
{
    Bytes packet = { 0 };
    fuzzAppend(packet, fuzzZigzag(0));
    fuzzAppend(packet, fuzzZigzag(int64_t(message.size())));
    fuzzAppend(packet, message);
    return packet;
}

void fuzzServerRelay(uint8_t options, const Bytes& payload, bool checked, bool multichannel)
{
    bool switchFirst = options & 1;
    bool relayEncrypted = (options & 2) && !switchFirst;
    // The hello, in the framing a connection starts with.
    const std::string version = "QVP001.004.000";
    Bytes viewer = { 0, 0, uint8_t(version.size() + 1), 0 };
    viewer.insert(viewer.end(), version.begin(), version.end());
    viewer.push_back(0);

    QVPCmdStartRelay request;
    request.m_encryption = relayEncrypted ? 1 : 0;
    request.m_inPlace = 1;
    request.m_port = fuzzService().port();
    NWriteByteBuffer writer;
    fuzzCheck(request.encode(writer).ok());
    Bytes requests = fuzzCommand(QVPCmd_StartRelay, Bytes(writer.bytes(), writer.bytes() + writer.length()));
    if (multichannel) {
        Bytes start = fuzzCommand(QVPCmd_StartMultichannel, {});
        fuzzAppend(start, fuzzPacket(requests));
        requests = start;
    }
    if (switchFirst) {
        fuzzAppend(viewer, fuzzCommand(QVPCmd_StartEncryption, { 1 }));
        Bytes after = requests;
        if (checked) {
            fuzzAppend(after, payload);
            fuzzAppend(viewer, fuzzEncrypted(after));
        } else {
            fuzzAppend(viewer, fuzzEncrypted(after));
            fuzzAppend(viewer, payload);
        }
    } else {
        fuzzAppend(viewer, requests);
        fuzzAppend(viewer, relayEncrypted && checked ? fuzzEncrypted(payload) : payload);
    }

    QVPTestHostOptions hostOptions;
    hostOptions.cryptKey = kFuzzKey;
    hostOptions.stopDelay = 0.001;
    NSmartPtr<QVPTestHost> host = NMakeObject<QVPTestHost>(hostOptions);
    NSmartPtr<NScriptedInputStream> input = NMakeObject<NScriptedInputStream>();
    input->setChunkLimit(fuzzReadLimit(options));
    NSmartPtr<FuzzDiscard> output = NMakeObject<FuzzDiscard>();
    fuzzCheck(host->serve(input, output).ok());
    NSmartPtr<QVPServer> server;
    host->server(server);
    // Multichannel packets are for encrypted connections: without the
    // switch, the connection is taken as encrypted already.
    server->setAdmissionForTesting(true, multichannel && !switchFirst, false);
    input->feed(viewer);
    input->end();
    std::string received = fuzzService().receive(payload.size(), [&] { return !host->isServing(); });
    host->close();
    if (checked)
        fuzzCheck(received == std::string(payload.begin(), payload.end()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    if (size < 2)
        return 0;
    uint8_t options = data[1];
    Bytes payload(data + 2, data + size);
    bool multichannel = data[0] >= 4;
    switch (data[0] % 4) {
    case 0:
        fuzzPrefixed(options, payload);
        break;
    case 1:
        fuzzRelay(options, payload);
        break;
    case 2:
        fuzzServerRelay(options, payload, true, multichannel);
        break;
    default:
        fuzzServerRelay(options, payload, false, multichannel);
        break;
    }
    return 0;
}
