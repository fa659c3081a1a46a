// The reliable UDP socket on loopback: the handshake and its failures,
// listening and the bounded accept queue, the polls by state, channel 0 and
// the numbered channels, messages, encryption, the run loop, and the one
// disconnect packet. Raw UDP sockets stand in for peers that misbehave.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/support/NProcessUsage.h"
#include "tests/transport/NUDPSocketTestSupport.h"
#include "transport/NSocketNUDP.h"
#include "transport/NUDPPacket.h"
#include "transport/NUDPReceiver.h"
#include "transport/NUDPSender.h"

using nudpsock::loopback;

namespace {

// A plain UDP socket on loopback playing the other end by hand.
struct RawPeer {
    RawPeer() { NSocket::createUDPBound(loopback(), false, socket); socket->localEndpoint(endpoint); }

    // The next datagram within `seconds`; false when none came.
    bool next(std::vector<uint8_t>& bytes, double seconds = 2.0, NSmartPtr<NSocketEndpoint>* from = nullptr)
    {
        nudpsock::Clock::time_point start = nudpsock::Clock::now();
        uint8_t buffer[2048];
        for (;;) {
            uint64_t received = 0;
            NSmartPtr<NSocketEndpoint> sender;
            if (socket->receive(buffer, sizeof buffer, &received, &sender).m_code == 0) {
                bytes.assign(buffer, buffer + received);
                if (from)
                    *from = sender;
                return true;
            }
            double left = seconds - nudpsock::secondsSince(start);
            if (left <= 0)
                return false;
            NResult waited = socket->pollReadWithTimeout(left);
            (void)waited;
        }
    }
    // The next datagram of `type`, passing over others.
    bool nextOfType(uint8_t type, std::vector<uint8_t>& bytes, double seconds = 2.0,
        NSmartPtr<NSocketEndpoint>* from = nullptr)
    {
        nudpsock::Clock::time_point start = nudpsock::Clock::now();
        while (nudpsock::secondsSince(start) < seconds) {
            if (!next(bytes, seconds - nudpsock::secondsSince(start), from))
                return false;
            if (!bytes.empty() && bytes[0] == type)
                return true;
        }
        return false;
    }
    void sendPacket(const NUDPPacket& packet, NSocketEndpoint* to)
    {
        uint8_t buffer[NUDPPacket::kWriteBufferSize];
        uint64_t length = 0;
        ASSERT_EQ(packet.write(buffer, &length).m_code, 0);
        uint64_t sent = 0;
        ASSERT_EQ(socket->send(buffer, length, &sent, to).m_code, 0);
    }
    void sendConnectRequest(NSocketEndpoint* to, uint16_t counter = 1)
    {
        NUDPPacket request = NUDPPacket::make(NUDP_ConnectRequest);
        request.counter = counter;
        request.window = kNUDPWindow;
        sendPacket(request, to);
    }
    // The acknowledgement a receiver gives the keep-alive `probe` (its
    // transmission number echoed), with the whole window free.
    static NUDPPacket ackOf(const std::vector<uint8_t>& probe)
    {
        NUDPPacket ack = NUDPPacket::make(NUDP_Ack);
        ack.sequence = 0;
        ack.transmission = uint16_t(probe[3] << 8 | probe[4]);
        ack.freeWindow = kNUDPWindow;
        return ack;
    }
    // Connects as a peer does: the request, the listener's accept and its
    // keep-alive, whose acknowledgement proves this address. The first
    // answer's type goes to `first`; false when no accept and keep-alive
    // came.
    bool connect(NSocketEndpoint* to, uint8_t* first = nullptr)
    {
        sendConnectRequest(to);
        std::vector<uint8_t> answer;
        if (!next(answer))
            return false;
        if (first)
            *first = answer.empty() ? 0xFF : answer[0];
        if (answer.empty() || answer[0] != NUDP_ConnectAccepted)
            return false;
        std::vector<uint8_t> probe;
        if (!nextOfType(NUDP_Data, probe) || probe.size() != 6)
            return false;
        sendPacket(ackOf(probe), to);
        return !::testing::Test::HasFatalFailure();
    }

