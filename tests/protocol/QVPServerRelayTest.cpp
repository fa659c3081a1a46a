// The protocol server's relays to local services and its virtual
// dispatcher, against a local echo service.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "protocol/QVPCommand.h"
#include "protocol/QVPControlRecords.h"
#include "tests/protocol/QVPServerTestSupport.h"
#include "tests/protocol/RelayTestSupport.h"
#include "transport/NCryptInputStream.h"
#include "transport/NCryptOutputStream.h"
#include "transport/NSocketDispatcherVirtual.h"
#include "transport/NSocketVirtual.h"

namespace {

using namespace qvpservertest;
using relaytest::EchoService;

std::vector<uint8_t> recordBytes(const QVPControlRecord& record)
{
    NWriteByteBuffer writer;
    NResult result = record.encode(writer);
    EXPECT_EQ(result.m_code, 0);
    return std::vector<uint8_t>(writer.bytes(), writer.bytes() + writer.length());
}

std::vector<uint8_t> startRelayBody(uint8_t encryption, uint8_t inPlace, uint16_t port)
{
    QVPCmdStartRelay request;
    request.m_encryption = encryption;
    request.m_inPlace = inPlace;
    request.m_port = port;
    return recordBytes(request);
}

std::string relayStartedFrame(ServerConnection& connection, int32_t status, uint8_t encrypted)
{
    QVPCmdRelayStarted answer;
    answer.m_status = status;
    answer.m_encrypted = encrypted;
    return connection.frame(QVPCmd_RelayStarted, recordBytes(answer));
}

const std::vector<uint8_t> kRelayKey = { 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC,
    0xED, 0xFE, 0x0F };

// A connection past the hello, in the varint framing, admitted.
void admit(ServerConnection& connection)
{
    connection.hello("QVP001.004.000");
    connection.m_framing = Framing::Varint;
    connection.m_server->setAdmissionForTesting(true, false, false);
}

std::string patternText(size_t size)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = char((i * 37 + i / 253) & 0xFF);
    return out;
}

TEST(QVPServerRelay, StartRelayBeforeAuthenticationIsRefused)
{
    EchoService service;
    ServerConnection connection;
    ASSERT_TRUE(connection.m_ok);
    connection.hello("QVP001.004.000");
    connection.m_framing = Framing::Varint;
    ASSERT_TRUE(connection.sendCommand(QVPCmd_StartRelay, startRelayBody(0, 1, service.port())));
    std::string expected = connection.frame(QVPCmd_Error, errorBody(-10102, "Authentication required"));
    EXPECT_EQ(connection.receive(expected.size()), expected);
    EXPECT_EQ(connection.m_server->relayPort(), 0);
    EXPECT_EQ(service.connectionCount(), 0u);
}

TEST(QVPServerRelay, InPlaceRelayCarriesTheConnection)
{
    EchoService service;
    ServerConnection connection;
    ASSERT_TRUE(connection.m_ok);
    admit(connection);
    EXPECT_EQ(connection.m_server->relayPort(), 0);
    // The first bytes for the service follow the request at once.
    std::string early = "first bytes";
    std::string request = connection.frame(QVPCmd_StartRelay, startRelayBody(0, 1, service.port()));
    ASSERT_TRUE(connection.send(std::vector<uint8_t>(request.begin(), request.end())));
    std::string expected = relayStartedFrame(connection, 0, 0);
    EXPECT_EQ(connection.receive(expected.size()), expected);
    ASSERT_TRUE(connection.send(std::vector<uint8_t>(early.begin(), early.end())));
    std::string bulk = patternText(300000);
    ASSERT_TRUE(connection.send(std::vector<uint8_t>(bulk.begin(), bulk.end())));
    EXPECT_EQ(connection.receive(early.size() + bulk.size()), early + bulk);
    EXPECT_EQ(service.received(0), early + bulk);
    EXPECT_EQ(connection.m_server->relayPort(), service.port());
    EXPECT_EQ(connection.m_server->relayCount(), 1u);
    EXPECT_TRUE(connection.m_host->waitForEvent("stateChanged"));
    EXPECT_EQ(connection.m_host->count("stopped"), 0u);
}

