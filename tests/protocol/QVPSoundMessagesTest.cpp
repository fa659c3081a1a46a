// The sound channel's nine messages: their exact bytes where the wire is
// fixed, a round trip of every class, and the decoding rules on absent and
// broken fields.

#include "protocol/QVPSoundMessages.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/text/NString.h"
#include "protocol/QVPChannelMessage.h"
#include "tests/transport/TransportTestSupport.h"

using transporttest::fromHex;
using transporttest::hex;

namespace {

std::string smEncodedHex(MDataCoding* message)
{
    QVPChannelMessageBuffer buffer;
    NResult result = buffer.encode(message);
    if (result.failed())
        return "error " + std::to_string(result.m_code);
    return hex(buffer.bytes(), buffer.length());
}

// Opens the bytes as a channel message of the expected type and decodes
// them into `message`: the decode's result. The bytes are copied to a buffer
// of their exact size so that a read past the end is seen.
int32_t smDecodeHex(const std::string& text, uint8_t expectedType, MDataCoding* message)
{
    std::vector<uint8_t> bytes = fromHex(text);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    NBinaryDecoder decoder;
    uint8_t type = 0xFF;
    NResult opened = QVPChannelMessageOpen(decoder, exact.get(), bytes.size(), type);
    if (opened.failed())
        return opened.m_code;
    EXPECT_EQ(type, expectedType);
    return message->decode(&decoder).m_code;
}

NSmartPtr<NMediaType> smPcm(int32_t channels, int32_t rate, int32_t bits)
{
    NSmartPtr<NMediaType> type;
    NMediaType::createPCM(channels, rate, bits, type);
    return type;
}

NSmartPtr<NMediaType> smEncoded(int32_t subType, int32_t rate)
{
    NSmartPtr<NMediaType> type = smPcm(2, rate, 16);
    NSmartPtr<NObject> copy;
    type->mutableCopy(copy);
    NCast<NMutableMediaType>(copy.get())->setSubType(subType);
    return NSmartPtr<NMediaType>(NCast<NMediaType>(copy.get()));
}

NSmartPtr<NArray> smFormatList()
{
    NSmartPtr<NMutableArray> list;
    NMutableArray::create(list);
    list->addObject(smEncoded(kNMediaTypeOpus, 48000));
    list->addObject(smPcm(2, 44100, 16));
    return NSmartPtr<NArray>(list.get());
}

NSmartPtr<NString> smText(const char* value)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(value, string);
    return string;
}

NSmartPtr<NMediaSample> smBlock(double timeStamp, std::vector<uint8_t> bytes)
{
    NSmartPtr<NMediaSample> sample;
    NMediaSample::createWithBytes(smPcm(2, 48000, 16), bytes.data(), bytes.size(), 0, nullptr, timeStamp, sample);
    return sample;
}

} // namespace

