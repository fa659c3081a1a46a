#include "ZuShared/net/NIOPlistStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

namespace {

void plistSend(NSocket* socket, const std::string& bytes)
{
    uint64_t sent = 0;
    ASSERT_EQ(socket->send(bytes.data(), bytes.size(), &sent, nullptr).m_code, 0);
    ASSERT_EQ(sent, bytes.size());
}

std::string plistLength(uint32_t length)
{
    return std::string { char(length & 0xFF), char((length >> 8) & 0xFF), char((length >> 16) & 0xFF),
        char(length >> 24) };
}

// Frames made by Python's plistlib, one per JSON object given.
std::string plistPythonFrames(const std::string& jsonList)
{
    std::string program = "import json, plistlib, struct, sys\n"
                          "out = b''\n"
                          "for item in json.loads(sys.stdin.read()):\n"
                          "    body = plistlib.dumps(item, fmt=plistlib.FMT_BINARY)\n"
                          "    out += struct.pack('<I', len(body)) + body\n"
                          "sys.stdout.write(out.hex())\n";
    std::string hex;
    if (!NOracle::python(program, std::vector<uint8_t>(jsonList.begin(), jsonList.end()), hex))
        return {};
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// What the stream delivered: each message as JSON, or "null:<code>".
class PlistRecorder : public NObject {
    N_CLASS(PlistRecorder, NObject)
public:
    void message(NSmartPtr<NIOPlistStream> stream, NSmartPtr<NObject> object, NResult result)
    {
        if (!object) {
            m_events.push_back("null:" + std::to_string(result.m_code));
        } else {
            NSmartPtr<NString> json;
            NJSON::stringWithObject(object, json);
            m_events.push_back(json ? json->stdString() : "(no json)");
        }
        if (m_keepReading && result.ok())
            stream->startReading(callback());
    }
    void sent(NSmartPtr<NIOPlistStream>, NResult result) { m_sent.push_back(result.m_code); }
    NSmartPtr<NIOPlistStreamMessageCallback> callback()
    {
        return NIOPlistStreamMessageCallback::create(this, &PlistRecorder::message);
    }
    NSmartPtr<NIOPlistStreamSendCompletion> sendCompletion()
    {
        return NIOPlistStreamSendCompletion::create(this, &PlistRecorder::sent);
    }
    std::vector<std::string> m_events;
    std::vector<int32_t> m_sent;
    bool m_keepReading = false;
};

struct PlistFixture {
    PlistFixture()
    {
        NIOLoop::create(loop);
        pair = nettest::connectedPair();
        if (pair.client)
            NIOPlistStream::createWithSocket(loop, pair.client, "plist test", stream);
        recorder = NMakeObject<PlistRecorder>();
    }
    bool pumpEvents(size_t count)
    {
        return nettest::pumpUntil(loop, [&] { return recorder->m_events.size() >= count; });
    }
    NSmartPtr<NIOLoop> loop;
    nettest::Pair pair;
    NSmartPtr<NIOPlistStream> stream;
    NSmartPtr<PlistRecorder> recorder;
};

// Our frame, read by plistlib: the length prefix and the body agree, and the
// body is the dictionary.
TEST(NIOPlistStream, SentFrameReadsInPlistlib)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    PlistFixture f;
    ASSERT_TRUE(f.stream);
    NSmartPtr<NMutableDictionary> message;
    NMutableDictionary::create(message);
    message->setObjectForKey(NSTR("request"), NSTR("type"));
    message->setObjectForKey(NSTR("clientinfo"), NSTR("message"));
    message->setInt64ForKey(6, NSTR("nat"));
    f.stream->send(message, f.recorder->sendCompletion());
    ASSERT_TRUE(nettest::pumpUntil(f.loop, [&] { return !f.recorder->m_sent.empty(); }));
    EXPECT_EQ(f.recorder->m_sent, std::vector<int32_t> { 0 });
    std::string frame = nettest::receiveUntil(f.pair.server, [](const std::string& got) {
        return got.size() >= 4 && got.size() >= 4 + size_t(uint8_t(got[0]) | uint8_t(got[1]) << 8);
    });
    ASSERT_GE(frame.size(), 12u);
    EXPECT_EQ(frame.substr(4, 8), "bplist00");
    std::string printed;
    ASSERT_TRUE(NOracle::python("import json, plistlib, struct, sys\n"
                                "data = sys.stdin.buffer.read()\n"
                                "(n,) = struct.unpack('<I', data[:4])\n"
                                "assert n == len(data) - 4, (n, len(data))\n"
                                "print(json.dumps(plistlib.loads(data[4:]), sort_keys=True))\n",
        std::vector<uint8_t>(frame.begin(), frame.end()), printed));
    EXPECT_EQ(printed, "{\"message\": \"clientinfo\", \"nat\": 6, \"type\": \"request\"}\n");
}

TEST(NIOPlistStream, ReadsPlistlibFrames)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    std::string frames = plistPythonFrames(
        "[{\"type\": \"request\", \"message\": \"candidates\", \"nat\": 6}, {\"a\": [1, 2, {\"b\": true}]}]");
    ASSERT_FALSE(frames.empty());
    // Two frames in one segment: one message per startReading.
    {
        PlistFixture f;
        ASSERT_TRUE(f.stream);
        plistSend(f.pair.server, frames);
        f.stream->startReading(f.recorder->callback());
        ASSERT_TRUE(f.pumpEvents(1));
        (void)f.loop->run(0.05);
        ASSERT_EQ(f.recorder->m_events.size(), 1u);
        f.stream->startReading(f.recorder->callback());
        ASSERT_TRUE(f.pumpEvents(2));
        EXPECT_NE(f.recorder->m_events[0].find("\"candidates\""), std::string::npos) << f.recorder->m_events[0];
        EXPECT_NE(f.recorder->m_events[1].find("\"b\""), std::string::npos) << f.recorder->m_events[1];
    }
    // The same bytes cut into pieces of three: each message arrives whole.
    {
        PlistFixture f;
        ASSERT_TRUE(f.stream);
        f.recorder->m_keepReading = true;
        f.stream->startReading(f.recorder->callback());
        for (size_t i = 0; i < frames.size(); i += 3) {
            plistSend(f.pair.server, frames.substr(i, 3));
            (void)f.loop->run(0.001);
        }
        ASSERT_TRUE(f.pumpEvents(2));
        EXPECT_NE(f.recorder->m_events[0].find("\"candidates\""), std::string::npos);
        // Then the peer closes between frames.
        f.pair.server->close();
        ASSERT_TRUE(f.pumpEvents(3));
        EXPECT_EQ(f.recorder->m_events[2], "null:-103");
    }
}

