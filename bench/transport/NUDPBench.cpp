// The reliable UDP sender's hot path: laying packets out and reading them
// back, plain and with the per-datagram AES (the IV reset before each one),
// beside a bare EVP loop doing the same cipher work in the same run; the
// sender's packetising pass from a channel stream into a socket that drops
// what it is given; and the processing of one acknowledgement over a full
// 1 MiB window (768 packets in flight), whose loss scan walks the window.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "ZuShared/coding/NAESCryptorCBC.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/system/NLogger.h"
#include "tests/transport/NUDPSinkSocket.h"
#include "transport/MNUDPCC.h"
#include "transport/NUDPPacket.h"
#include "transport/NUDPSender.h"

namespace {

const uint8_t kNUDPBenchKey[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };

// A controller that never limits: the peer's window alone does.
class NUDPBenchOpenCC : public NObject, public MNUDPCC {
    N_CLASS(NUDPBenchOpenCC, NObject, MNUDPCC)
public:
    void setEncrypted(bool) override { }
    void setWindowLimit(uint64_t) override { }
    void reset() override { }
    void onAck(uint64_t, uint64_t, double, double) override { }
    void onLoss(uint64_t) override { }
    uint64_t window() override { return uint64_t(1) << 40; }
    uint64_t threshold() override { return 0; }
    void clearAccumulator() override { }
};

void nudpBenchQuiet()
{
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    (void)quiet;
}

NSmartPtr<NAESCryptorCBC> nudpBenchCryptor()
{
    NSmartPtr<NAESCryptorCBC> cryptor;
    if (NAESCryptorCBC::create(kNUDPBenchKey, 128, NUDPPacket::kFixedIV, cryptor).failed())
        return nullptr;
    return cryptor;
}

NUDPPacket nudpBenchDataPacket(uint32_t length)
{
    NUDPPacket packet = NUDPPacket::make(NUDP_Data);
    packet.sequence = 1234;
    packet.transmission = 5678;
    packet.channel = 3;
    for (uint32_t i = 0; i < length; ++i)
        packet.payload[i] = uint8_t(i * 7);
    packet.payloadLength = length;
    return packet;
}

NSmartPtr<NSocketEndpoint> nudpBenchPeer()
{
    NSmartPtr<NSocketAddressPosix> address;
    NSocketAddressPosix::loopbackIPv4(address);
    NSmartPtr<NSocketEndpoint> endpoint;
    NSocketEndpoint::create(address, 9, endpoint);
    return endpoint;
}

// A sender over a socket that swallows its datagrams, limited by the peer's
// 1 MiB window alone, with one channel stream.
struct NUDPBenchSender {
    NSmartPtr<NUDPSender> sender;
    NSmartPtr<NUDPDestStream> stream;
};

NUDPBenchSender nudpBenchSender(bool encrypted)
{
    nudpBenchQuiet();
    NSmartPtr<nudptest::SinkSocket> socket = NMakeObject<nudptest::SinkSocket>();
    NSmartPtr<NSocketEndpoint> peer = nudpBenchPeer();
    NUDPBenchSender made;
    made.sender = NMakeObject<NUDPSender>(socket.get(), peer.get(), kNUDPSegmentSize, kNUDPWindow);
    made.sender->setCongestionControlForTesting(NMakeObject<NUDPBenchOpenCC>().get());
    if (encrypted) {
        NSmartPtr<NData> key;
        NData::withBytes(kNUDPBenchKey, 16, key);
        if (made.sender->setEncryptionKey(key).failed())
            return NUDPBenchSender {};
    }
    made.sender->streamForChannel(1, NMakeObject<NCondition>(), 0x20000, made.stream);
    return made;
}

// range(0): 1 with AES. The largest data packet of each kind: 1366 plain
// payload bytes, or 1357 that encrypt to 1360.
void BM_NUDPPacketWrite(benchmark::State& state)
{
    bool encrypted = state.range(0) != 0;
    NSmartPtr<NAESCryptorCBC> cryptor = nudpBenchCryptor();
    NUDPPacket packet = nudpBenchDataPacket(encrypted ? 1357 : 1366);
    uint8_t out[NUDPPacket::kWriteBufferSize];
    for (auto _ : state) {
        uint64_t length = 0;
        NResult result = encrypted ? packet.writeEncrypted(out, &length, cryptor) : packet.write(out, &length);
        if (result.failed())
            state.SkipWithError("write failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packet.payloadLength));
}
BENCHMARK(BM_NUDPPacketWrite)->Arg(0)->Arg(1);

void BM_NUDPPacketRead(benchmark::State& state)
{
    bool encrypted = state.range(0) != 0;
    NSmartPtr<NAESCryptorCBC> cryptor = nudpBenchCryptor();
    NUDPPacket source = nudpBenchDataPacket(encrypted ? 1357 : 1366);
    uint8_t datagram[NUDPPacket::kWriteBufferSize];
    uint64_t length = 0;
    NResult written = encrypted ? source.writeEncrypted(datagram, &length, cryptor) : source.write(datagram, &length);
    if (written.failed()) {
        state.SkipWithError("write failed");
        return;
    }
    NUDPPacket packet = NUDPPacket::make(NUDP_Data);
    for (auto _ : state) {
        if (packet.read(datagram, length, NUDPPacket::kReadCapacity).failed()
            || (encrypted && packet.decryptPayload(cryptor).failed()))
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(packet.payload);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.payloadLength));
}
BENCHMARK(BM_NUDPPacketRead)->Arg(0)->Arg(1);

// The anchor: one EVP context, the IV reset per datagram, the 1360 bytes of
// one encrypted payload, in each direction.
void BM_NUDPRawEVP(benchmark::State& state)
{
    int encrypt = state.range(0) != 0 ? 1 : 0;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(context, cipher, nullptr, kNUDPBenchKey, NUDPPacket::kFixedIV, encrypt);
    EVP_CIPHER_CTX_set_padding(context, 0);
    std::vector<uint8_t> block(1360, 0x5A);
    for (auto _ : state) {
        EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, NUDPPacket::kFixedIV, -1);
        int produced = 0;
        EVP_CipherUpdate(context, block.data(), &produced, block.data(), int(block.size()));
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 1357);
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_NUDPRawEVP)->Arg(1)->Arg(0);

// The sender's packetising: stream bytes taken a packet at a time, stamped,
// laid out (and encrypted) and written, four per turn, with the
// acknowledgement that frees the window in between. range(0): 1 with AES.
void BM_NUDPSenderPacketise(benchmark::State& state)
{
    bool encrypted = state.range(0) != 0;
    NUDPBenchSender made = nudpBenchSender(encrypted);
    if (!made.sender) {
        state.SkipWithError("no AES");
        return;
    }
    NUDPSender* sender = made.sender.get();
    NUDPDestStream* stream = made.stream.get();
    std::vector<uint8_t> chunk(64 * 1024, 0x42);
    uint64_t before = sender->bytesTaken();
    for (auto _ : state) {
        if (stream->write(chunk.data(), chunk.size()).failed()) {
            state.SkipWithError("write failed");
            break;
        }
        while (stream->bufferedBytes()) {
            if (sender->runTurnForTesting().failed()) {
                state.SkipWithError("turn failed");
                break;
            }
            NUDPSenderState now = sender->stateForTesting();
            NUDPPacket ack = NUDPPacket::make(NUDP_Ack);
            ack.sequence = uint16_t(now.nextSequence - 1);
            ack.transmission = uint16_t(now.nextTransmission - 1);
            ack.freeWindow = kNUDPWindow;
            sender->onAck(ack);
        }
    }
    state.SetBytesProcessed(int64_t(sender->bytesTaken() - before));
    sender->stop();
}
BENCHMARK(BM_NUDPSenderPacketise)->Arg(0)->Arg(1);

// One acknowledgement with a hole at the head and a run over the rest of a
// full window: the cumulative point, the runs and the loss scan each walk
// the 768 queued packets.
void BM_NUDPSenderAckFullWindow(benchmark::State& state)
{
    NUDPBenchSender made = nudpBenchSender(false);
    NUDPSender* sender = made.sender.get();
    NUDPDestStream* stream = made.stream.get();
    std::vector<uint8_t> bytes(768 * 1366, 0x17);
    if (stream->write(bytes.data(), bytes.size()).failed()) {
        state.SkipWithError("write failed");
        return;
    }
    while (stream->bufferedBytes()) {
        if (sender->runTurnForTesting().failed()) {
            state.SkipWithError("turn failed");
            return;
        }
    }
    NUDPSenderState full = sender->stateForTesting();
    if (full.packetsInFlight != 768) {
        state.SkipWithError("window not full");
        return;
    }
    // The first pass retransmits packet 1 once; later ones find nothing new
    // and measure the walk alone.
    NUDPPacket ack = NUDPPacket::make(NUDP_Ack);
    ack.sequence = 0;
    ack.transmission = uint16_t(full.nextTransmission - 1);
    ack.freeWindow = kNUDPWindow;
    const uint16_t runFirst = 2;
    const uint16_t runLast = 767;
    ack.payload[0] = uint8_t(runFirst >> 8);
    ack.payload[1] = uint8_t(runFirst);
    ack.payload[2] = uint8_t(runLast >> 8);
    ack.payload[3] = uint8_t(runLast);
    ack.payloadLength = 4;
    sender->onAck(ack);
    for (auto _ : state)
        sender->onAck(ack);
    state.SetItemsProcessed(int64_t(state.iterations()) * 768);
    sender->stop();
}
BENCHMARK(BM_NUDPSenderAckFullWindow);

} // namespace