// The viewer's records (the stream key of the connection) reach the service
// as plain bytes, and its answers come back as records.
TEST(QVPServerRelay, EncryptedInPlaceRelay)
{
    EchoService service;
    QVPTestHostOptions options;
    options.cryptKey = kRelayKey;
    ServerConnection connection(options);
    ASSERT_TRUE(connection.m_ok);
    admit(connection);
    ASSERT_TRUE(connection.sendCommand(QVPCmd_StartRelay, startRelayBody(1, 1, service.port())));
    std::string expected = relayStartedFrame(connection, 0, 1);
    ASSERT_EQ(connection.receive(expected.size()), expected);

    NSmartPtr<NData> key;
    NData::withBytes(kRelayKey.data(), kRelayKey.size(), key);
    NSmartPtr<NSocketInputStream> socketIn;
    NSmartPtr<NSocketOutputStream> socketOut;
    NSocketInputStream::create(connection.m_viewer.socket, socketIn);
    NSocketOutputStream::create(connection.m_viewer.socket, socketOut);
    NSmartPtr<NCryptInputStream> in = NMakeObject<NCryptInputStream>(socketIn.get());
    NSmartPtr<NCryptOutputStream> out = NMakeObject<NCryptOutputStream>(socketOut.get());
    ASSERT_EQ(in->setKey(key).m_code, 0);
    ASSERT_EQ(out->setKey(key).m_code, 0);
    std::string text = patternText(50000);
    ASSERT_EQ(out->write(text.data(), text.size()).m_code, 0);
    std::string back(text.size(), '\0');
    in->setTimeout(5.0);
    uint64_t got = 0;
    ASSERT_EQ(in->readFully(back.data(), back.size(), &got).m_code, 0);
    EXPECT_EQ(back, text);
    ASSERT_TRUE(transporttest::waitUntil([&] { return service.received(0).size() >= text.size(); }));
    EXPECT_EQ(service.received(0), text);
}

// Encryption asked for on a connection without a stream key: the answer
// says what runs, a relay in the clear.
TEST(QVPServerRelay, EncryptionWithoutAKeyIsReportedAsClear)
{
    EchoService service;
    ServerConnection connection;
    ASSERT_TRUE(connection.m_ok);
    admit(connection);
    ASSERT_TRUE(connection.sendCommand(QVPCmd_StartRelay, startRelayBody(1, 1, service.port())));
    std::string expected = relayStartedFrame(connection, 0, 0);
    ASSERT_EQ(connection.receive(expected.size()), expected);
    ASSERT_TRUE(connection.send({ 'a', 'b', 'c' }));
    EXPECT_EQ(connection.receive(3), "abc");
    EXPECT_EQ(service.received(0), "abc");
}

TEST(QVPServerRelay, AFailingInPlaceRelayStopsTheServer)
{
    struct Case {
        const char* name;
        bool serviceRuns;
        int32_t code;
    };
    for (const Case& c : { Case { "closed port", false, -1 }, Case { "service closes", true, kNResultEOF } }) {
        SCOPED_TRACE(c.name);
        EchoService service(4);
        uint16_t port = c.serviceRuns ? service.port() : relaytest::closedPort();
        ServerConnection connection;
        ASSERT_TRUE(connection.m_ok);
        admit(connection);
        ASSERT_TRUE(connection.sendCommand(QVPCmd_StartRelay, startRelayBody(0, 1, port)));
        if (c.serviceRuns) {
            std::string expected = relayStartedFrame(connection, 0, 0);
            ASSERT_EQ(connection.receive(expected.size()), expected);
            ASSERT_TRUE(connection.send({ 'p', 'i', 'n', 'g' }));
            EXPECT_EQ(connection.receive(4), "ping");
        }
        ASSERT_TRUE(connection.m_host->waitForEvent("stopped"));
        // The activity report of the request may come on the reader's
        // thread after the loop's stop.
        std::vector<std::string> events = connection.m_host->events();
        std::string stopped = "{\"event\": \"stopped\", \"code\": " + std::to_string(c.code) + "}";
        EXPECT_NE(std::find(events.begin(), events.end(), stopped), events.end());
        EXPECT_EQ(connection.m_host->count("stopped"), 1u);
        // No relay answer was sent for a relay that never started.
        if (!c.serviceRuns)
            EXPECT_EQ(connection.receive(1, 0.2), "");
        EXPECT_EQ(connection.m_server->relayPort(), port);
        EXPECT_EQ(connection.m_server->relayCount(), 0u);
    }
}

TEST(QVPServerRelay, NotInPlaceWithoutARelaySocketAnswersAFailure)
{
    EchoService service;
    ServerConnection connection;
    ASSERT_TRUE(connection.m_ok);
    admit(connection);
    ASSERT_TRUE(connection.sendCommand(QVPCmd_StartRelay, startRelayBody(0, 0, service.port())));
    std::string expected = relayStartedFrame(connection, -1, 0);
    EXPECT_EQ(connection.receive(expected.size()), expected);
    // The control channel goes on.
    std::string answer = connection.hello("QVP001.004.000");
    EXPECT_EQ(answer, qvpservertest::textOf(varintFrame(1, versionBody("QVP001.004.000"))));
    EXPECT_EQ(connection.m_server->relayPort(), service.port());
}