    NSmartPtr<NSocket> socket;
    NSmartPtr<NSocketEndpoint> endpoint;
};

NSmartPtr<NSocketNUDP> boundListener()
{
    NSmartPtr<NSocketNUDP> listener;
    NSocketNUDP::createBound(loopback(), listener);
    if (listener && listener->listen(5).m_code != 0)
        listener = nullptr;
    return listener;
}

NSmartPtr<NSocketEndpoint> endpointOf(NSocket* socket)
{
    NSmartPtr<NSocketEndpoint> endpoint;
    socket->localEndpoint(endpoint);
    return endpoint;
}

std::string readSome(NSocket* socket, uint64_t want, double seconds = 5.0)
{
    std::string got;
    nudpsock::Clock::time_point start = nudpsock::Clock::now();
    char buffer[4096];
    while (got.size() < want && nudpsock::secondsSince(start) < seconds) {
        uint64_t received = 0;
        NResult result = socket->receive(buffer, sizeof buffer, &received, nullptr);
        if (result.m_code == 0) {
            got.append(buffer, received);
            continue;
        }
        if (result.m_code != kNResultSocketEmpty)
            break;
        NResult waited = socket->pollReadWithTimeout(0.05);
        (void)waited;
    }
    return got;
}

TEST(NSocketNUDP, ConnectsAcceptsAndCarriesChannelZeroBothWays)
{
    nudpsock::Pair pair = nudpsock::loopbackPair();
    ASSERT_TRUE(pair.server);
    EXPECT_EQ(pair.client->state(), NSocketNUDP::Connected);
    EXPECT_EQ(pair.server->state(), NSocketNUDP::Connected);
    // Connecting again, and accepting with nothing queued, are refused.
    EXPECT_EQ(pair.client->connect(pair.listenerEndpoint).m_code, kNResultFail);
    NSmartPtr<NSocket> none;
    EXPECT_EQ(pair.listener->accept(none).m_code, kNResultFail);
    EXPECT_FALSE(none);

    NSmartPtr<NSocketEndpoint> clientLocal = endpointOf(pair.client);
    NSmartPtr<NSocketEndpoint> serverPeer;
    pair.server->remoteEndpoint(serverPeer);
    ASSERT_TRUE(serverPeer);
    EXPECT_TRUE(serverPeer->isEqual(clientLocal));
    EXPECT_EQ(pair.server->nativeHandle(), pair.listener->nativeHandle());

    uint64_t sent = 0;
    ASSERT_EQ(pair.client->send("hello, host", 11, &sent, nullptr).m_code, 0);
    EXPECT_EQ(sent, 11u);
    EXPECT_EQ(readSome(pair.server, 11), "hello, host");
    ASSERT_EQ(pair.server->send("hello, viewer", 13, &sent, nullptr).m_code, 0);
    EXPECT_EQ(readSome(pair.client, 13), "hello, viewer");
    EXPECT_EQ(pair.server->bytesRead(), 11u);
    EXPECT_TRUE(nudpsock::waitFor([&] { return pair.client->bytesWritten() == 11; }));

    // What the socket does not offer.
    uint8_t byte = 0;
    uint64_t count = 0;
    EXPECT_EQ(pair.client->read(&byte, 1, &count, nullptr).m_code, kNResultNotImplemented);
    EXPECT_EQ(pair.client->write(&byte, 1, &count, nullptr).m_code, kNResultNotImplemented);
    EXPECT_EQ(pair.client->bind(clientLocal).m_code, kNResultNotImplemented);
    EXPECT_EQ(pair.client->setTTL(5).m_code, kNResultNotImplemented);
    bool readable = false;
    EXPECT_EQ(pair.client->poll(&readable, nullptr, 0).m_code, kNResultFail);
    NSmartPtr<NString> description;
    pair.client->description(description);
    EXPECT_EQ(description->stdString(), "NSocketNUDP");
}

TEST(NSocketNUDP, CarriesManyChannelsAndMessagesWithEncryption)
{
    nudpsock::Pair pair = nudpsock::loopbackPair();
    ASSERT_TRUE(pair.server);
    std::vector<uint8_t> keyBytes(32);
    for (size_t i = 0; i < keyBytes.size(); ++i)
        keyBytes[i] = uint8_t(i * 7 + 1);
    NSmartPtr<NData> key;
    NData::withBytes(keyBytes.data(), keyBytes.size(), key);
    ASSERT_EQ(pair.server->enableWriteEncryption(key).m_code, 0);
    ASSERT_EQ(pair.client->enableReadEncryption(key).m_code, 0);

    // Two messages before the stream: each is handed out whole, in the same
    // buffer object, with the second's contents.
    std::string big(5000, 'm');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    EXPECT_EQ(pair.server->sendMessage(7, big.data(), big.size(), 1.0).m_code, 0);
    EXPECT_EQ(pair.server->sendMessage(9, "small", 5, 1.0).m_code, 0);
    NSmartPtr<NData> message;
    int32_t tag = 0;
    int32_t reserved = 5;
    ASSERT_TRUE(nudpsock::waitFor([&] { return pair.client->readMessage(&tag, &reserved, message).m_code == 0; }));
    EXPECT_EQ(tag, 7);
    EXPECT_EQ(reserved, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(message->bytes()), message->length()), big);
    NData* first = message.get();
    ASSERT_TRUE(nudpsock::waitFor([&] { return pair.client->readMessage(&tag, nullptr, message).m_code == 0; }));
    EXPECT_EQ(tag, 9);
    EXPECT_EQ(message.get(), first);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(message->bytes()), message->length()), "small");

    // Channel streams: out of range answers none; channels 1-4 carry 2 MiB
    // each, encrypted, to the client.
    NSmartPtr<NOutputStream> stream;
    pair.server->channelOutputStream(256, stream);
    EXPECT_FALSE(stream);
    nudpsock::Transfer transfer = nudpsock::transfer(pair.server, pair.client, 2 << 20, 4, 60.0);
    EXPECT_TRUE(transfer.ok) << transfer.failure;
    EXPECT_EQ(transfer.sentDigest, transfer.receivedDigest);

    NNetworkRate rate = pair.server->rateInfo();
    EXPECT_GT(rate.rtt, 0);
    EXPECT_GT(rate.rate, 0u);
    EXPECT_EQ(pair.server->flush().m_code, 0);
    EXPECT_EQ(pair.server->rateInfo().buffered, 0u);
}

TEST(NSocketNUDP, PollsAnswerByState)
{
    NSmartPtr<NSocketNUDP> idle;
    NSocketNUDP::create(kNSocketAddressTypeIPv4, idle);
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->pollReadWithTimeout(0).m_code, kNResultFail);
    EXPECT_EQ(idle->pollWriteWithTimeout(0).m_code, kNResultFail);
    uint64_t sent = 0;
    EXPECT_EQ(idle->send("x", 1, &sent, nullptr).m_code, kNResultFail);
    uint8_t buffer[8];
    uint64_t count = 0;
    EXPECT_EQ(idle->receive(buffer, sizeof buffer, &count, nullptr).m_code, kNResultFail);
    NSmartPtr<NOutputStream> stream;
    idle->channelOutputStream(1, stream);
    EXPECT_FALSE(stream); // no sender before connecting
    EXPECT_EQ(idle->rateInfo().rtt, 0);

    // Connecting to a peer that stays silent.
    RawPeer silent;
    NSmartPtr<NSocketNUDP> connecting;
    NSocketNUDP::create(kNSocketAddressTypeIPv4, connecting);
    ASSERT_EQ(connecting->connect(silent.endpoint).m_code, kNResultSocketInProgress);
    EXPECT_EQ(connecting->pollReadWithTimeout(0).m_code, kNResultFail);
    EXPECT_EQ(connecting->pollConnect(0.05).m_code, kNResultSocketInProgress);
    EXPECT_EQ(connecting->pollEvents(kNPollEventRead | kNPollEventWrite), uint32_t(kNPollEventError));

    // Closed: every wait answers -3, also one that is under way.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        connecting->close();
    });
    nudpsock::Clock::time_point start = nudpsock::Clock::now();
    EXPECT_EQ(connecting->pollConnect(5.0).m_code, kNResultCancelled);
    EXPECT_LT(nudpsock::secondsSince(start), 2.0);
    closer.join();
    EXPECT_EQ(connecting->pollReadWithTimeout(0).m_code, kNResultCancelled);
    EXPECT_EQ(connecting->state(), NSocketNUDP::Disconnected);
}

