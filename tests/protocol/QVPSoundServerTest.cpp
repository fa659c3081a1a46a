// The sound channel module against the virtual machine's loopback capture:
// the offer, the viewer's choice, what is streamed, the drops for silence
// and for the viewer's buffer (on a test clock), acknowledgements,
// renegotiation and the bounds that keep a silent viewer from growing the
// host.

#include "protocol/QVPSoundServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/media/NAudioDevices.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NOpusDecoder.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "platform/audio/AudioSystem.h"
#include "platform/machine/Machine.h"
#include "protocol/QVPAudioInSplitter.h"
#include "protocol/QVPChannelMessage.h"
#include "protocol/QVPCommand.h"
#include "protocol/QVPSoundMessages.h"
#include "protocol/QVPSoundSwitcher.h"
#include "tests/protocol/QVPServerTestSupport.h"
#include "tests/protocol/SoundTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "transport/QVPMultichannelFormat.h"

using qvpservertest::concat;
using qvpservertest::zigzag;

// Collects what the module writes to its channel, from any thread.
class QVPSoundTestSink : public NOutputStream {
    N_CLASS(QVPSoundTestSink, NOutputStream)
public:
    NResult write(const void* buffer, uint64_t length) override
    {
        auto delay = std::chrono::microseconds(m_writeDelay.load());
        if (delay.count() > 0)
            std::this_thread::sleep_for(delay);
        std::lock_guard<std::mutex> locker(m_lock);
        const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
        m_bytes.insert(m_bytes.end(), bytes, bytes + length);
        return NResult { int32_t(length) };
    }
    void close() override
    {
        std::lock_guard<std::mutex> locker(m_lock);
        m_closed = true;
    }
    bool closed()
    {
        std::lock_guard<std::mutex> locker(m_lock);
        return m_closed;
    }
    // Each write takes this long first: a link slower than the sound.
    void setWriteDelay(std::chrono::microseconds delay) { m_writeDelay = delay.count(); }
    // The whole messages written so far.
    std::vector<std::vector<uint8_t>> messages()
    {
        std::lock_guard<std::mutex> locker(m_lock);
        std::vector<std::vector<uint8_t>> out;
        NByteReader reader { m_bytes.data(), m_bytes.size(), 0 };
        while (reader.m_position < reader.m_length) {
            int64_t length = 0;
            if (reader.readVarint(&length).failed() || length < 0
                || reader.m_length - reader.m_position < uint64_t(length))
                break;
            out.emplace_back(reader.m_data + reader.m_position, reader.m_data + reader.m_position + length);
            reader.m_position += uint64_t(length);
        }
        return out;
    }

private:
    std::mutex m_lock;
    std::vector<uint8_t> m_bytes;
    bool m_closed = false;
    std::atomic<int64_t> m_writeDelay { 0 };
};

class QVPSoundTestServer : public QVPSoundServer {
    N_CLASS(QVPSoundTestServer, QVPSoundServer)
public:
    void useStream(NOutputStream* stream) { useChannelStream(stream); }
    void failed(QVPServerModule*, int32_t code, NString*, bool)
    {
        std::lock_guard<std::mutex> locker(m_lock);
        m_failures.push_back(code);
    }
    std::vector<int32_t> failures()
    {
        std::lock_guard<std::mutex> locker(m_lock);
        return m_failures;
    }

private:
    std::mutex m_lock;
    std::vector<int32_t> m_failures;
};

namespace {

uint8_t ssTypeOf(const std::vector<uint8_t>& message)
{
    NBinaryDecoder decoder;
    uint8_t type = 0xFF;
    (void)QVPChannelMessageOpen(decoder, message.data(), message.size(), type);
    return type;
}

template<typename Message>
bool ssDecodeAs(const std::vector<uint8_t>& message, Message& out)
{
    NBinaryDecoder decoder;
    uint8_t type = 0xFF;
    if (QVPChannelMessageOpen(decoder, message.data(), message.size(), type).failed())
        return false;
    return out.decode(&decoder).ok();
}

std::vector<uint8_t> ssEncoded(MDataCoding* message)
{
    QVPChannelMessageBuffer buffer;
    EXPECT_EQ(buffer.encode(message).m_code, 0);
    return std::vector<uint8_t>(buffer.bytes(), buffer.bytes() + buffer.length());
}

std::string ssFormatText(NMediaType* type)
{
    const char* kind = type->subType() == kNMediaTypeMP4A ? "aac"
        : type->subType() == kNMediaTypeOpus              ? "opus"
        : type->subType() == kNMediaTypePCM               ? "pcm"
                                                          : "other";
    return std::string(kind) + " " + std::to_string(type->intForKey(kNMediaTypeChannels)) + "/"
        + std::to_string(type->intForKey(kNMediaTypeSampleRate)) + "/"
        + std::to_string(type->intForKey(kNMediaTypeDepthBits));
}

} // namespace

class QVPSoundServerTest : public ::testing::Test {
protected:
    void SetUp() override { setUpMachine(nullptr); }

    void setUpMachine(const char* scenario)
    {
        ASSERT_TRUE(m_rig.setUp(scenario));
        m_audio = m_rig.audio;
        m_switcher = m_rig.switcher;
        m_splitter = m_rig.splitter;
        m_server = makeServer(m_sink);
    }

    NSmartPtr<QVPSoundTestServer> makeServer(NSmartPtr<QVPSoundTestSink>& sink)
    {
        NSmartPtr<QVPSoundTestServer> server = NMakeObject<QVPSoundTestServer>();
        sink = NMakeObject<QVPSoundTestSink>();
        server->useStream(sink);
        server->setSplitterForTesting(m_splitter);
        server->setClockForTesting([this] { return m_now.load(); });
        server->addFailureListener(
            NSelectorBase<QVPServerModuleFailureEvent>::createWeak(server.get(), &QVPSoundTestServer::failed));
        return server;
    }

    void TearDown() override
    {
        for (NSmartPtr<QVPSoundTestServer>* server : { &m_server, &m_other }) {
            if (*server)
                (*server)->stop();
            *server = nullptr;
        }
        m_splitter = nullptr;
        m_switcher = nullptr;
        m_audio = nullptr;
        EXPECT_TRUE(m_rig.tearDown());
    }

