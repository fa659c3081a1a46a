// Feeds arbitrary bytes to a connection of the asynchronous HTTP server over
// loopback, then closes the sending side. Whatever the bytes, the server must
// answer or drop the connection: once the client's side has ended and the
// loop has had its turns, no connection may be left open, and a websocket
// upgrade must have gone to its listener.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/http/NHTTPAsyncServer.h"
#include "ZuShared/http/NHTTPRequest.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NWebSocketInputStream.h"
#include "ZuShared/net/NWebSocketOutputStream.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "fuzz/FuzzSupport.h"

namespace {

class FuzzServerPeer : public NObject {
    N_CLASS(FuzzServerPeer, NObject)
public:
    void handle(NSmartPtr<NHTTPAsyncServer> server, NSmartPtr<NHTTPAsyncServerConnection> connection,
        NSmartPtr<NHTTPRequest> request)
    {
        NSmartPtr<NData> body;
        request->body(body);
        fuzzCheck(!body || int64_t(body->length()) <= server->maximumRequestBody());
        NSmartPtr<NHTTPResponse> response;
        NHTTPResponse::createWithText(NSTR("ok"), response);
        server->sendResponse(connection, response, false);
    }
    void upgraded(NSmartPtr<NHTTPAsyncServer>, NSmartPtr<NHTTPRequest> request, NSmartPtr<NWebSocketInputStream> input,
        NSmartPtr<NWebSocketOutputStream> output)
    {
        fuzzCheck(request && input && output);
    }
};

struct FuzzServerSetup {
    NSmartPtr<NIOLoop> loop;
    NSmartPtr<NServerSocket> listener;
    NSmartPtr<NHTTPAsyncServer> server;
    NSmartPtr<FuzzServerPeer> peer;
    int64_t port = 0;

    FuzzServerSetup()
    {
        NIOLoop::create(loop);
        NSmartPtr<NSocketEndpoint> endpoint;
        NSocketEndpoint::createIPv4(htonl(INADDR_LOOPBACK), 0, endpoint);
        NServerSocket::createBound(endpoint, true, listener);
        fuzzCheck(listener && listener->listen(16).m_code == 0);
        NSmartPtr<NSocketEndpoint> local;
        listener->localEndpoint(local);
        port = local->port();
        NSmartPtr<NMutableArray> sockets;
        NMutableArray::withObject(listener.get(), sockets);
        server = NMakeObject<NHTTPAsyncServer>(sockets.get());
        peer = NMakeObject<FuzzServerPeer>();
        server->m_requestHandlers.add(peer.get(), &FuzzServerPeer::handle);
        server->m_webSocketListeners.add(peer.get(), &FuzzServerPeer::upgraded);
        server->start(loop);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    static FuzzServerSetup setup;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    fuzzCheck(fd >= 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(setup.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    size_t sent = 0;
    bool shut = false;
    bool ended = false;
    auto start = std::chrono::steady_clock::now();
    char sink[65536];
    // Sends, reads what comes back and waits for the server to let go.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        if (sent < size) {
            ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EINPROGRESS && errno != ENOTCONN)
                sent = size;
        } else if (!shut) {
            shutdown(fd, SHUT_WR);
            shut = true;
        }
        ssize_t got = recv(fd, sink, sizeof sink, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != ENOTCONN))
            ended = true;
        (void)setup.loop->run(0.002);
        if (shut && setup.server->connectionCount() == 0 && ended)
            break;
    }
    close(fd);
    for (int i = 0; i < 5; ++i)
        (void)setup.loop->run(0.001);
    fuzzCheck(setup.server->connectionCount() == 0);
    return 0;
}