TEST(NIOPlistStream, RefusesBadFrames)
{
    struct Case {
        const char* name;
        std::string bytes;
        const char* event;
        bool usableAfter; // a good frame behind it is still read
    };
    std::string good = plistPythonFrames("[{\"k\": \"v\"}]");
    ASSERT_FALSE(good.empty());
    const Case cases[] = {
        { "empty frame", plistLength(0), "null:-1", true },
        { "no property list", plistLength(5) + "hello", "null:-1", true },
        // Over 16 MiB: refused before anything is read or allocated; the
        // stream stops, since nothing after it can be framed.
        { "too long", plistLength(16 * 1024 * 1024 + 1), "null:-1", false },
        { "4 GiB", plistLength(0xFFFFFFFF), "null:-1", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlistFixture f;
        ASSERT_TRUE(f.stream);
        NLogCapture log;
        plistSend(f.pair.server, c.bytes + good);
        f.stream->startReading(f.recorder->callback());
        ASSERT_TRUE(f.pumpEvents(1));
        EXPECT_EQ(f.recorder->m_events[0], c.event);
        EXPECT_EQ(f.stream->ioStream()->bytesWanted(), 0);
        f.stream->startReading(f.recorder->callback());
        if (c.usableAfter) {
            ASSERT_TRUE(f.pumpEvents(2));
            EXPECT_EQ(f.recorder->m_events[1], "{\"k\":\"v\"}");
        } else {
            EXPECT_TRUE(log.contains("corrupted"));
        }
    }
}

TEST(NIOPlistStream, CloseSilencesBothDirections)
{
    PlistFixture f;
    ASSERT_TRUE(f.stream);
    f.stream->startReading(f.recorder->callback());
    NSmartPtr<NMutableDictionary> message;
    NMutableDictionary::create(message);
    f.stream->send(message, f.recorder->sendCompletion());
    f.stream->close();
    plistSend(f.pair.server, plistPythonFrames("[{\"k\": 1}]"));
    (void)f.loop->run(0.1);
    EXPECT_TRUE(f.recorder->m_events.empty());
    EXPECT_TRUE(f.recorder->m_sent.empty());
    NSmartPtr<NSocket> socket;
    f.stream->socket(socket);
    EXPECT_EQ(socket.get(), f.pair.client.get());
}

} // namespace