    void playSine(bool on) { m_rig.play(on); }

    static void send(QVPSoundServer* server, MDataCoding* message)
    {
        std::vector<uint8_t> bytes = ssEncoded(message);
        std::vector<uint8_t> framed = concat(zigzag(int64_t(bytes.size())), bytes);
        EXPECT_EQ(server->onChannelData(1, framed.data(), framed.size()).m_code, 0);
    }

    void hello(int64_t version = 2, QVPSoundServer* server = nullptr)
    {
        QVPSoundMessageClientHello message(version);
        send(server ? server : m_server.get(), &message);
    }

    // The formats of the last offer on the sink.
    NSmartPtr<NArray> lastOffer(QVPSoundTestSink* sink = nullptr)
    {
        NSmartPtr<NArray> formats;
        for (const std::vector<uint8_t>& message : (sink ? sink : m_sink.get())->messages()) {
            QVPSoundMessageServerFormats offer;
            if (ssTypeOf(message) == kQVPSoundMessageServerFormats && ssDecodeAs(message, offer))
                formats = offer.m_formats;
        }
        return formats;
    }

    // Answers with the offered formats at these positions, in this order.
    void choose(std::vector<size_t> positions, QVPSoundServer* server = nullptr, QVPSoundTestSink* sink = nullptr)
    {
        NSmartPtr<NArray> offer = lastOffer(sink);
        ASSERT_TRUE(offer);
        NSmartPtr<NMutableArray> chosen;
        NMutableArray::create(chosen);
        for (size_t position : positions)
            chosen->addObject(offer->objectAtIndexNoRetain(position));
        QVPSoundMessageClientFormats message(0, chosen);
        send(server ? server : m_server.get(), &message);
    }

    std::vector<QVPSoundMessageSample*> samples(QVPSoundTestSink* sink = nullptr)
    {
        m_decoded.clear();
        std::vector<QVPSoundMessageSample*> out;
        for (const std::vector<uint8_t>& message : (sink ? sink : m_sink.get())->messages()) {
            if (ssTypeOf(message) != kQVPSoundMessageSample)
                continue;
            NSmartPtr<QVPSoundMessageSample> sample = NMakeObject<QVPSoundMessageSample>();
            EXPECT_TRUE(ssDecodeAs(message, *sample));
            m_decoded.push_back(sample);
            out.push_back(sample.get());
        }
        return out;
    }

    std::vector<std::string> errors(QVPSoundTestSink* sink = nullptr)
    {
        std::vector<std::string> out;
        for (const std::vector<uint8_t>& message : (sink ? sink : m_sink.get())->messages()) {
            QVPSoundMessageError error;
            if (ssTypeOf(message) == kQVPSoundMessageError && ssDecodeAs(message, error))
                out.push_back(std::to_string(error.m_code) + " " + error.m_text->stdString());
        }
        return out;
    }

    // Runs capture slices and waits until the streaming thread has handled
    // every block they queued, or sleeps until more complete a packet.
    void runSlices(uint32_t slices, QVPSoundServer* server = nullptr)
    {
        ASSERT_TRUE(m_audio->runSlicesForTesting(slices));
        settle(server ? server : m_server.get());
    }

    static void settle(QVPSoundServer* server)
    {
        NSmartPtr<QVPAudioInProxy> proxy;
        server->copyProxy(proxy);
        if (!proxy)
            return;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!proxy->isSettledForTesting() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The thread pops and processes under the module's mutex: taking it
        // waits for the block in hand.
        (void)server->state();
    }

    size_t sampleCountNow() { return samples().size(); }

    soundtest::CaptureRig m_rig;
    NSmartPtr<vmac::AudioSystem> m_audio;
    NSmartPtr<QVPSoundSwitcher> m_switcher;
    NSmartPtr<QVPAudioInSplitter> m_splitter;
    NSmartPtr<QVPSoundTestServer> m_server;
    NSmartPtr<QVPSoundTestSink> m_sink;
    NSmartPtr<QVPSoundTestServer> m_other;
    NSmartPtr<QVPSoundTestSink> m_otherSink;
    std::atomic<int64_t> m_now { 10000000 };
    std::vector<NSmartPtr<QVPSoundMessageSample>> m_decoded;
};


TEST_F(QVPSoundServerTest, TakesSoundChannelsOnly)
{
    struct Case {
        const char* name;
        bool accepted;
    } cases[] = { { "SOUND", true }, { "SOUND1", true }, { "SOUN", false }, { "sound", false }, { "VIDEO", false },
        { "", false } };
    for (const Case& c : cases) {
        NSmartPtr<NData> name;
        NData::withBytes(c.name, strlen(c.name), name);
        NSmartPtr<QVPSoundServer> server = NMakeObject<QVPSoundServer>();
        EXPECT_EQ(server->acceptsChannel(7, name), c.accepted) << c.name;
        EXPECT_EQ(server->channel(), c.accepted ? 7 : -1) << c.name;
    }
    EXPECT_TRUE(m_server->requiresRemoteControl());
}

TEST_F(QVPSoundServerTest, TheOfferListsAACOpusThenPCM)
{
    hello();
    NSmartPtr<NArray> offer = lastOffer();
    ASSERT_TRUE(offer);
    std::vector<std::string> texts;
    for (uint64_t i = 0; i < offer->count(); ++i)
        texts.push_back(ssFormatText(NCast<NMediaType>(offer->objectAtIndexNoRetain(i))));
    EXPECT_EQ(texts,
        (std::vector<std::string> { "aac 2/44100/16", "opus 2/48000/16", "pcm 2/48000/32", "pcm 2/48000/16",
            "pcm 2/44100/32", "pcm 2/44100/16", "pcm 2/96000/32", "pcm 2/96000/16" }));
    QVPSoundMessageServerFormats message;
    ASSERT_TRUE(ssDecodeAs(m_sink->messages().back(), message));
    EXPECT_EQ(message.m_version, 2);
    ASSERT_EQ(message.m_supportedMessages.count, 1u);
    EXPECT_EQ(message.m_supportedMessages.items[0], 8);
    // The offer opens the capture: the output is switched from now on.
    EXPECT_EQ(m_switcher->users(), 1);
    EXPECT_EQ(m_server->state(), 0);
}

