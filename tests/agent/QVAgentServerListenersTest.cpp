// The agent server's direct listeners: the address lists, the TXT record of
// the announcement, the TCP listener through settings changes (port 0, a
// new port, the same port, a port in use, a restart), the announcements of
// a scripted publisher, direct viewers on loopback (the independent Python
// viewer of tests/viewer) admitted or refused by the allow and deny lists,
// the accepted socket's keep-alive, every direct viewer's session ended at
// once with its error first, the pause before the listeners are rebuilt
// after a failed accept, the websocket server, and reliable-UDP
// listeners following the addresses of a veth pair in a network namespace.
#include "agent/QVAgentServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/mac/NBonjourPublisher.h"
#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NWebSocketClient.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/qv/QVAgentAccessCodeSettings.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Machine.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerAuthCredentials.h"
#include "protocol/QVPServerParams.h"
#include "tests/agent/BonjourTestSupport.h"
#include "tests/agent/QVAgentServerTestSupport.h"
#include "tests/protocol/QVPServerTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NProcessUsage.h"
#include "tests/support/NTestNetworkNamespace.h"
#include "tests/support/NTestRealServers.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/NSocketNUDP.h"
#include "transport/NUDPPacket.h"

namespace {

using namespace agentservertest;
using bonjourtest::ScriptedPublisher;

NSmartPtr<NString> listenerText(const std::string& text)
{
    NSmartPtr<NString> out;
    NString::withStdString(text, kNStringEncodingUTF8, out);
    return out;
}

NSmartPtr<NArray> listenerTexts(const std::vector<std::string>& texts)
{
    NSmartPtr<NMutableArray> list;
    NMutableArray::create(list);
    for (const std::string& text : texts)
        list->addObject(listenerText(text).get());
    return NSmartPtr<NArray>(list.get());
}

// Hands the settings over and waits until the server thread applied them
// (as long as a busy machine needs).
void applySettings(QVAgentServer* server, QVAgentSettings* settings)
{
    server->setSettings(settings, false);
    ASSERT_TRUE(serverThreadSettled(server, 60.0));
}

int64_t listenerPort(NSocket* socket)
{
    NSmartPtr<NSocketEndpoint> local;
    if (socket)
        socket->localEndpoint(local);
    return local ? local->port() : -1;
}

// Whether a TCP port of the calling thread's namespace can be listened on.
bool tcpPortFree(int64_t port)
{
    NSmartPtr<NSocketEndpoint> endpoint;
    NSocketEndpoint::createIPv4(0, port, endpoint);
    NSmartPtr<NServerSocket> probe;
    NServerSocket::createBound(endpoint, true, probe);
    return probe && probe->listen(1).ok();
}

// Every endpoint list the agent server reported, as sorted text (the list
// follows the kernel's order of the interfaces).
class AddressRecorder : public NObject {
    N_CLASS(AddressRecorder, NObject)
public:
    void changed(NSmartPtr<MQVAgentServerDesktop>, NSmartPtr<NArray> endpoints)
    {
        std::vector<std::string> items;
        for (uint64_t i = 0; endpoints && i < endpoints->count(); ++i) {
            NSmartPtr<NString> one;
            endpoints->objectAtIndexNoRetain(i)->description(one);
            items.push_back(one ? one->stdString() : std::string("?"));
        }
        std::sort(items.begin(), items.end());
        std::string text;
        for (const std::string& item : items)
            text += (text.empty() ? "" : " ") + item;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.push_back(text);
    }
    std::vector<std::string> reports()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_reports;
};

std::string directViewerPath()
{
    if (const char* source = std::getenv("ZU_SOURCE_DIR"))
        return std::string(source) + "/tests/agent/peers/direct_viewer.py";
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/peers/direct_viewer.py";
}

// Runs the Python viewer against the direct port; answers its JSON lines.
std::vector<std::string> runDirectViewer(int64_t port, const std::string& steps)
{
    std::string output;
    (void)NOracle::run(std::string(NOracle::kPython) + " " + directViewerPath() + " " + std::to_string(port) + " "
            + steps,
        {}, output);
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The kernel's timer of the established IPv4 socket from `localPort` to
// `remotePort` (/proc/net/tcp): 2 while keep-alive probes are due, 0 for
// none; -1 when there is no such socket.
int tcpTimerOf(int64_t localPort, int64_t remotePort)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer;
        fields >> slot >> local >> remote >> state >> queues >> timer;
        auto portOf = [](const std::string& address) {
            size_t colon = address.find(':');
            return colon == std::string::npos ? -1L : std::stol(address.substr(colon + 1), nullptr, 16);
        };
        if (state == "01" && portOf(local) == localPort && portOf(remote) == remotePort)
            return std::stoi(timer.substr(0, timer.find(':')), nullptr, 16);
    }
    return -1;
}

NSmartPtr<QVPServerParams> paramsOf(NArray* servers, uint64_t index)
{
    NSmartPtr<QVPServerParams> params;
    if (servers && index < servers->count())
        NCast<QVPServer>(servers->objectAtIndexNoRetain(index))->params(params);
    return params;
}

uint64_t localServerCount(QVAgentServer* server)
{
    NSmartPtr<NArray> servers;
    server->localServersForTesting(servers);
    return servers ? servers->count() : 0;
}