TEST(QVPSoundMessagesTest, FixedWireForms)
{
    QVPSoundMessageClientHello hello(2);
    QVPSoundMessageReinit reinit;
    QVPSoundMessageServerFormats noFormats(2, nullptr, std::vector<int64_t> { 8 }.data(), 1);
    NSmartPtr<NArray> empty;
    NArray::newEmpty(empty);
    QVPSoundMessageServerFormats emptyFormats(2, empty, std::vector<int64_t> { 8 }.data(), 1);
    QVPSoundMessageError error(-1, smText("x"));
    QVPSoundMessageError noText(-10113, nullptr);
    QVPSoundMessageSampleAck ack(0.5, 3);
    QVPSoundMessageTrainingAck trainingAck(1, 2);
    QVPSoundMessageTraining training(-1, nullptr);
    // PCM: encode time 0 and, with no codec name, no field 4.
    QVPSoundMessageSample pcmSample(1, smBlock(0.25, { 1, 2 }), 0, nullptr);
    QVPSoundMessageSample opusSample(0, smBlock(0.25, { 1, 2 }), 7, smText("opus"));

    struct Case {
        MDataCoding* message;
        const char* bytes;
    } cases[] = {
        { &hello, "00 00 10 04" },
        { &reinit, "00 10" },
        { &noFormats, "00 02 10 04 30 10" },
        { &emptyFormats, "00 02 10 04 30 10" },
        { &error, "00 0e 10 01 28 02 78" },
        { &noText, "00 0e 10 81 9e 01" },
        { &ack, "00 08 14 00 00 00 00 00 00 e0 3f 20 06" },
        { &trainingAck, "00 0c 10 02 20 04" },
        { &training, "00 0a 10 01" },
        // Field 2 nests the sample: flags 8, its time, its bytes. Keys are
        // zig-zag mapped like every other varint.
        { &pcmSample, "00 06 10 02 2c 1e 00 10 14 00 00 00 00 00 00 d0 3f 36 04 01 02 30 00" },
        { &opusSample,
            "00 06 10 00 2c 1e 00 10 14 00 00 00 00 00 00 d0 3f 36 04 01 02 30 0e 48 08 6f 70 75 73" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(smEncodedHex(c.message), c.bytes) << c.bytes;
}

TEST(QVPSoundMessagesTest, EveryClassReadsBackWhatItWrote)
{
    const int64_t supported[] = { 8, 4 };
    QVPSoundMessageServerFormats serverFormats(2, smFormatList(), supported, 2);
    QVPSoundMessageServerFormats serverBack;
    ASSERT_EQ(smDecodeHex(smEncodedHex(&serverFormats), 1, &serverBack), 0);
    EXPECT_EQ(serverBack.m_version, 2);
    ASSERT_TRUE(serverBack.m_formats);
    EXPECT_TRUE(serverBack.m_formats->isEqual(smFormatList()));
    ASSERT_EQ(serverBack.m_supportedMessages.count, 2u);
    EXPECT_EQ(serverBack.m_supportedMessages.items[0], 8);
    EXPECT_EQ(serverBack.m_supportedMessages.items[1], 4);

    QVPSoundMessageClientFormats clientFormats(0xFFFFFFFFu, smFormatList());
    QVPSoundMessageClientFormats clientBack;
    ASSERT_EQ(smDecodeHex(smEncodedHex(&clientFormats), 2, &clientBack), 0);
    EXPECT_EQ(clientBack.m_value, 0xFFFFFFFFu);
    EXPECT_TRUE(clientBack.m_formats->isEqual(smFormatList()));

    QVPSoundMessageSample sample(3, smBlock(1.0 / 3.0, { 9, 8, 7 }), 1234, smText("aac"));
    QVPSoundMessageSample sampleBack;
    ASSERT_EQ(smDecodeHex(smEncodedHex(&sample), 3, &sampleBack), 0);
    EXPECT_EQ(sampleBack.m_formatIndex, 3);
    EXPECT_EQ(sampleBack.m_encodeTime, 1234);
    EXPECT_EQ(sampleBack.m_codec->stdString(), "aac");
    ASSERT_TRUE(sampleBack.m_sample);
    // Bit for bit: the acknowledgement matches on it.
    EXPECT_EQ(sampleBack.m_sample->timeStamp(), 1.0 / 3.0);
    EXPECT_EQ(sampleBack.m_sample->length(), 3u);

    NSmartPtr<NData> payload;
    NData::withBytes("ab", 2, payload);
    QVPSoundMessageTraining training(77, payload);
    QVPSoundMessageTraining trainingBack;
    ASSERT_EQ(smDecodeHex(smEncodedHex(&training), 5, &trainingBack), 0);
    EXPECT_EQ(trainingBack.m_number, 77);
    ASSERT_TRUE(trainingBack.m_payload);
    EXPECT_EQ(trainingBack.m_payload->length(), 2u);

    QVPSoundMessageError error(INT32_MIN, smText("Failed to start audio"));
    QVPSoundMessageError errorBack;
    ASSERT_EQ(smDecodeHex(smEncodedHex(&error), 7, &errorBack), 0);
    EXPECT_EQ(errorBack.m_code, INT32_MIN);
    EXPECT_EQ(errorBack.m_text->stdString(), "Failed to start audio");

    QVPSoundMessageSampleAck ack(12.5, 2500000);
    QVPSoundMessageSampleAck ackBack;
    ASSERT_EQ(smDecodeHex(smEncodedHex(&ack), 4, &ackBack), 0);
    EXPECT_EQ(ackBack.m_timeStamp, 12.5);
    EXPECT_EQ(ackBack.m_bufferedTime, 2500000);

    QVPSoundMessageClientHello hello(5);
    QVPSoundMessageClientHello helloBack;
    ASSERT_EQ(smDecodeHex(smEncodedHex(&hello), 0, &helloBack), 0);
    EXPECT_EQ(helloBack.m_version, 5);

    QVPSoundMessageTrainingAck trainingAck(-4, 9);
    QVPSoundMessageTrainingAck trainingAckBack;
    ASSERT_EQ(smDecodeHex(smEncodedHex(&trainingAck), 6, &trainingAckBack), 0);
    EXPECT_EQ(trainingAckBack.m_number, -4);
    EXPECT_EQ(trainingAckBack.m_value, 9);

    QVPSoundMessageReinit reinit;
    EXPECT_EQ(smDecodeHex(smEncodedHex(&reinit), 8, &reinit), 0);
}

TEST(QVPSoundMessagesTest, AbsentAndBrokenFields)
{
    struct Case {
        const char* name;
        std::function<MDataCoding*()> make;
        uint8_t type;
        const char* bytes;
        int32_t result;
    };
    std::vector<std::unique_ptr<NObject>> keep;
    auto hold = [&keep](auto* message) {
        keep.emplace_back(message);
        return static_cast<MDataCoding*>(message);
    };
    const Case cases[] = {
        { "hello without version", [&] { return hold(new QVPSoundMessageClientHello); }, 0, "00 00", -9 },
        { "hello with a string version", [&] { return hold(new QVPSoundMessageClientHello); }, 0, "00 00 18 02 41",
            -9 },
        { "server formats without anything", [&] { return hold(new QVPSoundMessageServerFormats); }, 1, "00 02", -9 },
        { "server formats with a bad code", [&] { return hold(new QVPSoundMessageServerFormats); }, 1,
            "00 02 10 04 38 00", -9 },
        { "client formats without anything", [&] { return hold(new QVPSoundMessageClientFormats); }, 2, "00 04",
            -9 },
        { "sample without sample", [&] { return hold(new QVPSoundMessageSample); }, 3, "00 06 10 00", -9 },
        { "sample without index", [&] { return hold(new QVPSoundMessageSample); }, 3,
            "00 06 2c 04 00 00", -9 },
        { "sample with a broken sample", [&] { return hold(new QVPSoundMessageSample); }, 3,
            "00 06 10 00 2c 04 36 08", -10 },
        { "ack without buffered time", [&] { return hold(new QVPSoundMessageSampleAck); }, 4,
            "00 08 14 00 00 00 00 00 00 e0 3f", -9 },
        { "training without number", [&] { return hold(new QVPSoundMessageTraining); }, 5, "00 0a 26 00", -9 },
        { "training ack without value", [&] { return hold(new QVPSoundMessageTrainingAck); }, 6, "00 0c 10 02", -9 },
        { "error without text", [&] { return hold(new QVPSoundMessageError); }, 7, "00 0e 10 01", -9 },
        { "error without code", [&] { return hold(new QVPSoundMessageError); }, 7, "00 0e 28 00", -9 },
        { "reinit with extra fields", [&] { return hold(new QVPSoundMessageReinit); }, 8, "00 10 10 02", 0 },
    };
    for (const Case& c : cases) {
        int32_t result = smDecodeHex(c.bytes, c.type, c.make());
        if (c.result < 0)
            EXPECT_LT(result, 0) << c.name;
        else
            EXPECT_EQ(result, c.result) << c.name;
        if (c.result == -9)
            EXPECT_EQ(result, -9) << c.name;
    }
}

TEST(QVPSoundMessagesTest, ABadFormatEntryLeavesTheFormatsAsTheyWere)
{
    NSmartPtr<NArray> before = smFormatList();
    QVPSoundMessageClientFormats formats(1, before);
    // Value 1, then one format entry that is no media type.
    EXPECT_EQ(smDecodeHex("00 04 10 02 2c 00", 2, &formats), -9);
    EXPECT_EQ(formats.m_formats.get(), before.get());

    QVPSoundMessageServerFormats server(2, before, nullptr, 0);
    EXPECT_EQ(smDecodeHex("00 02 10 04 2c 00 30 10", 1, &server), -9);
    EXPECT_EQ(server.m_formats.get(), before.get());
    EXPECT_EQ(server.m_supportedMessages.count, 0u);

    // A good entry after a bad one: the result is the last read's.
    QVPSoundMessageClientFormats mixed;
    std::string good = smEncodedHex(NSmartPtr<QVPSoundMessageClientFormats>(
        NMakeObject<QVPSoundMessageClientFormats>(0u, smFormatList())).get());
    std::string entries = good.substr(std::string("00 04 10 00").size());
    EXPECT_EQ(smDecodeHex("00 04 10 00 2c 00" + entries, 2, &mixed), 0);
    ASSERT_TRUE(mixed.m_formats);
    EXPECT_TRUE(mixed.m_formats->isEqual(smFormatList()));

    // Entries without field 1 decode; the value keeps its default.
    QVPSoundMessageClientFormats noValue;
    EXPECT_EQ(smDecodeHex("00 04" + entries, 2, &noValue), 0);
    EXPECT_EQ(noValue.m_value, 0u);
    EXPECT_EQ(noValue.m_formats->count(), 2u);
}