TEST(NSocketNUDP, ARefusedConnectFailsWith104)
{
    RawPeer refusing;
    NSmartPtr<NSocketNUDP> client;
    NSocketNUDP::create(kNSocketAddressTypeIPv4, client);
    ASSERT_EQ(client->connect(refusing.endpoint).m_code, kNResultSocketInProgress);
    std::vector<uint8_t> request;
    NSmartPtr<NSocketEndpoint> from;
    ASSERT_TRUE(refusing.nextOfType(NUDP_ConnectRequest, request, 2.0, &from));
    ASSERT_EQ(request.size(), 16u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.data() + 1), 8), std::string("NUDP102\0", 8));
    // The announced window is the free receive space: 1 MiB.
    EXPECT_EQ(request[12] << 24 | request[13] << 16 | request[14] << 8 | request[15], 0x100000);
    refusing.sendPacket(NUDPPacket::make(NUDP_ConnectRefused), from);
    EXPECT_EQ(client->pollConnect(5.0).m_code, kNResultSocketConnectionRefused);
    EXPECT_EQ(client->error(), kNResultSocketConnectionRefused);
    // The failure stays: reads, writes and read polls answer it.
    EXPECT_EQ(client->pollReadWithTimeout(0).m_code, kNResultSocketConnectionRefused);
    uint64_t sent = 0;
    EXPECT_EQ(client->send("x", 1, &sent, nullptr).m_code, kNResultSocketConnectionRefused);
    EXPECT_EQ(client->pollWriteWithTimeout(0).m_code, kNResultFail);
    // The handshake is not repeated after the refusal.
    std::vector<uint8_t> more;
    EXPECT_FALSE(refusing.nextOfType(NUDP_ConnectRequest, more, 0.7));
}

TEST(NSocketNUDP, AnUnansweredConnectGivesUpAfterSixRequests)
{
    RawPeer silent;
    NSmartPtr<NSocketNUDP> client;
    NSocketNUDP::create(kNSocketAddressTypeIPv4, client);
    ASSERT_EQ(client->connect(silent.endpoint).m_code, kNResultSocketInProgress);
    // The sender's clock runs twenty times as fast: six requests 0.5 s apart
    // take 0.15 s.
    NSmartPtr<NUDPSender> sender;
    client->senderForTesting(sender);
    ASSERT_TRUE(sender);
    double origin = double(NTime::now()) / 1e6;
    sender->setClockForTesting([origin] { return origin + (double(NTime::now()) / 1e6 - origin) * 20.0; });
    nudpsock::Clock::time_point start = nudpsock::Clock::now();
    EXPECT_EQ(client->pollConnect(5.0).m_code, kNResultSocketHostDown);
    EXPECT_LT(nudpsock::secondsSince(start), 2.0);
    int requests = 0;
    std::vector<uint8_t> bytes;
    while (silent.nextOfType(NUDP_ConnectRequest, bytes, 0.2))
        ++requests;
    EXPECT_EQ(requests, 6);
}

TEST(NSocketNUDP, ARepeatedRequestIsAnsweredByTheAcceptedConnection)
{
    NSmartPtr<NSocketNUDP> listener = boundListener();
    ASSERT_TRUE(listener);
    NSmartPtr<NSocketEndpoint> target = endpointOf(listener);
    RawPeer peer;
    ASSERT_TRUE(peer.connect(target));
    ASSERT_TRUE(nudpsock::waitFor([&] { return listener->acceptQueueCountForTesting() == 1; }));
    // The request again (its accept was lost, say): the connection answers
    // it, with the accept alone.
    std::vector<uint8_t> answer;
    peer.sendConnectRequest(target, 2);
    ASSERT_TRUE(peer.next(answer));
    ASSERT_EQ(answer.size(), 16u);
    EXPECT_EQ(answer[0], NUDP_ConnectAccepted);
    EXPECT_EQ(answer[12] << 24 | answer[13] << 16 | answer[14] << 8 | answer[15], 0x100000);
    EXPECT_FALSE(peer.next(answer, 0.2)) << "a keep-alive again";
    EXPECT_EQ(listener->acceptQueueCountForTesting(), 1u);
    NSmartPtr<NUDPReceiver> receiver;
    listener->receiverForTesting(receiver);
    EXPECT_EQ(receiver->targetCount(), 1u);

    // A listener takes no disconnect; accepting hands the connection out.
    peer.sendPacket(NUDPPacket::make(NUDP_Disconnect), target);
    NSmartPtr<NSocket> accepted;
    ASSERT_EQ(listener->acceptWithTimeout(1.0, accepted).m_code, 0);
    // That disconnect went to the accepted connection, whose peer it is.
    EXPECT_TRUE(nudpsock::waitFor([&] { return static_cast<NSocketNUDP*>(accepted.get())->state() == NSocketNUDP::Disconnected; }));
    EXPECT_EQ(listener->state(), NSocketNUDP::Listening);
}

TEST(NSocketNUDP, RefusesPeersBeyondTheAcceptQueue)
{
    NSmartPtr<NSocketNUDP> listener = boundListener();
    ASSERT_TRUE(listener);
    NSmartPtr<NSocketEndpoint> target = endpointOf(listener);
    std::vector<RawPeer> peers(NSocketNUDP::kAcceptQueueLimit + 1);
    for (size_t i = 0; i < NSocketNUDP::kAcceptQueueLimit; ++i)
        ASSERT_TRUE(peers[i].connect(target)) << i;
    ASSERT_TRUE(nudpsock::waitFor(
        [&] { return listener->acceptQueueCountForTesting() == NSocketNUDP::kAcceptQueueLimit; }));
    uint8_t first = 0;
    EXPECT_FALSE(peers.back().connect(target, &first));
    EXPECT_EQ(first, NUDP_ConnectRefused);
    EXPECT_EQ(listener->acceptQueueCountForTesting(), NSocketNUDP::kAcceptQueueLimit);
    // Once one is taken, the next stranger gets in.
    NSmartPtr<NSocket> taken;
    ASSERT_EQ(listener->accept(taken).m_code, 0);
    EXPECT_TRUE(peers.back().connect(target, &first));
    EXPECT_EQ(first, NUDP_ConnectAccepted);
    EXPECT_TRUE(nudpsock::waitFor(
        [&] { return listener->acceptQueueCountForTesting() == NSocketNUDP::kAcceptQueueLimit; }));
}

TEST(NSocketNUDP, ChannelZeroTakesEverythingWhileItHasRoom)
{
    // The peer accepts and then never acknowledges: little leaves the buffer.
    RawPeer peer;
    NSmartPtr<NSocketNUDP> client;
    NSocketNUDP::create(kNSocketAddressTypeIPv4, client);
    ASSERT_EQ(client->connect(peer.endpoint).m_code, kNResultSocketInProgress);
    std::vector<uint8_t> request;
    NSmartPtr<NSocketEndpoint> from;
    ASSERT_TRUE(peer.nextOfType(NUDP_ConnectRequest, request, 2.0, &from));
    NUDPPacket accepted = NUDPPacket::make(NUDP_ConnectAccepted);
    accepted.window = kNUDPWindow;
    peer.sendPacket(accepted, from);
    ASSERT_EQ(client->pollConnect(2.0).m_code, 0);
    EXPECT_EQ(client->pollWriteWithTimeout(0).m_code, 0);

    std::vector<uint8_t> block(200000, 0x5A);
    uint64_t sent = 0;
    ASSERT_EQ(client->send(block.data(), block.size(), &sent, nullptr).m_code, 0);
    EXPECT_EQ(sent, block.size());
    EXPECT_EQ(client->send(block.data(), 1, &sent, nullptr).m_code, kNResultSocketInProgress);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(client->pollWriteWithTimeout(0.05).m_code, kNResultSocketInProgress);
    EXPECT_EQ(client->pollEvents(kNPollEventWrite), 0u);
    EXPECT_GT(client->rateInfo().buffered, 0x20000u - 8192);
}

