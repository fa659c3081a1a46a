// tls-connect HOST PORT [--ca FILE] [--no-verify] [--name NAME]: one TLS
// client handshake the way the host's own connections make it (the socket
// connector, then the TLS stream with the websocket client's flags), then the
// verification result and the peer certificate's SHA-1 fingerprint. --ca
// names the file the system's trust reads (SSL_CERT_FILE); --name is the
// host name to verify (and to send as SNI) when it differs from HOST.
//
// ws-echo URL TEXT: opens a websocket ("ws" or "wss"), sends TEXT in one
// frame and prints the payload of the first data frame that comes back.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/net/NSSLCertificate.h"
#include "ZuShared/net/NSSLStream.h"
#include "ZuShared/net/NSocketConnector.h"
#include "ZuShared/net/NWebSocketClient.h"
#include "ZuShared/net/NWebSocketInputStream.h"
#include "ZuShared/net/NWebSocketOutputStream.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "tools/ntool/NToolCommand.h"

namespace {

constexpr double kToolSeconds = 10.0;
constexpr uint32_t kToolTLSFlags = 0xE00;

int tlsConnectCommand(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: ntool tls-connect HOST PORT [--ca FILE] [--no-verify] [--name NAME]\n");
        return 2;
    }
    uint32_t flags = kToolTLSFlags;
    const char* name = argv[1];
    for (int i = 3; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--no-verify")) {
            flags |= kNSSLFlagNoVerify;
        } else if (!std::strcmp(argv[i], "--ca") && i + 1 < argc) {
            setenv("SSL_CERT_FILE", argv[++i], 1);
        } else if (!std::strcmp(argv[i], "--name") && i + 1 < argc) {
            name = argv[++i];
        } else {
            std::fprintf(stderr, "ntool tls-connect: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    char* end = nullptr;
    long port = std::strtol(argv[2], &end, 10);
    NSmartPtr<NString> host, serverName;
    NString::withCString(argv[1], host);
    NString::withCString(name, serverName);
    if (!host || !serverName || !end || *end || port <= 0 || port > 65535) {
        std::fprintf(stderr, "ntool tls-connect: bad arguments\n");
        return 2;
    }
    NSmartPtr<NSocketConnector> connector;
    NSocketConnector::create(connector);
    NSmartPtr<NHostEndpoint> endpoint;
    NHostEndpoint::create(host, port, endpoint);
    NResult connected = connector->connect(endpoint, nullptr, kToolSeconds);
    if (connected.failed()) {
        std::fprintf(stderr, "ntool tls-connect: connect failed (%d)\n", connected.m_code);
        return 1;
    }
    NSmartPtr<NInputStream> input;
    NSmartPtr<NOutputStream> output;
    connector->inputStream(input);
    connector->outputStream(output);
    input->setTimeout(kToolSeconds);
    output->setTimeout(kToolSeconds);
    NSmartPtr<NSSLStream> tls;
    NSSLStream::newInstance(tls);
    if (!tls) {
        std::fprintf(stderr, "ntool tls-connect: no TLS implementation\n");
        return 1;
    }
    NResult started = tls->startClient(input, output, serverName, flags);
    NResult result = started.failed() ? started : tls->handshake();
    std::printf("result %d\n", result.m_code);
    NSmartPtr<NSSLCertificate> peer;
    tls->peerCertificate(peer);
    NSmartPtr<NString> fingerprint, subject;
    if (peer) {
        peer->fingerprint(fingerprint);
        peer->subjectName(subject);
    }
    std::printf("fingerprint %s\n", fingerprint ? fingerprint->utf8String() : "none");
    std::printf("subject %s\n", subject ? subject->utf8String() : "none");
    input->close();
    output->close();
    return result.ok() ? 0 : 1;
}

int wsEchoCommand(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: ntool ws-echo URL TEXT\n");
        return 2;
    }
    NSmartPtr<NString> text;
    NString::withCString(argv[1], text);
    NSmartPtr<NURL> url;
    NURL::withString(text, url);
    NSmartPtr<NWebSocketClient> client;
    NWebSocketClient::newInstance(client);
    if (!url || !client) {
        std::fprintf(stderr, "ntool ws-echo: bad URL\n");
        return 2;
    }
    NResult connected = client->connect(url, kToolSeconds);
    if (connected.failed()) {
        std::fprintf(stderr, "ntool ws-echo: connect failed (%d)\n", connected.m_code);
        return 1;
    }
    NSmartPtr<NWebSocketInputStream> input;
    NSmartPtr<NWebSocketOutputStream> output;
    client->inputStream(input);
    client->outputStream(output);
    NResult written = output->write(argv[2], std::strlen(argv[2]));
    if (written.failed()) {
        std::fprintf(stderr, "ntool ws-echo: write failed (%d)\n", written.m_code);
        return 1;
    }
    std::string answer;
    bool data = false;
    for (;;) {
        NResult ready = input->wait(kToolSeconds);
        if (ready.failed()) {
            std::fprintf(stderr, "ntool ws-echo: no answer (%d)\n", ready.m_code);
            return 1;
        }
        char buffer[16384];
        uint64_t got = 0;
        NResult read = input->read(buffer, sizeof buffer, &got);
        if (read.m_code == kNResultWebSocketControlFrame || read.m_code == kNResultSocketEmpty)
            continue; // pings and the like, or nothing yet
        if (read.failed() && read.m_code != kNResultWebSocketTextFrame) {
            std::fprintf(stderr, "ntool ws-echo: read failed (%d)\n", read.m_code);
            return 1;
        }
        answer.append(buffer, size_t(got));
        data = true;
        int64_t remaining = 0;
        (void)input->frameInfo(nullptr, &remaining);
        if (data && remaining == 0)
            break;
    }
    std::printf("%s\n", answer.c_str());
    input->close();
    return 0;
}

NToolCommandRegistration gTLSConnectCommand { "tls-connect",
    "HOST PORT [--ca FILE] [--no-verify] [--name NAME]: a TLS handshake; prints the verification result and the "
    "peer's fingerprint",
    tlsConnectCommand };
NToolCommandRegistration gWsEchoCommand { "ws-echo", "URL TEXT: sends TEXT over a websocket, prints the answer",
    wsEchoCommand };

} // namespace
