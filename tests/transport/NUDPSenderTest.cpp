#include "transport/NUDPSender.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/coding/NAESCryptorCBC.h"
#include "ZuShared/collections/NData.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/transport/NUDPSenderTestSupport.h"
#include "transport/NUDPCC.h"
#include "transport/NUDPRecvQueue.h"

using nudptest::makeAck;

// A sender over a recording socket, on a clock the test moves, driven one
// turn of its thread's loop at a time.
class NUDPSenderTest : public ::testing::Test {
protected:
    void SetUp() override { make(0x100000); }
    void TearDown() override
    {
        if (m_sender)
            m_sender->stop();
    }

    void make(uint64_t windowLimit)
    {
        if (m_sender)
            m_sender->stop();
        m_socket = NMakeObject<nudptest::RecordingSocket>();
        m_peer = nettest::loopback(kNSocketAddressTypeIPv4, 4321);
        m_sender = NMakeObject<NUDPSender>(m_socket.get(), m_peer.get(), 1372, windowLimit);
        m_sender->setClockForTesting([this] { return m_now; });
        m_failures = NMakeObject<nudptest::FailureRecorder>();
        m_sender->addFailureListener(m_failures.get(), &nudptest::FailureRecorder::failed);
    }

    // Replaces the controller by one that records its calls and never
    // limits the window.
    nudptest::RecordingCC* recordCongestion()
    {
        m_cc = NMakeObject<nudptest::RecordingCC>();
        m_sender->setCongestionControlForTesting(m_cc.get());
        return m_cc.get();
    }

    NSmartPtr<NUDPDestStream> stream(uint8_t channel)
    {
        NSmartPtr<NUDPDestStream> out;
        m_sender->streamForChannel(channel, m_writeCondition, 0x20000, out);
        return out;
    }

    std::vector<uint8_t> pattern(size_t n, uint8_t seed)
    {
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; ++i)
            bytes[i] = uint8_t(seed + i * 31 + (i >> 8));
        return bytes;
    }

    NResult turn()
    {
        double wait = 0;
        NResult result = m_sender->runTurnForTesting(&wait);
        m_lastWait = wait;
        return result;
    }

    // What the sender wrote since the last look.
    std::vector<NUDPPacket> sent() { return m_socket->take(); }

    void writeOn(NUDPDestStream* stream, const std::vector<uint8_t>& bytes)
    {
        ASSERT_EQ(stream->write(bytes.data(), bytes.size()).m_code, 0);
    }

    NUDPSenderState state() { return m_sender->stateForTesting(); }

    double m_now = 1000.0;
    double m_lastWait = 0;
    NSmartPtr<nudptest::RecordingSocket> m_socket;
    NSmartPtr<NSocketEndpoint> m_peer;
    NSmartPtr<NUDPSender> m_sender;
    NSmartPtr<nudptest::RecordingCC> m_cc;
    NSmartPtr<nudptest::FailureRecorder> m_failures;
    NSmartPtr<NCondition> m_writeCondition = NMakeObject<NCondition>();
};

TEST_F(NUDPSenderTest, StreamBytesAreCutIntoPacketsWithinTheWindow)
{
    NSmartPtr<NUDPDestStream> channel = stream(2);
    std::vector<uint8_t> bytes = pattern(3000, 1);
    writeOn(channel, bytes);
    ASSERT_EQ(turn().m_code, 0);
    std::vector<NUDPPacket> packets = sent();
    ASSERT_EQ(packets.size(), 3u);
    std::vector<uint8_t> joined;
    const uint32_t sizes[] = { 1366, 1366, 268 };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(packets[i].type, NUDP_Data);
        EXPECT_EQ(packets[i].sequence, i + 1);
        EXPECT_EQ(packets[i].transmission, i + 1);
        EXPECT_EQ(packets[i].channel, 2);
        EXPECT_EQ(packets[i].payloadLength, sizes[i]);
        joined.insert(joined.end(), packets[i].payload, packets[i].payload + packets[i].payloadLength);
    }
    EXPECT_EQ(joined, bytes);
    for (NSocketEndpoint* destination : m_socket->destinations())
        EXPECT_TRUE(NIsEqual(destination, m_peer));
    NUDPSenderState s = state();
    EXPECT_EQ(s.bytesInFlight, 3000);
    EXPECT_EQ(s.packetsInFlight, 3);
    EXPECT_EQ(s.bytesTaken, 3000u);
    EXPECT_EQ(m_sender->bytesTaken(), 3000u);
    EXPECT_DOUBLE_EQ(s.rtoDue, m_now + 1.0);
    EXPECT_EQ(s.keepAliveDue, -1);
    EXPECT_DOUBLE_EQ(m_lastWait, 0.001) << "after a pass that wrote, the thread looks again within a millisecond";

    // The initial window of four packets' payload is nearly used: one more
    // packet fits, then nothing until the peer acknowledges.
    writeOn(channel, pattern(20000, 2));
    ASSERT_EQ(turn().m_code, 0);
    EXPECT_EQ(sent().size(), 2u);
    ASSERT_EQ(turn().m_code, 0);
    EXPECT_EQ(sent().size(), 0u);
    EXPECT_DOUBLE_EQ(m_lastWait, 0.1);
    m_sender->onAck(makeAck(5, 5));
    // Slow start: the acknowledged window grew by the acknowledged bytes.
    EXPECT_EQ(state().window, 5464u + 5732u);
    // As many as the window holds, the last one reaching past it, four a
    // pass.
    for (size_t expected : { 4u, 4u, 1u, 0u }) {
        ASSERT_EQ(turn().m_code, 0);
        EXPECT_EQ(sent().size(), expected);
    }
    EXPECT_DOUBLE_EQ(m_lastWait, 0.1);
}

// One pass writes at most four packets, in one batch; after a pass that
// wrote something the thread looks again within a millisecond (sooner when
// woken), after one that wrote nothing within a tenth of a second, and not
// past a timer.
TEST_F(NUDPSenderTest, TheThreadWritesFourPacketsAPassAndLooksAgainWithinAMillisecond)
{
    recordCongestion();
    NSmartPtr<NUDPDestStream> channel = stream(1);
    writeOn(channel, pattern(10 * 1366, 4));
    struct Pass {
        size_t packets;
        double wait;
    };
    const Pass passes[] = { { 4, 0.001 }, { 4, 0.001 }, { 2, 0.001 }, { 0, 0.1 } };
    uint16_t sequence = 1;
    for (const Pass& pass : passes) {
        SCOPED_TRACE(sequence);
        ASSERT_EQ(turn().m_code, 0);
        std::vector<NUDPPacket> packets = sent();
        ASSERT_EQ(packets.size(), pass.packets);
        for (const NUDPPacket& packet : packets) {
            EXPECT_EQ(packet.sequence, sequence);
            EXPECT_EQ(packet.transmission, sequence);
            ++sequence;
        }
        EXPECT_DOUBLE_EQ(m_lastWait, pass.wait);
    }
    EXPECT_EQ(state().packetsInFlight, 10);
    EXPECT_EQ(NUDPSender::kBurstLimit, 4);

    // The retransmission timer is due in 50 ms: the idle thread wakes for it.
    m_now += 0.95;
    ASSERT_EQ(turn().m_code, 0);
    EXPECT_NEAR(m_lastWait, 0.05, 1e-9);
    m_now += 0.0495;
    ASSERT_EQ(turn().m_code, 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_DOUBLE_EQ(m_lastWait, 0.001) << "never less than a millisecond";
}

// A socket that takes a batch in parts: what it took is sent and counted,
// and once it refuses, the rest waits for the next pass, keeping no
// transmission number it never went out with.
TEST_F(NUDPSenderTest, ABatchTheSocketTakesInPartsCountsWhatItTook)
{
    recordCongestion();
    NSmartPtr<NUDPDestStream> channel = stream(1);
    writeOn(channel, pattern(6 * 1366, 9));
    // Two taken, the third refused (a part); asked again, one more, then
    // refused; asked again, refused at once.
    m_socket->script({ 0, 0, kNResultSocketInProgress, 0, kNResultSocketInProgress, kNResultSocketInProgress });
    ASSERT_EQ(turn().m_code, 0);
    std::vector<NUDPPacket> packets = sent();
    ASSERT_EQ(packets.size(), 3u);
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].sequence, i + 1);
        EXPECT_EQ(packets[i].transmission, i + 1);
    }
    EXPECT_EQ(state().packetsInFlight, 3);
    EXPECT_EQ(state().nextTransmission, 4);
    ASSERT_EQ(turn().m_code, 0);
    packets = sent();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].sequence, 4);
    EXPECT_EQ(packets[0].transmission, 4);
    EXPECT_EQ(state().packetsInFlight, 6);
    EXPECT_EQ(state().retransmissions, 0u) << "nothing was sent twice";
}

