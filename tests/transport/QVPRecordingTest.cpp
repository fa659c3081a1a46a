// Session recordings: the bytes the recorder writes, the trailer read by
// Python's plistlib, a recording played back through the transport source
// at its recorded pace (and twice as fast), and recordings that do not open.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "ZuShared/text/NString.h"
#include "tests/support/NTestRealServers.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/QVPRecording.h"
#include "transport/QVPRecordingHeader.h"
#include "transport/QVPTransportSrc.h"

using transporttest::EventRecorder;
using transporttest::fromHex;
using transporttest::hex;
using transporttest::waitUntil;

namespace {

std::atomic<int64_t> g_recordingNow { 1000000 };

int64_t recordingTestClock()
{
    return g_recordingNow.load();
}

struct RecordingFile {
    NSmartPtr<NMutableData> data;
    NSmartPtr<QVPRecording> recording;

    RecordingFile()
    {
        NMutableData::create(data);
        NSmartPtr<NDataOutputStream> out;
        NDataOutputStream::withData(data, out);
        recording = NMakeObject<QVPRecording>(out.get());
        recording->setClockForTesting(recordingTestClock);
    }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data->bytes(), data->bytes() + data->length()); }
};

NSmartPtr<NData> nameData(const char* text)
{
    NSmartPtr<NData> data;
    NData::withBytes(text, std::strlen(text), data);
    return data;
}

NSmartPtr<NDictionary> recordingInformation()
{
    NSmartPtr<NMutableDictionary> information;
    NMutableDictionary::create(information);
    NSmartPtr<NString> key;
    NSmartPtr<NString> value;
    NString::withCString("viewer", key);
    NString::withCString("tester", value);
    information->setObjectForKey(value, key);
    NSmartPtr<NNumber> fake;
    NNumber::withInt(7, fake);
    NString::withCString("duration", key);
    information->setObjectForKey(fake, key);
    return information.get();
}

// A session: channel 1 opened, data on channels 1 and 2 at 0, 40 and 120 ms,
// a marker, channel 1 closed at 160 ms.
std::vector<uint8_t> recordSession()
{
    RecordingFile file;
    g_recordingNow = 5000000;
    EXPECT_EQ(file.recording->writeHeader(1, 4, 0).m_code, 0);
    EXPECT_EQ(file.recording->writeHeader(9, 9, 9).m_code, 0);
    EXPECT_EQ(file.recording->recordChannelOpen(1, nameData("video")).m_code, 0);
    EXPECT_EQ(file.recording->recordChannelData(1, "abc", 3).m_code, 0);
    g_recordingNow += 40000;
    std::vector<uint8_t> big(70000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 7);
    EXPECT_EQ(file.recording->recordChannelData(2, big.data(), big.size()).m_code, 0);
    g_recordingNow += 80000;
    EXPECT_EQ(file.recording->recordMarker().m_code, 0);
    EXPECT_EQ(file.recording->recordChannelData(1, "de", 2).m_code, 0);
    g_recordingNow += 40000;
    EXPECT_EQ(file.recording->recordChannelClose(1).m_code, 0);
    EXPECT_EQ(file.recording->finish(recordingInformation()).m_code, 0);
    // Nothing more after finish.
    EXPECT_EQ(file.recording->recordMarker().m_code, 0);
    return file.bytes();
}

std::string recordingTempPath(const char* name)
{
    return std::string(testing::TempDir()) + "recording-" + std::to_string(getpid()) + "-" + name;
}

} // namespace

