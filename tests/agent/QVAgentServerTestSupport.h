#pragma once

// The agent server's test rig, shared with its benchmark: a counting
// activity guard, settings that keep brokers on the relay, the gateway's
// connection parameters, and a viewer that reaches the host through the
// test tunnel service with a broker in the connecting role and says hello
// to the protocol server behind it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/net/NIOStream.h"
#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/qv/QVAgentAccessCodeSettings.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/system/NAppNap.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "agent/QVAgentServer.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"
#include "protocol/QVPServerParams.h"
#include "tests/agent/AgentSettingsTestSupport.h"
#include "tests/transport/QVHyperTestSupport.h"
#include "transport/QVHyperConnection.h"
#include "transport/QVHyperSettings.h"

namespace agentservertest {

inline const uint8_t kServerTestKey[16] = { 0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89, 0x9a, 0xab, 0xbc, 0xcd,
    0xde, 0xef, 0xf0 };

// Counts the activities begun and ended.
class CountingAppNap : public NAppNap {
    N_CLASS(CountingAppNap, NAppNap)
public:
    void beginActivity(NString*) override { ++begins; }
    void endActivity() override { ++ends; }
    std::atomic<int> begins { 0 };
    std::atomic<int> ends { 0 };
};

inline NSmartPtr<NNumber> serverTestBool(bool value)
{
    NSmartPtr<NNumber> number;
    NNumber::withBool(value, number);
    return number;
}

// Settings that keep the brokers on the relay (no UDP, no local TCP).
inline NSmartPtr<QVAgentSettings> relaySettings()
{
    NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
    settings->setObjectForKey(serverTestBool(true), kQVAgentDisableUDP);
    settings->setObjectForKey(serverTestBool(true), kQVAgentDisableLocalTCP);
    return settings;
}

// Settings with direct connections enabled for remote control on `port`,
// over TCP and/or reliable UDP, with a custom access code (or none).
inline NSmartPtr<QVAgentSettings> directSettings(int64_t port, bool tcp, bool udp, bool codeEnabled = true)
{
    NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
    settings->setObjectForKey(serverTestBool(true), kQVAgentEnableDirectConnections);
    settings->setObjectForKey(serverTestBool(true), kQVAgentAllowDirectKobaRC);
    settings->setObjectForKey(serverTestBool(tcp), kQVAgentAllowDirectTCP);
    settings->setObjectForKey(serverTestBool(udp), kQVAgentAllowDirectUDP);
    settings->setIntForKey(int32_t(port), kQVAgentDirectPort);
    QVAgentAccessCodeSettings code;
    code.m_mode = codeEnabled ? kQVAccessCodeModeCustom : kQVAccessCodeModeDisabled;
    hashAccessCode(NSTR("Ab1234"), code.m_accessCodeHash);
    settings->setAccessCodeInfo(code);
    return settings;
}

// A plain TCP client of 127.0.0.1:port; -1 when it cannot connect.
inline int connectLoopback(int64_t port, int64_t& localPort)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    localPort = ntohs(address.sin_port);
    return fd;
}

// What the host sends a direct viewer on `fd` until it closes the
// connection, the main run loop turning meanwhile (the delayed stops and
// the application's timers run there); `closed` says whether the close
// came within `seconds`.
inline std::string receiveUntilClosed(int fd, double seconds, bool& closed)
{
    std::string received;
    closed = NMainRunLoop::shared()->runUntil([&] {
        char buffer[4096];
        for (;;) {
            ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                received.append(buffer, size_t(n));
                continue;
            }
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        }
    }, seconds);
    return received;
}

// Set on the loop that runs it.
class ServerLoopMark : public NObject {
    N_CLASS(ServerLoopMark, NObject)
public:
    void set() { m_set = true; }
    std::atomic<bool> m_set { false };
};