TEST(NSocketNUDP, ClosingSendsOneDisconnect)
{
    RawPeer peer;
    NSmartPtr<NSocketNUDP> client;
    NSocketNUDP::create(kNSocketAddressTypeIPv4, client);
    ASSERT_EQ(client->connect(peer.endpoint).m_code, kNResultSocketInProgress);
    std::vector<uint8_t> bytes;
    NSmartPtr<NSocketEndpoint> from;
    ASSERT_TRUE(peer.nextOfType(NUDP_ConnectRequest, bytes, 2.0, &from));
    NUDPPacket accepted = NUDPPacket::make(NUDP_ConnectAccepted);
    accepted.window = kNUDPWindow;
    peer.sendPacket(accepted, from);
    ASSERT_EQ(client->pollConnect(2.0).m_code, 0);
    NSmartPtr<NUDPReceiver> receiver;
    client->receiverForTesting(receiver);

    client->close();
    client->close();
    ASSERT_TRUE(peer.nextOfType(NUDP_Disconnect, bytes, 1.0));
    EXPECT_EQ(bytes.size(), 12u);
    EXPECT_FALSE(peer.nextOfType(NUDP_Disconnect, bytes, 0.3));
    // Its only connection gone, the receiver has stopped.
    EXPECT_TRUE(nudpsock::waitFor([&] { return !receiver->isRunning(); }));
    EXPECT_EQ(client->pollReadWithTimeout(0).m_code, kNResultCancelled);
    EXPECT_EQ(client->pollWriteWithTimeout(0).m_code, kNResultCancelled);
}

TEST(NSocketNUDP, WhatCameBeforeThePeersDisconnectCanStillBeRead)
{
    nudpsock::Pair pair = nudpsock::loopbackPair();
    ASSERT_TRUE(pair.server);
    uint64_t sent = 0;
    ASSERT_EQ(pair.server->send("last words", 10, &sent, nullptr).m_code, 0);
    ASSERT_EQ(pair.server->flush().m_code, 0);
    pair.server->close();
    ASSERT_TRUE(nudpsock::waitFor([&] { return pair.client->state() == NSocketNUDP::Disconnected; }));
    EXPECT_EQ(pair.client->pollReadWithTimeout(0).m_code, 0);
    EXPECT_EQ(readSome(pair.client, 10), "last words");
    EXPECT_EQ(pair.client->pollReadWithTimeout(1.0).m_code, kNResultEOF);
    EXPECT_EQ(pair.client->pollEvents(kNPollEventRead), uint32_t(kNPollEventEnd));
    uint8_t buffer[16];
    uint64_t count = 0;
    EXPECT_EQ(pair.client->receive(buffer, sizeof buffer, &count, nullptr).m_code, kNResultFail);
    EXPECT_EQ(pair.client->pollWriteWithTimeout(0).m_code, kNResultEOF);
    EXPECT_EQ(pair.client->send("x", 1, &sent, nullptr).m_code, kNResultFail);
}

class AcceptTarget : public NObject {
    N_CLASS(AcceptTarget, NObject)
public:
    void accepted(NSmartPtr<NServerSocket>, NResult result, NSmartPtr<NSocket> socket)
    {
        code = result.m_code;
        this->socket = socket;
    }
    int32_t code = 1;
    NSmartPtr<NSocket> socket;
};

TEST(NSocketNUDP, ARunLoopAcceptsAndReads)
{
    NSmartPtr<NSocketNUDP> listener = boundListener();
    ASSERT_TRUE(listener);
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    NSmartPtr<AcceptTarget> target = NMakeObject<AcceptTarget>();
    ASSERT_EQ(listener->asyncAccept(loop.get(), NServerSocketAcceptCallback::create(target.get(), &AcceptTarget::accepted), nullptr).m_code, 0);

    NSmartPtr<NSocketNUDP> client;
    NSocketNUDP::create(kNSocketAddressTypeIPv4, client);
    ASSERT_EQ(client->connect(endpointOf(listener)).m_code, kNResultSocketInProgress);
    ASSERT_TRUE(nettest::pumpUntil(loop.get(), [&] { return target->code != 1; }));
    EXPECT_EQ(target->code, 0);
    ASSERT_TRUE(target->socket);
    NSocketNUDP* server = static_cast<NSocketNUDP*>(target->socket.get());
    EXPECT_EQ(server->pollEvents(kNPollEventRead | kNPollEventWrite), uint32_t(kNPollEventWrite));
    ASSERT_EQ(client->pollConnect(2.0).m_code, 0);
    uint64_t sent = 0;
    ASSERT_EQ(client->send("ping", 4, &sent, nullptr).m_code, 0);
    ASSERT_TRUE(nettest::pumpUntil(loop.get(), [&] { return (server->pollEvents(kNPollEventRead) & kNPollEventRead) != 0; }));
    EXPECT_EQ(readSome(server, 4), "ping");
}

TEST(NSocketNUDP, TheFactoryMakesReliableUDPSockets)
{
    NSmartPtr<NUDPSocketFactory> factory = NMakeObject<NUDPSocketFactory>();
    NSmartPtr<NSocket> socket;
    factory->newSocket(kNSocketAddressTypeIPv4, socket);
    ASSERT_TRUE(socket);
    EXPECT_TRUE(NCast<NSocketNUDP>(socket.get()));
    EXPECT_TRUE(NCast<MMultichannelSource>(socket.get()));
    EXPECT_TRUE(NCast<MMultichannelDest>(socket.get()));
    EXPECT_TRUE(NCast<MNetworkRateInfo>(socket.get()));
    EXPECT_TRUE(NCast<MRunLoopSourcePoll>(socket.get()));
    factory->newSocket(0, socket);
    EXPECT_FALSE(socket);
}

