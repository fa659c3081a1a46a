#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/coding/NSHA.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/text/NString.h"
#include "transport/NSocketNUDP.h"
#include "transport/NUDPDestStream.h"

// Helpers of the reliable UDP socket's tests and benchmark: connected pairs,
// bulk transfers with digests on both ends, a lossy network made of two
// network namespaces joined by a veth pair with an nftables drop rule, and a
// UDP relay that delays, reorders and duplicates datagrams with a fixed seed.
// Nothing here needs GoogleTest.
namespace nudpsock {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Checks every millisecond until `condition` holds: false when `seconds`
// pass first.
inline bool waitFor(const std::function<bool()>& condition, double seconds = 10.0)
{
    Clock::time_point start = Clock::now();
    while (!condition()) {
        if (secondsSince(start) > seconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline NSmartPtr<NSocketEndpoint> ipv4(const char* dotted, int64_t port)
{
    NSmartPtr<NSocketEndpoint> endpoint;
    NSmartPtr<NString> text;
    NString::withCString(dotted, text);
    NSocketEndpoint::createWithString(text, port, endpoint);
    return endpoint;
}

inline NSmartPtr<NSocketEndpoint> loopback(int64_t port = 0)
{
    return ipv4("127.0.0.1", port);
}

struct Pair {
    NSmartPtr<NSocketNUDP> listener;
    NSmartPtr<NSocketNUDP> client;
    NSmartPtr<NSocketNUDP> server;
    NSmartPtr<NSocketEndpoint> listenerEndpoint;
};

// A listener on `listenUDP` (a bound UDP socket), a client on `clientUDP`
// connected to `target` (the listener's address, or a relay's) and the
// accepted end. Empty members on failure.
inline Pair connectPair(NSocket* listenUDP, NSocket* clientUDP, NSocketEndpoint* target, double seconds = 5.0)
{
    Pair pair;
    NSocketNUDP::createWithSocket(listenUDP, pair.listener);
    NSocketNUDP::createWithSocket(clientUDP, pair.client);
    if (!pair.listener || !pair.client || pair.listener->listen(1).m_code != 0)
        return Pair {};
    pair.listener->localEndpoint(pair.listenerEndpoint);
    if (pair.client->connect(target).m_code != kNResultSocketInProgress || pair.client->pollConnect(seconds).m_code != 0)
        return Pair {};
    NSmartPtr<NSocket> accepted;
    if (pair.listener->acceptWithTimeout(seconds, accepted).m_code != 0)
        return Pair {};
    pair.server = static_cast<NSocketNUDP*>(accepted.get());
    return pair;
}

inline Pair loopbackPair()
{
    NSmartPtr<NSocket> listenUDP;
    NSocket::createUDPBound(loopback(), false, listenUDP);
    NSmartPtr<NSocket> clientUDP;
    NSocket::createUDPBound(loopback(), false, clientUDP);
    if (!listenUDP || !clientUDP)
        return Pair {};
    NSmartPtr<NSocketEndpoint> target;
    listenUDP->localEndpoint(target);
    return connectPair(listenUDP, clientUDP, target);
}

inline uint8_t patternByte(uint64_t channel, uint64_t index)
{
    uint64_t x = index * 2654435761u + channel * 40503u;
    return uint8_t(x >> 13 ^ x);
}

inline std::string hexOf(const uint8_t* bytes, size_t length)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

struct Transfer {
    bool ok = false;
    double seconds = 0;
    uint64_t received = 0;
    std::string sentDigest;
    std::string receivedDigest;
    std::string failure;
};

// Writes `total` bytes per channel (channels 1..`channels`) into `from`'s
// channel streams, holding back while 512 KiB wait, and reads them on `to`
// by channel until all have come or `limit` seconds pass. The digest covers
// every channel's bytes in channel order.
inline Transfer transfer(NSocketNUDP* from, NSocketNUDP* to, uint64_t total, int channels = 1, double limit = 60.0)
{
    Transfer result;
    Clock::time_point start = Clock::now();
    std::atomic<bool> writeFailed { false };
    std::string sentDigest;
    std::thread writer([&] {
        std::vector<NSmartPtr<NOutputStream>> streams;
        for (int c = 1; c <= channels; ++c) {
            NSmartPtr<NOutputStream> stream;
            from->channelOutputStream(c, stream);
            if (!stream) {
                writeFailed = true;
                return;
            }
            streams.push_back(stream);
        }
        std::vector<NSmartPtr<NSHA>> hashes(static_cast<size_t>(channels));
        for (NSmartPtr<NSHA>& hash : hashes)
            NSHA::createSHA256(hash);
        std::vector<uint8_t> piece(65536);
        for (uint64_t position = 0; position < total; position += piece.size()) {
            uint64_t n = std::min<uint64_t>(piece.size(), total - position);
            for (int c = 1; c <= channels; ++c) {
                for (uint64_t i = 0; i < n; ++i)
                    piece[i] = patternByte(uint64_t(c), position + i);
                (void)hashes[size_t(c - 1)]->update(piece.data(), n);
                NUDPDestStream* stream = static_cast<NUDPDestStream*>(streams[size_t(c - 1)].get());
                while (stream->bufferedBytes() > 512 * 1024) {
                    if (stream->waitUntilBufferedBelow(512 * 1024, 20000).m_code == kNResultCancelled) {
                        writeFailed = true;
                        return;
                    }
                    if (secondsSince(start) > limit) {
                        writeFailed = true;
                        return;
                    }
                }
                if (stream->write(piece.data(), n).failed()) {
                    writeFailed = true;
                    return;
                }
            }
        }
        for (NSmartPtr<NSHA>& hash : hashes) {
            uint8_t digest[32];
            (void)hash->finish(digest, sizeof digest);
            sentDigest += hexOf(digest, sizeof digest);
        }
    });

    std::vector<NSmartPtr<NSHA>> hashes(static_cast<size_t>(channels));
    for (NSmartPtr<NSHA>& hash : hashes)
        NSHA::createSHA256(hash);
    std::vector<uint64_t> counts(size_t(channels), 0);
    std::vector<uint8_t> buffer(65536);
    uint64_t expected = total * uint64_t(channels);
    while (result.received < expected && secondsSince(start) < limit && !writeFailed) {
        int64_t channel = -1;
        uint64_t count = 0;
        NResult read = to->readChannelData(&channel, buffer.data(), buffer.size(), &count);
        if (read.m_code == kNResultSocketEmpty || (read.ok() && !count)) {
            NResult waited = to->pollReadWithTimeout(0.05);
            if (waited.failed() && waited.m_code != kNResultSocketEmpty) {
                result.failure = "read poll " + std::to_string(waited.m_code);
                break;
            }
            continue;
        }
        if (read.failed()) {
            result.failure = "read " + std::to_string(read.m_code);
            break;
        }
        if (channel < 1 || channel > channels) {
            result.failure = "bytes on channel " + std::to_string(channel);
            break;
        }
        (void)hashes[size_t(channel - 1)]->update(buffer.data(), count);
        counts[size_t(channel - 1)] += count;
        result.received += count;
    }
    result.seconds = secondsSince(start);
    writer.join();
    for (NSmartPtr<NSHA>& hash : hashes) {
        uint8_t digest[32];
        (void)hash->finish(digest, sizeof digest);
        result.receivedDigest += hexOf(digest, sizeof digest);
    }
    result.sentDigest = sentDigest;
    if (writeFailed && result.failure.empty())
        result.failure = "write failed";
    if (result.received < expected && result.failure.empty())
        result.failure = "only " + std::to_string(result.received) + " of " + std::to_string(expected) + " bytes";
    result.ok = result.failure.empty() && result.received == expected && result.sentDigest == result.receivedDigest;
    return result;
}

// Runs a shell command quietly: true when it exited with 0.
inline bool shell(const std::string& command)
{
    std::string line = command + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

// Two network namespaces, "<prefix>a" and "<prefix>b", joined by a veth pair
// with 10.<net>.0.1 and 10.<net>.0.2; a loss rule drops a share of every
// packet arriving at either end (UDP and TCP alike). Removed on destruction.
class LossyLink {
public:
    LossyLink(const std::string& prefix, int net)
        : m_a(prefix + "a")
        , m_b(prefix + "b")
        , m_addressA("10." + std::to_string(net) + ".0.1")
        , m_addressB("10." + std::to_string(net) + ".0.2")
    {
        remove();
        std::string veth = prefix + "v";
        m_ready = shell("ip netns add " + m_a) && shell("ip netns add " + m_b)
            // Made inside the namespaces: the pair never shows outside them
            // and goes with them whatever fails.
            && shell("ip -n " + m_a + " link add " + veth + "a type veth peer name " + veth + "b netns " + m_b)
            && shell("ip -n " + m_a + " addr add " + m_addressA + "/24 dev " + veth + "a")
            && shell("ip -n " + m_b + " addr add " + m_addressB + "/24 dev " + veth + "b")
            && shell("ip -n " + m_a + " link set " + veth + "a up") && shell("ip -n " + m_b + " link set " + veth + "b up")
            && shell("ip -n " + m_a + " link set lo up") && shell("ip -n " + m_b + " link set lo up");
        if (!m_ready)
            m_why = "cannot make network namespaces and a veth pair (needs root and iproute2)";
    }
    ~LossyLink() { remove(); }
    LossyLink(const LossyLink&) = delete;
    LossyLink& operator=(const LossyLink&) = delete;

    bool ready() const { return m_ready; }
    const std::string& why() const { return m_why; }
    const std::string& addressA() const { return m_addressA; }
    const std::string& addressB() const { return m_addressB; }

    // Drops `percent` of the packets arriving at each end; 0 removes the rule.
    bool setLoss(int percent)
    {
        for (const std::string& ns : { m_a, m_b }) {
            shell("ip netns exec " + ns + " nft delete table inet zuloss");
            if (!percent)
                continue;
            // Dropped as they arrive: a drop on the way out would fail the
            // sender's sendto with EPERM instead of losing the packet.
            std::string rules = "table inet zuloss {\n chain in {\n  type filter hook prerouting priority 0;\n"
                                "  numgen random mod 100 < "
                + std::to_string(percent) + " counter drop\n }\n}\n";
            std::string path = "/tmp/zu-nudp-loss-" + std::to_string(getpid()) + ".nft";
            FILE* file = std::fopen(path.c_str(), "w");
            if (!file)
                return false;
            std::fputs(rules.c_str(), file);
            std::fclose(file);
            bool ok = shell("ip netns exec " + ns + " nft -f " + path);
            unlink(path.c_str());
            if (!ok) {
                m_why = "cannot add the nftables drop rule (needs the nftables package)";
                return false;
            }
        }
        return true;
    }

    // Packets the loss rule has dropped at both ends since it was set.
    uint64_t droppedPackets()
    {
        uint64_t total = 0;
        for (const std::string& ns : { m_a, m_b }) {
            std::string command = "ip netns exec " + ns + " nft list table inet zuloss 2>/dev/null";
            FILE* pipe = popen(command.c_str(), "r");
            if (!pipe)
                continue;
            char line[512];
            while (std::fgets(line, sizeof line, pipe)) {
                const char* at = std::strstr(line, "counter packets ");
                if (at)
                    total += std::strtoull(at + std::strlen("counter packets "), nullptr, 10);
            }
            pclose(pipe);
        }
        return total;
    }

    // A socket made inside namespace a or b (a socket stays in the namespace
    // it was made in). `make` runs on a helper thread that enters it.
    template<typename Make>
    bool inNamespace(bool first, Make make)
    {
        std::string path = "/var/run/netns/" + (first ? m_a : m_b);
        bool ok = false;
        std::thread helper([&] {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            if (setns(fd, CLONE_NEWNET) == 0)
                ok = make();
            ::close(fd);
        });
        helper.join();
        return ok;
    }

    NSmartPtr<NSocket> udpSocket(bool first, int64_t port = 0)
    {
        NSmartPtr<NSocket> socket;
        std::string address = first ? m_addressA : m_addressB;
        inNamespace(first, [&] {
            NSocket::createUDPBound(ipv4(address.c_str(), port), false, socket);
            return bool(socket);
        });
        return socket;
    }

private:
    void remove()
    {
        shell("ip netns del " + m_a);
        shell("ip netns del " + m_b);
    }

    std::string m_a;
    std::string m_b;
    std::string m_addressA;
    std::string m_addressB;
    bool m_ready = false;
    std::string m_why;
};

// A UDP relay on loopback between one client and one server: every datagram
// is held back `delay` seconds; `reorderShare` of them are held back up to
// another `delay` so that later ones overtake them, and `duplicateShare` are
// sent twice. The random choices come from a fixed seed.
class Relay {
public:
    Relay(NSocketEndpoint* server, double delay, double reorderShare, double duplicateShare, uint32_t seed)
        : m_server(server)
        , m_delay(delay)
        , m_reorder(reorderShare)
        , m_duplicate(duplicateShare)
        , m_random(seed)
    {
        NSocket::createUDPBound(loopback(), false, m_front);
        NSocket::createUDPBound(loopback(), false, m_back);
        if (!m_front || !m_back)
            return;
        (void)m_front->setReceiveBufferSize(4 << 20);
        (void)m_back->setReceiveBufferSize(4 << 20);
        m_front->localEndpoint(m_frontEndpoint);
        m_thread = std::thread([this] { run(); });
    }
    ~Relay()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Where the client sends.
    NSocketEndpoint* endpoint() const { return m_frontEndpoint.get(); }
    uint64_t reordered() const { return m_reordered; }
    uint64_t duplicated() const { return m_duplicated; }
    uint64_t relayed() const { return m_relayed; }

private:
    struct Held {
        double due;
        uint64_t order;
        bool toServer;
        std::vector<uint8_t> bytes;
        bool operator>(const Held& other) const { return due != other.due ? due > other.due : order > other.order; }
    };

    void hold(bool toServer, const uint8_t* bytes, uint64_t length, double now)
    {
        int copies = m_unit(m_random) < m_duplicate ? 2 : 1;
        if (copies == 2)
            ++m_duplicated;
        for (int i = 0; i < copies; ++i) {
            double due = now + m_delay;
            if (m_unit(m_random) < m_reorder) {
                due += m_delay * (0.25 + 0.75 * m_unit(m_random));
                ++m_reordered;
            }
            m_held.push_back(Held { due, m_order++, toServer, std::vector<uint8_t>(bytes, bytes + length) });
            std::push_heap(m_held.begin(), m_held.end(), std::greater<Held>());
        }
    }

    void run()
    {
        Clock::time_point start = Clock::now();
        uint8_t buffer[2048];
        while (!m_stop) {
            double now = secondsSince(start);
            bool any = false;
            for (int side = 0; side < 2; ++side) {
                NSocket* socket = side == 0 ? m_front.get() : m_back.get();
                for (int n = 0; n < 256; ++n) {
                    uint64_t received = 0;
                    NSmartPtr<NSocketEndpoint> from;
                    if (socket->receive(buffer, sizeof buffer, &received, &from).m_code != 0)
                        break;
                    any = true;
                    if (side == 0) {
                        if (!m_client)
                            m_client = from;
                        hold(true, buffer, received, now);
                    } else {
                        hold(false, buffer, received, now);
                    }
                }
            }
            while (!m_held.empty() && m_held.front().due <= now) {
                std::pop_heap(m_held.begin(), m_held.end(), std::greater<Held>());
                Held held = std::move(m_held.back());
                m_held.pop_back();
                uint64_t sent = 0;
                if (held.toServer)
                    (void)m_back->send(held.bytes.data(), held.bytes.size(), &sent, m_server);
                else if (m_client)
                    (void)m_front->send(held.bytes.data(), held.bytes.size(), &sent, m_client);
                ++m_relayed;
            }
            if (!any) {
                double wait = 0.001;
                if (!m_held.empty())
                    wait = std::min(wait, std::max(0.0, m_held.front().due - now));
                NResult waited = m_front->pollReadWithTimeout(wait);
                (void)waited;
            }
        }
    }

    NSmartPtr<NSocketEndpoint> m_server;
    double m_delay;
    double m_reorder;
    double m_duplicate;
    std::mt19937 m_random;
    std::uniform_real_distribution<double> m_unit { 0.0, 1.0 };
    NSmartPtr<NSocket> m_front;
    NSmartPtr<NSocket> m_back;
    NSmartPtr<NSocketEndpoint> m_frontEndpoint;
    NSmartPtr<NSocketEndpoint> m_client;
    std::vector<Held> m_held;
    uint64_t m_order = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop { false };
    std::atomic<uint64_t> m_reordered { 0 };
    std::atomic<uint64_t> m_duplicated { 0 };
    std::atomic<uint64_t> m_relayed { 0 };
};

} // namespace nudpsock