TEST(QVPServerRelay, ShortRequestsStopTheServer)
{
    for (const std::vector<uint8_t>& body :
        { std::vector<uint8_t> {}, std::vector<uint8_t> { 0 }, std::vector<uint8_t> { 0, 1, 0x22 } }) {
        SCOPED_TRACE(body.size());
        ServerConnection connection;
        ASSERT_TRUE(connection.m_ok);
        admit(connection);
        ASSERT_TRUE(connection.sendCommand(QVPCmd_StartRelay, body));
        ASSERT_TRUE(connection.m_host->waitForEvent("stopped"));
        EXPECT_EQ(connection.m_host->events().back(), "{\"event\": \"stopped\", \"code\": -10}");
        EXPECT_EQ(connection.m_server->relayPort(), 0);
    }
}

NSmartPtr<NSocketEndpoint> virtualPort(int64_t port)
{
    NSmartPtr<NSocketEndpoint> endpoint;
    NSocketEndpoint::createIPv4(0, port, endpoint);
    return endpoint;
}

std::string receiveOn(NSocket* socket, size_t count)
{
    return nettest::receiveAll(socket, count, 5.0);
}

bool sendOn(NSocket* socket, const std::string& text)
{
    return transporttest::sendAll(socket, std::vector<uint8_t>(text.begin(), text.end()));
}

// The control channel continues on virtual port 0; relays arrive on port 1,
// two at once.
TEST(QVPServerRelay, VirtualDispatcherCarriesTheControlChannelAndRelays)
{
    EchoService service;
    ServerConnection connection;
    ASSERT_TRUE(connection.m_ok);
    admit(connection);
    ASSERT_TRUE(connection.sendCommand(QVPCmd_StartVirtualDispatcher));
    QVPCmdVirtualDispatcherStarted started;
    std::string expected = connection.frame(QVPCmd_VirtualDispatcherStarted, recordBytes(started));
    ASSERT_EQ(connection.receive(expected.size()), expected);
    // A command on the raw stream is no longer read as one.
    // The viewer's dispatcher over its end of the connection.
    NSmartPtr<NSocketInputStream> socketIn;
    NSmartPtr<NSocketOutputStream> socketOut;
    NSocketInputStream::create(connection.m_viewer.socket, socketIn);
    NSocketOutputStream::create(connection.m_viewer.socket, socketOut);
    NSmartPtr<NSocketDispatcherVirtual> viewer;
    NSocketDispatcherVirtual::create(socketIn.get(), socketOut.get(), viewer);
    viewer->start();

    NSmartPtr<NSocketVirtual> control;
    viewer->createSocket(control);
    ASSERT_EQ(control->connect(virtualPort(0)).m_code, kNResultSocketInProgress);
    ASSERT_EQ(control->pollConnect(5.0).m_code, 0);
    // Channel zero in its framing (varint since the hello).
    ASSERT_TRUE(sendOn(control, qvpservertest::textOf(varintFrame(0, versionBody("QVP001.004.000")))));
    std::string hello = qvpservertest::textOf(varintFrame(1, versionBody("QVP001.004.000")));
    EXPECT_EQ(receiveOn(control, hello.size()), hello);
    ASSERT_TRUE(sendOn(control, connection.frame(QVPCmd_StartRelay, startRelayBody(0, 0, service.port()))));
    std::string relayStarted = relayStartedFrame(connection, 0, 0);
    ASSERT_EQ(receiveOn(control, relayStarted.size()), relayStarted);

    NSmartPtr<NSocketVirtual> first, second;
    viewer->createSocket(first);
    viewer->createSocket(second);
    ASSERT_EQ(first->connect(virtualPort(1)).m_code, kNResultSocketInProgress);
    ASSERT_EQ(second->connect(virtualPort(1)).m_code, kNResultSocketInProgress);
    ASSERT_EQ(first->pollConnect(5.0).m_code, 0);
    ASSERT_EQ(second->pollConnect(5.0).m_code, 0);
    std::string one = "to the first relay";
    std::string two = patternText(100000);
    ASSERT_TRUE(sendOn(first, one));
    ASSERT_TRUE(sendOn(second, two));
    EXPECT_EQ(receiveOn(first, one.size()), one);
    EXPECT_EQ(receiveOn(second, two.size()), two);
    ASSERT_TRUE(transporttest::waitUntil([&] { return connection.m_server->relayCount() == 2; }));
    EXPECT_EQ(service.connectionCount(), 2u);

    // A relay whose connection ends is removed; the server goes on.
    first->close();
    first = nullptr;
    ASSERT_TRUE(transporttest::waitUntil([&] { return connection.m_server->relayCount() == 1; }));
    ASSERT_TRUE(sendOn(control, qvpservertest::textOf(varintFrame(0, versionBody("QVP001.004.000")))));
    EXPECT_EQ(receiveOn(control, hello.size()), hello);
    EXPECT_EQ(connection.m_host->count("stopped"), 0u);

    // Stopping the server stops every relay.
    connection.m_server->stop();
    EXPECT_EQ(connection.m_server->relayCount(), 0u);
    viewer->cancel();
    viewer->waitUntilStopped();
}

} // namespace