TEST_F(NUDPSenderTest, AClosedPeerWindowStillLetsOnePacketThrough)
{
    make(0);
    NSmartPtr<NUDPDestStream> channel = stream(0);
    writeOn(channel, pattern(5000, 3));
    ASSERT_EQ(turn().m_code, 0);
    EXPECT_EQ(sent().size(), 1u);
    ASSERT_EQ(turn().m_code, 0);
    EXPECT_EQ(sent().size(), 0u);
    m_sender->onAck(makeAck(1, 1, {}, 0));
    ASSERT_EQ(turn().m_code, 0);
    std::vector<NUDPPacket> packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].sequence, 2);
    EXPECT_EQ(state().peerWindow, 0u);
}

// Packets 1, 2 and 3 in flight; the peer reports only 3: 1 goes again at once
// with a new transmission number, 2 with the next pass, the controller hears
// of two lost packets, and a recovery begins that lasts until the cumulative
// point reaches the loss point, 2.
TEST_F(NUDPSenderTest, LossBeforeARunIsRetransmittedAndStartsRecovery)
{
    nudptest::RecordingCC* cc = recordCongestion();
    NSmartPtr<NUDPDestStream> channel = stream(1);
    writeOn(channel, pattern(3 * 1366, 4));
    ASSERT_EQ(turn().m_code, 0);
    ASSERT_EQ(sent().size(), 3u);

    m_sender->onAck(makeAck(0, 3, { { 3, 3 } }));
    std::vector<NUDPPacket> resent = sent();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].sequence, 1);
    EXPECT_EQ(resent[0].transmission, 4);
    ASSERT_EQ(cc->losses.size(), 1u);
    EXPECT_EQ(cc->losses[0], 2u);
    NUDPSenderState s = state();
    EXPECT_TRUE(s.inRecovery);
    EXPECT_EQ(s.recoveryPoint, 2);
    EXPECT_EQ(s.reductions, 1u);
    EXPECT_EQ(s.packetsLost, 2u);
    EXPECT_EQ(s.bytesInFlight, 1366) << "1 is in flight again, 2 waits, 3 arrived";

    ASSERT_EQ(turn().m_code, 0);
    resent = sent();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].sequence, 2);
    EXPECT_EQ(resent[0].transmission, 5);

    // Still in recovery: 1 arrives, the cumulative point (1) is short of the
    // recovery point, and nothing is reduced twice.
    m_sender->onAck(makeAck(1, 4, { { 3, 3 } }));
    EXPECT_TRUE(state().inRecovery);
    EXPECT_EQ(cc->losses.size(), 1u);
    EXPECT_TRUE(cc->acks.empty());
    // 2 arrives: the cumulative point reaches the recovery point.
    m_sender->onAck(makeAck(3, 5));
    EXPECT_FALSE(state().inRecovery);
    EXPECT_EQ(state().retransmissions, 2u);
    EXPECT_EQ(cc->clears, 1);
    ASSERT_EQ(cc->acks.size(), 1u);
    EXPECT_EQ(cc->acks[0].acked, 1366u);
    EXPECT_EQ(state().queued, 0u);
    EXPECT_EQ(state().bytesInFlight, 0);
}

// While in recovery a further loss causes no second reduction (only a shift
// when a fragment is lost); the acknowledgement whose cumulative point
// reaches the recovery point ends it, and the next loss cuts again.
TEST_F(NUDPSenderTest, ALossDuringRecoveryCausesNoSecondReduction)
{
    nudptest::RecordingCC* cc = recordCongestion();
    NSmartPtr<NUDPDestStream> channel = stream(1);
    writeOn(channel, pattern(8 * 1366, 5));
    ASSERT_EQ(turn().m_code, 0);
    ASSERT_EQ(turn().m_code, 0);
    ASSERT_EQ(sent().size(), 8u);
    // 1 and 2 are missing before 3-4: recovery up to 2.
    m_sender->onAck(makeAck(0, 4, { { 3, 4 } }));
    ASSERT_EQ(cc->losses.size(), 1u);
    EXPECT_EQ(cc->losses[0], 2u);
    EXPECT_TRUE(state().inRecovery);
    EXPECT_EQ(state().recoveryPoint, 2);
    ASSERT_EQ(sent().size(), 1u); // 1 again, transmission 9
    ASSERT_EQ(turn().m_code, 0);
    ASSERT_EQ(sent().size(), 1u); // 2 again, transmission 10

    // 1 arrived, 2 not yet; 5 and 6 are lost before the run 7-8: still in
    // recovery, no second reduction, but both go again.
    m_sender->onAck(makeAck(1, 8, { { 3, 4 }, { 7, 8 } }));
    EXPECT_EQ(cc->losses.size(), 1u);
    EXPECT_TRUE(state().inRecovery);
    EXPECT_EQ(state().packetsLost, 4u);
    std::vector<NUDPPacket> resent = sent();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].sequence, 5);
    EXPECT_EQ(resent[0].transmission, 11);
    ASSERT_EQ(turn().m_code, 0);
    resent = sent();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].sequence, 6);
    EXPECT_TRUE(cc->acks.empty()) << "the window does not grow during the recovery";

    // 2 arrives: the cumulative point reaches the recovery point and ends it.
    m_sender->onAck(makeAck(4, 10, { { 7, 8 } }));
    EXPECT_FALSE(state().inRecovery);
    EXPECT_EQ(cc->clears, 1);
    EXPECT_EQ(cc->losses.size(), 1u);
    ASSERT_EQ(cc->acks.size(), 1u);
    // 5 arrives, and 9, written after 6 went again, overtakes it: 6 is lost
    // again, a new loss with a new reduction and a new recovery.
    writeOn(channel, pattern(1366, 9));
    ASSERT_EQ(turn().m_code, 0);
    ASSERT_EQ(sent().size(), 1u); // 9, transmission 13
    m_sender->onAck(makeAck(5, 13, { { 7, 9 } }));
    ASSERT_EQ(cc->losses.size(), 2u);
    EXPECT_EQ(cc->losses[1], 0u) << "6 was found lost before";
    EXPECT_TRUE(state().inRecovery);
    EXPECT_EQ(state().recoveryPoint, 6);
    EXPECT_EQ(state().reductions, 2u);
}