// A TCP connection to 127.0.0.1:port from `source` (any address of the
// loopback network); -1 when it cannot be made.
int connectFrom(const char* source, int64_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0
        || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// Whether the host has closed the connection (an end of stream or an
// error, without waiting).
bool closedByHost(int fd)
{
    char byte = 0;
    ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// How many of the direct servers are of a viewer from `address`.
uint64_t serversFrom(QVAgentServer* server, const std::string& address)
{
    NSmartPtr<NArray> servers;
    server->localServersForTesting(servers);
    uint64_t count = 0;
    for (uint64_t i = 0; servers && i < servers->count(); ++i) {
        NSmartPtr<QVPServerParams> params = paramsOf(servers, i);
        NSmartPtr<NString> text;
        if (params && params->m_peerAddress)
            params->m_peerAddress->stringValue(text);
        count += text && text->stdString() == address ? 1 : 0;
    }
    return count;
}

} // namespace

class QVAgentServerListenersTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0); }
    void TearDown() override
    {
        ScriptedPublisher::s_available = false;
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }
};

// Only numeric addresses of the same family and bytes match; masks, host
// names, other elements and the IPv4-mapped form never do.
TEST(QVAgentServerListeners, AddressLists)
{
    struct Case {
        std::vector<std::string> list;
        const char* address;
        bool found;
    };
    const Case cases[] = {
        { {}, "192.168.1.20", false },
        { { "192.168.1.20" }, "192.168.1.20", true },
        { { "10.0.0.1", "192.168.1.20" }, "192.168.1.20", true },
        { { "192.168.1.0/24" }, "192.168.1.20", false },
        { { "localhost" }, "127.0.0.1", false },
        { { "192.168.1.20 " }, "192.168.1.20", false },
        { { "::ffff:192.168.1.20" }, "192.168.1.20", false },
        { { "192.168.1.20" }, "::ffff:192.168.1.20", false },
        { { "fd00::0001" }, "fd00::1", true },
        { { "fd00::2" }, "fd00::1", false },
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& entry : c.list)
            joined += entry + ",";
        SCOPED_TRACE(joined + " / " + c.address);
        NSmartPtr<NSocketAddressPosix> address;
        NSocketAddressPosix::createWithString(listenerText(c.address), address);
        ASSERT_TRUE(address);
        EXPECT_EQ(QVAgentServer::isAddressInList(listenerTexts(c.list), address), c.found);
    }
    // Elements that are no texts are passed over.
    NSmartPtr<NMutableArray> mixed;
    NMutableArray::create(mixed);
    mixed->addObject(serverTestBool(true).get());
    mixed->addObject(listenerText("10.1.2.3").get());
    NSmartPtr<NSocketAddressPosix> address;
    NSocketAddressPosix::createWithString(listenerText("10.1.2.3"), address);
    EXPECT_TRUE(QVAgentServer::isAddressInList(mixed.get(), address));
    EXPECT_FALSE(QVAgentServer::isAddressInList(nullptr, address));
}

// The DNS-SD TXT entries: the uid (an empty entry without one), the
// system's tag, then the protocol flags.
TEST(QVAgentServerListeners, TXTRecord)
{
    struct Case {
        const char* uid;
        bool rc;
        bool ft;
        std::string bytes;
    };
    const Case cases[] = {
        { nullptr, true, true, std::string("\x00\x08os=macOS\x05qvp=1\x08qvp_ft=1", 25) },
        { nullptr, false, false, std::string("\x00\x08os=macOS", 10) },
        { "m-42", false, true, std::string("\x08uid=m-42\x08os=macOS\x08qvp_ft=1", 27) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid ? c.uid : "no uid");
        NSmartPtr<NData> record;
        QVAgentServer::bonjourTXTRecord(c.uid ? listenerText(c.uid).get() : nullptr, c.rc, c.ft, record);
        ASSERT_TRUE(record);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->bytes()), size_t(record->length())), c.bytes);
    }
}

