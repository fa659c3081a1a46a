#include "transport/NUDPSender.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/coding/NSHA.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/thread/NThread.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"
#include "tests/transport/NUDPSenderTestSupport.h"

extern char** environ;

namespace {

// The peer: a reliable UDP receiver written apart from ours, in Python, from
// the wire format alone. It decrypts with python3-cryptography, reorders by
// sequence number, answers every packet at once with the cumulative point,
// its free window and the runs received beyond a hole, drops the first
// sending of some data packets to cause losses, follows shifts, and finally
// prints what it received: a digest per channel, each message's tag and
// digest, and counts.
const char kNUDPPythonPeer[] = R"PY(
import hashlib, socket, struct, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key = None if sys.argv[1] == "-" else bytes.fromhex(sys.argv[1])
want = {1: int(sys.argv[2]), 4: int(sys.argv[3])}
want_messages = int(sys.argv[4])
drop_modulus = int(sys.argv[5])
IV = bytes.fromhex("9e71b5d2a4c86f3b17e29a5dc3f4860b")

def decrypt(c):
    d = Cipher(algorithms.AES(key), modes.CBC(IV)).decryptor()
    p = d.update(c) + d.finalize()
    return p[3:3 + struct.unpack(">H", p[:2])[0]]

def before(a, b):
    d = a - b
    if abs(d) >= 0x7FFF:
        d = b - a
    return d < 0

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
# A hang bound: the sender's retransmission interval doubles with each
# expiry (up to 30 s), and on a busy machine this peer's own acknowledgements
# come late enough to let it grow past a few seconds.
s.settimeout(60)

queue = {}
next_expected = 1
streams = {1: bytearray(), 4: bytearray()}
messages = []
partial = None
dropped = set()
counts = {"drops": 0, "shifts": 0, "keepalives": 0}
channel1_when_4_done = None

def deliver():
    global next_expected, partial, channel1_when_4_done
    while next_expected in queue:
        kind, label, payload = queue.pop(next_expected)
        next_expected = (next_expected + 1) & 0xFFFF
        if kind == 3:
            streams[label] += payload
            if label == 4 and len(streams[4]) == want[4] and channel1_when_4_done is None:
                channel1_when_4_done = len(streams[1])
        elif kind == 9:
            messages.append((label, payload))
        elif kind == 6:
            partial = (label, bytearray(payload))
        elif partial is not None and partial[0] == label:
            partial[1].extend(payload)
            if kind == 8:
                messages.append((label, bytes(partial[1])))
                partial = None

def ack(echo, peer):
    runs = []
    for seq in sorted(queue, key=lambda q: (q - next_expected) & 0xFFFF):
        if runs and ((runs[-1][1] + 1) & 0xFFFF) == seq:
            runs[-1][1] = seq
        else:
            runs.append([seq, seq])
    body = struct.pack(">BHHIII", 4, (next_expected - 1) & 0xFFFF, echo, 0, 0, 1 << 20)
    for first, last in runs[:339]:
        body += struct.pack(">HH", first, last)
    s.sendto(body, peer)

def done():
    return all(len(streams[c]) >= want[c] for c in want) and len(messages) >= want_messages

def receive_one():
    global next_expected
    data, peer = s.recvfrom(4096)
    kind = data[0]
    if kind == 3 or 6 <= kind <= 9:
        seq, tx = struct.unpack(">HH", data[1:5])
        if kind == 3:
            label, payload = data[5], data[6:]
            if seq == 0 and not payload:
                counts["keepalives"] += 1
                ack(tx, peer)
                return
            if seq % drop_modulus == 7 and seq < 200 and seq not in dropped:
                dropped.add(seq)
                counts["drops"] += 1
                return
        else:
            label, payload = struct.unpack(">H", data[5:7])[0], data[7:]
        if key is not None and (kind != 3 or payload):
            payload = decrypt(payload)
        if not before(seq, next_expected) and seq not in queue:
            queue[seq] = (kind, label, payload)
        deliver()
        ack(tx, peer)
    elif kind == 10:
        target, tx = struct.unpack(">HH", data[1:5])
        counts["shifts"] += 1
        if not before(target, next_expected):
            for seq in list(queue):
                if not before(target, seq):
                    del queue[seq]
            next_expected = (target + 1) & 0xFFFF
            deliver()
        ack(tx, peer)

while not done():
    receive_one()
# Answer what is still on its way (retransmissions that crossed an
# acknowledgement) before reporting.
s.settimeout(0.3)
try:
    while True:
        receive_one()
except socket.timeout:
    pass

for channel in sorted(streams):
    print("stream", channel, len(streams[channel]), hashlib.sha256(streams[channel]).hexdigest())
for tag, payload in messages:
    print("message", tag, hashlib.sha256(payload).hexdigest())
print("channel1_when_4_done", channel1_when_4_done)
for name in sorted(counts):
    print(name, counts[name])
)PY";