// How many packets one acknowledgement newly finds lost decides the
// reaction: up to four begin a recovery (a second acknowledgement that finds
// them still missing cuts nothing more); five or more halve the window
// without one, so the next acknowledgement that finds packets lost cuts it
// again; 21 or more quarter it. Never below four packets.
TEST_F(NUDPSenderTest, FiveOrMoreNewlyLostCutWithoutRecoveryAndTwentyOneQuarter)
{
    struct Case {
        uint64_t lost;
        bool recovery;
        uint64_t windowAfter; // in units, after the first acknowledgement
        uint64_t windowThen; // and after the second
    };
    const Case cases[] = {
        { 2, true, 32, 32 },
        { 4, true, 32, 32 },
        { 5, false, 32, 16 },
        { 20, false, 32, 16 },
        { 21, false, 16, 8 },
        { 40, false, 16, 8 },
    };
    constexpr uint64_t kUnit = 1366;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lost);
        make(0x100000);
        // A controller grown to 64 packets in slow start.
        NSmartPtr<NUDPCC> cc = NMakeObject<NUDPCC>(0x100000, 1372);
        cc->onAck(60 * kUnit, 0, 0.01, 1.0);
        ASSERT_EQ(cc->window(), 64 * kUnit);
        m_sender->setCongestionControlForTesting(cc.get());
        NSmartPtr<NUDPDestStream> channel = stream(1);
        uint16_t last = uint16_t(c.lost + 1);
        writeOn(channel, pattern(size_t(last) * kUnit, 6));
        while (state().packetsInFlight < int64_t(last))
            ASSERT_EQ(turn().m_code, 0);
        (void)sent();
        // Everything before the last packet is missing.
        m_sender->onAck(makeAck(0, last, { { last, last } }));
        EXPECT_EQ(state().inRecovery, c.recovery);
        if (c.recovery)
            EXPECT_EQ(state().recoveryPoint, uint16_t(c.lost));
        EXPECT_EQ(cc->window(), c.windowAfter * kUnit);
        EXPECT_EQ(state().packetsLost, c.lost);
        // 1, sent again at once, arrives; the rest is still missing.
        m_sender->onAck(makeAck(1, uint16_t(last + 1), { { last, last } }));
        EXPECT_EQ(cc->window(), c.windowThen * kUnit);
    }
    // Never below four packets.
    make(0x100000);
    NSmartPtr<NUDPDestStream> channel = stream(1);
    writeOn(channel, pattern(4 * 1366, 7));
    ASSERT_EQ(turn().m_code, 0);
    m_sender->onAck(makeAck(0, 4, { { 4, 4 } }));
    EXPECT_EQ(state().window, 4u * 1366);
}

TEST_F(NUDPSenderTest, MessagesAreCutIntoFragments)
{
    struct Case {
        bool encrypted;
        size_t length;
        std::vector<NUDPPacketType> types;
    };
    const Case cases[] = {
        { false, 1365, { NUDP_MessageWhole } },
        { false, 1366, { NUDP_MessageFirst, NUDP_MessageLast } },
        { false, 3000, { NUDP_MessageFirst, NUDP_MessageMiddle, NUDP_MessageLast } },
        { false, 0, {} },
        { true, 1360, { NUDP_MessageWhole } },
        { true, 1361, { NUDP_MessageFirst, NUDP_MessageLast } },
    };
    uint8_t keyBytes[16];
    for (int i = 0; i < 16; ++i)
        keyBytes[i] = uint8_t(0xA0 + i);
    NSmartPtr<NData> key;
    NData::withBytes(keyBytes, 16, key);
    NSmartPtr<NAESCryptorCBC> cryptor;
    ASSERT_EQ(NAESCryptorCBC::create(keyBytes, 128, NUDPPacket::kFixedIV, cryptor).m_code, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.encrypted ? " encrypted" : ""));
        make(0x100000);
        if (c.encrypted) {
            ASSERT_EQ(m_sender->setEncryptionKey(key).m_code, 0);
        }
        std::vector<uint8_t> bytes = pattern(c.length, 8);
        ASSERT_EQ(m_sender->queueMessage(0xBEEF, bytes.data(), bytes.size(), 5.0).m_code, 0);
        ASSERT_EQ(turn().m_code, 0);
        std::vector<NUDPPacket> packets = sent();
        ASSERT_EQ(packets.size(), c.types.size());
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].type, c.types[i]);
            EXPECT_EQ(packets[i].sequence, i + 1);
            EXPECT_EQ(packets[i].tag, 0xBEEF);
            if (c.encrypted) {
                ASSERT_EQ(packets[i].decryptPayload(cryptor).m_code, 0);
            }
            joined.insert(joined.end(), packets[i].payload, packets[i].payload + packets[i].payloadLength);
        }
        EXPECT_EQ(joined, bytes);
    }
}

TEST_F(NUDPSenderTest, ALostFragmentIsAbandonedAndSkippedWithAShift)
{
    nudptest::RecordingCC* cc = recordCongestion();
    std::vector<uint8_t> message = pattern(3000, 9);
    ASSERT_EQ(m_sender->queueMessage(7, message.data(), message.size(), 0).m_code, 0);
    ASSERT_EQ(turn().m_code, 0);
    ASSERT_EQ(sent().size(), 3u); // fragments 1-3, transmissions 1-3
    std::vector<uint8_t> more = pattern(100, 10);
    ASSERT_EQ(m_sender->queueMessage(8, more.data(), more.size(), 0).m_code, 0);
    ASSERT_EQ(turn().m_code, 0);
    ASSERT_EQ(sent().size(), 1u); // whole message 4, transmission 4

    // Only 4 arrived: the first message is lost, never written again, and
    // the peer is told to stop waiting up to its last fragment.
    m_sender->onAck(makeAck(0, 4, { { 4, 4 } }));
    std::vector<NUDPPacket> packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, NUDP_ShiftSeqNum);
    EXPECT_EQ(packets[0].sequence, 3);
    EXPECT_EQ(packets[0].transmission, 5);
    ASSERT_EQ(cc->losses.size(), 1u);
    EXPECT_EQ(cc->losses[0], 3u);
    EXPECT_EQ(state().bytesInFlight, 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(turn().m_code, 0);
    }
    EXPECT_TRUE(sent().empty());

    // A lost shift is replaced by the next one, when the timer fires.
    m_now += 1.0;
    ASSERT_EQ(turn().m_code, 0);
    packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, NUDP_ShiftSeqNum);
    EXPECT_EQ(packets[0].sequence, 3);
    m_sender->onAck(makeAck(4, 6));
    EXPECT_EQ(state().queued, 0u);
}

// The peer drops everything up to a shift's target, so a target past stream
// data still missing would lose those bytes for good: the shift waits until
// the data before the abandoned message has arrived.
TEST_F(NUDPSenderTest, AShiftNeverSkipsStreamData)
{
    recordCongestion();
    NSmartPtr<NUDPDestStream> channel = stream(1);
    writeOn(channel, pattern(100, 11));
    ASSERT_EQ(turn().m_code, 0); // data 1
    std::vector<uint8_t> message = pattern(50, 12);
    ASSERT_EQ(m_sender->queueMessage(3, message.data(), message.size(), 0).m_code, 0);
    writeOn(channel, pattern(100, 13));
    ASSERT_EQ(turn().m_code, 0); // message 2, data 3
    ASSERT_EQ(sent().size(), 3u);

    // 1 and 2 are missing: 1 goes again at once, 2 is abandoned, but no shift
    // may pass 1.
    m_sender->onAck(makeAck(0, 3, { { 3, 3 } }));
    std::vector<NUDPPacket> packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, NUDP_Data);
    EXPECT_EQ(packets[0].sequence, 1);

    // 1 arrives and the message is still missing: now the shift covers the
    // message, and stops before data 3.
    m_sender->onAck(makeAck(1, 4, { { 3, 3 } }));
    packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, NUDP_ShiftSeqNum);
    EXPECT_EQ(packets[0].sequence, 2);
    m_now += 1.0;
    ASSERT_EQ(turn().m_code, 0);
    packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, NUDP_ShiftSeqNum);
    EXPECT_EQ(packets[0].sequence, 2);
}