TEST(NSocketNUDP, StrayDatagramsEndNothing)
{
    nudpsock::Pair pair = nudpsock::loopbackPair();
    ASSERT_TRUE(pair.server);
    RawPeer stranger;
    uint64_t sent = 0;
    // Empty, malformed and unknown datagrams to the shared socket.
    ASSERT_EQ(stranger.socket->send("\x03\x00", 2, &sent, pair.listenerEndpoint).m_code, 0);
    ASSERT_EQ(stranger.socket->send("\x0b\x00\x00\x00", 4, &sent, pair.listenerEndpoint).m_code, 0);
    // The socket's send() refuses an empty buffer: sendto makes the empty
    // datagram.
    NSmartPtr<NData> address;
    pair.listenerEndpoint->sockaddrData(address);
    ASSERT_EQ(sendto(stranger.socket->nativeHandle(), "", 0, 0, reinterpret_cast<const sockaddr*>(address->bytes()),
                  socklen_t(address->length())),
        0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    NSmartPtr<NUDPReceiver> receiver;
    pair.listener->receiverForTesting(receiver);
    EXPECT_TRUE(receiver->isRunning());
    ASSERT_EQ(pair.client->send("still here", 10, &sent, nullptr).m_code, 0);
    EXPECT_EQ(readSome(pair.server, 10), "still here");
    EXPECT_EQ(pair.server->state(), NSocketNUDP::Connected);
}

// A peer's system may send a run of equal datagrams as one (segmentation
// offload) and ours may receive it joined: every packet of the run reaches
// the connection, in order, the shorter last one included, and a malformed
// datagram inside the run is dropped alone.
TEST(NSocketNUDP, ARunOfDatagramsSentTogetherArrivesPacketByPacket)
{
    NSmartPtr<NSocketNUDP> listener = boundListener();
    ASSERT_TRUE(listener);
    NSmartPtr<NSocketEndpoint> target = endpointOf(listener);
    RawPeer peer;
    ASSERT_TRUE(peer.connect(target));
    std::vector<uint8_t> answer;
    NSmartPtr<NSocket> accepted;
    ASSERT_EQ(listener->acceptWithTimeout(2.0, accepted).m_code, 0);

    std::vector<std::vector<uint8_t>> datagrams;
    std::string expected;
    auto add = [&](uint16_t sequence, const std::string& text) {
        NUDPPacket packet = NUDPPacket::make(NUDP_Data);
        packet.sequence = sequence;
        packet.transmission = sequence;
        packet.channel = 0;
        std::memcpy(packet.payload, text.data(), text.size());
        packet.payloadLength = uint32_t(text.size());
        std::vector<uint8_t> bytes(NUDPPacket::kWriteBufferSize);
        uint64_t length = 0;
        ASSERT_EQ(packet.write(bytes.data(), &length).m_code, 0);
        bytes.resize(length);
        datagrams.push_back(bytes);
        expected += text;
    };
    add(1, std::string(500, 'a'));
    add(2, std::string(500, 'b'));
    // Same size as the others, but of no known type.
    datagrams.push_back(std::vector<uint8_t>(506, 0x0b));
    add(3, std::string(500, 'c'));
    add(4, "the end");
    std::vector<NSocketDatagram> out(datagrams.size());
    for (size_t i = 0; i < datagrams.size(); ++i) {
        out[i].bytes = datagrams[i].data();
        out[i].length = datagrams[i].size();
    }
    uint64_t sent = 0;
    ASSERT_EQ(peer.socket->sendBatch(out.data(), out.size(), target, &sent).m_code, 0);
    ASSERT_EQ(sent, out.size());
    EXPECT_EQ(readSome(accepted, expected.size()), expected);
    // The acknowledgements that came back cover all four.
    uint16_t cumulative = 0;
    std::vector<uint8_t> ack;
    while (cumulative < 4 && peer.nextOfType(NUDP_Ack, ack)) {
        NUDPPacket parsed;
        ASSERT_EQ(parsed.read(ack.data(), ack.size(), NUDPPacket::kReadCapacity).m_code, 0);
        cumulative = parsed.sequence;
    }
    EXPECT_EQ(cumulative, 4);
}

// Counts the wakes a socket gives its run loops. The first one holds the
// receiver's thread (which gives it) until released, so that what the peer
// sends meanwhile waits in the system, to be read as one batch.
class HeldWakeCounter : public NObject {
    N_CLASS(HeldWakeCounter, NObject)
public:
    void woke()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        ++m_count;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
    }
    bool waitForCount(int count, double seconds = 5.0)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return m_count >= count; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_released = true;
        m_changed.notify_all();
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_count;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_count = 0;
    bool m_released = false;
};

// A connection's readers (and run loops) are woken once for each batch of
// packets the receiver takes from the system, not once per packet.
TEST(NSocketNUDP, ReadersAreWokenOncePerReceivedBatch)
{
    NSmartPtr<NSocketNUDP> listener = boundListener();
    ASSERT_TRUE(listener);
    NSmartPtr<NSocketEndpoint> target = endpointOf(listener);
    RawPeer peer;
    ASSERT_TRUE(peer.connect(target));
    std::vector<uint8_t> answer;
    NSmartPtr<NSocket> accepted;
    ASSERT_EQ(listener->acceptWithTimeout(2.0, accepted).m_code, 0);
    NSocketNUDP* server = static_cast<NSocketNUDP*>(accepted.get());
    NSmartPtr<HeldWakeCounter> counter = NMakeObject<HeldWakeCounter>();
    server->addWakeCallback(NSelectorWithTarget::create(counter.get(), &HeldWakeCounter::woke));

    // Fewer than a receive call takes at once.
    constexpr uint16_t kPackets = 12;
    std::vector<std::vector<uint8_t>> datagrams;
    for (uint16_t sequence = 1; sequence <= kPackets; ++sequence) {
        NUDPPacket packet = NUDPPacket::make(NUDP_Data);
        packet.sequence = sequence;
        packet.transmission = sequence;
        std::memset(packet.payload, 'a' + sequence, 300);
        packet.payloadLength = 300;
        std::vector<uint8_t> bytes(NUDPPacket::kWriteBufferSize);
        uint64_t length = 0;
        ASSERT_EQ(packet.write(bytes.data(), &length).m_code, 0);
        bytes.resize(length);
        datagrams.push_back(bytes);
    }
    uint64_t sent = 0;
    ASSERT_EQ(peer.socket->send(datagrams[0].data(), datagrams[0].size(), &sent, target).m_code, 0);
    // The first packet's wake holds the receiver; the others wait for it.
    ASSERT_TRUE(counter->waitForCount(1));
    std::vector<NSocketDatagram> out(kPackets - 1);
    for (size_t i = 1; i < kPackets; ++i) {
        out[i - 1].bytes = datagrams[i].data();
        out[i - 1].length = datagrams[i].size();
    }
    ASSERT_EQ(peer.socket->sendBatch(out.data(), out.size(), target, &sent).m_code, 0);
    ASSERT_EQ(sent, out.size());
    counter->release();
    EXPECT_EQ(readSome(accepted, 300u * kPackets).size(), 300u * kPackets);
    // One wake for the first packet and one for the eleven read together (a
    // system that hands them over late may cut them into two batches);
    // never one per packet.
    EXPECT_TRUE(counter->waitForCount(2));
    EXPECT_FALSE(counter->waitForCount(4, 0.2)) << counter->count() << " wakes";
    server->removeWakeCallbacks(counter.get());
}

