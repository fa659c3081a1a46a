#include "protocol/QVPServerUserProxyR2U.h"
#include "protocol/QVPServerUserProxyU2R.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NString.h"
#include "protocol/QVPCommand.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/QVPMultichannelWriter.h"
#include "transport/QVPTransportDest.h"
#include "transport/QVPTransportSrc.h"

using transporttest::fromHex;
using transporttest::hex;
using transporttest::RecordingOutputStream;

namespace {

std::string userProxyZigzagHex(int64_t value)
{
    uint64_t u = (uint64_t(value) << 1) ^ uint64_t(value >> 63);
    std::vector<uint8_t> bytes;
    while (u >= 128) {
        bytes.push_back(uint8_t((u & 127) | 128));
        u >>= 7;
    }
    bytes.push_back(uint8_t(u));
    return hex(bytes);
}

// One side of a transport: a writer over a recording stream in multichannel
// mode and a reader fed by hand.
struct UserProxyTransportRig {
    UserProxyTransportRig()
    {
        output = NMakeObject<RecordingOutputStream>();
        QVPTransportDest::create(dest);
        dest->setOutputStream(output, true);
        dest->enableMultichannel();
        QVPTransportSrc::create(dest, source);
        source->enableMultichannel();
    }
    ~UserProxyTransportRig()
    {
        source->cancel();
        dest->cancel();
        NSmartPtr<QVPMultichannelWriter> writer;
        dest->writerForTesting(writer);
        if (writer)
            writer->waitUntilStopped();
    }
    NResult feed(const std::string& bytesHex)
    {
        std::vector<uint8_t> bytes = fromHex(bytesHex);
        return source->processInput(bytes.data(), bytes.size());
    }