TEST_F(NUDPSenderTest, AnOlderAcknowledgementIsIgnoredEntirely)
{
    NSmartPtr<NUDPDestStream> channel = stream(1);
    writeOn(channel, pattern(2000, 14));
    ASSERT_EQ(turn().m_code, 0);
    m_sender->onAck(makeAck(2, 2, {}, 5000));
    EXPECT_EQ(state().peerWindow, 5000u);
    NLogCapture capture;
    m_sender->onAck(makeAck(1, 1, {}, 0));
    EXPECT_EQ(state().peerWindow, 5000u);
    EXPECT_EQ(state().cumulativeAcked, 2);
    EXPECT_TRUE(capture.contains("dropping unordered loss 1, cum ts 2"));
}

TEST_F(NUDPSenderTest, BrokenRunListsChangeNothingBeyondTheCumulativePoint)
{
    NSmartPtr<NUDPDestStream> channel = stream(1);
    writeOn(channel, pattern(4 * 1366, 15));
    recordCongestion();
    ASSERT_EQ(turn().m_code, 0);
    ASSERT_EQ(sent().size(), 4u);

    NLogCapture capture;
    // Six bytes of runs (a half pair): the cumulative part counts, nothing
    // else.
    NUDPPacket uneven = makeAck(1, 2, { { 3, 3 } });
    uneven.payloadLength = 6;
    m_sender->onAck(uneven);
    NUDPSenderState s = state();
    EXPECT_EQ(s.queued, 3u);
    EXPECT_EQ(s.packetsInFlight, 3);
    EXPECT_EQ(s.cumulativeAcked, 1);

    // Runs outside the queue, reversed or out of order.
    const std::initializer_list<nudptest::Run> broken[] = {
        { { 9, 9 } },
        { { 4, 3 } },
        { { 4, 4 }, { 3, 3 } },
        { { 3, 4 }, { 4, 4 } },
        { { 2, 100 } },
    };
    for (const auto& runs : broken) {
        m_sender->onAck(makeAck(1, 3, runs));
        EXPECT_EQ(state().packetsInFlight, 3);
    }
    EXPECT_TRUE(sent().empty()) << "no retransmission from a broken acknowledgement";
    // Nothing can be acknowledged past the last sequence handed out.
    m_sender->onAck(makeAck(9, 4));
    EXPECT_EQ(state().queued, 3u);
    EXPECT_TRUE(capture.contains("uneven indexes, broken packet, failing"));
    EXPECT_TRUE(capture.contains("bad ack packet index, failing"));
    EXPECT_TRUE(capture.contains("bad ack packet, skipping"));

    // 4k + 1 bytes read as k pairs.
    NUDPPacket odd = makeAck(1, 4, { { 3, 3 } });
    odd.payloadLength = 5;
    m_sender->onAck(odd);
    EXPECT_EQ(state().packetsInFlight, 2) << "3 acknowledged, 2 lost and in flight again, 4 out";
}

TEST_F(NUDPSenderTest, RoundTripEstimateAndStatistics)
{
    NSmartPtr<NUDPDestStream> channel = stream(1);
    EXPECT_EQ(m_sender->statistics().rtt, 0);
    EXPECT_EQ(m_sender->statistics().rate, 0u);
    writeOn(channel, pattern(100, 16));
    ASSERT_EQ(turn().m_code, 0);
    m_now += 0.2;
    // The peer held its acknowledgement 50 ms: that is not round trip.
    NUDPPacket ack = makeAck(1, 1);
    ack.setAckGeneratedTime(0.05);
    ack.setAckSentTime(0.10);
    m_sender->onAck(ack);
    NUDPSenderState s = state();
    EXPECT_NEAR(s.srtt, 0.15, 1e-9);
    EXPECT_NEAR(s.rttvar, 0.075, 1e-9);
    EXPECT_EQ(s.rtoDue, -1) << "nothing left to retransmit";
    EXPECT_DOUBLE_EQ(s.keepAliveDue, m_now + 30.0);

    writeOn(channel, pattern(50, 17));
    ASSERT_EQ(turn().m_code, 0);
    m_now += 0.1;
    m_sender->onAck(makeAck(2, 2));
    s = state();
    EXPECT_NEAR(s.rttvar, 0.75 * 0.075 + 0.25 * 0.05, 1e-9);
    EXPECT_NEAR(s.srtt, 0.875 * 0.15 + 0.125 * 0.1, 1e-9);

    writeOn(channel, pattern(300, 18));
    NNetworkRate rate = m_sender->statistics();
    EXPECT_EQ(rate.rtt, int64_t(s.srtt * 1e6));
    EXPECT_EQ(rate.rate, uint64_t(double(s.window) / s.srtt));
    EXPECT_EQ(rate.buffered, 300u);
    EXPECT_GT(rate.timestamp, 0);
}

TEST_F(NUDPSenderTest, AcknowledgementsArePaced)
{
    NUDPPacket ack = makeAck(1, 1);
    m_now += 2.0;
    ASSERT_EQ(m_sender->queueAck(ack, false, false).m_code, 0);
    std::vector<NUDPPacket> packets = sent();
    ASSERT_EQ(packets.size(), 1u) << "the first one leaves at once";
    EXPECT_EQ(packets[0].sequence, 1);
    EXPECT_EQ(packets[0].generated, 2000u);
    EXPECT_EQ(packets[0].sent, 2000u);

    // Within 50 ms, moving the cumulative point by up to two: held back.
    // (Times move in binary fractions of a second so that the milliseconds
    // are exact.)
    m_now += 1.0 / 64;
    ASSERT_EQ(m_sender->queueAck(makeAck(3, 3), false, false).m_code, 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(state().ackPending);
    m_now += 1.0 / 64;
    ASSERT_EQ(turn().m_code, 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_NEAR(m_lastWait, 0.05 - 1.0 / 32, 1e-9) << "the thread sleeps only until the acknowledgement is due";
    m_now += 1.0 / 32;
    ASSERT_EQ(turn().m_code, 0);
    packets = sent();
    ASSERT_EQ(packets.size(), 1u) << "written by the thread 50 ms after the previous one";
    EXPECT_EQ(packets[0].sequence, 3);
    EXPECT_EQ(packets[0].generated, 2015u);
    EXPECT_EQ(packets[0].sent, 2062u);
    EXPECT_FALSE(state().ackPending);

    // `built`: the receive queue's number of the acknowledgement (0 for
    // one made by hand, which is always taken); `held`: the free window of
    // the acknowledgement the sender holds afterwards.
    struct Case {
        const char* name;
        NUDPPacket ack;
        uint64_t built;
        bool keepAlive;
        bool windowUpdate;
        bool atOnce;
        uint32_t held;
    };
    const Case cases[] = {
        { "moves on by three", makeAck(6, 4), 0, false, false, true, 0x100000 },
        { "moves on by one", makeAck(7, 5, {}, 0x8000), 0, false, false, false, 0x8000 },
        { "reports a hole", makeAck(7, 6, { { 9, 9 } }), 0, false, false, true, 0x100000 },
        { "window update with a hole", makeAck(7, 6, { { 9, 9 } }), 0, false, true, false, 0x100000 },
        { "answers a keep-alive", makeAck(7, 7, {}, 0), 9, true, false, true, 0 },
        { "window update of 1 MiB", makeAck(7, 7, {}, 0x100000), 11, false, true, false, 0x100000 },
        // Built before that window update (the window before a read), it
        // reaches the sender after it: the peer is not told the old window.
        { "older acknowledgement of window 0, same point and echo", makeAck(7, 7, {}, 0), 10, false, false, false,
            0x100000 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_now += 1.0 / 1024;
        NUDPPacket ack = c.ack;
        ack.built = c.built;
        ASSERT_EQ(m_sender->queueAck(ack, c.keepAlive, c.windowUpdate).m_code, 0);
        EXPECT_EQ(sent().size(), c.atOnce ? 1u : 0u);
        EXPECT_EQ(state().heldAckWindow, c.held);
    }
    EXPECT_TRUE(state().ackPending) << "the window update of 1 MiB";

    // A window update keeps the time of the latest regular acknowledgement.
    m_now += 1.0;
    ASSERT_EQ(m_sender->queueAck(makeAck(7, 7), false, true).m_code, 0);
    packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].generated, 2067u);
    EXPECT_EQ(packets[0].sent, 3069u);
}

TEST_F(NUDPSenderTest, AWindowUpdateBeforeAnyAcknowledgementCarriesNoTime)
{
    m_now += 5.0;
    ASSERT_EQ(m_sender->queueAck(makeAck(0, 0), false, true).m_code, 0);
    std::vector<NUDPPacket> packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].generated, 0u);
    EXPECT_EQ(packets[0].sent, 5000u);
}

