// Dictionary insertion and lookup of 10 000 string keys against
// std::unordered_map<std::u16string, ...> in the same run. Lookups come in
// two kinds: with probe strings whose hash is cached (an immutable string
// keeps it once asked), and with keys that have never been hashed, as a key
// just read from a message is; the map hashes every probe every time. Then
// the keyed hashes of text, data and arrays by themselves.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

namespace {

constexpr int kKeyCount = 10000;

// Keys shaped like the ones of settings and messages: a word and a number.
std::vector<std::string> makeKeyTexts()
{
    std::vector<std::string> texts;
    texts.reserve(kKeyCount);
    for (int i = 0; i < kKeyCount; ++i) {
        char text[48];
        snprintf(text, sizeof text, "setting_key_%d_value", i * 7919);
        texts.push_back(text);
    }
    return texts;
}

std::vector<NSmartPtr<NString>> makeStrings(const std::vector<std::string>& texts)
{
    std::vector<NSmartPtr<NString>> strings;
    strings.reserve(texts.size());
    for (const std::string& text : texts) {
        NSmartPtr<NString> string;
        NString::withCString(text.c_str(), string);
        strings.push_back(string);
    }
    return strings;
}

std::vector<NSmartPtr<NMutableString>> makeMutableStrings(const std::vector<std::string>& texts)
{
    std::vector<NSmartPtr<NMutableString>> strings;
    strings.reserve(texts.size());
    for (const std::string& text : texts) {
        NSmartPtr<NMutableString> string;
        NMutableString::withCString(text.c_str(), kNStringEncodingUTF8, string);
        strings.push_back(string);
    }
    return strings;
}

std::vector<std::u16string> makeU16Strings(const std::vector<std::string>& texts)
{
    std::vector<std::u16string> strings;
    strings.reserve(texts.size());
    for (const std::string& text : texts)
        strings.emplace_back(text.begin(), text.end());
    return strings;
}

struct Fixture {
    std::vector<std::string> texts = makeKeyTexts();
    // Stored keys, and equal keys that are other objects, as a lookup gets them.
    std::vector<NSmartPtr<NString>> keys = makeStrings(texts);
    std::vector<NSmartPtr<NString>> probes = makeStrings(texts);
    // Mutable strings never keep their hash: every lookup hashes anew.
    std::vector<NSmartPtr<NMutableString>> uncachedProbes = makeMutableStrings(texts);
    std::vector<std::u16string> u16Keys = makeU16Strings(texts);
    std::vector<std::u16string> u16Probes = makeU16Strings(texts);
    NSmartPtr<NNumber> value;

    Fixture() { NNumber::withInt(5, value); }
};

Fixture& fixture()
{
    static Fixture* shared = new Fixture;
    return *shared;
}

void BM_NDictionaryInsert10k(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        NSmartPtr<NMutableDictionary> dictionary;
        NMutableDictionary::create(dictionary);
        for (const NSmartPtr<NString>& key : f.keys)
            dictionary->setObjectForKey(f.value, key);
        benchmark::DoNotOptimize(dictionary->count());
    }
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}
BENCHMARK(BM_NDictionaryInsert10k);

void BM_UnorderedMapInsert10k(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        std::unordered_map<std::u16string, NSmartPtr<NNumber>> map;
        for (const std::u16string& key : f.u16Keys)
            map[key] = f.value;
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}
BENCHMARK(BM_UnorderedMapInsert10k);

void BM_NDictionaryLookup10k(benchmark::State& state)
{
    Fixture& f = fixture();
    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    for (const NSmartPtr<NString>& key : f.keys)
        dictionary->setObjectForKey(f.value, key);
    int64_t found = 0;
    for (auto _ : state) {
        for (const NSmartPtr<NString>& probe : f.probes) {
            NSmartPtr<NObject> value;
            dictionary->objectForKey(probe, value);
            found += value ? 1 : 0;
        }
    }
    if (found != int64_t(state.iterations()) * kKeyCount)
        state.SkipWithError("a key was not found");
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}
BENCHMARK(BM_NDictionaryLookup10k);

void BM_NDictionaryLookup10kUncached(benchmark::State& state)
{
    Fixture& f = fixture();
    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    for (const NSmartPtr<NString>& key : f.keys)
        dictionary->setObjectForKey(f.value, key);
    int64_t found = 0;
    for (auto _ : state) {
        for (const NSmartPtr<NMutableString>& probe : f.uncachedProbes) {
            NSmartPtr<NObject> value;
            dictionary->objectForKey(probe, value);
            found += value ? 1 : 0;
        }
    }
    if (found != int64_t(state.iterations()) * kKeyCount)
        state.SkipWithError("a key was not found");
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}
BENCHMARK(BM_NDictionaryLookup10kUncached);

void BM_UnorderedMapLookup10k(benchmark::State& state)
{
    Fixture& f = fixture();
    std::unordered_map<std::u16string, NSmartPtr<NNumber>> map;
    for (const std::u16string& key : f.u16Keys)
        map[key] = f.value;
    int64_t found = 0;
    for (auto _ : state) {
        for (const std::u16string& probe : f.u16Probes) {
            auto it = map.find(probe);
            found += it != map.end() ? 1 : 0;
        }
    }
    if (found != int64_t(state.iterations()) * kKeyCount)
        state.SkipWithError("a key was not found");
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}
BENCHMARK(BM_UnorderedMapLookup10k);

// The keyed hashes at a few lengths (bytes): of text (its UTF-16 units),
// of data, and of an array of numbers (elements), beside the standard
// library's unkeyed hash of the same bytes.
void BM_HashText(benchmark::State& state)
{
    std::u16string text(size_t(state.range(0)) / 2, u'k');
    for (auto _ : state) {
        benchmark::DoNotOptimize(text.data());
        benchmark::DoNotOptimize(NStringHashUnits(reinterpret_cast<const NChar*>(text.data()), text.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashText)->Arg(16)->Arg(48)->Arg(256)->Arg(4096);

void BM_HashData(benchmark::State& state)
{
    std::string bytes(size_t(state.range(0)), 'd');
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    for (auto _ : state)
        benchmark::DoNotOptimize(data->hash());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashData)->Arg(16)->Arg(48)->Arg(256)->Arg(4096);

void BM_HashBytesStdAnchor(benchmark::State& state)
{
    std::string bytes(size_t(state.range(0)), 'd');
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes.data());
        benchmark::DoNotOptimize(std::hash<std::string_view>()(std::string_view(bytes)));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashBytesStdAnchor)->Arg(16)->Arg(48)->Arg(256)->Arg(4096);

void BM_HashArrayOfNumbers(benchmark::State& state)
{
    NSmartPtr<NMutableArray> array;
    NMutableArray::create(array);
    for (int64_t i = 0; i < state.range(0); ++i) {
        NSmartPtr<NNumber> number;
        NNumber::withLong(i * 7919, number);
        array->addObject(number);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(array->hash());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashArrayOfNumbers)->Arg(5)->Arg(100);

} // namespace