// A read that comes while the receiver's thread handles a packet builds a
// window update after that packet's acknowledgement was built (same
// cumulative point and echo, the window after the read). The sender takes
// them in that order: the acknowledgement it writes next tells the peer the
// window after the read, never the one before it. The hook holds the
// packet's hand-over while a reader is let loose; a reader that cannot get
// in meanwhile (the hand-over happens under the socket's mutex) reads after
// it.
TEST(NSocketNUDP, AReadWhileAPacketIsHandledLeavesThePeerTheWindowAfterTheRead)
{
    NSmartPtr<NSocketNUDP> listener = boundListener();
    ASSERT_TRUE(listener);
    NSmartPtr<NSocketEndpoint> target = endpointOf(listener);
    RawPeer peer;
    ASSERT_TRUE(peer.connect(target));
    std::vector<uint8_t> bytes;
    NSmartPtr<NSocket> accepted;
    ASSERT_EQ(listener->acceptWithTimeout(2.0, accepted).m_code, 0);
    auto* server = static_cast<NSocketNUDP*>(accepted.get());

    // The server's sender on a clock that stands still until the test moves
    // it: after the first acknowledgement, the next ones are paced and wait.
    NSmartPtr<NUDPSender> sender;
    server->senderForTesting(sender);
    ASSERT_TRUE(sender);
    auto offset = std::make_shared<std::atomic<double>>(0.0);
    double origin = double(NTime::now()) / 1e6;
    sender->setClockForTesting([origin, offset] { return origin + offset->load(); });

    constexpr uint32_t kPayload = 1000;
    auto dataPacket = [](uint16_t sequence) {
        NUDPPacket packet = NUDPPacket::make(NUDP_Data);
        packet.sequence = sequence;
        packet.transmission = sequence;
        packet.channel = 1;
        std::memset(packet.payload, 'a' + sequence, kPayload);
        packet.payloadLength = kPayload;
        return packet;
    };
    auto nextAck = [&peer](NUDPPacket& ack) {
        std::vector<uint8_t> datagram;
        if (!peer.nextOfType(NUDP_Ack, datagram, 5.0))
            return false;
        return ack.read(datagram.data(), datagram.size(), NUDPPacket::kReadCapacity).m_code == 0;
    };
    peer.sendPacket(dataPacket(1), target);
    NUDPPacket ack;
    ASSERT_TRUE(nextAck(ack)) << "the first acknowledgement leaves at once";
    ASSERT_EQ(ack.sequence, 1);
    EXPECT_EQ(ack.freeWindow, kNUDPWindow - kPayload);

    std::mutex lock;
    std::condition_variable changed;
    bool go = false;
    bool done = false;
    bool hooked = false;
    uint64_t count = 0;
    int32_t readResult = -1;
    std::thread reader([&] {
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return go; });
        }
        char buffer[4 * kPayload];
        uint64_t got = 0;
        int32_t result = server->readChannelData(nullptr, buffer, sizeof buffer, &got).m_code;
        std::lock_guard<std::mutex> guard(lock);
        count = got;
        readResult = result;
        done = true;
        changed.notify_all();
    });
    // Packet 2's hand-over waits until the reader has read both packets, or
    // half a second when the reader cannot get in.
    server->setBeforeAckHandOverForTesting([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (hooked)
            return;
        hooked = true;
        go = true;
        changed.notify_all();
        changed.wait_for(guard, std::chrono::milliseconds(500), [&] { return done; });
    });
    peer.sendPacket(dataPacket(2), target);
    bool read = false;
    {
        std::unique_lock<std::mutex> guard(lock);
        read = changed.wait_for(guard, std::chrono::seconds(10), [&] { return done; });
        if (!read) {
            // Never handled: let the reader go so that it can be joined.
            go = true;
            changed.notify_all();
        }
    }
    reader.join();
    server->setBeforeAckHandOverForTesting(nullptr);
    ASSERT_TRUE(read);
    EXPECT_EQ(readResult, 0);
    EXPECT_EQ(count, 2u * kPayload);

    // The paced acknowledgement leaves once its time has come.
    offset->store(0.2);
    ASSERT_TRUE(nextAck(ack));
    EXPECT_EQ(ack.sequence, 2);
    EXPECT_EQ(ack.transmission, 2);
    EXPECT_EQ(ack.freeWindow, kNUDPWindow) << "the window before the read";
    accepted->close();
    listener->close();
}

// A burst of packets that the receiver takes in one go is acknowledged
// packet by packet: the first acknowledgement leaves at once, then one each
// time the cumulative point has moved on by more than two since the last
// one written, and the last, paced, shortly after; never one for the whole
// burst.
TEST(NSocketNUDP, EachPacketOfABurstIsAcknowledgedAsItArrives)
{
    NSmartPtr<NSocketNUDP> listener = boundListener();
    ASSERT_TRUE(listener);
    NSmartPtr<NSocketEndpoint> target = endpointOf(listener);
    RawPeer peer;
    ASSERT_TRUE(peer.connect(target));
    std::vector<uint8_t> answer;
    NSmartPtr<NSocket> accepted;
    ASSERT_EQ(listener->acceptWithTimeout(2.0, accepted).m_code, 0);

    constexpr uint16_t kBurst = 30;
    std::vector<std::vector<uint8_t>> datagrams;
    for (uint16_t sequence = 1; sequence <= kBurst; ++sequence) {
        NUDPPacket packet = NUDPPacket::make(NUDP_Data);
        packet.sequence = sequence;
        packet.transmission = sequence;
        std::memset(packet.payload, 'a' + sequence % 26, 200);
        packet.payloadLength = 200;
        std::vector<uint8_t> bytes(NUDPPacket::kWriteBufferSize);
        uint64_t length = 0;
        ASSERT_EQ(packet.write(bytes.data(), &length).m_code, 0);
        bytes.resize(length);
        datagrams.push_back(bytes);
    }
    std::vector<NSocketDatagram> out(datagrams.size());
    for (size_t i = 0; i < datagrams.size(); ++i) {
        out[i].bytes = datagrams[i].data();
        out[i].length = datagrams[i].size();
    }
    uint64_t sent = 0;
    ASSERT_EQ(peer.socket->sendBatch(out.data(), out.size(), target, &sent).m_code, 0);
    ASSERT_EQ(sent, out.size());

    std::vector<uint16_t> cumulative;
    std::vector<uint8_t> ack;
    while ((cumulative.empty() || cumulative.back() < kBurst) && peer.nextOfType(NUDP_Ack, ack)) {
        NUDPPacket parsed;
        ASSERT_EQ(parsed.read(ack.data(), ack.size(), NUDPPacket::kReadCapacity).m_code, 0);
        cumulative.push_back(parsed.sequence);
    }
    ASSERT_FALSE(cumulative.empty());
    EXPECT_EQ(cumulative.front(), 1) << "the first packet's acknowledgement leaves at once";
    EXPECT_EQ(cumulative.back(), kBurst);
    // However the receiver's reads cut the burst, no written acknowledgement
    // moves the point on by more than three past the one before it.
    for (size_t i = 1; i < cumulative.size(); ++i) {
        EXPECT_GT(cumulative[i], cumulative[i - 1]) << i;
        EXPECT_LE(cumulative[i] - cumulative[i - 1], 3) << i;
    }
    EXPECT_GE(cumulative.size(), size_t(kBurst / 3));
    EXPECT_EQ(readSome(accepted, 200u * kBurst).size(), 200u * kBurst);
}