TEST_F(NUDPSenderTest, AnAcknowledgementTheSocketCannotTakeIsKept)
{
    m_socket->script({ kNResultSocketInProgress });
    ASSERT_EQ(m_sender->queueAck(makeAck(2, 2), false, false).m_code, 0);
    EXPECT_TRUE(state().ackPending);
    EXPECT_TRUE(sent().empty());
    // Never written before, so it is due at once.
    ASSERT_EQ(turn().m_code, 0);
    std::vector<NUDPPacket> packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, NUDP_Ack);
    EXPECT_EQ(packets[0].sequence, 2);
    // Another failure is answered to the caller.
    m_socket->script({ kNResultSocketResetByPeer });
    EXPECT_EQ(m_sender->queueAck(makeAck(5, 5), false, false).m_code, kNResultSocketResetByPeer);
}

// Unacknowledged data is sent again after 1, 2, 4, 8 and 16 s, and nothing
// else goes out in between; the timer expiring with the interval at 32 s
// ends the connection.
TEST_F(NUDPSenderTest, RetransmissionTimerBacksOffAndGivesUp)
{
    nudptest::RecordingCC* cc = recordCongestion();
    NSmartPtr<NUDPDestStream> channel = stream(1);
    writeOn(channel, pattern(500, 19));
    double start = m_now;
    ASSERT_EQ(turn().m_code, 0);
    ASSERT_EQ(sent().size(), 1u);
    uint16_t transmission = 1;
    for (double due : { 1.0, 3.0, 7.0, 15.0, 31.0 }) {
        SCOPED_TRACE(due);
        m_now = start + due - 0.01;
        ASSERT_EQ(turn().m_code, 0);
        EXPECT_TRUE(sent().empty());
        m_now = start + due;
        ASSERT_EQ(turn().m_code, 0);
        std::vector<NUDPPacket> packets = sent();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].sequence, 1);
        EXPECT_GT(packets[0].transmission, transmission);
        transmission = packets[0].transmission;
    }
    EXPECT_EQ(cc->resets, 5);
    EXPECT_DOUBLE_EQ(state().rto, 32.0);
    m_now = start + 62.9;
    ASSERT_EQ(turn().m_code, 0);
    EXPECT_TRUE(m_failures->all().empty());
    m_now = start + 63.0;
    EXPECT_EQ(turn().m_code, kNResultTimeout);
    EXPECT_EQ(m_failures->all(), std::vector<int32_t> { kNResultTimeout });
}

TEST_F(NUDPSenderTest, KeepAlivesOnAnIdleConnection)
{
    double start = m_now;
    ASSERT_EQ(turn().m_code, 0);
    EXPECT_DOUBLE_EQ(state().keepAliveDue, start + 30.0);
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE(i);
        m_now = start + 30.0 * i;
        ASSERT_EQ(turn().m_code, 0);
        std::vector<std::vector<uint8_t>> datagrams = m_socket->takeRaw();
        ASSERT_EQ(datagrams.size(), 1u);
        EXPECT_EQ(NOracle::hex(datagrams[0]), "030000000" + std::to_string(i) + "00") << "sequence 0, channel 0, empty";
    }
    // An answer on an empty queue starts the count again.
    m_sender->onAck(makeAck(0, 4));
    EXPECT_EQ(state().keepAliveCount, 0);
    double answered = m_now;
    for (int i = 1; i <= 4; ++i) {
        m_now = answered + 30.0 * i;
        ASSERT_EQ(turn().m_code, 0);
    }
    EXPECT_EQ(sent().size(), 4u);
    m_now = answered + 150.0;
    EXPECT_EQ(turn().m_code, kNResultTimeout);
    EXPECT_EQ(m_failures->all(), std::vector<int32_t> { kNResultTimeout });
}

TEST_F(NUDPSenderTest, HandshakeRepeatsAndGivesUp)
{
    double start = m_now;
    m_sender->startConnect(0x0F0000);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        m_now = start + 0.5 * i;
        ASSERT_EQ(turn().m_code, 0);
        std::vector<NUDPPacket> packets = sent();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].type, NUDP_ConnectRequest);
        EXPECT_EQ(packets[0].counter, i + 1);
        EXPECT_EQ(packets[0].window, 0x0F0000u);
        m_now += 0.25;
        ASSERT_EQ(turn().m_code, 0);
        EXPECT_TRUE(sent().empty());
    }
    m_now = start + 3.0;
    EXPECT_EQ(turn().m_code, kNResultSocketHostDown);
    EXPECT_EQ(m_failures->all(), std::vector<int32_t> { kNResultSocketHostDown });

    // Answered in time, the requests stop.
    make(0x100000);
    start = m_now;
    m_sender->startConnect(0x100000);
    ASSERT_EQ(turn().m_code, 0);
    m_sender->connectDone();
    m_sender->setWindowLimit(0x40000);
    for (int i = 1; i < 10; ++i) {
        m_now = start + 0.5 * i;
        ASSERT_EQ(turn().m_code, 0);
    }
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(state().threshold, 0x20000u);
}

TEST_F(NUDPSenderTest, AFullSocketDelaysAndAFailingOneEndsTheSender)
{
    NSmartPtr<NUDPDestStream> channel = stream(1);
    writeOn(channel, pattern(3000, 20));
    m_socket->script({ kNResultSocketInProgress });
    ASSERT_EQ(turn().m_code, 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_DOUBLE_EQ(m_lastWait, 0.1) << "nothing written: the thread waits for a wake-up";
    NUDPSenderState s = state();
    EXPECT_EQ(s.queued, 3u) << "taken from the stream, kept for the next pass";
    EXPECT_EQ(s.bytesInFlight, 0);
    EXPECT_EQ(s.nextTransmission, 1) << "numbers are stamped on real sendings only";

    // The socket takes the first datagram of the batch, then is full (and
    // stays so when asked again): the rest waits for the next pass.
    m_socket->script({ 0, kNResultBufferFull, kNResultBufferFull });
    ASSERT_EQ(turn().m_code, 0);
    std::vector<NUDPPacket> packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].sequence, 1);
    EXPECT_EQ(packets[0].transmission, 1);
    EXPECT_EQ(state().packetsInFlight, 1);
    EXPECT_DOUBLE_EQ(m_lastWait, 0.001);
    ASSERT_EQ(turn().m_code, 0);
    packets = sent();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].sequence, 2);
    EXPECT_EQ(packets[0].transmission, 2);
    EXPECT_EQ(packets[1].sequence, 3);
    EXPECT_EQ(packets[1].transmission, 3);
    EXPECT_EQ(state().bytesInFlight, 3000);

    writeOn(channel, pattern(100, 21));
    m_socket->script({ kNResultSocketConnectionRefused });
    EXPECT_EQ(turn().m_code, kNResultSocketConnectionRefused);
    EXPECT_EQ(m_failures->all(), std::vector<int32_t> { kNResultSocketConnectionRefused });
}