TEST_F(QVPSoundServerTest, OpusFirstStreamsOpus)
{
    hello();
    choose({ 1, 3 });
    ASSERT_EQ(m_server->state(), 1);
    runSlices(12);
    std::vector<QVPSoundMessageSample*> sent = samples();
    ASSERT_GE(sent.size(), 4u);
    NSmartPtr<NOpusDecoder> decoder = NMakeObject<NOpusDecoder>();
    for (QVPSoundMessageSample* sample : sent) {
        EXPECT_EQ(sample->m_formatIndex, 0);
        ASSERT_TRUE(sample->m_codec);
        EXPECT_EQ(sample->m_codec->stdString(), "opus");
        EXPECT_GE(sample->m_encodeTime, 0);
        EXPECT_GT(sample->m_sample->length(), 2u);
    }
    EXPECT_EQ(m_server->formatIndex(), 0);
    EXPECT_EQ(m_server->historyCount(), sent.size());
}

TEST_F(QVPSoundServerTest, AFormatNoEncoderTakesFallsToTheNext)
{
    // The machine has no AAC codec component: the AAC encoder still lists
    // its type, so AAC is offered, but it cannot be set up.
    TearDown();
    setUpMachine(R"({"codecs": {"audioEncoders": []}})");
    hello();
    NSmartPtr<NArray> offer = lastOffer();
    ASSERT_TRUE(offer);
    ASSERT_EQ(ssFormatText(NCast<NMediaType>(offer->objectAtIndexNoRetain(0))), "aac 2/44100/16");
    ASSERT_EQ(ssFormatText(NCast<NMediaType>(offer->objectAtIndexNoRetain(3))), "pcm 2/48000/16");
    choose({ 0, 3 });
    ASSERT_EQ(m_server->state(), 1);
    EXPECT_EQ(m_server->formatIndex(), 1);
    runSlices(3);
    std::vector<QVPSoundMessageSample*> sent = samples();
    ASSERT_EQ(sent.size(), 3u);
    for (QVPSoundMessageSample* sample : sent) {
        EXPECT_EQ(sample->m_formatIndex, 1);
        EXPECT_EQ(sample->m_encodeTime, 0);
        EXPECT_FALSE(sample->m_codec);
        // 512 frames of 2 channels of 16 bits, converted from 32 bits.
        EXPECT_EQ(sample->m_sample->length(), 2048u);
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(QVPSoundServerTest, BadAnswersGetTheErrorText)
{
    struct Case {
        const char* name;
        bool helloFirst;
        bool notOffered;
    } cases[] = {
        { "a format not in the offer", true, true },
        { "formats before any offer", false, false },
    };
    for (const Case& c : cases) {
        NSmartPtr<QVPSoundTestSink> sink;
        NSmartPtr<QVPSoundTestServer> server = makeServer(sink);
        if (c.helloFirst)
            hello(2, server);
        NSmartPtr<NMediaType> format;
        NMediaType::createPCM(2, c.notOffered ? 22050 : 48000, 16, format);
        NSmartPtr<NMutableArray> list;
        NMutableArray::withObject(format, list);
        QVPSoundMessageClientFormats message(0, list);
        send(server, &message);
        EXPECT_EQ(errors(sink), (std::vector<std::string> { "-1 Failed to start audio" })) << c.name;
        EXPECT_EQ(server->state(), 0) << c.name;
        EXPECT_FALSE(server->hasThread()) << c.name;
        EXPECT_TRUE(server->failures().empty()) << c.name;
        server->stop();
    }

    // No loopback device: no offer, the device error.
    m_audio->removeDeviceForTesting(m_audio->deviceWithUID("BlackHole2ch_UID"));
    hello();
    EXPECT_FALSE(lastOffer());
    EXPECT_EQ(errors(), (std::vector<std::string> { "-1 Failed to init sound device" }));
}

TEST_F(QVPSoundServerTest, SilenceIsSkippedAfterFiveSeconds)
{
    playSine(false);
    hello();
    choose({ 3 });
    int64_t start = m_now.load();
    struct Step {
        int64_t at;
        bool sine;
        bool sent;
        const char* name;
    } steps[] = {
        { 0, false, true, "silence starts" },
        { 5000000, false, true, "exactly five seconds" },
        { 5000001, false, false, "past five seconds" },
        { 9000000, false, false, "still silent" },
        { 9000001, true, true, "sound ends the skipping" },
        { 9000002, false, true, "silence starts over" },
    };
    NLogCapture log;
    size_t before = 0;
    for (const Step& step : steps) {
        m_now = start + step.at;
        playSine(step.sine);
        runSlices(1);
        size_t count = sampleCountNow();
        EXPECT_EQ(count - before, step.sent ? 1u : 0u) << step.name;
        before = count;
    }
    EXPECT_TRUE(log.contains("silence skip begin"));
    EXPECT_TRUE(log.contains("silence skip end"));
}

TEST_F(QVPSoundServerTest, AcknowledgementsAndTheViewersBuffer)
{
    hello();
    choose({ 3 });
    runSlices(4);
    std::vector<QVPSoundMessageSample*> sent = samples();
    ASSERT_EQ(sent.size(), 4u);
    ASSERT_EQ(m_server->historyCount(), 4u);
    double third = sent[2]->m_sample->timeStamp();
    double first = sent[0]->m_sample->timeStamp();

    NLogCapture log;
    QVPSoundMessageSampleAck ack(third, 3000000);
    send(m_server, &ack);
    EXPECT_EQ(m_server->historyCount(), 1u);
    EXPECT_EQ(log.text().find("MISSING ACK") != std::string::npos, true);
    // Older than the oldest entry left: nothing changes.
    QVPSoundMessageSampleAck past(first, 0);
    send(m_server, &past);
    EXPECT_EQ(m_server->historyCount(), 1u);

    // 3 s buffered when the acknowledgement came: dropped until 1 s later.
    int64_t acked = m_now.load();
    struct Step {
        int64_t after;
        bool sent;
    } steps[] = { { 0, false }, { 999999, false }, { 1000000, true }, { 1500000, true } };
    size_t before = sampleCountNow();
    for (const Step& step : steps) {
        m_now = acked + step.after;
        runSlices(1);
        size_t count = sampleCountNow();
        EXPECT_EQ(count - before, step.sent ? 1u : 0u) << step.after;
        before = count;
    }
    EXPECT_TRUE(m_server->failures().empty());
}

TEST_F(QVPSoundServerTest, AnAcknowledgementBeforeStreamingIsIgnored)
{
    QVPSoundMessageSampleAck ack(1.0, 5);
    send(m_server, &ack);
    QVPSoundMessageTrainingAck trainingAck(1, 2);
    send(m_server, &trainingAck);
    // Not read at all before streaming: fields missing make no failure.
    const std::vector<uint8_t> incomplete[] = { { 0x00, 0x08 }, { 0x00, 0x08, 0x14, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F },
        { 0x00, 0x0c }, { 0x00, 0x0c, 0x10, 0x02 } };
    for (const std::vector<uint8_t>& message : incomplete) {
        std::vector<uint8_t> framed = concat(zigzag(int64_t(message.size())), message);
        EXPECT_EQ(m_server->onChannelData(1, framed.data(), framed.size()).m_code, 0);
    }
    EXPECT_TRUE(m_server->failures().empty());
    EXPECT_TRUE(m_sink->messages().empty());

    // While streaming they are read, and one that lacks a field fails.
    hello();
    choose({ 3 });
    for (const std::vector<uint8_t>& message : incomplete) {
        std::vector<uint8_t> framed = concat(zigzag(int64_t(message.size())), message);
        EXPECT_EQ(m_server->onChannelData(1, framed.data(), framed.size()).m_code, 0);
    }
    EXPECT_EQ(m_server->failures(), (std::vector<int32_t> { -9, -9, -9, -9 }));
}

TEST_F(QVPSoundServerTest, TypesTheHostDoesNotTakeAreRefused)
{
    NLogCapture log;
    for (uint8_t type : { 1, 3, 5, 7, 9 }) {
        std::vector<uint8_t> message = { 0x00, uint8_t(type * 2) };
        std::vector<uint8_t> framed = concat(zigzag(2), message);
        EXPECT_EQ(m_server->onChannelData(1, framed.data(), framed.size()).m_code, 0);
    }
    EXPECT_EQ(m_server->failures(), (std::vector<int32_t> { -1, -1, -1, -1, -1 }));
    EXPECT_TRUE(log.contains("unknown audio message 7!"));
    // A hello without its version is a decoding failure.
    std::vector<uint8_t> framed = concat(zigzag(2), { 0x00, 0x00 });
    EXPECT_EQ(m_server->onChannelData(1, framed.data(), framed.size()).m_code, 0);
    EXPECT_EQ(m_server->failures().back(), -9);
}

TEST_F(QVPSoundServerTest, ReinitAndASecondHelloStartOver)
{
    for (int round = 0; round < 2; ++round) {
        hello();
        choose({ 1 });
        runSlices(4);
        ASSERT_TRUE(m_server->hasThread());
        size_t offers = 0;
        for (const std::vector<uint8_t>& message : m_sink->messages())
            offers += ssTypeOf(message) == kQVPSoundMessageServerFormats;
        if (round == 0) {
            QVPSoundMessageReinit reinit;
            send(m_server, &reinit);
        } else {
            hello();
        }
        EXPECT_EQ(m_server->state(), 0);
        EXPECT_FALSE(m_server->hasThread());
        EXPECT_FALSE(m_sink->closed());
        EXPECT_EQ(m_server->historyCount(), 0u);
        size_t after = 0;
        for (const std::vector<uint8_t>& message : m_sink->messages())
            after += ssTypeOf(message) == kQVPSoundMessageServerFormats;
        EXPECT_EQ(after, offers + 1);
        // The new offer is whole again: the encoder was dropped before it.
        EXPECT_EQ(lastOffer()->count(), 8u);
        NSmartPtr<NString> codec;
        m_server->copyCodecName(codec);
        EXPECT_FALSE(codec);
        EXPECT_EQ(m_switcher->users(), 1);
    }
    // A PCM choice after an encoded stream carries no codec name.
    choose({ 3 });
    runSlices(2);
    std::vector<QVPSoundMessageSample*> sent = samples();
    ASSERT_FALSE(sent.empty());
    EXPECT_FALSE(sent.back()->m_codec);
    EXPECT_TRUE(m_server->failures().empty());
}

TEST_F(QVPSoundServerTest, StoppingBeforeTheFirstBlockIsQuiet)
{
    hello();
    choose({ 1 });
    ASSERT_TRUE(m_server->hasThread());
    m_server->stop();
    EXPECT_TRUE(errors().empty());
    EXPECT_TRUE(m_sink->closed());
    EXPECT_FALSE(m_server->hasAudioIn());
    EXPECT_EQ(m_switcher->users(), 0);
}

TEST_F(QVPSoundServerTest, ACaptureFormatChangeRenegotiatesForVersionTwo)
{
    struct Case {
        int64_t version;
        int32_t status;
        bool restarts;
    } cases[] = { { 2, -4100, true }, { 3, kNResultQVPSoundRestart, true }, { 1, -4100, false }, { 2, -1, false } };
    for (const Case& c : cases) {
        NSmartPtr<QVPSoundTestSink> sink;
        NSmartPtr<QVPSoundTestServer> server = makeServer(sink);
        hello(c.version, server);
        choose({ 1 }, server, sink);
        ASSERT_TRUE(server->hasThread());
        m_splitter->onBaseStatus(nullptr, c.status);
        auto offers = [&sink] {
            size_t n = 0;
            for (const std::vector<uint8_t>& message : sink->messages())
                n += ssTypeOf(message) == kQVPSoundMessageServerFormats;
            return n;
        };
        if (c.restarts) {
            EXPECT_TRUE(NMainRunLoop::shared()->runUntil([&] { return offers() == 2; }, 2.0)) << c.status;
            EXPECT_EQ(server->state(), 0);
            EXPECT_TRUE(errors(sink).empty());
        } else {
            EXPECT_TRUE(NMainRunLoop::shared()->runUntil([&] { return !errors(sink).empty(); }, 2.0)) << c.status;
            EXPECT_EQ(errors(sink), (std::vector<std::string> { std::to_string(c.status) + " Audio processing error" }));
            EXPECT_EQ(offers(), 1u);
        }
        server->stop();
        // A restart queued for a stopped module does nothing.
        NMainRunLoop::shared()->runFor(0.01);
    }
}

TEST_F(QVPSoundServerTest, ASilentViewerCannotGrowTheHost)
{
    hello();
    choose({ 3 });
    // In steps the streaming thread keeps up with (its queue holds 2 s);
    // past twice the history's limit, so its entries have moved to the
    // front of their array once.
    for (int i = 0; i < 21; ++i)
        runSlices(100);
    EXPECT_EQ(m_server->historyCount(), QVPSoundServer::kMaxHistory);
    std::vector<QVPSoundMessageSample*> sent = samples();
    ASSERT_EQ(sent.size(), 2100u);
    // The history still holds the newest samples in order: an
    // acknowledgement of the tenth newest leaves nine, of the newest none.
    {
        NLogCapture log;
        QVPSoundMessageSampleAck tenth(sent[2090]->m_sample->timeStamp(), 0);
        send(m_server, &tenth);
        EXPECT_EQ(m_server->historyCount(), 9u);
        QVPSoundMessageSampleAck newest(sent[2099]->m_sample->timeStamp(), 0);
        send(m_server, &newest);
        EXPECT_EQ(m_server->historyCount(), 0u);
        const std::string& text = log.text();
        size_t missing = 0;
        for (size_t at = text.find("MISSING ACK"); at != std::string::npos; at = text.find("MISSING ACK", at + 1))
            ++missing;
        EXPECT_EQ(missing, size_t(QVPSoundServer::kMaxHistory - 2));
        EXPECT_EQ(text.find("without history"), std::string::npos);
    }

    // The queue between capture and streaming thread keeps at most 2 s.
    NSmartPtr<QVPAudioInProxy> proxy = NMakeObject<QVPAudioInProxy>();
    NSmartPtr<NMediaType> type;
    NMediaType::createPCM(2, 48000, 16, type);
    std::vector<uint8_t> bytes(480 * 4, 1);
    for (int i = 0; i < 500; ++i) {
        NSmartPtr<NMediaSample> block;
        NMediaSample::createWithBytes(type, bytes.data(), bytes.size(), 0, nullptr, i * 0.01, block);
        proxy->onSample(nullptr, block);
    }
    EXPECT_LE(proxy->queuedCount(), 201u);
    EXPECT_GE(proxy->queuedCount(), 199u);
    EXPECT_EQ(proxy->droppedCount(), 500u - proxy->queuedCount());
    NSmartPtr<NMediaSample> oldest;
    EXPECT_EQ(proxy->popSample(oldest), 0);
    ASSERT_TRUE(oldest);
    EXPECT_GT(oldest->timeStamp(), 2.9);
}

TEST_F(QVPSoundServerTest, TwoChannelsShareTheCapture)
{
    m_other = makeServer(m_otherSink);
    hello();
    hello(2, m_other);
    EXPECT_EQ(m_switcher->users(), 2);
    choose({ 1 });
    choose({ 3 }, m_other, m_otherSink);
    ASSERT_TRUE(m_audio->runSlicesForTesting(6));
    settle(m_server);
    settle(m_other);
    EXPECT_FALSE(samples().empty());
    EXPECT_EQ(samples(m_otherSink).size(), 6u);
    m_server->stop();
    EXPECT_EQ(m_switcher->users(), 1);
    ASSERT_TRUE(m_audio->runSlicesForTesting(2));
    settle(m_other);
    EXPECT_EQ(samples(m_otherSink).size(), 8u);
    m_other->stop();
    EXPECT_EQ(m_switcher->users(), 0);
    EXPECT_EQ(soundtest::defaultOutputUID(), "BuiltInSpeakerDevice");
}

namespace {

// The viewer's end of a protocol server in multichannel mode: what arrives
// on each channel collects in a sink of its own, the open results apart.
class SoundChannelViewer {
public:
    explicit SoundChannelViewer(qvpservertest::ServerConnection& connection)
        : m_connection(connection)
    {
    }

    bool start()
    {
        using qvpservertest::versionBody;
        if (m_connection.hello("QVP001.004.000") != m_connection.frame(1, versionBody("QVP001.004.000")))
            return false;
        m_connection.m_framing = qvpservertest::Framing::Varint;
        m_connection.m_server->setAdmissionForTesting(true, true, false);
        // The last message before the packets start.
        return m_connection.sendCommand(QVPCmd_StartMultichannel);
    }
    bool sendData(int64_t channel, const std::vector<uint8_t>& payload)
    {
        std::vector<uint8_t> packet = concat(concat({ 0x00 }, zigzag(channel)), zigzag(int64_t(payload.size())));
        return m_connection.send(concat(packet, payload));
    }
    bool openChannel(int64_t channel, const std::string& name)
    {
        std::vector<uint8_t> body = concat(zigzag(channel), zigzag(int64_t(name.size())));
        body.insert(body.end(), name.begin(), name.end());
        return sendData(0, qvpservertest::varintFrame(QVPCmd_OpenChannel, body));
    }
    bool closeChannel(int64_t channel)
    {
        return sendData(0, qvpservertest::varintFrame(QVPCmd_CloseChannel, zigzag(channel)));
    }
    bool send(int64_t channel, MDataCoding* message)
    {
        std::vector<uint8_t> bytes = ssEncoded(message);
        return sendData(channel, concat(zigzag(int64_t(bytes.size())), bytes));
    }
    // Reads what arrives until `done` holds or the time is up.
    bool readUntil(const std::function<bool()>& done, double seconds = 10.0)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::string more = nettest::receiveUntil(
                m_connection.m_viewer.socket, [](const std::string& got) { return !got.empty(); }, 0.05);
            m_bytes.insert(m_bytes.end(), more.begin(), more.end());
            parse();
        }
        return true;
    }
    QVPSoundTestSink* sink(int64_t channel)
    {
        NSmartPtr<QVPSoundTestSink>& sink = m_sinks[channel];
        if (!sink)
            sink = NMakeObject<QVPSoundTestSink>();
        return sink.get();
    }
    // (channel, status) of every QVPCmd_OpenChannelResult so far.
    std::vector<std::pair<int64_t, int64_t>> m_openResults;

private:
    void parse()
    {
        for (;;) {
            QVPMultichannelPacket packet;
            if (QVPParseMultichannelPacket(m_bytes.data(), m_bytes.size(), packet).failed())
                break;
            if (packet.type == QVPC_ChannelData && packet.channel == 0)
                m_zero.insert(m_zero.end(), packet.payload, packet.payload + packet.length);
            else if (packet.type == QVPC_ChannelData)
                (void)sink(packet.channel)->write(packet.payload, packet.length);
            m_bytes.erase(m_bytes.begin(), m_bytes.begin() + long(packet.size));
        }
        for (;;) {
            QVPChannelZeroMessage message;
            if (QVPParseChannelZeroMessage(QVPChannelZeroFraming::Varint, m_zero.data(), m_zero.size(), message)
                    .failed())
                break;
            if (message.type == QVPCmd_OpenChannelResult) {
                NByteReader reader { message.body, message.length, 0 };
                int64_t channel = 0, status = 0;
                if (reader.readVarint(&channel).ok() && reader.readVarint(&status).ok())
                    m_openResults.emplace_back(channel, status);
            }
            m_zero.erase(m_zero.begin(), m_zero.begin() + long(message.size));
        }
    }

    qvpservertest::ServerConnection& m_connection;
    std::vector<uint8_t> m_bytes;
    std::vector<uint8_t> m_zero;
    std::map<int64_t, NSmartPtr<QVPSoundTestSink>> m_sinks;
};

size_t ssCountOf(QVPSoundTestSink* sink, uint8_t type)
{
    size_t n = 0;
    for (const std::vector<uint8_t>& message : sink->messages())
        n += ssTypeOf(message) == type;
    return n;
}

} // namespace