    NSmartPtr<RecordingOutputStream> output;
    NSmartPtr<QVPTransportDest> dest;
    NSmartPtr<QVPTransportSrc> source;
};

class UserProxyRecorder : public NObject {
    N_CLASS(UserProxyRecorder, NObject)
public:
    void failed(int32_t code) { codes.push_back(code); }
    void netInfo(int64_t interval) { heard.push_back("netinfo " + std::to_string(interval)); }
    void answer(int32_t value) { heard.push_back("answer " + std::to_string(value)); }
    void sas() { heard.push_back("sas"); }
    void stats(uint64_t a, uint64_t b) { heard.push_back("stats " + std::to_string(a) + " " + std::to_string(b)); }
    void curtain(uint8_t on, NString* message)
    {
        heard.push_back(std::string("curtain ") + (on ? "on " : "off ") + (message ? message->stdString() : "-"));
    }
    void query() { heard.push_back("query"); }
    std::vector<int32_t> codes;
    std::vector<std::string> heard;
};

struct UserProxyLinkRig {
    UserProxyLinkRig()
    {
        link = NMakeObject<RecordingOutputStream>();
        u2r = NMakeObject<QVPServerUserProxyU2R>(linkSide.source.get(), viewer.dest.get());
        r2u = NMakeObject<QVPServerUserProxyR2U>(viewer.source.get(), linkSide.source.get(), nullptr, link.get(),
            u2r.get());
        recorder = NMakeObject<UserProxyRecorder>();
        r2u->addFailedListener(recorder.get(), &UserProxyRecorder::failed);
    }
    UserProxyTransportRig viewer;
    UserProxyTransportRig linkSide;
    NSmartPtr<RecordingOutputStream> link;
    NSmartPtr<QVPServerUserProxyU2R> u2r;
    NSmartPtr<QVPServerUserProxyR2U> r2u;
    NSmartPtr<UserProxyRecorder> recorder;
};

// What goes onto the link, byte for byte.
TEST(QVPServerUserProxyR2U, WireForms)
{
    UserProxyLinkRig rig;
    std::vector<uint8_t> big(70000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 7);
    ASSERT_EQ(rig.r2u->onChannelData(3, big.data(), big.size()).m_code, 0);
    std::vector<uint8_t> written = rig.link->allBytes();
    std::vector<uint8_t> header = fromHex("00 " + userProxyZigzagHex(3) + " " + userProxyZigzagHex(70000));
    ASSERT_EQ(written.size(), header.size() + big.size());
    EXPECT_TRUE(std::equal(header.begin(), header.end(), written.begin()));
    EXPECT_TRUE(std::equal(big.begin(), big.end(), written.begin() + header.size()));

    struct Case {
        const char* what;
        std::function<NResult()> send;
        std::string bytes;
    };
    NSmartPtr<NData> video;
    NData::withBytes("VIDEO", 5, video);
    const Case cases[] = {
        { "open", [&] { return rig.r2u->requestOpenChannel(5, video); },
            "00 00 16 32 00 07 00 0a 0a 56 49 44 45 4f" },
        { "open unnamed", [&] { return rig.r2u->requestOpenChannel(6, nullptr); }, "00 00 0c 32 00 02 00 0c 00" },
        { "close", [&] { return rig.r2u->closeChannel(5); }, "00 00 0a 34 00 01 00 0a" },
        { "ask auth", [&] { return rig.r2u->sendAskAuthRequest(3, nullptr); }, "05 00 04 06 00" },
        { "net info", [&] { return rig.r2u->sendNetInfo(10, 20, 30); }, "04 00 06 14 28 3c" },
        { "curtain", [&] { return rig.r2u->sendCurtainStatus(1, 0, 2); }, "0a 00 06 01 00 04" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = rig.link->writes().size();
        ASSERT_EQ(c.send().m_code, 0);
        auto writes = rig.link->writes();
        // Control packets and commands leave in one write.
        ASSERT_EQ(writes.size(), before + 1);
        EXPECT_EQ(hex(writes.back()), c.bytes);
    }
    EXPECT_TRUE(rig.recorder->codes.empty());
}

// The open command makes the other half the link reader's handler of the
// channel; the close command drops it.
TEST(QVPServerUserProxyR2U, OpenAndCloseRegisterTheReturnPath)
{
    UserProxyLinkRig rig;
    NSmartPtr<NData> name;
    NData::withBytes("ECHO", 4, name);
    ASSERT_EQ(rig.r2u->requestOpenChannel(9, name).m_code, 0);
    NSmartPtr<QVPTransportChannelInfo> entry;
    rig.linkSide.source->channelHandler(9, entry);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->m_handler->primaryObject(), static_cast<NObject*>(rig.u2r.get()));
    ASSERT_EQ(rig.r2u->closeChannel(9).m_code, 0);
    rig.linkSide.source->channelHandler(9, entry);
    EXPECT_FALSE(entry);
}

// The session information and the peer information travel as binary
// property lists that an independent reader takes.
TEST(QVPServerUserProxyR2U, PropertyListsReadByPython)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no Python");
    UserProxyLinkRig rig;
    NSmartPtr<NMutableDictionary> peer;
    NMutableDictionary::create(peer);
    peer->setObjectForKey(NSTR("machine-42"), NSTR("targetMachineID"));
    peer->setBoolForKey(true, NSTR("observeMode"));
    uint8_t hash[32];
    for (int i = 0; i < 32; ++i)
        hash[i] = uint8_t(i);
    NSmartPtr<NData> hashData;
    NData::withBytes(hash, sizeof hash, hashData);
    peer->setObjectForKey(hashData, NSTR("secretHash"));
    ASSERT_EQ(rig.r2u->sendPeerInfo(peer).m_code, 0);
    ASSERT_EQ(rig.r2u->sendAskAuthRequest(8, peer).m_code, 0);
    auto writes = rig.link->writes();
    ASSERT_EQ(writes.size(), 2u);
    const char* script = R"(
import plistlib, sys
data = sys.stdin.buffer.read()
def varint(at):
    shift = value = 0
    while True:
        b = data[at]; at += 1
        value |= (b & 127) << shift; shift += 7
        if b < 128: break
    return (value >> 1) ^ -(value & 1), at
assert data[0] == 12 and data[1] == 0
length, at = varint(2)
peer = plistlib.loads(data[at:at + length]); at += length
assert data[at] == 5 and data[at + 1] == 0
length, at = varint(at + 2)
method, at = varint(at)
listLength, at = varint(at)
asked = plistlib.loads(data[at:at + listLength])
assert asked == peer
print(peer['targetMachineID'], peer['observeMode'], peer['secretHash'].hex(), method)
)";
    std::vector<uint8_t> input = writes[0];
    input.insert(input.end(), writes[1].begin(), writes[1].end());
    std::string output;
    ASSERT_TRUE(NOracle::run(std::string(NOracle::kPython) + " -c \"$(cat <<'EOF'\n" + script + "\nEOF\n)\"", input,
        output));
    EXPECT_EQ(output, "machine-42 True 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f 8\n");
}