// Every packet the receive queue takes is acknowledged through queueAck, as
// it arrives: of a burst arriving within one pacing interval, the first
// acknowledgement leaves at once, then each that moves the cumulative point
// on by more than two since the last one written, and each that reports a
// hole; the rest waits, the newest replacing the older, and the thread
// writes it 50 ms after the previous one.
TEST_F(NUDPSenderTest, EveryReceivedPacketsAcknowledgementFollowsThePacingRule)
{
    struct Case {
        const char* name;
        std::vector<uint16_t> arrivals;
        // The cumulative points written at once, then the one the thread
        // writes (0: none left).
        std::vector<uint16_t> atOnce;
        uint16_t later;
    };
    const Case cases[] = {
        { "in order", { 1, 2, 3, 4, 5, 6, 7, 8, 9 }, { 1, 4, 7 }, 9 },
        { "in order, ending on a write", { 1, 2, 3, 4, 5, 6, 7 }, { 1, 4, 7 }, 0 },
        // After 3 is lost, 4 and 5 are reported in runs beyond it; 3 fills
        // the hole and moves the point on by four.
        { "a hole filled late", { 1, 2, 4, 5, 3, 6 }, { 1, 2, 2, 5 }, 6 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(0x100000);
        m_now = 2000.0;
        NSmartPtr<NUDPRecvQueue> queue = NMakeObject<NUDPRecvQueue>(1372, 0x100000);
        std::vector<uint16_t> written;
        for (uint16_t sequence : c.arrivals) {
            NUDPPacket packet = NUDPPacket::make(NUDP_Data);
            packet.sequence = sequence;
            packet.transmission = sequence;
            packet.payloadLength = 100;
            bool readable = false;
            bool keepAlive = false;
            NUDPPacket ack;
            queue->insert(packet, &readable, &ack, &keepAlive);
            ASSERT_EQ(m_sender->queueAck(ack, keepAlive, false).m_code, 0);
            for (const NUDPPacket& out : sent())
                written.push_back(out.sequence);
            m_now += 1.0 / 1024;
        }
        EXPECT_EQ(written, c.atOnce);
        EXPECT_EQ(state().ackPending, c.later != 0);
        m_now += 0.05;
        ASSERT_EQ(turn().m_code, 0);
        std::vector<NUDPPacket> packets = sent();
        ASSERT_EQ(packets.size(), c.later ? 1u : 0u);
        if (c.later) {
            EXPECT_EQ(packets[0].sequence, c.later);
            EXPECT_EQ(packets[0].transmission, c.arrivals.back());
        }
    }
}

// However far a window update opens the window, it is paced like any
// acknowledgement that neither moves the cumulative point on by more than
// two nor reports a hole: the thread writes it 50 ms after the previous one.
TEST_F(NUDPSenderTest, AWindowUpdateIsPacedHoweverFarItOpensTheWindow)
{
    m_now += 2.0;
    double first = m_now;
    ASSERT_EQ(m_sender->queueAck(makeAck(10, 10, {}, 0), false, false).m_code, 0);
    ASSERT_EQ(sent().size(), 1u) << "the queue is full";
    m_now += 1.0 / 1024;
    ASSERT_EQ(m_sender->queueAck(makeAck(10, 10, {}, 0x100000), false, true).m_code, 0);
    EXPECT_TRUE(sent().empty()) << "the whole queue free again, and still paced";
    EXPECT_TRUE(state().ackPending);
    m_now = first + 0.05;
    ASSERT_EQ(turn().m_code, 0);
    EXPECT_TRUE(sent().empty());
    m_now = first + 0.05 + 1.0 / 1024;
    ASSERT_EQ(turn().m_code, 0);
    std::vector<NUDPPacket> packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].freeWindow, 0x100000u);
    EXPECT_FALSE(state().ackPending);
}

// The peer's acknowledgements send nothing themselves: they wake the
// thread, whose next passes send what they let go, four packets a pass.
TEST_F(NUDPSenderTest, AcknowledgementsLeaveTheSendingToTheThread)
{
    NSmartPtr<NUDPDestStream> channel = stream(1);
    writeOn(channel, pattern(20 * 1366, 70));
    ASSERT_EQ(turn().m_code, 0);
    ASSERT_EQ(sent().size(), 4u) << "the initial window";
    m_sender->onAck(makeAck(2, 2));
    m_sender->onAck(makeAck(4, 4));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(state().window, 6u * 1366) << "the window grew by the two acknowledged first";
    for (size_t expected : { 4u, 2u, 0u }) {
        ASSERT_EQ(turn().m_code, 0);
        std::vector<NUDPPacket> packets = sent();
        ASSERT_EQ(packets.size(), expected);
    }
    EXPECT_EQ(state().packetsInFlight, 6);
    m_sender->onAck(makeAck(6, 6));
    EXPECT_TRUE(sent().empty());
}