// Two sound channels of one connection, through the protocol server: each
// is answered on its own number by a module of its own, whether the first
// was idle or streaming when the second opened, and closing one leaves the
// other's stream running.
TEST_F(QVPSoundServerTest, EachSoundChannelIsAnsweredOnItsOwnNumber)
{
    struct Case {
        const char* name;
        const char* secondName;
        bool firstStreams;
        bool closeFirst;
    };
    const Case cases[] = {
        { "first idle", "SOUND", false, false },
        { "first streaming", "SOUND2", true, false },
        { "first streaming, then closed", "SOUND", true, true },
    };
    constexpr int64_t kFirst = 3;
    constexpr int64_t kSecond = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVPTestHostOptions options;
        options.mode = QVPServer::ModeQuickConnect;
        qvpservertest::ServerConnection connection(options);
        ASSERT_TRUE(connection.m_ok);
        SoundChannelViewer viewer(connection);
        ASSERT_TRUE(viewer.start());
        // The modules the server made, in the order their channels opened;
        // each captures from this test's machine.
        std::vector<NSmartPtr<QVPSoundServer>> modules;
        auto open = [&](int64_t channel, const char* name) {
            size_t before = viewer.m_openResults.size();
            ASSERT_TRUE(viewer.openChannel(channel, name));
            ASSERT_TRUE(viewer.readUntil([&] { return viewer.m_openResults.size() > before; }));
            EXPECT_EQ(viewer.m_openResults.back(), std::make_pair(channel, int64_t(0)));
            for (const NSmartPtr<QVPServerModule>& module : connection.m_server->modules()) {
                auto* sound = NCast<QVPSoundServer>(module.get());
                if (!sound || sound->channel() != channel)
                    continue;
                sound->setSplitterForTesting(m_splitter);
                modules.push_back(sound);
            }
        };
        auto helloOn = [&](int64_t channel) {
            QVPSoundMessageClientHello message(2);
            ASSERT_TRUE(viewer.send(channel, &message));
            ASSERT_TRUE(viewer.readUntil([&] { return bool(lastOffer(viewer.sink(channel))); }));
        };
        auto streamOn = [&](int64_t channel, QVPSoundServer* module) {
            NSmartPtr<NArray> offer = lastOffer(viewer.sink(channel));
            ASSERT_TRUE(offer);
            NSmartPtr<NMutableArray> chosen;
            NMutableArray::create(chosen);
            chosen->addObject(offer->objectAtIndexNoRetain(3));
            QVPSoundMessageClientFormats message(0, chosen);
            ASSERT_TRUE(viewer.send(channel, &message));
            ASSERT_TRUE(qvpservertest::waitUntil([&] { return module->state() == 1; }));
        };
        // Runs capture slices and reads until each streaming module's
        // samples have arrived on its own channel.
        auto play = [&](uint32_t slices, std::vector<std::pair<int64_t, QVPSoundServer*>> streams) {
            std::vector<size_t> before;
            for (auto& stream : streams)
                before.push_back(samples(viewer.sink(stream.first)).size());
            ASSERT_TRUE(m_audio->runSlicesForTesting(slices));
            for (auto& stream : streams)
                settle(stream.second);
            for (size_t i = 0; i < streams.size(); ++i) {
                QVPSoundTestSink* sink = viewer.sink(streams[i].first);
                EXPECT_TRUE(viewer.readUntil([&] { return samples(sink).size() >= before[i] + slices; }))
                    << "channel " << streams[i].first;
            }
        };

        open(kFirst, "SOUND");
        ASSERT_EQ(modules.size(), 1u);
        if (c.firstStreams) {
            helloOn(kFirst);
            streamOn(kFirst, modules[0]);
            play(2, { { kFirst, modules[0] } });
        }
        open(kSecond, c.secondName);
        // A module of its own, not the first one taken again.
        ASSERT_EQ(modules.size(), 2u);
        EXPECT_NE(modules[0].get(), modules[1].get());
        EXPECT_EQ(modules[0]->channel(), kFirst);

        helloOn(kSecond);
        EXPECT_EQ(ssCountOf(viewer.sink(kSecond), kQVPSoundMessageServerFormats), 1u);
        EXPECT_EQ(ssCountOf(viewer.sink(kFirst), kQVPSoundMessageServerFormats), c.firstStreams ? 1u : 0u);
        EXPECT_EQ(modules[0]->state(), c.firstStreams ? 1 : 0);
        if (!c.firstStreams) {
            helloOn(kFirst);
            EXPECT_EQ(ssCountOf(viewer.sink(kFirst), kQVPSoundMessageServerFormats), 1u);
            EXPECT_EQ(ssCountOf(viewer.sink(kSecond), kQVPSoundMessageServerFormats), 1u);
            streamOn(kFirst, modules[0]);
        }
        streamOn(kSecond, modules[1]);
        play(3, { { kFirst, modules[0] }, { kSecond, modules[1] } });
        if (c.closeFirst) {
            ASSERT_TRUE(viewer.closeChannel(kFirst));
            ASSERT_TRUE(qvpservertest::waitUntil([&] { return connection.m_server->modules().size() == 1; }));
            EXPECT_EQ(modules[0]->state(), 0);
            play(2, { { kSecond, modules[1] } });
            EXPECT_EQ(m_switcher->users(), 1);
        }
        EXPECT_TRUE(errors(viewer.sink(kFirst)).empty());
        EXPECT_TRUE(errors(viewer.sink(kSecond)).empty());
        connection.m_host->close();
        EXPECT_EQ(m_switcher->users(), 0);
    }
}