// Failed writes reach the failed listeners, except a cancelled stream's;
// a failed command is only answered.
TEST(QVPServerUserProxyR2U, FailuresAreReported)
{
    UserProxyLinkRig rig;
    rig.link->setFailure(-9);
    uint8_t byte = 1;
    EXPECT_EQ(rig.r2u->onChannelData(3, &byte, 1).m_code, -9);
    EXPECT_EQ(rig.r2u->sendNetInfo(1, 2, 3).m_code, -9);
    EXPECT_EQ(rig.r2u->closeChannel(3).m_code, -9);
    EXPECT_EQ(rig.recorder->codes, (std::vector<int32_t> { -9, -9 }));
    rig.link->close();
    EXPECT_EQ(rig.r2u->onChannelData(3, &byte, 1).m_code, kNResultCancelled);
    EXPECT_EQ(rig.recorder->codes.size(), 2u);
}

// What the session agent sends comes out at the viewer unchanged, and its
// requests reach the owner's lists.
TEST(QVPServerUserProxyU2R, ForwardsToTheViewerAndTheOwner)
{
    NLogCapture log;
    UserProxyLinkRig rig;
    NSmartPtr<UserProxyRecorder> owner = NMakeObject<UserProxyRecorder>();
    rig.u2r->addNetInfoRequestedListener(owner.get(), &UserProxyRecorder::netInfo);
    rig.u2r->addAskAuthAnsweredListener(owner.get(), &UserProxyRecorder::answer);
    rig.u2r->addSASRequestedListener(owner.get(), &UserProxyRecorder::sas);
    rig.u2r->addFileServerStatsListener(owner.get(), &UserProxyRecorder::stats);
    rig.u2r->addCurtainModeRequestedListener(owner.get(), &UserProxyRecorder::curtain);
    rig.u2r->addCurtainStatusQueriedListener(owner.get(), &UserProxyRecorder::query);
    rig.u2r->addFailedListener(owner.get(), &UserProxyRecorder::failed);

    // An error message of the session agent, in the link's legacy framing.
    ASSERT_EQ(rig.linkSide.feed("00 00 0e 03 00 03 00 ab cd ef").m_code, 0);
    // Data on a passed channel.
    NSmartPtr<NData> name;
    NData::withBytes("ECHO", 4, name);
    ASSERT_EQ(rig.r2u->requestOpenChannel(7, name).m_code, 0);
    ASSERT_EQ(rig.linkSide.feed("00 0e 06 68 65 6c").m_code, 0);
    ASSERT_TRUE(rig.viewer.output->waitForWrites(1));
    std::string viewerBytes;
    for (int i = 0; i < 200 && (viewerBytes.find("03 00 03 00 ab cd ef") == std::string::npos
                                   || viewerBytes.find("00 0e 06 68 65 6c") == std::string::npos);
         ++i) {
        rig.viewer.output->waitForWrites(rig.viewer.output->writes().size() + 1, 0.01);
        viewerBytes = hex(rig.viewer.output->allBytes());
    }
    EXPECT_NE(viewerBytes.find("03 00 03 00 ab cd ef"), std::string::npos) << viewerBytes;
    EXPECT_NE(viewerBytes.find("00 0e 06 68 65 6c"), std::string::npos) << viewerBytes;

    struct Case {
        const char* packet;
        const char* heard;
    };
    const Case cases[] = {
        { "03 00 06 80 89 7a", "netinfo 1000000" },
        { "06 00 02 02", "answer 1" },
        { "08 00 00", "sas" },
        { "0d 00 04 0a 14", "stats 5 10" },
        { "09 00 0e 01 0a 48 65 6c 6c 6f", "curtain on Hello" },
        { "09 00 02 00", "curtain off -" },
        { "0b 00 00", "query" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packet);
        owner->heard.clear();
        ASSERT_EQ(rig.linkSide.feed(c.packet).m_code, 0);
        ASSERT_EQ(owner->heard.size(), 1u);
        EXPECT_EQ(owner->heard[0], c.heard);
    }
    // A priority for a stream that has none is logged and ignored.
    ASSERT_EQ(rig.linkSide.feed("07 00 04 0e 02").m_code, 0);
    EXPECT_TRUE(owner->codes.empty());
    rig.u2r->detach();
    owner->heard.clear();
    ASSERT_EQ(rig.linkSide.feed("08 00 00").m_code, 0);
    EXPECT_TRUE(owner->heard.empty());
    EXPECT_NE(log.text().find("user sets channel 7 priority to 2"), std::string::npos);
}

} // namespace
