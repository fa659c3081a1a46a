#include "ZuShared/text/NTextToStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/text/NString.h"

namespace {

// Keeps each write apart; fails every write from a given number on.
class WriteRecordingStream : public NOutputStream {
    N_CLASS(WriteRecordingStream, NOutputStream)
public:
    NResult write(const void* buffer, uint64_t length) override
    {
        if (int(m_writes.size()) >= m_failFrom)
            return NResult { kNResultSocketBrokenPipe };
        m_writes.emplace_back(static_cast<const char*>(buffer), size_t(length));
        return NResult { kNResultOK };
    }
    std::string text() const
    {
        std::string all;
        for (const std::string& write : m_writes)
            all += write;
        return all;
    }
    std::vector<std::string> m_writes;
    int m_failFrom = 1 << 30;
};

struct TextToStreamFixture {
    TextToStreamFixture()
    {
        output = NMakeObject<NTextToStream>();
        stream = NMakeObject<WriteRecordingStream>();
        EXPECT_EQ(output->setStream(stream).m_code, 0);
    }
    NSmartPtr<NTextToStream> output;
    NSmartPtr<WriteRecordingStream> stream;
};

NSmartPtr<NString> textToStreamUnits(const std::vector<NChar>& units)
{
    NSmartPtr<NString> string;
    NString::withCharacters(units.data(), units.size(), string);
    return string;
}

} // namespace

TEST(NTextToStream, CStringsAndEncodings)
{
    NSmartPtr<NTextToStream> unset = NMakeObject<NTextToStream>();
    EXPECT_EQ(unset->writeCString("x", kNStringEncodingUTF8).m_code, kNResultNotReady);
    EXPECT_EQ(unset->writeBytes("x", 1, kNStringEncodingUTF8).m_code, kNResultNotReady);
    // Every other write answers the same instead of writing through null.
    const NChar units[] = { 'x', 'y' };
    EXPECT_EQ(unset->writeString(NSTR("xy")).m_code, kNResultNotReady);
    EXPECT_EQ(unset->writeString(nullptr).m_code, kNResultNotReady);
    EXPECT_EQ(unset->writeSubstring(NSTR("xy"), 0, 2).m_code, kNResultNotReady);
    EXPECT_EQ(unset->writeCharacters(units, 2).m_code, kNResultNotReady);
    EXPECT_EQ(unset->writeUTF8Bytes("xy", 2).m_code, kNResultNotReady);
    EXPECT_EQ(unset->writeUTF8String("xy").m_code, kNResultNotReady);
    EXPECT_NE(NCast<MTextOutput>(unset), nullptr);

    TextToStreamFixture f;
    EXPECT_EQ(f.output->writeCString("abc", kNStringEncodingASCII).m_code, kNResultNotImplemented);
    EXPECT_EQ(f.output->writeBytes("abc", 3, kNStringEncodingMacRoman).m_code, kNResultNotImplemented);
    EXPECT_TRUE(f.stream->m_writes.empty());
    EXPECT_EQ(f.output->writeCString("gr\xC3\xBC\xC3\x9F", kNStringEncodingUTF8).m_code, 0);
    EXPECT_EQ(f.output->writeUTF8String("!").m_code, 0);
    EXPECT_EQ(f.output->writeBytes("?", 1, kNStringEncodingUTF8).m_code, 0);
    EXPECT_EQ(f.stream->m_writes, (std::vector<std::string> { "gr\xC3\xBC\xC3\x9F", "!", "?" }));
}