// A run that opens with the peer's proof of address: the packets after it
// go to the connection the proof made, not to the listener that took the
// proof, although the whole run came from one address in one piece.
TEST(NSocketNUDP, DataRightBehindTheProofReachesTheNewConnection)
{
    NSmartPtr<NSocketNUDP> listener = boundListener();
    ASSERT_TRUE(listener);
    NSmartPtr<NSocketEndpoint> target = endpointOf(listener);
    RawPeer peer;
    peer.sendConnectRequest(target);
    std::vector<uint8_t> answer, probe;
    ASSERT_TRUE(peer.nextOfType(NUDP_ConnectAccepted, answer));
    ASSERT_TRUE(peer.nextOfType(NUDP_Data, probe));
    NUDPPacket proof = RawPeer::ackOf(probe);
    NUDPPacket data = NUDPPacket::make(NUDP_Data);
    data.sequence = 1;
    data.transmission = 2;
    std::memcpy(data.payload, "01234567890", 11);
    data.payloadLength = 11;
    // Both 17 bytes long: the systems may carry them as one run.
    std::vector<std::vector<uint8_t>> datagrams;
    for (const NUDPPacket* packet : { &proof, &data }) {
        std::vector<uint8_t> bytes(NUDPPacket::kWriteBufferSize);
        uint64_t length = 0;
        ASSERT_EQ(packet->write(bytes.data(), &length).m_code, 0);
        bytes.resize(length);
        datagrams.push_back(bytes);
    }
    ASSERT_EQ(datagrams[0].size(), datagrams[1].size());
    NSocketDatagram out[2] = {};
    for (int i = 0; i < 2; ++i) {
        out[i].bytes = datagrams[size_t(i)].data();
        out[i].length = datagrams[size_t(i)].size();
    }
    uint64_t sent = 0;
    ASSERT_EQ(peer.socket->sendBatch(out, 2, target, &sent).m_code, 0);
    ASSERT_EQ(sent, 2u);
    NSmartPtr<NSocket> accepted;
    ASSERT_EQ(listener->acceptWithTimeout(2.0, accepted).m_code, 0);
    EXPECT_EQ(readSome(accepted, 11), "01234567890");
}

TEST(NSocketNUDP, ManyConnectionsShareOneListeningSocket)
{
    NSmartPtr<NSocketNUDP> listener = boundListener();
    ASSERT_TRUE(listener);
    constexpr int kClients = 6;
    std::vector<NSmartPtr<NSocketNUDP>> clients(kClients);
    std::vector<NSmartPtr<NSocket>> servers(kClients);
    for (int i = 0; i < kClients; ++i) {
        NSocketNUDP::create(kNSocketAddressTypeIPv4, clients[size_t(i)]);
        ASSERT_EQ(clients[size_t(i)]->connectWithTimeout(endpointOf(listener), 5.0).m_code, 0);
        ASSERT_EQ(listener->acceptWithTimeout(5.0, servers[size_t(i)]).m_code, 0);
    }
    for (int i = 0; i < kClients; ++i) {
        std::string text = "client " + std::to_string(i);
        uint64_t sent = 0;
        ASSERT_EQ(clients[size_t(i)]->send(text.data(), text.size(), &sent, nullptr).m_code, 0);
    }
    // Each accepted connection hears its own peer only.
    NSmartPtr<NUDPReceiver> receiver;
    listener->receiverForTesting(receiver);
    for (int i = 0; i < kClients; ++i) {
        std::string text = "client " + std::to_string(i);
        NSmartPtr<NSocketEndpoint> peer;
        servers[size_t(i)]->remoteEndpoint(peer);
        EXPECT_EQ(peer->port(), endpointOf(clients[size_t(i)])->port());
        EXPECT_EQ(readSome(servers[size_t(i)], text.size()), text);
    }
    // The listener goes first; the connections keep the receiver running
    // until the last of them has gone.
    listener->close();
    EXPECT_TRUE(receiver->isRunning());
    for (int i = 0; i < kClients; ++i) {
        EXPECT_TRUE(receiver->isRunning());
        servers[size_t(i)]->close();
    }
    EXPECT_TRUE(nudpsock::waitFor([&] { return !receiver->isRunning(); }));
    for (int i = 0; i < kClients; ++i)
        EXPECT_TRUE(nudpsock::waitFor([&] { return clients[size_t(i)]->state() == NSocketNUDP::Disconnected; }));
}

