// The reliable UDP listener against a peer written apart from ours, in
// Python, from the wire format alone: it connects (acknowledging the
// listener's keep-alive, which proves its address), sends a stream on channel
// 2 in a shuffled order and a message whose fragments arrive backwards,
// checks every acknowledgement it gets (layout, cumulative point, runs in
// ascending order beyond it) and finally reads our answer on channel 5,
// acknowledging it as a receiver would.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

#include "ZuShared/collections/NData.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"
#include "tests/transport/NUDPSocketTestSupport.h"
#include "transport/NSocketNUDP.h"

namespace {

const char kNUDPPythonClient[] = R"PY(
import hashlib, random, socket, struct, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
dst = ("127.0.0.1", port)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
s.settimeout(5)
s.sendto(struct.pack(">B8sHBI", 0, b"NUDP102\0", 1, 0, 1 << 20), dst)
d, _ = s.recvfrom(4096)
assert len(d) == 16 and d[0] == 1 and d[1:9] == b"NUDP102\0", d
assert struct.unpack(">I", d[12:16])[0] == 1 << 20
# The keep-alive of the listener, acknowledged at once as every keep-alive is:
# the echo of its transmission number proves this address.
d, _ = s.recvfrom(4096)
assert len(d) == 6 and d[0] == 3 and d[1:3] == b"\0\0" and d[5] == 0, d
s.sendto(struct.pack(">BHHIII", 4, 0, struct.unpack(">H", d[3:5])[0], 0, 0, 1 << 20), dst)

rnd = random.Random(7)
chunks = [bytes(rnd.getrandbits(8) for _ in range(1000)) for _ in range(n)]
order = list(range(1, n + 1))
rnd.shuffle(order)
tx = 1
sent_tx = set()
acks = []

def serial_after(a, b):
    d = a - b
    if abs(d) >= 0x7FFF:
        d = b - a
    return d > 0

def take_acks(wait):
    s.settimeout(wait)
    try:
        while True:
            d, _ = s.recvfrom(4096)
            if d[0] == 4:
                acks.append(d)
            elif d[0] == 3:
                replies.append(d)
            s.settimeout(0.001)
    except socket.timeout:
        pass

replies = []
for seq in order:
    s.sendto(struct.pack(">BHHB", 3, seq, tx, 2) + chunks[seq - 1], dst)
    sent_tx.add(tx)
    tx += 1
    take_acks(0.0005)
message = [b"first-" * 100, b"middle-" * 100, b"last-" * 100]
for index in (2, 0, 1):
    s.sendto(struct.pack(">BHHH", 6 + index, n + 1 + index, tx, 0x1234) + message[index], dst)
    sent_tx.add(tx)
    tx += 1
deadline = time.time() + 5
while time.time() < deadline:
    take_acks(0.05)
    if acks and struct.unpack(">H", acks[-1][1:3])[0] == n + 3 and len(acks[-1]) == 17:
        break

problems = []
max_runs = 0
last_cumulative = 0
for a in acks:
    if len(a) < 17 or (len(a) - 17) % 4:
        problems.append("length %d" % len(a))
        continue
    cumulative, echo = struct.unpack(">HH", a[1:5])
    window = struct.unpack(">I", a[13:17])[0]
    if echo not in sent_tx:
        problems.append("echo %d" % echo)
    if serial_after(last_cumulative, cumulative):
        problems.append("cumulative back to %d" % cumulative)
    last_cumulative = cumulative
    if window > 1 << 20:
        problems.append("window %d" % window)
    runs = [struct.unpack(">HH", a[i:i + 4]) for i in range(17, len(a), 4)]
    max_runs = max(max_runs, len(runs))
    previous = cumulative
    for first, last in runs:
        if not serial_after(first, (previous + 1) & 0xFFFF) or serial_after(first, last):
            problems.append("run %d-%d after %d" % (first, last, previous))
        previous = last

# Our answer on channel 5: data packets, acknowledged one by one.
got = {}
deadline = time.time() + 5
text = b""
while time.time() < deadline and not text.endswith(b"\n"):
    for d in replies:
        if d[0] == 3 and len(d) > 6 and d[5] == 5:
            seq, rtx = struct.unpack(">HH", d[1:5])
            got[seq] = d[6:]
            s.sendto(struct.pack(">BHHIII", 4, seq, rtx, 0, 0, 1 << 20), dst)
    replies = []
    take_acks(0.05)
    text = b"".join(got[k] for k in sorted(got))
print("final", last_cumulative, len(acks[-1]) if acks else -1)
print("maxruns", max_runs)
print("problems", len(problems), ";".join(problems[:5]))
print("sent", hashlib.sha256(b"".join(chunks)).hexdigest())
print("answer", text.decode().strip())
)PY";