TEST_F(QVPSoundServerTest, NewFormatsWhileStreamingChangeThePipeSafely)
{
    hello();
    choose({ 1 });
    runSlices(6);
    ASSERT_FALSE(samples().empty());
    EXPECT_EQ(samples().back()->m_codec->stdString(), "opus");
    size_t before = sampleCountNow();
    // PCM now: the running thread ends before the encoder goes.
    choose({ 4, 1 });
    ASSERT_EQ(m_server->state(), 1);
    EXPECT_EQ(m_server->formatIndex(), 0);
    runSlices(2);
    std::vector<QVPSoundMessageSample*> sent = samples();
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_FALSE(sent.back()->m_codec);
    EXPECT_EQ(sent.back()->m_encodeTime, 0);
    EXPECT_EQ(m_switcher->users(), 1);
    EXPECT_TRUE(errors().empty());
}

// An Opus channel sleeps through the capture blocks that cannot complete a
// packet and handles them with the one that does: every packet still leaves
// with the block that completes it, no block is lost, and the thread wakes
// for about every other 512-frame block instead of for each.
TEST_F(QVPSoundServerTest, OpusPacketsLeaveWithTheBlockThatCompletesThem)
{
    hello();
    choose({ 1 });
    ASSERT_EQ(m_server->state(), 1);
    NSmartPtr<QVPAudioInProxy> proxy;
    m_server->copyProxy(proxy);
    ASSERT_TRUE(proxy);
    constexpr uint64_t kBlocks = 15;
    uint64_t heldAfter = 0;
    for (uint64_t block = 1; block <= kBlocks; ++block) {
        SCOPED_TRACE(block);
        runSlices(1);
        EXPECT_EQ(sampleCountNow(), block * 512 / 960);
        uint64_t handled = m_server->handledBlocksForTesting();
        uint64_t held = proxy->heldBlocksForTesting();
        EXPECT_EQ(handled + held, block);
        EXPECT_LE(held, 1u);
        heldAfter += held ? 1 : 0;
    }
    ASSERT_FALSE(samples().empty());
    EXPECT_EQ(samples().back()->m_codec->stdString(), "opus");
    EXPECT_EQ(m_server->historyCount(), kBlocks * 512 / 960);
    // 8 packets of 15 blocks: 7 blocks waited for the next (6 allows for the
    // first block reaching the queue before the thread first slept).
    EXPECT_GE(heldAfter, 6u);
    EXPECT_EQ(proxy->droppedCount(), 0u);
}