// A connect request makes nothing: no connection, no thread, until an
// acknowledgement echoes the keep-alive that answered it. An echo of
// anything else proves nothing; data of a young connection from a peer
// without one gets the keep-alive again (its first was lost), data of an
// old one gets nothing.
TEST(NSocketNUDP, OnlyAPeerThatProvesItsAddressGetsAConnection)
{
    NSmartPtr<NSocketNUDP> listener = boundListener();
    ASSERT_TRUE(listener);
    NSmartPtr<NSocketEndpoint> target = endpointOf(listener);
    NSmartPtr<NUDPReceiver> receiver;
    listener->receiverForTesting(receiver);
    RawPeer peer;
    peer.sendConnectRequest(target);
    std::vector<uint8_t> accepted, probe;
    ASSERT_TRUE(peer.next(accepted));
    EXPECT_EQ(accepted[0], NUDP_ConnectAccepted);
    ASSERT_TRUE(peer.next(probe));
    ASSERT_EQ(probe.size(), 6u) << "a keep-alive";
    EXPECT_EQ(probe[0], NUDP_Data);
    EXPECT_EQ(probe[1] << 8 | probe[2], 0) << "sequence 0";
    EXPECT_EQ(probe[5], 0) << "channel 0";

    NUDPPacket wrong = RawPeer::ackOf(probe);
    wrong.transmission = uint16_t(wrong.transmission + 1);
    peer.sendPacket(wrong, target);
    NUDPPacket young = NUDPPacket::make(NUDP_Data);
    young.sequence = 1;
    young.transmission = 2;
    young.payloadLength = 4;
    std::memcpy(young.payload, "data", 4);
    peer.sendPacket(young, target);
    // The keep-alive again, with the same number: the wrong echo before it
    // was taken and made nothing.
    std::vector<uint8_t> again;
    ASSERT_TRUE(peer.next(again));
    EXPECT_EQ(again, probe);
    EXPECT_EQ(listener->acceptQueueCountForTesting(), 0u);
    EXPECT_EQ(receiver->targetCount(), 0u);
    NUDPPacket old = young;
    old.sequence = NSocketNUDP::kProofSequenceLimit + 1;
    peer.sendPacket(old, target);
    EXPECT_FALSE(peer.next(again, 0.2));

    peer.sendPacket(RawPeer::ackOf(probe), target);
    NSmartPtr<NSocket> connection;
    ASSERT_EQ(listener->acceptWithTimeout(2.0, connection).m_code, 0);
    NSmartPtr<NSocketEndpoint> remote;
    connection->remoteEndpoint(remote);
    EXPECT_TRUE(remote->isEqual(peer.endpoint));
    EXPECT_EQ(receiver->targetCount(), 1u);
    // The data the peer sends again reaches it.
    peer.sendPacket(young, target);
    EXPECT_EQ(readSome(connection, 4), "data");
}

// Ten thousand connect requests from two thousand addresses that never
// answer the keep-alive (as from forged addresses), with every connection
// taken as it comes (as the agent server takes them): no thread and no
// connection is made for them, and a real peer meanwhile connects at once.
TEST(NSocketNUDP, AFloodOfUnprovenRequestsCostsNoThreadAndLocksNobodyOut)
{
    NSmartPtr<NSocketNUDP> listener = boundListener();
    ASSERT_TRUE(listener);
    NSmartPtr<NSocketEndpoint> target = endpointOf(listener);
    std::atomic<bool> stop { false };
    std::mutex acceptedMutex;
    std::vector<NSmartPtr<NSocket>> taken;
    std::thread acceptor([&] {
        while (!stop.load()) {
            NSmartPtr<NSocket> connection;
            if (listener->acceptWithTimeout(0.05, connection).m_code == 0) {
                std::lock_guard<std::mutex> locker(acceptedMutex);
                taken.push_back(connection);
            }
        }
    });
    // The acceptor ends with the test, also when an assertion ends it early.
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    } joiner { stop, acceptor };
    NProcessUsage before = NProcessUsage::now();

    constexpr int kAddresses = 2000;
    constexpr int kRequestsEach = 5;
    std::vector<int> strangers;
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(target->port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    NUDPPacket request = NUDPPacket::make(NUDP_ConnectRequest);
    request.window = kNUDPWindow;
    uint8_t bytes[NUDPPacket::kWriteBufferSize];
    uint64_t length = 0;
    ASSERT_EQ(request.write(bytes, &length).m_code, 0);
    for (int i = 0; i < kAddresses; ++i) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        strangers.push_back(fd);
    }
    for (int round = 0; round < kRequestsEach; ++round) {
        for (int fd : strangers) {
            bytes[10] = uint8_t(round + 1);
            // The listener's socket may drop some when the flood outruns it.
            (void)sendto(fd, bytes, size_t(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }
    // A real peer, right behind the flood on the same socket. A listener
    // starved of processor time may answer it only after its connect gave
    // up: it connects again (from a new port), for as long as a busy
    // machine needs.
    NSmartPtr<NSocketNUDP> client;
    int attempts = 0;
    for (double waited = 0; waited < 90.0 && !client; ++attempts) {
        NSmartPtr<NSocketNUDP> attempt;
        NSocketNUDP::create(kNSocketAddressTypeIPv4, attempt);
        ASSERT_TRUE(attempt);
        int64_t started = NTime::now();
        if (attempt->connectWithTimeout(target, 10.0).m_code == 0)
            client = attempt;
        else
            attempt->close();
        waited += double(NTime::now() - started) / 1e6;
    }
    ASSERT_TRUE(client) << attempts << " attempts";
    NSmartPtr<NSocketEndpoint> clientAt;
    client->localEndpoint(clientAt);
    ASSERT_TRUE(clientAt);
    // What the listener handed on: the connected peer's connection.
    NSmartPtr<NSocket> server;
    ASSERT_TRUE(nudpsock::waitFor([&] {
        std::lock_guard<std::mutex> locker(acceptedMutex);
        for (const NSmartPtr<NSocket>& connection : taken) {
            NSmartPtr<NSocketEndpoint> remote;
            connection->remoteEndpoint(remote);
            if (remote && remote->port() == clientAt->port())
                server = connection;
        }
        return bool(server);
    }, 60.0));
    uint64_t sent = 0;
    ASSERT_EQ(client->send("through", 7, &sent, nullptr).m_code, 0);
    EXPECT_EQ(readSome(server, 7, 60.0), "through");
    std::printf("the real peer connected on attempt %d\n", attempts);
    NProcessUsage after = NProcessUsage::now();
    stop = true;
    acceptor.join();

    // Nothing of the forged requests: at most a connection for each of the
    // real peer's attempts (one that gave up may have been proven late).
    EXPECT_GE(taken.size(), 1u);
    EXPECT_LE(taken.size(), size_t(attempts)) << "connections made for peers that proved nothing";
    NSmartPtr<NUDPReceiver> receiver;
    listener->receiverForTesting(receiver);
    EXPECT_LE(receiver->targetCount(), size_t(attempts));
    // Each real connection's sender, and the client's sender and receiver.
    EXPECT_LE(after.threads - before.threads, 2 + 2 * attempts)
        << before.threads << " threads before, " << after.threads << " after";
    EXPECT_LE(after.residentKiB - before.residentKiB, 64 * 1024)
        << before.residentKiB << " KiB before, " << after.residentKiB << " KiB after";
    for (int fd : strangers)
        close(fd);
    client->close();
    server->close();
}

} // namespace