TEST(NSocketNUDPPeer, AnIndependentPeerStreamsAndReadsTheAcknowledgements)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no " << NOracle::kPython);
    constexpr int kPackets = 400;
    NSmartPtr<NSocketNUDP> listener;
    NSocketNUDP::createBound(nudpsock::loopback(), listener);
    ASSERT_TRUE(listener);
    ASSERT_EQ(listener->listen(1).m_code, 0);
    NSmartPtr<NSocketEndpoint> local;
    listener->localEndpoint(local);

    // Our side: accept, read the stream and the message, answer with the
    // stream's digest on channel 5.
    std::string receivedDigest;
    std::string messageText;
    int32_t messageTag = 0;
    std::thread host([&] {
        NSmartPtr<NSocket> accepted;
        if (listener->acceptWithTimeout(10.0, accepted).m_code != 0)
            return;
        NSocketNUDP* server = static_cast<NSocketNUDP*>(accepted.get());
        NSmartPtr<NSHA> hash;
        NSHA::createSHA256(hash);
        uint64_t total = 0;
        uint8_t buffer[8192];
        nudpsock::Clock::time_point start = nudpsock::Clock::now();
        while (total < uint64_t(kPackets) * 1000 && nudpsock::secondsSince(start) < 10) {
            int64_t channel = -1;
            uint64_t count = 0;
            if (server->readChannelData(&channel, buffer, sizeof buffer, &count).m_code != 0) {
                NResult waited = server->pollReadWithTimeout(0.05);
                (void)waited;
                continue;
            }
            if (channel != 2)
                return;
            (void)hash->update(buffer, count);
            total += count;
        }
        uint8_t digest[32];
        (void)hash->finish(digest, sizeof digest);
        receivedDigest = nudpsock::hexOf(digest, sizeof digest);
        NSmartPtr<NData> message;
        while (nudpsock::secondsSince(start) < 10 && server->readMessage(&messageTag, nullptr, message).m_code != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (message)
            messageText.assign(reinterpret_cast<const char*>(message->bytes()), message->length());
        NSmartPtr<NOutputStream> answer;
        server->channelOutputStream(5, answer);
        std::string line = "digest " + receivedDigest + "\n";
        if (answer)
            (void)answer->write(line.data(), line.size());
        // Stay until the peer has read it.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    });

    std::string output;
    bool ran = NOracle::run(std::string(NOracle::kPython) + " -c '" + kNUDPPythonClient + "' " + std::to_string(local->port())
            + " " + std::to_string(kPackets),
        {}, output);
    host.join();
    ASSERT_TRUE(ran) << output;

    std::istringstream lines(output);
    std::map<std::string, std::string> fields;
    std::string line;
    while (std::getline(lines, line)) {
        size_t space = line.find(' ');
        if (space != std::string::npos)
            fields[line.substr(0, space)] = line.substr(space + 1);
    }
    EXPECT_EQ(fields["final"], std::to_string(kPackets + 3) + " 17") << output;
    EXPECT_GT(std::stoi(fields["maxruns"]), 1) << output;
    EXPECT_EQ(fields["problems"].substr(0, 2), "0 ") << output;
    EXPECT_EQ(fields["sent"], receivedDigest);
    EXPECT_EQ(fields["answer"], "digest " + receivedDigest);
    EXPECT_EQ(messageTag, 0x1234);
    std::string expected;
    for (const char* part : { "first-", "middle-", "last-" }) {
        for (int i = 0; i < 100; ++i)
            expected += part;
    }
    EXPECT_EQ(messageText, expected);
}

} // namespace
