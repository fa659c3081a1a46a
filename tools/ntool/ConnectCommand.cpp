// connect HOST PORT [SCHEME]: connects the way the host's own connections do
// (the socket connector on a run loop, racing every address of the host),
// through the proxy that the system's proxy settings name for SCHEME ("tcp"
// when none is given; the settings come from http_proxy, https_proxy and
// all_proxy), then sends what standard input holds and prints what comes
// back until the peer closes. Local hosts never go through the proxy.

#include <cstdio>
#include <string>
#include <vector>

#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/net/NProxySettings.h"
#include "ZuShared/net/NSocketConnector.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tools/ntool/NToolCommand.h"

namespace {

class ConnectAnswer : public NObject {
    N_CLASS(ConnectAnswer, NObject)
public:
    void connected(NSmartPtr<NSocketConnector>, NResult result)
    {
        m_done = true;
        m_code = result.m_code;
    }
    bool m_done = false;
    int32_t m_code = 0;
};

// Everything on standard input.
std::string connectReadStandardInput()
{
    std::string bytes;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
        bytes.append(buffer, n);
    return bytes;
}

int connectCommand(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: ntool connect HOST PORT [SCHEME]\n");
        return 2;
    }
    NSmartPtr<NString> host, scheme;
    NString::withCString(argv[1], host);
    NString::withCString(argc == 4 ? argv[3] : "tcp", scheme);
    char* end = nullptr;
    long port = std::strtol(argv[2], &end, 10);
    if (!host || !scheme || !end || *end || port < 0 || port > 65535) {
        std::fprintf(stderr, "ntool connect: bad arguments\n");
        return 2;
    }
    NSmartPtr<NProxySettings> settings;
    NProxySettings::newInstance(settings);
    NSmartPtr<NProxyInfo> proxy;
    if (settings)
        settings->proxyFor(scheme, proxy);
    NSmartPtr<NSocketConnector> connector;
    NSocketConnector::create(connector);
    connector->setProxy(proxy);
    if (proxy && !NSocketConnector::isLocalHost(host)) {
        NSmartPtr<NString> description;
        proxy->description(description);
        std::fprintf(stderr, "ntool connect: through %s\n", description->utf8String());
    }

    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    NSmartPtr<ConnectAnswer> answer = NMakeObject<ConnectAnswer>();
    NResult started = connector->connectAsync(loop, host, port,
        NSocketConnectorCompletion::create(answer.get(), &ConnectAnswer::connected), nullptr);
    if (started.failed()) {
        std::fprintf(stderr, "ntool connect: cannot start (%d)\n", started.m_code);
        return 1;
    }
    for (int round = 0; round < 600 && !answer->m_done; ++round) {
        NResult turned = loop->run(0.05);
        (void)turned;
    }
    if (!answer->m_done || answer->m_code < 0) {
        connector->stopAsync();
        std::fprintf(stderr, "ntool connect: failed (%d)\n", answer->m_done ? answer->m_code : kNResultTimeout);
        return 1;
    }

    NSmartPtr<NInputStream> input;
    NSmartPtr<NOutputStream> output;
    connector->inputStream(input);
    connector->outputStream(output);
    input->setTimeout(10.0);
    output->setTimeout(10.0);
    std::string request = connectReadStandardInput();
    if (!request.empty() && output->write(request.data(), request.size()).failed()) {
        std::fprintf(stderr, "ntool connect: the request could not be sent\n");
        return 1;
    }
    std::vector<char> buffer(65536);
    for (;;) {
        NResult ready = input->wait(10.0);
        if (ready.m_code == kNResultEOF)
            break;
        if (ready.failed()) {
            std::fprintf(stderr, "ntool connect: read failed (%d)\n", ready.m_code);
            return 1;
        }
        uint64_t got = 0;
        NResult read = input->read(buffer.data(), buffer.size(), &got);
        if (read.m_code == kNResultEOF)
            break;
        if (read.m_code == kNResultSocketEmpty)
            continue;
        if (read.failed()) {
            std::fprintf(stderr, "ntool connect: read failed (%d)\n", read.m_code);
            return 1;
        }
        std::fwrite(buffer.data(), 1, size_t(got), stdout);
    }
    input->close();
    output->close();
    return 0;
}

NToolCommandRegistration gConnectCommand { "connect",
    "HOST PORT [SCHEME]: send standard input, print the answer (through the system's proxy for SCHEME)",
    connectCommand };

} // namespace
