// The formatter against snprintf on a typical log-line shape, appending
// single units to a mutable string against std::u16string, and UTF-8 to
// NString and back against ICU's own converters on 1 MiB of mixed text.

#include <benchmark/benchmark.h>

#include <unicode/ustring.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/text/NUTF8.h"
#include "ZuShared/text/NUTF8TextBuffer.h"

namespace {

// "%d %s %N": an integer, a C string and an object's description.
void BM_FormatUTF8Buffer(benchmark::State& state)
{
    NString* object = NSTR("connection-7");
    for (auto _ : state) {
        NUTF8TextBuffer line;
        line.appendFormat("%d %s %N", 123456, "module", object);
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_FormatUTF8Buffer);

void BM_FormatNString(benchmark::State& state)
{
    NString* object = NSTR("connection-7");
    for (auto _ : state) {
        NSmartPtr<NString> text;
        NString::withCStringFormat(text, "%d %s %N", 123456, "module", object);
        benchmark::DoNotOptimize(text.get());
    }
}
BENCHMARK(BM_FormatNString);

// The C library with the description already converted, as a caller of
// snprintf would have to.
void BM_FormatSnprintf(benchmark::State& state)
{
    NString* object = NSTR("connection-7");
    for (auto _ : state) {
        char line[1024];
        int length = snprintf(line, sizeof line, "%d %s %s", 123456, "module", object->cString());
        benchmark::DoNotOptimize(length);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_FormatSnprintf);

// 4096 units appended one by one, as writers of JSON and escapes do.
void BM_AppendCharacterNMutableString(benchmark::State& state)
{
    for (auto _ : state) {
        NSmartPtr<NMutableString> text;
        NMutableString::create(text);
        for (int i = 0; i < 4096; ++i)
            text->appendCharacter(NChar('a' + (i & 15)));
        benchmark::DoNotOptimize(text->characters());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 4096);
}
BENCHMARK(BM_AppendCharacterNMutableString);

void BM_AppendCharacterU16String(benchmark::State& state)
{
    for (auto _ : state) {
        std::u16string text;
        for (int i = 0; i < 4096; ++i)
            text.push_back(char16_t('a' + (i & 15)));
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 4096);
}
BENCHMARK(BM_AppendCharacterU16String);

// 1 MiB of text: ASCII words with Latin, Cyrillic, CJK and emoji mixed in.
const std::string& mixedText()
{
    static const std::string text = [] {
        const char* pieces[] = { "the ", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ", "dogs. ", "caf\xc3\xa9 ",
            "\xc3\xbc" "ber ", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 ", "\xe4\xb8\xad\xe6\x96\x87 ",
            "\xf0\x9f\x98\x80 ", "line\n" };
        std::mt19937 random(122);
        std::string out;
        while (out.size() < (1u << 20))
            out += pieces[random() % (sizeof pieces / sizeof *pieces)];
        return out;
    }();
    return text;
}

void BM_UTF8RoundTripNString(benchmark::State& state)
{
    const std::string& text = mixedText();
    for (auto _ : state) {
        NSmartPtr<NString> string;
        NString::withBytes(text.data(), text.size(), kNStringEncodingUTF8, string);
        const char* back = string->cString();
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_UTF8RoundTripNString)->Unit(benchmark::kMicrosecond);

void BM_UTF8RoundTripConverters(benchmark::State& state)
{
    const std::string& text = mixedText();
    std::vector<NChar> units(text.size());
    std::vector<uint8_t> back(text.size() * 3);
    for (auto _ : state) {
        int64_t count = 0;
        NUTF8ToUTF16(units.data(), reinterpret_cast<const uint8_t*>(text.data()), int64_t(text.size()), &count);
        int64_t written = 0;
        NUTF16ToUTF8(back.data(), units.data(), count, nullptr, &written, true);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_UTF8RoundTripConverters)->Unit(benchmark::kMicrosecond);

void BM_UTF8RoundTripICU(benchmark::State& state)
{
    const std::string& text = mixedText();
    std::vector<UChar> units(text.size());
    std::vector<char> back(text.size() * 3);
    for (auto _ : state) {
        UErrorCode error = U_ZERO_ERROR;
        int32_t count = 0;
        u_strFromUTF8(units.data(), int32_t(units.size()), &count, text.data(), int32_t(text.size()), &error);
        int32_t written = 0;
        u_strToUTF8(back.data(), int32_t(back.size()), &written, units.data(), count, &error);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_UTF8RoundTripICU)->Unit(benchmark::kMicrosecond);

} // namespace
