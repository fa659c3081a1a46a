// The UDP proxy endpoint: its own unbound IPv4 UDP socket, a tick at start
// and every 0.1 s on its run loop over the entry points, and no timer left
// behind once it is gone.

#include <gtest/gtest.h>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/net/NIOUDPStream.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/thread/NIOLoop.h"
#include "transport/QVHyperUDPProxy.h"

TEST(QVHyperUDPProxy, TicksOverItsEntryPointsOnTheRunLoop)
{
    NSmartPtr<NMutableArray> endpoints;
    NMutableArray::create(endpoints);
    for (int64_t port : { 7101, 7102 }) {
        NSmartPtr<NSocketEndpoint> endpoint;
        NSocketEndpoint::createIPv4(0x0100007F, port, endpoint);
        endpoints->addObject(endpoint);
    }
    // An element that is no endpoint is passed over.
    NSmartPtr<NNumber> stray;
    NNumber::withInt(1, stray);
    endpoints->addObject(stray);

    NSmartPtr<QVHyperUDPProxy> proxy = NMakeObject<QVHyperUDPProxy>(endpoints.get());
    NSmartPtr<NSocket> socket;
    proxy->socket(socket);
    ASSERT_TRUE(socket);
    EXPECT_GE(socket->nativeHandle(), 0);
    NSmartPtr<NSocketEndpoint> local;
    socket->localEndpoint(local);
    EXPECT_TRUE(!local || local->port() == 0);
    // The datagram stream runs over that very socket.
    NSmartPtr<NIOUDPStream> stream;
    proxy->udpStream(stream);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->socket(), socket.get());

    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    proxy->start(loop.get());
    EXPECT_EQ(proxy->ticksForTesting(), 1u);
    EXPECT_EQ(proxy->endpointsWalkedForTesting(), 2u);
    NResult ran = loop->run(0.35);
    (void)ran;
    EXPECT_GE(proxy->ticksForTesting(), 3u);
    EXPECT_LE(proxy->ticksForTesting(), 5u);

    // Gone: its timer goes with it, and the loop runs on without it.
    proxy = nullptr;
    ran = loop->run(0.15);
    (void)ran;
}