TEST(NTextToStream, SubstringsAreWrittenCharacterByCharacter)
{
    TextToStreamFixture f;
    // A pair in the middle is one 4-byte write.
    NSmartPtr<NString> string = textToStreamUnits({ 'a', 0xE9, 0xD83D, 0xDE00, 'z' });
    EXPECT_EQ(f.output->writeString(string).m_code, 0);
    EXPECT_EQ(f.stream->m_writes,
        (std::vector<std::string> { "a", "\xC3\xA9", "\xF0\x9F\x98\x80", "z" }));
    f.stream->m_writes.clear();
    EXPECT_EQ(f.output->writeSubstring(string, 1, 3).m_code, 0);
    EXPECT_EQ(f.stream->text(), "\xC3\xA9\xF0\x9F\x98\x80");
    f.stream->m_writes.clear();
    EXPECT_EQ(f.output->writeSubstring(string, 1, 0).m_code, 0);
    EXPECT_TRUE(f.stream->m_writes.empty());

    // Ending on a high surrogate: the characters before it, then -1.
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.output->writeString(textToStreamUnits({ 'o', 'k', 0xD83D })).m_code, kNResultFail);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("string ends on high surrogate"), std::string::npos);
    EXPECT_EQ(f.stream->text(), "ok");
    // The range ends inside the pair.
    f.stream->m_writes.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.output->writeSubstring(string, 0, 3).m_code, kNResultFail);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.stream->text(), "a\xC3\xA9");
    // A lone low surrogate, or a high one followed by no low one.
    f.stream->m_writes.clear();
    EXPECT_EQ(f.output->writeString(textToStreamUnits({ 'x', 0xDE00, 'y' })).m_code, kNResultFail);
    EXPECT_EQ(f.output->writeString(textToStreamUnits({ 0xD83D, 'y' })).m_code, kNResultFail);
    EXPECT_EQ(f.stream->text(), "x");
}

TEST(NTextToStream, CharactersGoOutInChunks)
{
    TextToStreamFixture f;
    // 171 units whose last two form a pair: the chunk of 170 stops before
    // the high surrogate, which the next chunk converts with its partner.
    std::vector<NChar> units(169, 'a');
    units.push_back(0xD83D);
    units.push_back(0xDE00);
    EXPECT_EQ(f.output->writeCharacters(units.data(), units.size()).m_code, 0);
    EXPECT_EQ(f.stream->m_writes, (std::vector<std::string> { std::string(169, 'a'), "\xF0\x9F\x98\x80" }));

    // Long mixed text: one write per 170 units, the same bytes as the
    // string's own UTF-8.
    f.stream->m_writes.clear();
    std::vector<NChar> mixed;
    for (int i = 0; i < 1000; ++i)
        mixed.push_back(NChar(i % 3 == 0 ? 'q' : (i % 3 == 1 ? 0x416 : 0x20AC)));
    EXPECT_EQ(f.output->writeCharacters(mixed.data(), mixed.size()).m_code, 0);
    EXPECT_EQ(f.stream->m_writes.size(), 6u);
    NSmartPtr<NString> string = textToStreamUnits(mixed);
    EXPECT_EQ(f.stream->text(), std::string(string->utf8String()));

    // A lone low surrogate after some text: the text, then -1.
    f.stream->m_writes.clear();
    std::vector<NChar> broken = { 'o', 'k', 0xDC00, 'n', 'o' };
    EXPECT_EQ(f.output->writeCharacters(broken.data(), broken.size()).m_code, kNResultFail);
    EXPECT_EQ(f.stream->text(), "ok");
    f.stream->m_writes.clear();
    EXPECT_EQ(f.output->writeCharacters(broken.data(), 0).m_code, 0);
    EXPECT_EQ(f.output->putCharacters('x', 0).m_code, 0);
    EXPECT_TRUE(f.stream->m_writes.empty());
    EXPECT_EQ(f.output->putCharacters('x', 3).m_code, 0);
    EXPECT_EQ(f.stream->text(), "xxx");
}

TEST(NTextToStream, StreamFailuresAreAnsweredAtOnce)
{
    TextToStreamFixture f;
    f.stream->m_failFrom = 1;
    EXPECT_EQ(f.output->writeString(NSTR("abc")).m_code, kNResultSocketBrokenPipe);
    EXPECT_EQ(f.stream->text(), "a");
    std::vector<NChar> units(400, 'u');
    EXPECT_EQ(f.output->writeCharacters(units.data(), units.size()).m_code, kNResultSocketBrokenPipe);
    EXPECT_EQ(f.output->printfC("%d", 5).m_code, 0) << "formatting answers 0 whatever the stream did";
}
