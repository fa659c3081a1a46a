// Feeds arbitrary bytes to a connection of the asynchronous HTTP server, then
// closes the sending side. Whatever the bytes, the server must answer or drop
// the connection: once the client's side has ended and the loop has had its
// turns, no connection may be left open, and a websocket upgrade must have
// gone to its listener.
//
// The connection is one end of a local socket pair, handed to the server by
// a listening socket that accepts nothing itself: no TCP handshake, and the
// loop turns for a tenth of a millisecond at a time, so an input costs
// microseconds instead of the milliseconds of loopback turns.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/http/NHTTPAsyncServer.h"
#include "ZuShared/http/NHTTPRequest.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/net/NSocketPosix.h"
#include "ZuShared/net/NWebSocketInputStream.h"
#include "ZuShared/net/NWebSocketOutputStream.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "fuzz/FuzzLoop.h"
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

// A listening socket that never listens: the server arms it, and the target
// hands it each connection as the run loop would after an accept.
class FuzzHandingListener : public NSocketPosix {
    N_CLASS(FuzzHandingListener, NSocketPosix)
public:
    FuzzHandingListener()
        : NSocketPosix(-1, 0)
    {
    }
    NResult asyncAccept(NRunLoop*, NSmartPtr<NServerSocketAcceptCallback> callback, const char*) override
    {
        m_callback = std::move(callback);
        return NResult { kNResultOK };
    }
    void cancelAsyncAccept() override { m_callback = nullptr; }
    void hand(NSocket* socket)
    {
        NSmartPtr<NServerSocketAcceptCallback> callback = std::move(m_callback);
        fuzzCheck(callback != nullptr);
        callback->retainTarget();
        callback->invoke(this, NResult { kNResultOK }, socket);
        callback->releaseTarget();
    }

private:
    NSmartPtr<NServerSocketAcceptCallback> m_callback;
};

struct FuzzServerSetup {
    NSmartPtr<NIOLoop> loop;
    NSmartPtr<FuzzHandingListener> listener;
    NSmartPtr<NHTTPAsyncServer> server;
    NSmartPtr<FuzzServerPeer> peer;

    FuzzServerSetup()
    {
        NIOLoop::create(loop);
        listener = NMakeObject<FuzzHandingListener>();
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
    int ends[2];
    fuzzCheck(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0);
    int fd = ends[0];
    setup.listener->hand(NMakeObject<NSocketPosix>(ends[1], 0).get());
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
            else if (n < 0 && errno != EAGAIN)
                sent = size;
        } else if (!shut) {
            shutdown(fd, SHUT_WR);
            shut = true;
        }
        for (;;) {
            ssize_t got = recv(fd, sink, sizeof sink, 0);
            if (got > 0)
                continue;
            if (got == 0 || errno != EAGAIN)
                ended = true;
            break;
        }
        if (shut && ended && setup.server->connectionCount() == 0)
            break;
        (void)fuzzRunLoop(setup.loop.get(), 0.0001);
    }
    close(fd);
    fuzzCheck(setup.server->connectionCount() == 0);
    return 0;
}