// A wait for so many bytes sleeps through the blocks that hold fewer,
// counting them as held, and ends with the block that reaches the count, a
// status or a wake-up.
TEST(QVPAudioInProxy, AWaitForBytesSleepsThroughShortBlocks)
{
    NSmartPtr<NMediaType> type;
    NMediaType::createPCM(2, 48000, 16, type);
    std::vector<uint8_t> bytes(512 * 4, 1);
    NSmartPtr<NMediaSample> block;
    NMediaSample::createWithBytes(type, bytes.data(), bytes.size(), 0, nullptr, 1.0, block);
    struct Case {
        const char* name;
        void (*end)(QVPAudioInProxy*, NMediaSample*);
    };
    const Case cases[] = {
        { "the third block", [](QVPAudioInProxy* p, NMediaSample* b) { p->onSample(nullptr, b); } },
        { "a status", [](QVPAudioInProxy* p, NMediaSample*) { p->onStatus(nullptr, -4100); } },
        { "a wake-up", [](QVPAudioInProxy* p, NMediaSample*) { p->wake(); } },
    };
    auto waitFor = [](auto condition) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return condition();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<QVPAudioInProxy> proxy = NMakeObject<QVPAudioInProxy>();
        NMutexInlineRec held;
        std::atomic<bool> returned { false };
        // A block is already queued: too few bytes, so the wait begins.
        proxy->onSample(nullptr, block);
        std::thread streaming([&] {
            held.lock();
            proxy->waitForBlock(held, 3 * bytes.size() - 1);
            returned = true;
            held.unlock();
        });
        ASSERT_TRUE(waitFor([&] { return proxy->heldBlocksForTesting() == 1; }));
        EXPECT_TRUE(proxy->isSettledForTesting());
        proxy->onSample(nullptr, block);
        EXPECT_EQ(proxy->heldBlocksForTesting(), 2u);
        EXPECT_FALSE(returned);
        c.end(proxy, block);
        EXPECT_TRUE(waitFor([&] { return returned.load(); }));
        EXPECT_EQ(proxy->heldBlocksForTesting(), 0u);
        // A wait that missed its wake-up is ended here, so the test ends.
        proxy->wake();
        streaming.join();
        EXPECT_GE(proxy->queuedCount(), 2u);
    }
}