// The TCP listener through settings changes: port 0 opens nothing, a port
// opens it, the same port leaves it alone, another port moves it, switching
// TCP off closes it, a port in use leaves it absent until the next update
// finds the port free, and a restart opens it again.
TEST_F(QVAgentServerListenersTest, TCPListenerFollowsTheSettings)
{
    ServerUnderTest t(directSettings(0, true, false));
    NLogCapture startLog;
    t.server->start();
    applySettings(t.server, directSettings(0, true, false));
    NSmartPtr<NServerSocket> listener;
    t.server->tcpListenerForTesting(listener);
    EXPECT_FALSE(listener);
    EXPECT_FALSE(startLog.contains("local tcp port"));

    const int64_t first = hypertest::freePort(SOCK_STREAM);
    const int64_t second = hypertest::freePort(SOCK_STREAM);
    ASSERT_NE(first, second);
    applySettings(t.server, directSettings(first, true, false));
    t.server->tcpListenerForTesting(listener);
    ASSERT_TRUE(listener);
    EXPECT_EQ(listenerPort(listener), first);
    EXPECT_FALSE(tcpPortFree(first));

    applySettings(t.server, directSettings(first, true, false));
    NSmartPtr<NServerSocket> same;
    t.server->tcpListenerForTesting(same);
    EXPECT_EQ(same.get(), listener.get());

    applySettings(t.server, directSettings(second, true, false));
    NSmartPtr<NServerSocket> moved;
    t.server->tcpListenerForTesting(moved);
    ASSERT_TRUE(moved);
    EXPECT_EQ(listenerPort(moved), second);
    listener = nullptr;
    same = nullptr;
    EXPECT_TRUE(tcpPortFree(first));

    moved = nullptr;
    applySettings(t.server, directSettings(second, false, false));
    t.server->tcpListenerForTesting(listener);
    EXPECT_FALSE(listener);
    EXPECT_TRUE(tcpPortFree(second));

    // Someone else listens on the port first.
    const int64_t busy = hypertest::freePort(SOCK_STREAM);
    NSmartPtr<NSocketEndpoint> endpoint;
    NSocketEndpoint::createIPv4(0, busy, endpoint);
    NSmartPtr<NServerSocket> blocker;
    NServerSocket::createBound(endpoint, true, blocker);
    ASSERT_TRUE(blocker && blocker->listen(1).ok());
    {
        NLogCapture log;
        applySettings(t.server, directSettings(busy, true, false));
        EXPECT_TRUE(log.contains("local tcp port " + std::to_string(busy) + " already in use"));
    }
    t.server->tcpListenerForTesting(listener);
    EXPECT_FALSE(listener);
    blocker = nullptr;
    applySettings(t.server, directSettings(busy, true, false));
    t.server->tcpListenerForTesting(listener);
    ASSERT_TRUE(listener);
    EXPECT_EQ(listenerPort(listener), busy);

    // A restart keeps the port and opens a new listener on it.
    listener = nullptr;
    t.server->stop();
    EXPECT_TRUE(tcpPortFree(busy));
    t.server->start();
    applySettings(t.server, directSettings(busy, true, false));
    t.server->tcpListenerForTesting(listener);
    ASSERT_TRUE(listener);
    EXPECT_EQ(listenerPort(listener), busy);
}

// With a publisher available, the TCP listener is announced once per port,
// with the empty name and domain and the TXT record of the settings; an
// unchanged port is not announced again; without the setting nothing is.
TEST_F(QVAgentServerListenersTest, AnnouncementsFollowTheListener)
{
    ScriptedPublisher::install();
    ScriptedPublisher::s_available = true;
    size_t before = ScriptedPublisher::published().size();
    ServerUnderTest t(directSettings(0, true, false));
    t.server->start();
    const int64_t first = hypertest::freePort(SOCK_STREAM);
    const int64_t second = hypertest::freePort(SOCK_STREAM);
    NSmartPtr<QVAgentSettings> announced = directSettings(first, true, false);
    announced->setObjectForKey(serverTestBool(true), kQVAgentDirectPublishBonjour);
    NLogCapture log;
    applySettings(t.server, announced);
    applySettings(t.server, announced);
    NSmartPtr<QVAgentSettings> moved = directSettings(second, true, false);
    moved->setObjectForKey(serverTestBool(true), kQVAgentDirectPublishBonjour);
    applySettings(t.server, moved);
    applySettings(t.server, directSettings(second, true, false));
    std::vector<std::string> published = ScriptedPublisher::published();
    published.erase(published.begin(), published.begin() + long(before));
    const std::string txt = "00086f733d6d61634f53057176703d31";
    EXPECT_EQ(published, (std::vector<std::string> { "_koba._tcp. " + std::to_string(first) + " [][] " + txt,
                             "_koba._tcp. " + std::to_string(second) + " [][] " + txt }));
    EXPECT_TRUE(log.contains("did publish bonjour"));
}

// Direct viewers on loopback, by the allow and deny lists: the methods
// offered ([6, 5, 9], or [6, 9] with the code disabled; never asking) or a
// refusal before any byte; the allow list wins over the deny list.
TEST_F(QVAgentServerListenersTest, DirectViewersAndTheAddressLists)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    struct Case {
        const char* name;
        std::vector<std::string> allow; // "-" alone: no allow list
        std::vector<std::string> deny;  // "-" alone: no deny list
        bool codeEnabled;
        const char* answer;
        const char* log;
    };
    const Case cases[] = {
        { "no lists", { "-" }, { "-" }, true, "{\"methods\": [6, 5, 9]}", nullptr },
        { "no lists, code disabled", { "-" }, { "-" }, false, "{\"methods\": [6, 9]}",
            "disabling ask auth, not enabled in server settings" },
        { "empty allow list", {}, { "-" }, true, "{\"closed\": true}", "is not in allowed list, rejecting" },
        { "allowed and denied", { "127.0.0.1" }, { "127.0.0.1" }, true, "{\"methods\": [6, 5, 9]}", nullptr },
        { "mask and host name", { "127.0.0.0/8", "localhost" }, { "-" }, true, "{\"closed\": true}",
            "is not in allowed list, rejecting" },
        { "denied", { "-" }, { "10.0.0.1", "127.0.0.1" }, true, "{\"closed\": true}",
            "is in disallowed list, rejecting" },
        { "mapped form denied", { "-" }, { "::ffff:127.0.0.1" }, true, "{\"methods\": [6, 5, 9]}", nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t port = hypertest::freePort(SOCK_STREAM);
        NSmartPtr<QVAgentSettings> settings = directSettings(port, true, false, c.codeEnabled);
        if (c.allow != std::vector<std::string> { "-" })
            settings->setObjectForKey(listenerTexts(c.allow).get(), kQVAgentDirectWhitelistAddrs);
        if (c.deny != std::vector<std::string> { "-" })
            settings->setObjectForKey(listenerTexts(c.deny).get(), kQVAgentDirectBlacklistAddrs);
        ServerUnderTest t(settings);
        t.server->start();
        ASSERT_NO_FATAL_FAILURE(applySettings(t.server, settings));
        port = settleOnDirectPort(t.server, settings, port, false);
        // The viewer comes once the listener is up.
        NSmartPtr<NServerSocket> listener;
        t.server->tcpListenerForTesting(listener);
        ASSERT_TRUE(listener) << "no listener on port " << port;
        NLogCapture log;
        std::vector<std::string> lines = runDirectViewer(port, "methods");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.answer);
        std::string text = log.text();
        if (c.log)
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
        bool admitted = std::string(c.answer).find("methods") != std::string::npos;
        if (!admitted) {
            EXPECT_NE(text.find("Client address 127.0.0.1:"), std::string::npos);
            EXPECT_EQ(localServerCount(t.server), 0u);
        }
        EXPECT_EQ(t.appNap->begins.load(), admitted ? 1 : 0);
    }
}