// Every acknowledgement the sender takes wakes its thread (the next pass
// sends what it let go); one it drops wakes nobody.
TEST_F(NUDPSenderTest, EachAcceptedAcknowledgementWakesTheThread)
{
    NSmartPtr<NUDPDestStream> channel = stream(1);
    writeOn(channel, pattern(20 * 1366, 71));
    ASSERT_EQ(turn().m_code, 0);
    ASSERT_EQ(sent().size(), 4u);
    (void)m_sender->takeWakeForTesting();
    struct Case {
        const char* name;
        NUDPPacket ack;
        bool wakes;
    };
    const Case cases[] = {
        { "new cumulative point", makeAck(1, 1), true },
        { "a run beyond a hole", makeAck(1, 3, { { 3, 3 } }), true },
        { "older echo than the last", makeAck(1, 2), false },
        { "beyond the last sequence", makeAck(9, 4), false },
        { "same point, newer echo", makeAck(1, 4, { { 3, 4 } }), true },
        // Four transmissions were made: an echo of a fifth (a proof of
        // address the peer answered, say) is of none of them, and must not
        // make the real acknowledgements after it look older.
        { "echo of a transmission never made", makeAck(2, 9), false },
        { "the next real one after it", makeAck(2, 4), true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_sender->onAck(c.ack);
        EXPECT_EQ(m_sender->takeWakeForTesting(), c.wakes);
    }
}

// Acknowledgements accepted together (the second while the thread was still
// waking for the first) each get a pass of their own: the thread looks again
// at once until each has had one, rather than leaving the window they opened
// for the next acknowledgement or the pass interval. One that is dropped owes
// nothing, and neither does anything once a pass finds nothing to write.
TEST_F(NUDPSenderTest, EachAcceptedAcknowledgementGetsAPassOfItsOwn)
{
    recordCongestion();
    NSmartPtr<NUDPDestStream> channel = stream(1);
    writeOn(channel, pattern(22 * 1366, 72));
    ASSERT_EQ(turn().m_code, 0);
    ASSERT_EQ(sent().size(), 4u);
    EXPECT_DOUBLE_EQ(m_lastWait, 0.001) << "no acknowledgement yet";

    struct Pass {
        size_t packets;
        double wait;
    };
    struct Case {
        const char* name;
        std::vector<NUDPPacket> acks;
        std::vector<Pass> passes;
    };
    const Case cases[] = {
        { "two accepted, one dropped", { makeAck(2, 2), makeAck(4, 4), makeAck(3, 3) }, { { 4, 0 }, { 4, 0.001 } } },
        { "one accepted", { makeAck(8, 8) }, { { 4, 0.001 } } },
        { "three accepted, the data runs out", { makeAck(10, 10), makeAck(12, 12), makeAck(16, 16) },
            { { 4, 0 }, { 2, 0 }, { 0, 0.1 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const NUDPPacket& ack : c.acks)
            m_sender->onAck(ack);
        for (const Pass& pass : c.passes) {
            ASSERT_EQ(turn().m_code, 0);
            EXPECT_EQ(sent().size(), pass.packets);
            EXPECT_DOUBLE_EQ(m_lastWait, pass.wait);
        }
        EXPECT_EQ(state().ackTurnsOwed, 0u);
    }
}

TEST_F(NUDPSenderTest, EncryptedDataPacketsStayWithinTheSegment)
{
    uint8_t keyBytes[20];
    for (int i = 0; i < 20; ++i)
        keyBytes[i] = uint8_t(i + 1);
    NSmartPtr<NData> shortKey;
    NData::withBytes(keyBytes, 8, shortKey);
    EXPECT_EQ(m_sender->setEncryptionKey(shortKey).m_code, kNResultInvalidArguments);
    NSmartPtr<NData> key;
    NData::withBytes(keyBytes, 20, key);
    ASSERT_EQ(m_sender->setEncryptionKey(key).m_code, 0);

    NSmartPtr<NUDPDestStream> channel = stream(5);
    std::vector<uint8_t> bytes = pattern(2000, 22);
    writeOn(channel, bytes);
    ASSERT_EQ(turn().m_code, 0);
    std::vector<std::vector<uint8_t>> datagrams = m_socket->takeRaw();
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[0].size(), 6u + 1360u);
    EXPECT_LE(datagrams[0].size(), 1372u);
    NSmartPtr<NAESCryptorCBC> cryptor;
    ASSERT_EQ(NAESCryptorCBC::create(keyBytes, 128, NUDPPacket::kFixedIV, cryptor).m_code, 0);
    std::vector<uint8_t> joined;
    for (const std::vector<uint8_t>& datagram : datagrams) {
        NUDPPacket packet = NUDPPacket::make(NUDP_Data);
        ASSERT_EQ(packet.read(datagram.data(), datagram.size(), 1500).m_code, 0);
        ASSERT_EQ(packet.decryptPayload(cryptor).m_code, 0);
        joined.insert(joined.end(), packet.payload, packet.payload + packet.payloadLength);
    }
    EXPECT_EQ(joined, bytes);
    EXPECT_EQ(state().bytesInFlight, 2000) << "the window counts plaintext";

    // Switched off, payloads go plainly again.
    ASSERT_EQ(m_sender->setEncryptionKey(nullptr).m_code, 0);
    writeOn(channel, pattern(10, 23));
    ASSERT_EQ(turn().m_code, 0);
    std::vector<NUDPPacket> packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payloadLength, 10u);
}

TEST_F(NUDPSenderTest, HighPriorityStreamsGoFirstThenRoundRobin)
{
    recordCongestion();
    NSmartPtr<NUDPDestStream> low1 = stream(1);
    NSmartPtr<NUDPDestStream> high = stream(2);
    NSmartPtr<NUDPDestStream> low3 = stream(3);
    EXPECT_EQ(stream(2).get(), high.get()) << "one stream per channel";
    high->setPriority(9);
    writeOn(low1, pattern(3 * 1366, 24));
    writeOn(high, pattern(2 * 1366 + 10, 25));
    writeOn(low3, pattern(3 * 1366, 26));
    std::vector<int> channels;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(turn().m_code, 0);
        for (const NUDPPacket& packet : sent())
            channels.push_back(packet.channel);
    }
    EXPECT_EQ(channels, (std::vector<int> { 2, 2, 2, 1, 3, 1, 3, 1, 3 }));
}

TEST_F(NUDPSenderTest, StopClosesTheStreams)
{
    NSmartPtr<NUDPDestStream> channel = stream(1);
    writeOn(channel, pattern(100, 27));
    m_sender->stop();
    uint8_t byte = 0;
    EXPECT_EQ(channel->write(&byte, 1).m_code, kNResultCancelled);
    EXPECT_EQ(channel->flush().m_code, kNResultCancelled);
    EXPECT_EQ(m_sender->waitUntilSent().m_code, kNResultCancelled);
    NSmartPtr<NUDPDestStream> late = stream(9);
    EXPECT_TRUE(late->isClosed());
    // A failure after stop is nobody's news.
    uint8_t message[10] = {};
    ASSERT_EQ(m_sender->queueMessage(1, message, sizeof message, 0).m_code, 0);
    m_socket->script({ kNResultSocketConnectionRefused });
    EXPECT_EQ(turn().m_code, kNResultSocketConnectionRefused);
    EXPECT_TRUE(m_failures->all().empty());
}

TEST_F(NUDPSenderTest, AMessageTooLargeForTheSequenceSpaceIsRefused)
{
    std::vector<uint8_t> huge(0x7001 * 1365);
    EXPECT_EQ(m_sender->queueMessage(1, huge.data(), huge.size(), 0).m_code, kNResultOverflow);
    EXPECT_EQ(state().queued, 0u);
    EXPECT_EQ(m_sender->queueMessage(1, nullptr, 0, 0).m_code, 0);
    EXPECT_EQ(state().queued, 0u);
}

// A fragment the full socket kept back sits in the hole before a run, but it
// was never written: it is not lost, and goes out with the next pass. (A
// batch that the socket refuses keeps all its packets back; the run here
// reports the second fragment anyway, which the rule must not mind. The
// acknowledgement echoes the one packet written before, as a peer's does.)
TEST_F(NUDPSenderTest, APacketNeverWrittenIsNotLost)
{
    nudptest::RecordingCC* cc = recordCongestion();
    NSmartPtr<NUDPDestStream> channel = stream(1);
    writeOn(channel, pattern(100, 27));
    ASSERT_EQ(turn().m_code, 0);
    ASSERT_EQ(sent().size(), 1u);
    std::vector<uint8_t> message = pattern(2000, 28);
    ASSERT_EQ(m_sender->queueMessage(5, message.data(), message.size(), 0).m_code, 0);
    m_socket->script({ kNResultSocketInProgress });
    ASSERT_EQ(turn().m_code, 0);
    std::vector<NUDPPacket> packets = sent();
    ASSERT_TRUE(packets.empty());
    m_sender->onAck(makeAck(1, 1, { { 3, 3 } }));
    EXPECT_TRUE(cc->losses.empty());
    EXPECT_TRUE(sent().empty()) << "no shift";
    ASSERT_EQ(turn().m_code, 0);
    packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].sequence, 2);
    EXPECT_EQ(packets[0].type, NUDP_MessageFirst);
}

// The immediate retransmission found the socket full: the packet stays in
// flight, so the next pass writes only the other lost packet, and the
// retransmission timer writes this one a second later.
TEST_F(NUDPSenderTest, APostponedRetransmissionWaitsForTheTimer)
{
    recordCongestion();
    NSmartPtr<NUDPDestStream> channel = stream(1);
    writeOn(channel, pattern(3 * 1366, 29));
    ASSERT_EQ(turn().m_code, 0);
    ASSERT_EQ(sent().size(), 3u);
    m_socket->script({ kNResultSocketInProgress });
    NLogCapture capture;
    m_sender->onAck(makeAck(0, 3, { { 3, 3 } }));
    EXPECT_TRUE(capture.contains("can't send FR now, postponing"));
    EXPECT_EQ(state().bytesInFlight, 1366) << "packet 1 still counts, packet 2 left the flight";
    ASSERT_EQ(turn().m_code, 0);
    std::vector<NUDPPacket> packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].sequence, 2);
    m_now += 0.5;
    ASSERT_EQ(turn().m_code, 0);
    EXPECT_TRUE(sent().empty());
    m_now += 0.6;
    ASSERT_EQ(turn().m_code, 0);
    packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].sequence, 1);
}