TEST(QVPRecording, WritesTimedPacketsAndATrailer)
{
    RecordingFile file;
    g_recordingNow = 1000000;
    ASSERT_EQ(file.recording->writeHeader(1, 4, 0).m_code, 0);
    ASSERT_EQ(file.recording->recordChannelData(3, "xy", 2).m_code, 0);
    g_recordingNow += 1000;
    // Paused for a second: the recording shows no gap.
    file.recording->pauseClock();
    g_recordingNow += 1000000;
    ASSERT_EQ(file.recording->recordMarker().m_code, 0);
    file.recording->resumeClock();
    g_recordingNow += 2000000;
    ASSERT_EQ(file.recording->recordChannelClose(3).m_code, 0);
    ASSERT_EQ(file.recording->finish(nullptr).m_code, 0);

    std::vector<uint8_t> bytes = file.bytes();
    ASSERT_GT(bytes.size(), 15u + 4);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 14), "QVP001.004.000");
    // Data at 0 with its inner count; the marker at 1 ms; the close at
    // 2.001 s; the end at the same time.
    std::string packets = hex(bytes.data() + 15, 7 + 5 + 8 + 7);
    EXPECT_EQ(packets, "80 06 00 06 04 78 79 83 00 d0 0f 00 82 00 d0 a1 f4 01 02 06 84 00 d0 a1 f4 01 00");
    size_t trailerLength = size_t(bytes[bytes.size() - 4]) | size_t(bytes[bytes.size() - 3]) << 8;
    EXPECT_EQ(15 + 27 + trailerLength + 4, bytes.size());
    EXPECT_EQ(bytes[15 + 27], 0x04); // varint 2
}

TEST(QVPRecording, PlistlibReadsTheTrailer)
{
    if (std::system("command -v python3 >/dev/null 2>&1") != 0)
        ZU_REAL_SERVER_MISSING("python3 missing");
    std::vector<uint8_t> bytes = recordSession();
    std::string path = recordingTempPath("session.qvrec");
    std::string script = recordingTempPath("trailer.py");
    std::string output = path + ".txt";
    {
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        std::ofstream code(script);
        code << "import plistlib, struct, sys\n"
                "data = open(sys.argv[1], 'rb').read()\n"
                "assert data[:15] == b'QVP001.004.000\\0'\n"
                "length = struct.unpack('<I', data[-4:])[0]\n"
                "trailer = data[-4 - length:-4]\n"
                "assert trailer[0] == 4\n"
                "info = plistlib.loads(trailer[1:], fmt=plistlib.FMT_BINARY)\n"
                "end = data[-4 - length - 6:-4 - length]\n"
                "assert end[:2] == b'\\x84\\x00' and end[-1] == 0, end\n"
                "print(sorted(info.items()))\n";
    }
    ASSERT_EQ(std::system(("python3 " + script + " " + path + " > " + output).c_str()), 0);
    std::ifstream result(output);
    std::string line;
    std::getline(result, line);
    EXPECT_EQ(line, "[('duration', 160), ('viewer', 'tester')]");
    for (const std::string& name : { path, script, output })
        std::remove(name.c_str());
}

TEST(QVPRecording, PlaysBackThroughTheTransportSourceAtItsPace)
{
    std::vector<uint8_t> bytes = recordSession();
    struct Case {
        int32_t numerator;
        int32_t denominator;
        double least;
    };
    for (const Case& c : { Case { 1, 1, 0.15 }, Case { 2, 1, 0.075 } }) {
        SCOPED_TRACE(c.numerator);
        NSmartPtr<NDataInputStream> input;
        NDataInputStream::withBytes(bytes.data(), bytes.size(), input);
        NSmartPtr<QVPTransportSrc> source;
        QVPTransportSrc::create(nullptr, source);
        NSmartPtr<EventRecorder> recorder = NMakeObject<EventRecorder>();
        recorder->listenTo(source.get());
        source->addChannelHandler(1, recorder.get(), nullptr);
        source->addChannelHandler(2, recorder.get(), nullptr);
        QVPRecordingHeader version;
        NSmartPtr<NDictionary> information;
        ASSERT_EQ(source->startPlayback(input, version, information).m_code, 0);
        EXPECT_EQ(version.m_minor, 4);
        ASSERT_TRUE(information);
        EXPECT_EQ(information->count(), 2u);
        source->setPlaybackSpeed(c.numerator, c.denominator);
        auto start = std::chrono::steady_clock::now();
        source->start();
        ASSERT_TRUE(waitUntil([&] { return recorder->count("recordedEnd") == 1; }));
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(elapsed, c.least);
        EXPECT_LT(elapsed, c.least + 0.5);
        EXPECT_TRUE(source->isPaused());
        EXPECT_GE(source->playbackClock(), 160000);
        source->resume();
        EXPECT_TRUE(source->isPaused());

        std::vector<uint8_t> one = recorder->channel(1);
        EXPECT_EQ(std::string(one.begin(), one.end()), "abcde");
        std::vector<uint8_t> two = recorder->channel(2);
        ASSERT_EQ(two.size(), 70000u);
        EXPECT_EQ(two[69999], uint8_t(69999 * 7));
        std::string events = recorder->joined();
        EXPECT_EQ(events.substr(0, 14), "recordedOpen 1");
        EXPECT_NE(events.find("recordedMarker; data 1 2; recordedClose 1; recordedEnd"), std::string::npos);
        EXPECT_EQ(recorder->count("failure"), 0u);
        source->cancel();
        source->waitUntilStopped();
    }
}