// A child process whose standard output the test reads; killed by its
// process id when the test ends early.
class NUDPSpawnedPeer {
public:
    ~NUDPSpawnedPeer() { stop(); }

    bool start(const std::vector<std::string>& arguments)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        int error = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        m_out = fds[0];
        return error == 0;
    }

    // One line (without its line feed); false after `seconds` or at the end.
    bool readLine(std::string& line, double seconds)
    {
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return true;
            }
            double left = seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (left <= 0)
                return false;
            pollfd entry { m_out, POLLIN, 0 };
            if (::poll(&entry, 1, int(left * 1000) + 1) <= 0)
                continue;
            char chunk[4096];
            ssize_t n = read(m_out, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            m_buffer.append(chunk, size_t(n));
        }
    }

    // The exit status once it ended within `seconds`; -1 when it was killed.
    int wait(double seconds)
    {
        auto start = std::chrono::steady_clock::now();
        while (m_pid > 0) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
        return -1;
    }

private:
    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_out >= 0) {
            close(m_out);
            m_out = -1;
        }
    }

    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

std::string nudpSha256Hex(const std::vector<uint8_t>& bytes)
{
    NSmartPtr<NData> digest;
    NSHA::sha256OfBytes(bytes.data(), bytes.size(), digest);
    return NOracle::hex(digest->bytes(), size_t(digest->length()));
}

std::vector<uint8_t> nudpPattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> bytes(n);
    uint32_t state = seed;
    for (size_t i = 0; i < n; ++i) {
        state = state * 1103515245 + 12345;
        bytes[i] = uint8_t(state >> 16);
    }
    return bytes;
}

bool nudpPythonHasCryptography()
{
    std::string output;
    return NOracle::available(NOracle::kPython)
        && NOracle::python("import cryptography.hazmat.primitives.ciphers", {}, output);
}

} // namespace

// The sender's own thread, on the real clock, over a real UDP socket, to the
// Python peer: two channels (one of high priority) and three messages, with
// and without encryption, through the peer's losses. Acknowledgements come
// back through a small reader here, standing in for the receive side.
TEST(NUDPSenderLoopback, StreamsAndMessagesReachAnIndependentPeer)
{
    if (!nudpPythonHasCryptography())
        ZU_REAL_SERVER_MISSING("needs " << NOracle::kPython << " with python3-cryptography");
    for (bool encrypted : { false, true }) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        uint8_t keyBytes[16];
        for (int i = 0; i < 16; ++i)
            keyBytes[i] = uint8_t(0x31 * i + 7);
        std::vector<uint8_t> bulk = nudpPattern(300000, encrypted ? 1 : 2);
        std::vector<uint8_t> urgent = nudpPattern(20000, 3);
        std::vector<std::vector<uint8_t>> messages = { nudpPattern(5000, 4), nudpPattern(1, 5), nudpPattern(1365, 6) };

        NUDPSpawnedPeer peer;
        ASSERT_TRUE(peer.start({ NOracle::kPython, "-c", kNUDPPythonPeer,
            encrypted ? NOracle::hex(keyBytes, 16) : "-", std::to_string(bulk.size()),
            std::to_string(urgent.size()), std::to_string(messages.size()), "23" }));
        std::string line;
        ASSERT_TRUE(peer.readLine(line, 10.0));
        int port = std::stoi(line);

        NSmartPtr<NSocket> socket;
        NSocket::createUDP(kNSocketAddressTypeIPv4, false, socket);
        ASSERT_TRUE(socket);
        NSmartPtr<NSocketEndpoint> remote = nettest::loopback(kNSocketAddressTypeIPv4, port);
        NSmartPtr<NUDPSender> sender = NMakeObject<NUDPSender>(socket.get(), remote.get(), 1372, 0x100000);
        if (encrypted) {
            NSmartPtr<NData> key;
            NData::withBytes(keyBytes, 16, key);
            ASSERT_EQ(sender->setEncryptionKey(key).m_code, 0);
        }
        NSmartPtr<NCondition> writeCondition = NMakeObject<NCondition>();
        NSmartPtr<NUDPDestStream> bulkStream;
        NSmartPtr<NUDPDestStream> urgentStream;
        sender->streamForChannel(1, writeCondition, 0x20000, bulkStream);
        sender->streamForChannel(4, writeCondition, 0x20000, urgentStream);
        urgentStream->setPriority(9);
        ASSERT_EQ(bulkStream->write(bulk.data(), bulk.size()).m_code, 0);
        ASSERT_EQ(urgentStream->write(urgent.data(), urgent.size()).m_code, 0);
        for (size_t i = 0; i < messages.size(); ++i) {
            ASSERT_EQ(sender->queueMessage(uint16_t(100 + i), messages[i].data(), messages[i].size(), 1.0).m_code, 0);
        }

        std::atomic<bool> reading { true };
        std::atomic<int> acks { 0 };
        std::thread reader([&] {
            uint8_t buffer[2048];
            while (reading) {
                if (socket->pollReadWithTimeout(0.05).m_code != 0)
                    continue;
                uint64_t received = 0;
                while (socket->receive(buffer, sizeof buffer, &received, nullptr).m_code == 0) {
                    NUDPPacket packet = NUDPPacket::make(NUDP_Data);
                    if (packet.read(buffer, received, NUDPPacket::kReadCapacity).ok() && packet.type == NUDP_Ack) {
                        sender->onAck(packet);
                        ++acks;
                    }
                }
            }
        });
        sender->start();

        std::map<std::string, std::string> results;
        std::vector<std::string> messageLines;
        while (peer.readLine(line, 120.0)) {
            std::istringstream fields(line);
            std::string name;
            fields >> name;
            std::string rest;
            std::getline(fields, rest);
            if (name == "message")
                messageLines.push_back(rest.substr(1));
            else if (name == "stream")
                results["stream " + rest.substr(1, rest.find(' ', 1) - 1)] = rest.substr(1);
            else
                results[name] = rest.substr(1);
        }
        EXPECT_EQ(peer.wait(5.0), 0);
        // Everything the peer acknowledged has left the flight.
        auto start = std::chrono::steady_clock::now();
        while (sender->stateForTesting().bytesInFlight > 0
            && std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(sender->stateForTesting().bytesInFlight, 0);
        if (sender->stateForTesting().bytesInFlight == 0) {
            EXPECT_EQ(sender->waitUntilSent().m_code, 0);
        }
        NNetworkRate rate = sender->statistics();
        sender->stop();
        reading = false;
        reader.join();
        socket->close();

        EXPECT_EQ(results["stream 1"], "1 " + std::to_string(bulk.size()) + " " + nudpSha256Hex(bulk));
        EXPECT_EQ(results["stream 4"], "4 " + std::to_string(urgent.size()) + " " + nudpSha256Hex(urgent));
        ASSERT_EQ(messageLines.size(), messages.size());
        for (size_t i = 0; i < messages.size(); ++i)
            EXPECT_EQ(messageLines[i], std::to_string(100 + i) + " " + nudpSha256Hex(messages[i]));
        // The urgent channel went first: nothing of the bulk channel had
        // arrived when it was complete.
        EXPECT_EQ(results["channel1_when_4_done"], "0");
        EXPECT_GT(std::stoi(results["drops"]), 3) << "the losses were recovered";
        EXPECT_EQ(results["shifts"], "0") << "no message was lost, so none was skipped";
        EXPECT_GT(acks.load(), 100);
        EXPECT_GT(rate.rtt, 0);
        EXPECT_EQ(sender->bytesTaken(), bulk.size() + urgent.size());
    }
}