// A packet overtaken by one written after it is lost as soon as an
// acknowledgement answers the later one, however short the time between the
// two: 1 ms apart on a 40 ms round trip.
TEST_F(NUDPSenderTest, AnOvertakenPacketIsLostAtOnce)
{
    nudptest::RecordingCC* cc = recordCongestion();
    NSmartPtr<NUDPDestStream> channel = stream(1);
    writeOn(channel, pattern(1366, 40));
    ASSERT_EQ(turn().m_code, 0);
    m_now += 0.04;
    m_sender->onAck(makeAck(1, 1));
    ASSERT_NEAR(state().srtt, 0.04, 1e-9);
    (void)sent();

    writeOn(channel, pattern(1366, 41));
    ASSERT_EQ(turn().m_code, 0);
    m_now += 0.001;
    writeOn(channel, pattern(1366, 42));
    ASSERT_EQ(turn().m_code, 0);
    ASSERT_EQ(sent().size(), 2u);
    m_sender->onAck(makeAck(1, 3, { { 3, 3 } }));
    std::vector<NUDPPacket> resent = sent();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].sequence, 2);
    ASSERT_EQ(cc->losses.size(), 1u);
    EXPECT_EQ(cc->losses[0], 1u);
    EXPECT_TRUE(state().inRecovery);
}

// Nothing asks a silent peer for an acknowledgement before the
// retransmission timer: a lost tail of the window waits the full second (no
// keep-alive goes out meanwhile); then the oldest packet goes again with the
// window back at four packets, and the answer to it shows the rest lost.
TEST_F(NUDPSenderTest, ALostTailWaitsForTheRetransmissionTimer)
{
    nudptest::RecordingCC* cc = recordCongestion();
    NSmartPtr<NUDPDestStream> channel = stream(1);
    writeOn(channel, pattern(3 * 1366, 60));
    double start = m_now;
    ASSERT_EQ(turn().m_code, 0);
    ASSERT_EQ(sent().size(), 3u);
    for (double at : { 0.002, 0.2, 0.5, 0.999 }) {
        SCOPED_TRACE(at);
        m_now = start + at;
        ASSERT_EQ(turn().m_code, 0);
        EXPECT_TRUE(sent().empty());
    }
    m_now = start + 1.0;
    ASSERT_EQ(turn().m_code, 0);
    std::vector<NUDPPacket> packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].sequence, 1);
    EXPECT_EQ(packets[0].transmission, 4);
    EXPECT_EQ(cc->resets, 1);
    EXPECT_TRUE(cc->losses.empty()) << "the timer counts nothing lost";
    EXPECT_DOUBLE_EQ(state().rtoDue, m_now + 2.0);
    // The answer echoes the retransmission with only 1 received.
    m_now += 0.01;
    m_sender->onAck(makeAck(1, 4));
    ASSERT_EQ(cc->losses.size(), 1u);
    EXPECT_EQ(cc->losses[0], 2u);
    packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].sequence, 2);
    ASSERT_EQ(turn().m_code, 0);
    packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].sequence, 3);
}

// Packets of a single stream are taken together; the round robin goes on
// from where taking them one at a time would have left it.
TEST_F(NUDPSenderTest, TakingPacketsTogetherKeepsTheRoundRobin)
{
    recordCongestion();
    NSmartPtr<NUDPDestStream> first = stream(1);
    NSmartPtr<NUDPDestStream> second = stream(3);
    std::vector<uint8_t> bytes = pattern(3 * 1366 + 100, 41);
    writeOn(first, bytes);
    ASSERT_EQ(turn().m_code, 0);
    std::vector<NUDPPacket> packets = sent();
    ASSERT_EQ(packets.size(), 4u);
    std::vector<uint8_t> carried;
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].channel, 1);
        EXPECT_EQ(packets[i].sequence, uint16_t(i + 1));
        carried.insert(carried.end(), packets[i].payload, packets[i].payload + packets[i].payloadLength);
    }
    EXPECT_EQ(carried, bytes);
    EXPECT_EQ(state().bytesTaken, bytes.size());

    writeOn(first, pattern(2 * 1366, 42));
    writeOn(second, pattern(2 * 1366, 43));
    ASSERT_EQ(turn().m_code, 0);
    std::vector<int> channels;
    for (const NUDPPacket& packet : sent())
        channels.push_back(packet.channel);
    EXPECT_EQ(channels, (std::vector<int> { 3, 1, 3, 1 }));
}

// Stream payloads are sent from the stream's blocks, not copied into the
// packets: a packet lost after its stream has moved on several blocks (and
// its blocks have been written over in the pool by other bytes) goes again
// with exactly its bytes; a queued packet copied out for a test carries them
// too. Encrypted, the same payloads go out as ciphertexts.
TEST_F(NUDPSenderTest, PayloadsKeptInTheStreamGoAgainUnchanged)
{
    for (bool encrypted : { false, true }) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        make(0x1000000);
        recordCongestion();
        uint8_t keyBytes[16];
        std::memset(keyBytes, 'k', sizeof keyBytes);
        NSmartPtr<NData> key;
        NData::withBytes(keyBytes, sizeof keyBytes, key);
        NSmartPtr<NAESCryptorCBC> cryptor;
        ASSERT_EQ(NAESCryptorCBC::create(keyBytes, 128, NUDPPacket::kFixedIV, cryptor).m_code, 0);
        if (encrypted)
            ASSERT_EQ(m_sender->setEncryptionKey(key).m_code, 0);
        const uint64_t payload = encrypted ? 1357 : 1366;
        NSmartPtr<NUDPDestStream> channel = stream(1);
        // Three blocks and a little: packets straddling a block edge are
        // copied, the others point into the blocks.
        std::vector<uint8_t> first = pattern(3 * NUDPStreamChunk::kSize + 100, 9);
        writeOn(channel, first);
        uint64_t count = (first.size() + payload - 1) / payload;
        uint64_t written = 0;
        while (written < count) {
            ASSERT_EQ(turn().m_code, 0);
            uint64_t now = sent().size();
            ASSERT_GT(now, 0u);
            written += now;
        }
        ASSERT_EQ(written, count);
        // Later bytes go through blocks of their own, which the pool may
        // hand out again: none of them may change what is in flight.
        for (int round = 0; round < 3; ++round) {
            writeOn(channel, pattern(2 * NUDPStreamChunk::kSize, uint8_t(50 + round)));
            std::vector<uint8_t> sink(2 * NUDPStreamChunk::kSize);
            for (uint64_t got = 0; got < sink.size();)
                got += channel->take(sink.data() + got, sink.size() - got);
        }
        // Every packet of the first bytes is lost but the last.
        uint16_t last = uint16_t(count);
        m_sender->onAck(makeAck(0, last, { { last, last } }));
        std::vector<NUDPPacket> resent = sent();
        for (int turns = 0; turns < 100 && resent.size() < count - 1; ++turns) {
            ASSERT_EQ(turn().m_code, 0);
            std::vector<NUDPPacket> more = sent();
            resent.insert(resent.end(), more.begin(), more.end());
        }
        ASSERT_EQ(resent.size(), count - 1);
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < resent.size(); ++i) {
            EXPECT_EQ(resent[i].sequence, i + 1);
            if (encrypted)
                ASSERT_EQ(resent[i].decryptPayload(cryptor).m_code, 0);
            joined.insert(joined.end(), resent[i].payload, resent[i].payload + resent[i].payloadLength);
        }
        NUDPPacket lastPacket;
        ASSERT_TRUE(m_sender->queuedPacketForTesting(count - 1, lastPacket));
        EXPECT_EQ(lastPacket.external, nullptr);
        joined.insert(joined.end(), lastPacket.payload, lastPacket.payload + lastPacket.payloadLength);
        EXPECT_EQ(joined, first);
        // Acknowledged at last, the packets let their blocks go.
        m_sender->onAck(makeAck(last, last));
        EXPECT_EQ(state().queued, 0u);
    }
}