// Waits until the server thread has run everything queued so far: its
// start-up (listeners, observers) and any settings handed over before.
inline bool serverThreadSettled(QVAgentServer* server, double seconds = 10.0)
{
    NSmartPtr<NRunLoop> loop;
    server->runLoopForTesting(loop);
    if (!loop)
        return false;
    NSmartPtr<ServerLoopMark> mark = NMakeObject<ServerLoopMark>();
    loop->performSelector(NSelectorWithTarget::create(mark.get(), &ServerLoopMark::set), false);
    for (double waited = 0; !mark->m_set.load(); waited += 0.002) {
        if (waited > seconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A port found free can be taken by another program before the server
// binds it when tests run side by side, and the server then only logs that
// the port is in use. Waits for the server thread and, while its TCP
// listener does not hold `port`, hands it `settings` again with a new free
// port. The port the listener holds, or -1.
inline int64_t settleOnDirectPort(QVAgentServer* server, QVAgentSettings* settings, int64_t port,
    bool quickConnect = true)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (!serverThreadSettled(server, 60.0))
            return -1;
        NSmartPtr<NServerSocket> listener;
        server->tcpListenerForTesting(listener);
        NSmartPtr<NSocketEndpoint> local;
        if (listener)
            listener->localEndpoint(local);
        if (local && local->port() == port)
            return port;
        port = hypertest::freePort(SOCK_STREAM);
        settings->setIntForKey(int32_t(port), kQVAgentDirectPort);
        server->setSettings(settings, quickConnect);
    }
    return -1;
}

struct ServerUnderTest {
    explicit ServerUnderTest(QVAgentSettings* settings)
    {
        server = NMakeObject<QVAgentServer>();
        appNap = NMakeObject<CountingAppNap>();
        server->setAppNapForTesting(appNap.get());
        server->setSettings(settings, true);
    }
    ~ServerUnderTest() { server->stop(); }

    NSmartPtr<QVAgentServer> server;
    NSmartPtr<CountingAppNap> appNap;
};

// `viewer` is the machine uid the gateway reports for the viewer.
inline NSmartPtr<QVPServerParams> gatewayParams(const std::string& token, NArray* tunnels,
    const char* viewer = "viewer-1")
{
    NSmartPtr<QVPServerParams> params;
    QVPServerParams::create(params);
    NSmartPtr<NString> text;
    NString::withStdString(token, kNStringEncodingUTF8, text);
    params->setToken(text);
    params->setHostMachineUid(NSTR("host-1"));
    NSmartPtr<NString> uid;
    NString::withUTF8String(viewer, uid);
    params->setMachineUid(uid);
    NSmartPtr<NData> key;
    NData::withBytes(kServerTestKey, sizeof kServerTestKey, key);
    params->setTunnels(tunnels, key);
    params->setQC(true);
    return params;
}

// The protocol's legacy frame: code and length as 16-bit little-endian.
inline std::string legacyFrame(uint16_t code, const std::string& body)
{
    std::string frame = { char(code & 0xff), char(code >> 8), char(body.size() & 0xff), char(body.size() >> 8) };
    return frame + body;
}

// The hello both sides send: the version text and a zero byte.
inline std::string helloFrame(uint16_t code)
{
    return legacyFrame(code, std::string("QVP001.004.000") + std::string(1, '\0'));
}

// The viewer: a broker in the connecting role on a thread and loop of its
// own; once established it sends the protocol hello, reads the server's
// answer and then `extra` bytes more (what the server sends next), then
// closes the path.
struct ViewerSide {
    std::string token;
    NSmartPtr<NArray> tunnels;
    size_t extra = 0;
    // Off: only the path is made, nothing is said over it.
    bool sendHello = true;
    std::atomic<bool> helloDone { false };
    std::atomic<bool> mayReadExtra { true };
    std::atomic<bool> finished { false };
    int reports = 0;
    int32_t mode = 0;
    std::string helloAnswer;
    std::string extraBytes;
    std::thread thread;

    void start()
    {
        thread = std::thread([this] { run(); });
    }
    void join()
    {
        if (thread.joinable())
            thread.join();
    }

    void run()
    {
        NSmartPtr<NIOLoop> loop;
        NIOLoop::create(loop);
        NSmartPtr<QVHyperSettings> settings;
        QVHyperSettings::create(settings);
        settings->udpEnabled = false;
        settings->localTCPEnabled = false;
        NData::withBytes(kServerTestKey, sizeof kServerTestKey, settings->streamKey);
        NSmartPtr<NString> tokenText;
        NString::withStdString(token, kNStringEncodingUTF8, tokenText);
        NSmartPtr<QVHyperConnection> broker = NMakeObject<QVHyperConnection>(tokenText.get(), tunnels.get(),
            NSTR("viewer-1"), NSTR("host-1"), settings.get(), nullptr);
        NSmartPtr<hypertest::BrokerRecorder> recorder = NMakeObject<hypertest::BrokerRecorder>();
        recorder->attach(broker.get());
        if (broker->start(loop).m_code == 0)
            (void)nettest::pumpUntil(loop, [&] { return recorder->done(); }, 20.0);
        reports = recorder->m_reports;
        mode = recorder->m_mode;
        if (recorder->m_input && sendHello) {
            NSmartPtr<NIOStream> stream;
            NIOStream::create(loop, recorder->m_input, recorder->m_output, "viewer", stream);
            std::string hello = helloFrame(0);
            std::string expected = helloFrame(1);
            (void)stream->write(hello.data(), hello.size(), nullptr);
            helloAnswer = readBytes(loop, stream, expected.size());
            helloDone = true;
            if (extra) {
                (void)nettest::pumpUntil(loop, [&] { return mayReadExtra.load(); }, 10.0);
                extraBytes = readBytes(loop, stream, extra);
            }
            stream->stop();
        }
        recorder = nullptr;
        broker = nullptr;
        (void)loop->run(0.05);
        finished = true;
    }

    static std::string readBytes(NIOLoop* loop, NIOStream* stream, size_t count);
};

class ViewerBytes : public NObject {
    N_CLASS(ViewerBytes, NObject)
public:
    void read(NSmartPtr<NIOStream>, NSmartPtr<NMutableData> data, NResult)
    {
        if (data)
            m_text.assign(reinterpret_cast<const char*>(data->bytes()), size_t(data->length()));
        m_done = true;
    }
    std::string m_text;
    bool m_done = false;
};

inline std::string ViewerSide::readBytes(NIOLoop* loop, NIOStream* stream, size_t count)
{
    NSmartPtr<ViewerBytes> bytes = NMakeObject<ViewerBytes>();
    stream->read(count, NIOStreamReadCompletion::create(bytes.get(), &ViewerBytes::read), nullptr);
    (void)nettest::pumpUntil(loop, [&] { return bytes->m_done; }, 10.0);
    return bytes->m_text;
}

} // namespace agentservertest