namespace {

// Stops the sender from inside its failure listener, as the socket does.
class NUDPStoppingListener : public NObject {
    N_CLASS(NUDPStoppingListener, NObject)
public:
    void failed(int32_t code)
    {
        m_onSenderThread = NThread::currentThreadName() == std::string("NUDPSender");
        m_sender->stop();
        m_code = code;
    }

    NUDPSender* m_sender = nullptr;
    std::atomic<int32_t> m_code { 0 };
    std::atomic<bool> m_onSenderThread { false };
};

} // namespace

TEST(NUDPSenderLoopback, TheThreadGivesUpThroughItsListeners)
{
    NSmartPtr<nudptest::RecordingSocket> socket = NMakeObject<nudptest::RecordingSocket>();
    NSmartPtr<NSocketEndpoint> remote = nettest::loopback(kNSocketAddressTypeIPv4, 9);
    NSmartPtr<NUDPSender> sender = NMakeObject<NUDPSender>(socket.get(), remote.get(), 1372, 0x100000);
    NSmartPtr<NUDPStoppingListener> listener = NMakeObject<NUDPStoppingListener>();
    listener->m_sender = sender.get();
    sender->addFailureListener(listener.get(), &NUDPStoppingListener::failed);
    NSmartPtr<NUDPDestStream> stream;
    sender->streamForChannel(2, NMakeObject<NCondition>(), 0x20000, stream);
    sender->start();

    std::vector<uint8_t> bytes = nudpPattern(1000, 9);
    ASSERT_EQ(stream->write(bytes.data(), bytes.size()).m_code, 0);
    auto start = std::chrono::steady_clock::now();
    while (socket->take().empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(stream->flush().ok()) << "the thread took the bytes";

    socket->script({ kNResultSocketBrokenPipe });
    ASSERT_EQ(stream->write(bytes.data(), bytes.size()).m_code, 0);
    start = std::chrono::steady_clock::now();
    while (!listener->m_code && std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(listener->m_code.load(), kNResultSocketBrokenPipe);
    EXPECT_TRUE(listener->m_onSenderThread.load());
    EXPECT_TRUE(stream->isClosed()) << "stopping closed the streams";
    sender->stop();
}