TEST(QVPRecording, RefusesRecordingsThatDoNotOpen)
{
    std::vector<uint8_t> good = recordSession();
    auto withTail = [&](std::vector<uint8_t> bytes, uint32_t length) {
        bytes[bytes.size() - 4] = uint8_t(length);
        bytes[bytes.size() - 3] = uint8_t(length >> 8);
        bytes[bytes.size() - 2] = uint8_t(length >> 16);
        bytes[bytes.size() - 1] = uint8_t(length >> 24);
        return bytes;
    };
    // A trailer: varint, then a property list (or not), then its length.
    auto withTrailer = [&](const std::string& trailerHex) {
        std::vector<uint8_t> bytes(good.begin(), good.begin() + 15);
        std::vector<uint8_t> trailer = fromHex(trailerHex);
        bytes.insert(bytes.end(), trailer.begin(), trailer.end());
        bytes.insert(bytes.end(), 4, 0);
        return withTail(bytes, uint32_t(trailer.size()));
    };
    NSmartPtr<NMutableData> plist;
    NPropertyList::binaryData(recordingInformation(), plist);
    std::string plistHex = hex(plist->bytes(), size_t(plist->length()));
    size_t trailer = size_t(good[good.size() - 4]) | size_t(good[good.size() - 3]) << 8;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t code;
    };
    const Case cases[] = {
        { "fewer than 15 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 14), kNResultInsufficientData },
        { "no version string", std::vector<uint8_t>(40, 'Q'), kNResultFail },
        { "no room for a length", std::vector<uint8_t>(good.begin(), good.begin() + 17), kNResultFail },
        { "trailer longer than the file", withTail(good, uint32_t(good.size())), kNResultFail },
        { "trailer reaching into the header", withTail(good, uint32_t(good.size() - 4 - 10)), kNResultFail },
        { "huge trailer length", withTail(good, 0xFFFFFFFF), kNResultFail },
        { "empty trailer", withTrailer(""), kNResultFail },
        { "trailer version 3", withTrailer("06 " + plistHex), kNResultIncompatibleVersion },
        { "trailer not a dictionary", withTrailer("04 01 02 03"), kNResultFail },
        { "whole recording", good, 0 },
        { "trailer length shifted", withTail(good, uint32_t(trailer + 1)), kNResultIncompatibleVersion },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<NDataInputStream> input;
        NDataInputStream::withBytes(c.bytes.data(), c.bytes.size(), input);
        QVPRecordingHeader version;
        NSmartPtr<NDictionary> information;
        EXPECT_EQ(QVPTransportSrc::openRecording(input, version, information).m_code, c.code);
        EXPECT_EQ(information.get() != nullptr, c.code == 0);
        NDataInputStream::withBytes(c.bytes.data(), c.bytes.size(), input);
        NSmartPtr<QVPTransportSrc> source;
        QVPTransportSrc::create(nullptr, source);
        EXPECT_EQ(source->startPlayback(input, version, information).m_code, c.code ? kNResultBadRecording : 0);
    }
    // A stream that cannot seek is no recording.
    NSmartPtr<QVPTransportSrc> source;
    QVPTransportSrc::create(nullptr, source);
    QVPRecordingHeader version;
    NSmartPtr<NDictionary> information;
    EXPECT_EQ(QVPTransportSrc::openRecording(nullptr, version, information).m_code, kNResultInvalidArguments);
    transporttest::StreamPair a;
    transporttest::StreamPair b;
    ASSERT_TRUE(transporttest::socketPair(a, b));
    ASSERT_TRUE(transporttest::sendAll(b.socket, good));
    EXPECT_EQ(QVPTransportSrc::openRecording(a.input, version, information).m_code, kNResultInvalidArguments);
    EXPECT_EQ(source->startPlayback(a.input, version, information).m_code, kNResultBadRecording);
}