// An accepted TCP viewer: its protocol server runs in service mode with the
// party "tcp://127.0.0.1:<its port>" and its address, and the socket has
// keep-alive armed.
TEST_F(QVAgentServerListenersTest, AcceptedViewerParamsAndKeepAlive)
{
    int64_t port = hypertest::freePort(SOCK_STREAM);
    NSmartPtr<QVAgentSettings> direct = directSettings(port, true, false);
    ServerUnderTest t(direct.get());
    t.server->start();
    port = settleOnDirectPort(t.server, direct.get(), port);
    ASSERT_GT(port, 0);
    int64_t viewerPort = 0;
    int fd = connectLoopback(port, viewerPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(transporttest::waitUntil([&] { return localServerCount(t.server) == 1; }, 5.0));
    NSmartPtr<NArray> servers;
    t.server->localServersForTesting(servers);
    QVPServer* server = NCast<QVPServer>(servers->objectAtIndexNoRetain(0));
    EXPECT_EQ(server->mode(), QVPServer::ModeService);
    NSmartPtr<QVPServerParams> params = paramsOf(servers, 0);
    ASSERT_TRUE(params && params->m_machineUid && params->m_peerAddress);
    EXPECT_EQ(params->m_machineUid->stdString(), "tcp://127.0.0.1:" + std::to_string(viewerPort));
    NSmartPtr<NString> address;
    params->m_peerAddress->stringValue(address);
    EXPECT_EQ(address->stdString(), "127.0.0.1");
    EXPECT_FALSE(params->isQC());
    EXPECT_FALSE(params->m_askAuthEnabled);
    EXPECT_TRUE(params->m_requireAuth && params->m_requireAuthForRC && !params->m_requireServiceAuth);
    EXPECT_TRUE(params->m_rcIntentEnabled);
    EXPECT_FALSE(params->m_ftIntentEnabled);
    EXPECT_EQ(tcpTimerOf(port, viewerPort), 2);
    close(fd);
}

// The direct servers of viewers from `address`, oldest first.
std::vector<NSmartPtr<QVPServer>> serversOf(QVAgentServer* server, const std::string& address)
{
    NSmartPtr<NArray> servers;
    server->localServersForTesting(servers);
    std::vector<NSmartPtr<QVPServer>> out;
    for (uint64_t i = 0; servers && i < servers->count(); ++i) {
        NSmartPtr<QVPServerParams> params = paramsOf(servers, i);
        NSmartPtr<NString> text;
        if (params && params->m_peerAddress)
            params->m_peerAddress->stringValue(text);
        if (text && text->stdString() == address)
            out.emplace_back(NCast<QVPServer>(servers->objectAtIndexNoRetain(i)));
    }
    return out;
}

// The viewer's credentials, handed in as its protocol server does.
void handIn(QVAgentServer* agentServer, QVPServer* server, const char* code)
{
    NSmartPtr<QVPServerAuthCredentials> credentials = NMakeObject<QVPServerAuthCredentials>();
    credentials->m_method = 5;
    credentials->m_intent = 101;
    credentials->m_password = listenerText(code);
    agentServer->authRequestForTesting(server, credentials);
}

// Direct connections not yet admitted, eight of an address and 64 in all.
// At either bound a newcomer closes the least advanced path counted against
// it: a refused one, else the oldest that has said nothing, else the oldest
// that only said its hello; a path whose credentials are being decided is
// never closed, and when only those are left the newcomer is. A path that
// said its hello outlasts any number of silent newcomers; an admitted
// viewer no longer counts.
TEST_F(QVAgentServerListenersTest, PathsNotYetAdmittedGiveWayLeastAdvancedFirst)
{
    int64_t port = hypertest::freePort(SOCK_STREAM);
    NSmartPtr<QVAgentSettings> direct = directSettings(port, true, false);
    ServerUnderTest t(direct.get());
    // The paths' hello and authentication limits on a clock that stands
    // still: on the real one a slow run would close paths by itself.
    t.server->setServerHookForTesting(
        [](QVPServer* server) { server->setAdmissionTimingForTesting([] { return 0.0; }, 3600.0); });
    std::atomic<int64_t> clock { 9000 * 1000000LL };
    t.server->setClockForTesting([&clock] { return clock.load(); });
    // Delayed attempts stay delayed.
    t.server->setAuthTimersForTesting(3600.0, 60.0);
    t.server->start();
    port = settleOnDirectPort(t.server, direct.get(), port);
    ASSERT_GT(port, 0);
    NLogCapture log;
    const double busy = 60.0;
    auto connectOne = [&](const std::string& address) {
        int fd = connectFrom(address.c_str(), port);
        EXPECT_GE(fd, 0) << address;
        return fd;
    };
    auto waitClosed = [&](int fd) { return transporttest::waitUntil([&] { return closedByHost(fd); }, busy); };
    auto countFrom = [&](const std::string& address, size_t count) {
        return transporttest::waitUntil([&] { return serversOf(t.server, address).size() == count; }, busy);
    };

    // Twelve that say nothing from one address: each beyond eight closes the
    // oldest of them.
    std::vector<int> silent;
    for (int i = 0; i < 12; ++i) {
        silent.push_back(connectOne("127.0.0.1"));
        ASSERT_TRUE(countFrom("127.0.0.1", size_t(std::min(i + 1, 8))));
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(waitClosed(silent[size_t(i)])) << i;
    for (int i = 4; i < 12; ++i)
        EXPECT_FALSE(closedByHost(silent[size_t(i)])) << i;
    EXPECT_EQ(t.server->unadmittedPathCountForTesting(), 8u);
    EXPECT_TRUE(log.holdsNow("8 paths of address 127.0.0.1 are not admitted yet: closing its oldest silent one for a newcomer"));

    // One that says its hello takes the place of the oldest silent one, and
    // outlasts eight more silent newcomers of its address.
    int greeter = connectOne("127.0.0.1");
    ASSERT_TRUE(waitClosed(silent[4]));
    std::string hello = helloFrame(0);
    ASSERT_EQ(send(greeter, hello.data(), hello.size(), 0), ssize_t(hello.size()));
    std::string answer;
    ASSERT_TRUE(transporttest::waitUntil([&] {
        char buffer[64];
        ssize_t got = recv(greeter, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0)
            answer.append(buffer, size_t(got));
        return answer.size() >= helloFrame(1).size();
    }, busy));
    std::vector<int> later;
    for (int i = 0; i < 8; ++i) {
        later.push_back(connectOne("127.0.0.1"));
        ASSERT_TRUE(waitClosed(i < 7 ? silent[size_t(i + 5)] : later[0])) << i;
    }
    EXPECT_FALSE(closedByHost(greeter));
    EXPECT_EQ(serversOf(t.server, "127.0.0.1").size(), 8u);

    // One each from 56 addresses: 64 in all. A newcomer from elsewhere
    // closes the oldest silent path of all, not the greeting one.
    std::vector<int> others;
    for (int i = 1; i <= 56; ++i)
        others.push_back(connectOne("127.0.1." + std::to_string(i)));
    ASSERT_TRUE(transporttest::waitUntil([&] { return localServerCount(t.server) == 64; }, busy));
    int newcomer = connectOne("127.0.2.1");
    ASSERT_TRUE(waitClosed(later[1]));
    ASSERT_TRUE(countFrom("127.0.2.1", 1));
    EXPECT_EQ(t.server->unadmittedPathCountForTesting(), 64u);
    EXPECT_FALSE(closedByHost(greeter));
    EXPECT_FALSE(closedByHost(others[0]));
    EXPECT_TRUE(log.holdsNow("64 paths not admitted yet: closing the oldest silent one (of address 127.0.0.1) for a newcomer"));

    // The crowd of other addresses leaves.
    for (int fd : others)
        close(fd);
    close(newcomer);
    ASSERT_TRUE(transporttest::waitUntil([&] { return t.server->unadmittedPathCountForTesting() == 7; }, busy));

    // The address's seven hand in their codes: the first is wrong (refused),
    // the six after it wait behind the failure (being decided).
    std::vector<NSmartPtr<QVPServer>> own = serversOf(t.server, "127.0.0.1");
    ASSERT_EQ(own.size(), 7u);
    handIn(t.server, own[0], "wrong");
    for (size_t i = 1; i < own.size(); ++i)
        handIn(t.server, own[i], "Ab1234");
    int eighth = connectOne("127.0.0.1");
    ASSERT_TRUE(countFrom("127.0.0.1", 8));
    // Newcomers close the refused path first, then the silent eighth.
    int ninth = connectOne("127.0.0.1");
    ASSERT_TRUE(transporttest::waitUntil([&] { return own[0]->isStopped(); }, busy));
    EXPECT_FALSE(closedByHost(eighth));
    int tenth = connectOne("127.0.0.1");
    ASSERT_TRUE(waitClosed(eighth));
    ASSERT_TRUE(countFrom("127.0.0.1", 8));
    // The two newest wait behind the failure too: all eight are being
    // decided, and the next newcomer is refused.
    std::vector<NSmartPtr<QVPServer>> deciding = serversOf(t.server, "127.0.0.1");
    ASSERT_EQ(deciding.size(), 8u);
    handIn(t.server, deciding[6], "Ab1234");
    handIn(t.server, deciding[7], "Ab1234");
    int refused = connectOne("127.0.0.1");
    ASSERT_TRUE(waitClosed(refused));
    for (const NSmartPtr<QVPServer>& server : deciding)
        EXPECT_FALSE(server->isStopped());
    EXPECT_FALSE(closedByHost(ninth));
    EXPECT_FALSE(closedByHost(tenth));
    EXPECT_TRUE(log.holdsNow(
        "8 paths of address 127.0.0.1 are not admitted yet, each waiting for a decision: refusing another"));

    // The right code a while after the failure admits a viewer: its path
    // leaves the count.
    int admitted = connectOne("127.0.3.1");
    ASSERT_TRUE(countFrom("127.0.3.1", 1));
    EXPECT_EQ(t.server->unadmittedPathCountForTesting(), 9u);
    clock += 2000000;
    handIn(t.server, serversOf(t.server, "127.0.3.1")[0], "Ab1234");
    EXPECT_EQ(t.server->unadmittedPathCountForTesting(), 8u);
    for (int fd : silent)
        close(fd);
    for (int fd : later)
        close(fd);
    for (int fd : { greeter, eighth, ninth, tenth, refused, admitted })
        close(fd);
    t.server->stop();
}

// Ending every session at once (the host ends): each running viewer is
// sent the error before its connection closes, exactly once, even when
// asked again; a session that was already ending keeps the error it was
// sent. The answer counts the servers that have not stopped, and falls to
// 0 once they have.
TEST_F(QVAgentServerListenersTest, TerminateSessionsSendsEveryViewerItsErrorFirst)
{
    int64_t port = hypertest::freePort(SOCK_STREAM);
    NSmartPtr<QVAgentSettings> direct = directSettings(port, true, false);
    ServerUnderTest t(direct.get());
    t.server->start();
    port = settleOnDirectPort(t.server, direct.get(), port);
    ASSERT_GT(port, 0);
    int64_t earlierPort = 0, otherPort = 0;
    int earlier = connectLoopback(port, earlierPort);
    int other = connectLoopback(port, otherPort);
    ASSERT_GE(earlier, 0);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(transporttest::waitUntil([&] { return localServerCount(t.server) == 2; }, 5.0));
    NSmartPtr<NArray> servers;
    t.server->localServersForTesting(servers);
    for (uint64_t i = 0; i < servers->count(); ++i) {
        auto* server = NCast<QVPServer>(servers->objectAtIndexNoRetain(i));
        // Closed soon after the error, rather than the five seconds a
        // viewer gets to leave on its own.
        server->setTerminateDelayForTesting(0.2);
        if (paramsOf(servers, i)->m_machineUid->stdString() == "tcp://127.0.0.1:" + std::to_string(earlierPort))
            server->terminate(-10135, NSTR("user initiated disconnect"));
    }

    EXPECT_EQ(t.server->terminateSessions(-10149, NSTR("display lost")), 2u);
    EXPECT_EQ(t.server->terminateSessions(-10149, NSTR("display lost")), 2u);
    bool closed = false;
    std::string before = receiveUntilClosed(earlier, 5.0, closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(before, legacyFrame(101, qvpservertest::textOf(qvpservertest::errorBody(-10135, "user initiated disconnect"))));
    std::string now = receiveUntilClosed(other, 5.0, closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(now, legacyFrame(101, qvpservertest::textOf(qvpservertest::errorBody(-10149, "display lost"))));
    EXPECT_TRUE(NMainRunLoop::shared()->runUntil(
        [&] { return t.server->terminateSessions(-10149, NSTR("display lost")) == 0; }, 5.0));
    close(earlier);
    close(other);
}

// A failed accept closes every direct listener at once and rebuilds them
// only after a pause, once however many failures came meanwhile.
TEST_F(QVAgentServerListenersTest, FailedAcceptRebuildsAfterAPause)
{
    int64_t port = hypertest::freePort(SOCK_STREAM);
    NSmartPtr<QVAgentSettings> direct = directSettings(port, true, false);
    ServerUnderTest t(direct.get());
    t.server->setListenerTimersForTesting(5.0, 0.3);
    t.server->start();
    port = settleOnDirectPort(t.server, direct.get(), port);
    ASSERT_GT(port, 0);
    NSmartPtr<NServerSocket> listener;
    t.server->tcpListenerForTesting(listener);
    ASSERT_TRUE(listener);
    listener = nullptr;
    NLogCapture log;
    // Out of descriptors: the accept fails with EMFILE, twice.
    for (int i = 0; i < 2; ++i)
        t.server->failAcceptForTesting(-24);
    NSmartPtr<NServerSocket> none;
    t.server->tcpListenerForTesting(none);
    EXPECT_FALSE(none);
    EXPECT_TRUE(tcpPortFree(port));
    NSmartPtr<NServerSocket> rebuilt;
    ASSERT_TRUE(transporttest::waitUntil([&] {
        t.server->tcpListenerForTesting(rebuilt);
        return rebuilt != nullptr;
    }, 5.0));
    EXPECT_EQ(listenerPort(rebuilt), port);
    std::string text = log.text();
    size_t fail = text.find("localAccept fail -24");
    ASSERT_NE(fail, std::string::npos);
    EXPECT_NE(text.find("localAccept fail -24", fail + 1), std::string::npos);
    size_t start = text.find("starting local TCP server");
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(text.find("starting local TCP server", start + 1), std::string::npos);
}

// The websocket server, asked for directly: a websocket viewer gets a
// protocol server in the local list offering [6, 2, 3, 9], and a port in
// use is refused with -1.
TEST_F(QVAgentServerListenersTest, WebSocketServer)
{
    const int64_t port = hypertest::freePort(SOCK_STREAM);
    ServerUnderTest t(agenttest::freshSettings());
    EXPECT_EQ(t.server->listenWebSocket(int32_t(port)), 0);
    NLogCapture log;
    t.server->start();
    ASSERT_TRUE(serverThreadSettled(t.server));
    NSmartPtr<NWebSocketClient> client;
    NWebSocketClient::newInstance(client);
    ASSERT_TRUE(client);
    NSmartPtr<NURL> url;
    NURL::withString(listenerText("ws://127.0.0.1:" + std::to_string(port) + "/"), url);
    ASSERT_EQ(client->connect(url, 5.0).m_code, 0);
    ASSERT_TRUE(transporttest::waitUntil([&] { return localServerCount(t.server) == 1; }, 5.0));
    NSmartPtr<NArray> servers;
    t.server->localServersForTesting(servers);
    NSmartPtr<QVPServerParams> params = paramsOf(servers, 0);
    ASSERT_TRUE(params);
    std::vector<int64_t> methods;
    for (uint64_t i = 0; params->m_authMethods && i < params->m_authMethods->count(); ++i)
        methods.push_back(NCast<NNumber>(params->m_authMethods->objectAtIndexNoRetain(i))->int64Value());
    EXPECT_EQ(methods, (std::vector<int64_t> { 6, 2, 3, 9 }));
    EXPECT_TRUE(params->m_askAuthEnabled);
    EXPECT_TRUE(log.contains("starting web socket server at 0.0.0.0:" + std::to_string(port)));
    client->close();

    NSmartPtr<QVAgentServer> other = NMakeObject<QVAgentServer>();
    NLogCapture busyLog;
    EXPECT_EQ(other->listenWebSocket(int32_t(port)), -1);
    EXPECT_TRUE(busyLog.contains("ws port " + std::to_string(port) + " already in use"));
}

// Reliable UDP in a namespace with a veth pair (loopback is never listened
// on): an address that comes up gets a listener within one scan and is
// reported; a viewer over it and a TCP viewer from the same address are two
// parties ("nudp://" and "tcp://", each with its port); an address that goes
// is dropped and reported, the last one too.
TEST_F(QVAgentServerListenersTest, ReliableUDPFollowsTheAddresses)
{
    NTestNetworkNamespace ns;
    if (!ns.entered())
        ZU_REAL_SERVER_MISSING(ns.reason());
    ASSERT_TRUE(ns.ip({ "link set lo up", "link add zq0 type veth peer name zq1", "link set zq0 up",
        "link set zq1 up" }))
        << ns.lastOutput();
    const int64_t port = hypertest::freePort(SOCK_DGRAM);
    // The server thread is made here, so it works in the namespace.
    ServerUnderTest t(directSettings(port, true, true));
    NSmartPtr<AddressRecorder> recorder = NMakeObject<AddressRecorder>();
    t.server->localListenAddressesChanged.add(recorder.get(), &AddressRecorder::changed);
    t.server->setListenerTimersForTesting(0.05, 1.0);
    t.server->start();
    const std::string first = "10.79.0.1:" + std::to_string(port);
    const std::string second = "10.79.0.2:" + std::to_string(port);
    auto lastReport = [&] {
        std::vector<std::string> reports = recorder->reports();
        return reports.empty() ? std::string("<none>") : reports.back();
    };

    ASSERT_TRUE(ns.ip({ "addr add 10.79.0.1/24 dev zq0" })) << ns.lastOutput();
    EXPECT_TRUE(transporttest::waitUntil([&] { return lastReport() == first; }, 5.0)) << lastReport();
    ASSERT_TRUE(ns.ip({ "addr add 10.79.0.2/24 dev zq1" })) << ns.lastOutput();
    EXPECT_TRUE(transporttest::waitUntil([&] { return lastReport() == first + " " + second; }, 5.0)) << lastReport();
    size_t reports = recorder->reports().size();
    t.server->scanInterfacesForTesting();
    EXPECT_EQ(recorder->reports().size(), reports);

    // A reliable-UDP viewer from 10.79.0.2, then a TCP one.
    NSmartPtr<NSocketEndpoint> from, to;
    NSocketEndpoint::createWithString(listenerText("10.79.0.2"), 0, from);
    NSocketEndpoint::createWithString(listenerText("10.79.0.1"), port, to);
    NSmartPtr<NSocketNUDP> udpViewer;
    NSocketNUDP::createBound(from, udpViewer);
    ASSERT_TRUE(udpViewer);
    (void)udpViewer->connect(to);
    ASSERT_EQ(udpViewer->pollConnect(5.0).m_code, 0);
    ASSERT_TRUE(transporttest::waitUntil([&] { return localServerCount(t.server) == 1; }, 5.0));
    NSmartPtr<NSocket> tcpViewer;
    NSocket::createTCP(kNSocketAddressTypeIPv4, tcpViewer);
    ASSERT_TRUE(tcpViewer);
    ASSERT_EQ(tcpViewer->bind(from).m_code, 0);
    NSmartPtr<NSocketEndpoint> tcpTo;
    NSocketEndpoint::createWithString(listenerText("10.79.0.1"), port, tcpTo);
    ASSERT_EQ(tcpViewer->connectWithTimeout(tcpTo, 5.0).m_code, 0);
    ASSERT_TRUE(transporttest::waitUntil([&] { return localServerCount(t.server) == 2; }, 5.0));
    NSmartPtr<NArray> servers;
    t.server->localServersForTesting(servers);
    NSmartPtr<NSocketEndpoint> udpLocal, tcpLocal;
    udpViewer->localEndpoint(udpLocal);
    tcpViewer->localEndpoint(tcpLocal);
    std::vector<std::string> uids;
    for (uint64_t i = 0; i < servers->count(); ++i)
        uids.push_back(paramsOf(servers, i)->m_machineUid->stdString());
    EXPECT_EQ(uids, (std::vector<std::string> { "nudp://10.79.0.2:" + std::to_string(udpLocal->port()),
                        "tcp://10.79.0.2:" + std::to_string(tcpLocal->port()) }));

    ASSERT_TRUE(ns.ip({ "addr del 10.79.0.1/24 dev zq0" })) << ns.lastOutput();
    EXPECT_TRUE(transporttest::waitUntil([&] { return lastReport() == second; }, 5.0)) << lastReport();
    ASSERT_TRUE(ns.ip({ "addr del 10.79.0.2/24 dev zq1" })) << ns.lastOutput();
    EXPECT_TRUE(transporttest::waitUntil([&] { return lastReport().empty(); }, 5.0)) << lastReport();
    NSmartPtr<NArray> listeners;
    t.server->udpListenersForTesting(listeners);
    ASSERT_TRUE(listeners);
    EXPECT_EQ(listeners->count(), 0u);
    udpViewer->close();
    tcpViewer->close();
    t.server->stop();
}

// Reliable-UDP connect requests from two thousand addresses that never
// answer the keep-alive (as forged ones cannot) reach no session: the
// agent server makes no protocol server and the process no thread for
// them, and a real reliable-UDP viewer from another address meanwhile gets
// its protocol server at once.
TEST_F(QVAgentServerListenersTest, UnprovenReliableUDPRequestsReachNoSession)
{
    NTestNetworkNamespace ns;
    if (!ns.entered())
        ZU_REAL_SERVER_MISSING(ns.reason());
    ASSERT_TRUE(ns.ip({ "link set lo up", "link add zq0 type veth peer name zq1", "link set zq0 up",
        "link set zq1 up", "addr add 10.79.0.1/24 dev zq0", "addr add 10.79.0.2/24 dev zq1",
        "addr add 10.79.0.3/24 dev zq1" }))
        << ns.lastOutput();
    const int64_t port = hypertest::freePort(SOCK_DGRAM);
    ServerUnderTest t(directSettings(port, false, true));
    t.server->start();
    ASSERT_TRUE(transporttest::waitUntil([&] {
        NSmartPtr<NArray> listeners;
        t.server->udpListenersForTesting(listeners);
        return listeners && listeners->count() >= 3;
    }, 60.0));
    NProcessUsage before = NProcessUsage::now();

    NUDPPacket request = NUDPPacket::make(NUDP_ConnectRequest);
    request.window = kNUDPWindow;
    uint8_t bytes[NUDPPacket::kWriteBufferSize];
    uint64_t length = 0;
    ASSERT_EQ(request.write(bytes, &length).m_code, 0);
    sockaddr_in from {}, to {};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, "10.79.0.2", &from.sin_addr);
    inet_pton(AF_INET, "10.79.0.1", &to.sin_addr);
    to.sin_port = htons(uint16_t(port));
    std::vector<int> strangers;
    for (int i = 0; i < 2000; ++i) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        strangers.push_back(fd);
    }
    for (int round = 0; round < 5; ++round) {
        for (int fd : strangers)
            (void)sendto(fd, bytes, size_t(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // A real viewer from 10.79.0.3, behind the flood. A listener starved
    // of processor time may answer it only after its connect gave up: it
    // connects again (from a new port), for as long as a busy machine needs.
    NSmartPtr<NSocketEndpoint> viewerFrom, listenerAt;
    NSocketEndpoint::createWithString(listenerText("10.79.0.3"), 0, viewerFrom);
    NSocketEndpoint::createWithString(listenerText("10.79.0.1"), port, listenerAt);
    NSmartPtr<NSocketNUDP> viewer;
    int attempts = 0;
    for (double waited = 0; waited < 90.0 && !viewer; ++attempts) {
        NSmartPtr<NSocketNUDP> attempt;
        NSocketNUDP::createBound(viewerFrom, attempt);
        ASSERT_TRUE(attempt);
        (void)attempt->connect(listenerAt);
        int64_t started = NTime::now();
        if (attempt->pollConnect(10.0).m_code == 0)
            viewer = attempt;
        else
            attempt->close();
        waited += double(NTime::now() - started) / 1e6;
    }
    ASSERT_TRUE(viewer) << attempts << " attempts";
    // What reached a session: the real viewer, and nothing of the forged
    // requests (whose sources never answer the keep-alive).
    ASSERT_TRUE(transporttest::waitUntil([&] { return serversFrom(t.server, "10.79.0.3") >= 1; }, 60.0));
    EXPECT_EQ(serversFrom(t.server, "10.79.0.2"), 0u);
    uint64_t sessions = localServerCount(t.server);
    EXPECT_LE(sessions, uint64_t(attempts));
    EXPECT_LE(t.server->unadmittedPathCountForTesting(), uint64_t(attempts));
    NProcessUsage after = NProcessUsage::now();
    // Each viewer's protocol server (its reader), the accepted connection's
    // sender and the viewer's own sender and receiver.
    EXPECT_LE(after.threads - before.threads, 6 * int(sessions))
        << before.threads << " threads before, " << after.threads << " after";
    for (int fd : strangers)
        close(fd);
    viewer->close();
    t.server->stop();
}
