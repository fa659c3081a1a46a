#include "ZuShared/text/MTextOutput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/text/NString.h"
#include "ZuShared/text/NUTF8.h"

namespace {

// Keeps what is written as UTF-8 and notes each call; fails every call from
// a given number on.
class RecordingTextOutput : public NObject, public MTextOutput {
    N_CLASS(RecordingTextOutput, NObject, MTextOutput)
public:
    NResult writeCString(const char* text, NStringEncoding encoding) override
    {
        m_calls.push_back("cstring" + std::to_string(encoding));
        return record(text, strlen(text));
    }
    NResult writeString(NString* string) override
    {
        m_calls.push_back("string");
        return writeCharactersQuietly(string->characters(), string->length());
    }
    NResult writeSubstring(NString* string, uint64_t location, uint64_t length) override
    {
        m_calls.push_back("substring");
        return writeCharactersQuietly(string->characters() + location, length);
    }
    NResult writeCharacters(const NChar* units, uint64_t count) override
    {
        m_calls.push_back("characters");
        return writeCharactersQuietly(units, count);
    }
    NResult writeUTF8Bytes(const void* bytes, uint64_t length) override
    {
        m_calls.push_back("utf8");
        return record(static_cast<const char*>(bytes), length);
    }

    std::string m_text;
    std::vector<std::string> m_calls;
    int m_failFrom = 1 << 30;

private:
    NResult writeCharactersQuietly(const NChar* units, uint64_t count)
    {
        std::string bytes(count * 3, '\0');
        int64_t written = 0;
        NUTF16ToUTF8(reinterpret_cast<uint8_t*>(bytes.data()), units, int64_t(count), nullptr, &written, true);
        return record(bytes.data(), uint64_t(written));
    }
    NResult record(const char* bytes, uint64_t length)
    {
        if (m_writes++ >= m_failFrom)
            return NResult { kNResultSocketBrokenPipe };
        m_text.append(bytes, length);
        return NResult { int32_t(length) };
    }
    int m_writes = 0;
};

} // namespace

TEST(MTextOutput, DefaultsGoThroughTheImplementation)
{
    NSmartPtr<RecordingTextOutput> output = NMakeObject<RecordingTextOutput>();
    MTextOutput* text = NCast<MTextOutput>(output);
    ASSERT_NE(text, nullptr);

    EXPECT_EQ(text->writeUTF8String("ab").m_code, 2);
    EXPECT_EQ(output->m_calls.back(), "cstring4");

    EXPECT_EQ(text->putCharacter(0xE9).m_code, 2);
    EXPECT_EQ(output->m_calls.back(), "characters");
    EXPECT_EQ(output->m_text, "ab\xC3\xA9");

    output->m_calls.clear();
    EXPECT_EQ(text->putCharacters('x', 0).m_code, 0);
    EXPECT_TRUE(output->m_calls.empty());
    EXPECT_EQ(text->putCharacters('x', 3).m_code, 1);
    EXPECT_EQ(output->m_calls.size(), 3u);
    EXPECT_EQ(output->m_text, "ab\xC3\xA9xxx");
}

TEST(MTextOutput, PutCharactersStopsAtTheFirstFailure)
{
    NSmartPtr<RecordingTextOutput> output = NMakeObject<RecordingTextOutput>();
    output->m_failFrom = 2;
    EXPECT_EQ(output->putCharacters('y', 5).m_code, kNResultSocketBrokenPipe);
    EXPECT_EQ(output->m_calls.size(), 3u);
    EXPECT_EQ(output->m_text, "yy");
}

TEST(MTextOutput, FormatsThroughTheOutput)
{
    NSmartPtr<RecordingTextOutput> output = NMakeObject<RecordingTextOutput>();
    EXPECT_EQ(output->printfC("%d|%s|%N|%5s|\xE2\x82\xAC", 7, "caf\xC3\xA9", NSTR("obj"), "x").m_code, 0);
    EXPECT_EQ(output->m_text, "7|caf\xC3\xA9|obj|    x|\xE2\x82\xAC");

    output->m_text.clear();
    EXPECT_EQ(output->printf(NSTR("<%d \u00FC %@>"), -3, NSTR("\U0001F600")).m_code, 0);
    EXPECT_EQ(output->m_text, "<-3 \xC3\xBC \xF0\x9F\x98\x80>");

    // Malformed UTF-8 in a C format: the well-formed text before it goes out.
    output->m_text.clear();
    EXPECT_EQ(output->printfC("ok\xC0\xAFno").m_code, 0);
    EXPECT_EQ(output->m_text.substr(0, 2), "ok");
    EXPECT_EQ(output->m_text.find('\xC0'), std::string::npos);
}
