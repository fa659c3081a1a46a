// The HTTP client against nginx on loopback, beside curl fetching the same
// from the same nginx in the same run: 1000 small requests over one
// kept-alive connection, and a 50 MiB text body that nginx sends gzip-coded
// and chunked (the client decodes both; curl with --compressed does the
// same). curl's figures include starting its process once per iteration.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "ZuShared/collections/NData.h"
#include "ZuShared/http/NHTTPConnectionManager.h"
#include "ZuShared/http/NHTTPSimpleConnection.h"
#include "ZuShared/http/NMutableHTTPRequest.h"
#include "ZuShared/object/NError.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/http/HTTPClientPeerSupport.h"

namespace {

constexpr int kHTTPBenchRequests = 1000;
constexpr size_t kHTTPBenchLargeBytes = 50u * 1024 * 1024;

struct HTTPBenchPeer {
    HTTPBenchPeer()
    {
        if (!files.ready())
            return;
        ok = nginx.start(files.path("nginx"), files.path("leaf.pem"), files.path("leaf.key"));
        if (!ok)
            return;
        nginx.writeFile("small.bin", std::string(64, 's'));
        nginx.writeFile("large.txt", httppeer::patternText(kHTTPBenchLargeBytes));
        std::ofstream config(files.path("curl.conf"));
        for (int i = 0; i < kHTTPBenchRequests; ++i)
            config << "url = \"" << nginx.url("/small.bin") << "\"\noutput = \"/dev/null\"\n";
    }
    tlspeer::Certificates files;
    httppeer::Nginx nginx;
    bool ok = false;
};

HTTPBenchPeer* httpBenchPeer()
{
    static std::unique_ptr<HTTPBenchPeer> peer(new HTTPBenchPeer());
    return peer->ok ? peer.get() : nullptr;
}

class HTTPBenchCounter : public NObject {
    N_CLASS(HTTPBenchCounter, NObject)
public:
    void onData(NSmartPtr<NHTTPSimpleConnection>, NSmartPtr<NData> data) { bytes += data->length(); }
    uint64_t bytes = 0;
};

// One exchange on the calling thread: the body's byte count, or -1.
int64_t httpBenchFetch(const std::string& url)
{
    NSmartPtr<NString> text;
    NString::withCString(url.c_str(), text);
    NSmartPtr<NURL> parsed;
    NURL::withString(text, parsed);
    NSmartPtr<NMutableHTTPRequest> request;
    NMutableHTTPRequest::create(parsed, nullptr, nullptr, nullptr, nullptr, nullptr, request);
    NSmartPtr<NHTTPSimpleConnection> connection(new NHTTPSimpleConnection(request, true));
    NSmartPtr<HTTPBenchCounter> counter(new HTTPBenchCounter());
    connection->dataListeners().add(counter.get(), &HTTPBenchCounter::onData);
    if (connection->runSynchronously().failed())
        return -1;
    return int64_t(counter->bytes);
}

bool httpBenchCurl(const std::string& arguments)
{
    std::string command = "/usr/bin/curl -s " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

void BM_HTTPClientSmallRequestsKeptAlive(benchmark::State& state)
{
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    (void)quiet;
    HTTPBenchPeer* peer = httpBenchPeer();
    if (!peer) {
        state.SkipWithError("nginx could not be started");
        return;
    }
    std::string url = peer->nginx.url("/small.bin");
    for (auto _ : state) {
        for (int i = 0; i < kHTTPBenchRequests; ++i) {
            if (httpBenchFetch(url) != 64) {
                state.SkipWithError("request failed");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kHTTPBenchRequests);
}
BENCHMARK(BM_HTTPClientSmallRequestsKeptAlive)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CurlSmallRequestsKeptAlive(benchmark::State& state)
{
    HTTPBenchPeer* peer = httpBenchPeer();
    if (!peer) {
        state.SkipWithError("nginx could not be started");
        return;
    }
    for (auto _ : state) {
        if (!httpBenchCurl("-K '" + peer->files.path("curl.conf") + "'")) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kHTTPBenchRequests);
}
BENCHMARK(BM_CurlSmallRequestsKeptAlive)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_HTTPClientGzipChunked50MiB(benchmark::State& state)
{
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    (void)quiet;
    HTTPBenchPeer* peer = httpBenchPeer();
    if (!peer) {
        state.SkipWithError("nginx could not be started");
        return;
    }
    std::string url = peer->nginx.url("/large.txt");
    for (auto _ : state) {
        if (httpBenchFetch(url) != int64_t(kHTTPBenchLargeBytes)) {
            state.SkipWithError("download failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kHTTPBenchLargeBytes));
}
BENCHMARK(BM_HTTPClientGzipChunked50MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CurlGzipChunked50MiB(benchmark::State& state)
{
    HTTPBenchPeer* peer = httpBenchPeer();
    if (!peer) {
        state.SkipWithError("nginx could not be started");
        return;
    }
    for (auto _ : state) {
        if (!httpBenchCurl("--compressed -o /dev/null '" + peer->nginx.url("/large.txt") + "'")) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kHTTPBenchLargeBytes));
}
BENCHMARK(BM_CurlGzipChunked50MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