// The streaming thread's wait on its proxy lets go of the module's mutex, and
// never misses what came before it began (a queued block, a status, a
// wake-up) or what comes while it waits.
TEST(QVPAudioInProxy, AWaitMissesNothing)
{
    NSmartPtr<NMediaType> type;
    NMediaType::createPCM(2, 48000, 16, type);
    std::vector<uint8_t> bytes(512 * 4, 1);
    NSmartPtr<NMediaSample> block;
    NMediaSample::createWithBytes(type, bytes.data(), bytes.size(), 0, nullptr, 1.0, block);
    enum class When { Before, While };
    struct Case {
        const char* name;
        When when;
        void (*what)(QVPAudioInProxy*, NMediaSample*);
    };
    const Case cases[] = {
        { "a block queued before", When::Before, [](QVPAudioInProxy* p, NMediaSample* b) { p->onSample(nullptr, b); } },
        { "a status before", When::Before, [](QVPAudioInProxy* p, NMediaSample*) { p->onStatus(nullptr, -4100); } },
        { "a wake-up before", When::Before, [](QVPAudioInProxy* p, NMediaSample*) { p->wake(); } },
        { "a block while waiting", When::While, [](QVPAudioInProxy* p, NMediaSample* b) { p->onSample(nullptr, b); } },
        { "a status while waiting", When::While, [](QVPAudioInProxy* p, NMediaSample*) { p->onStatus(nullptr, -1); } },
        { "a wake-up while waiting", When::While, [](QVPAudioInProxy* p, NMediaSample*) { p->wake(); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<QVPAudioInProxy> proxy = NMakeObject<QVPAudioInProxy>();
        NMutexInlineRec held;
        std::atomic<bool> waiting { false };
        std::atomic<bool> returned { false };
        if (c.when == When::Before)
            c.what(proxy, block);
        std::thread streaming([&] {
            held.lock();
            waiting = true;
            proxy->waitForBlock(held);
            returned = true;
            held.unlock();
        });
        auto waitFor = [](std::atomic<bool>& flag) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!flag && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return flag.load();
        };
        if (c.when == When::While) {
            ASSERT_TRUE(waitFor(waiting));
            // Waiting, and without the module's mutex.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(returned);
            if (held.tryLock())
                held.unlock();
            else
                ADD_FAILURE() << "the module's mutex is held while waiting";
            c.what(proxy, block);
        }
        EXPECT_TRUE(waitFor(returned));
        // A wait that missed its wake-up is ended here, so the test ends.
        proxy->wake();
        streaming.join();
    }
}

// A streaming thread that never runs out of blocks (its sending is slower
// than the sound, so the queue is always full) still lets the viewer's next
// message, the server's removal of its listeners and the channel's stop in
// between two blocks. Each is judged by what had happened when it returned:
// the capture was still running, with blocks queued. Without the turn the
// thread holds the module's mutex until the capture stops. A message now
// comes between two queued blocks instead of behind them all: new formats
// there end the busy thread and start the new pipe, which streams on.
TEST_F(QVPSoundServerTest, AThreadBehindTheSoundLetsTheOthersInBetweenBlocks)
{
    struct Row {
        const char* name;
        std::function<void(QVPSoundTestServer*, QVPSoundTestSink*)> act;
        bool streamsOn;
    };
    const Row rows[] = {
        { "a viewer's acknowledgement",
            [](QVPSoundTestServer* server, QVPSoundTestSink*) {
                QVPSoundMessageSampleAck ack(1.0, 0);
                send(server, &ack);
            },
            true },
        { "the viewer's new formats",
            [this](QVPSoundTestServer* server, QVPSoundTestSink* sink) { choose({ 4 }, server, sink); }, true },
        { "the removal of the failure listeners",
            [](QVPSoundTestServer* server, QVPSoundTestSink*) { server->removeFailureListeners(server); }, true },
        { "the stop", [](QVPSoundTestServer* server, QVPSoundTestSink*) { server->stop(); }, false },
    };
    // Long enough for any busy machine to let one waiting thread in; the
    // capture stops after it, so a thread that never lets go ends the test.
    constexpr auto kCaptureLimit = std::chrono::seconds(30);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NSmartPtr<QVPSoundTestSink> sink;
        NSmartPtr<QVPSoundTestServer> server = makeServer(sink);
        sink->setWriteDelay(std::chrono::milliseconds(2));
        playSine(true);
        hello(2, server);
        choose({ 3 }, server, sink);
        ASSERT_EQ(server->state(), 1);
        NSmartPtr<QVPAudioInProxy> proxy;
        server->copyProxy(proxy);
        ASSERT_TRUE(proxy);

        std::atomic<bool> stopCapture { false };
        std::atomic<bool> captureEnded { false };
        std::thread capture([&] {
            auto limit = std::chrono::steady_clock::now() + kCaptureLimit;
            while (!stopCapture && std::chrono::steady_clock::now() < limit)
                (void)m_audio->runSlicesForTesting(1);
            captureEnded = true;
        });
        // The thread is busy and its queue full.
        auto busy = std::chrono::steady_clock::now() + kCaptureLimit;
        while ((server->handledBlocksForTesting() < 3 || proxy->queuedCount() < 100)
            && std::chrono::steady_clock::now() < busy)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GE(server->handledBlocksForTesting(), 3u);
        EXPECT_GE(proxy->queuedCount(), 100u);

        row.act(server.get(), sink.get());
        EXPECT_FALSE(captureEnded.load()) << "it waited for the capture to stop";
        if (row.streamsOn) {
            EXPECT_EQ(server->state(), 1);
            EXPECT_TRUE(server->hasThread());
            size_t sent = samples(sink).size();
            auto more = std::chrono::steady_clock::now() + kCaptureLimit;
            while (samples(sink).size() < sent + 3 && !captureEnded && std::chrono::steady_clock::now() < more)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_GE(samples(sink).size(), sent + 3) << "the stream did not go on";
        }
        stopCapture = true;
        capture.join();
        server->stop();
        EXPECT_TRUE(sink->closed());
        EXPECT_TRUE(errors(sink).empty());
        EXPECT_TRUE(server->failures().empty());
    }
}
