// The asynchronous HTTP server under wrk, beside nginx serving the same
// 64 bytes in the same run: one second of wrk with one thread and eight
// kept-alive connections against each. The figure is wrk's requests per
// second (counter "requests_per_second"); the server runs a trivial handler
// on one run-loop thread, nginx one worker.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/http/NHTTPAsyncServer.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPRequest.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/http/HTTPClientPeerSupport.h"

namespace {

class ServerBenchHandler : public NObject {
    N_CLASS(ServerBenchHandler, NObject)
public:
    ServerBenchHandler() { NData::withBytes(std::string(64, 's').data(), 64, m_body); }
    void handle(NSmartPtr<NHTTPAsyncServer> server, NSmartPtr<NHTTPAsyncServerConnection> connection,
        NSmartPtr<NHTTPRequest>)
    {
        NSmartPtr<NHTTPResponse> response;
        NHTTPResponse::createWithData(m_body, NSTR("application/octet-stream"), 200, response);
        server->sendResponse(connection, response, false);
    }
    NSmartPtr<NData> m_body;
};

// Requests per second from wrk's report; 0 when it did not run.
double serverBenchWrk(const std::string& url)
{
    std::string output = tlspeer::run("wrk -t1 -c8 -d1s -H 'Connection: keep-alive' '" + url + "' 2>&1");
    size_t at = output.find("Requests/sec:");
    return at == std::string::npos ? 0.0 : std::atof(output.c_str() + at + 13);
}

void BM_AsyncServerWrk(benchmark::State& state)
{
    if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
        state.SkipWithError("wrk missing");
        return;
    }
    NLogger::shared()->removeAllOutputs();
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    NSmartPtr<NSocketEndpoint> endpoint;
    NSocketEndpoint::createIPv4(htonl(INADDR_LOOPBACK), 0, endpoint);
    NSmartPtr<NServerSocket> listener;
    NServerSocket::createBound(endpoint, true, listener);
    if (!listener || listener->listen(128).m_code != 0) {
        state.SkipWithError("cannot listen");
        return;
    }
    NSmartPtr<NSocketEndpoint> local;
    listener->localEndpoint(local);
    NSmartPtr<NMutableArray> sockets;
    NMutableArray::withObject(listener.get(), sockets);
    NSmartPtr<NHTTPAsyncServer> server = NMakeObject<NHTTPAsyncServer>(sockets.get());
    NSmartPtr<ServerBenchHandler> handler = NMakeObject<ServerBenchHandler>();
    server->m_requestHandlers.add(handler.get(), &ServerBenchHandler::handle);
    server->start(loop);
    std::atomic<bool> stop { false };
    std::thread runner([&]() {
        while (!stop)
            (void)loop->run(0.05);
    });
    double rate = 0;
    for (auto _ : state)
        rate = serverBenchWrk("http://127.0.0.1:" + std::to_string(local->port()) + "/small.bin");
    stop = true;
    runner.join();
    server->stop();
    listener->close();
    state.counters["requests_per_second"] = rate;
}
BENCHMARK(BM_AsyncServerWrk)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_NginxWrk(benchmark::State& state)
{
    if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
        state.SkipWithError("wrk missing");
        return;
    }
    tlspeer::Certificates files;
    httppeer::Nginx nginx;
    if (!files.ready() || !nginx.start(files.path("nginx"), files.path("leaf.pem"), files.path("leaf.key"))) {
        state.SkipWithError("nginx could not be started");
        return;
    }
    nginx.writeFile("small.bin", std::string(64, 's'));
    double rate = 0;
    for (auto _ : state)
        rate = serverBenchWrk(nginx.url("/small.bin"));
    state.counters["requests_per_second"] = rate;
}
BENCHMARK(BM_NginxWrk)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace
