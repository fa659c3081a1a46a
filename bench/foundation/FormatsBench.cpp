// Property lists and JSON against their anchors in the same run: our binary
// property lists beside libplist on a 50-key gateway-style message and on a
// document of about 1 MiB, and our JSON beside RapidJSON on a document of
// about 1 MiB. Each side writes the same tree and reads the same bytes.
// Our JSON works on UTF-16 strings; the conversion from and to UTF-8 bytes
// is part of what is measured, since bytes are what arrive and leave.

#include <benchmark/benchmark.h>

#include <plist/plist.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NMutableString.h"
#include "bench/foundation/NAllocationCounter.h"

namespace FormatsBench {

// One value of a test tree, built the same way for every library.
struct Value {
    enum Kind { String, Integer, Real, Boolean, Data, Array, Dictionary } kind;
    std::string text; // string, data, or the key in a dictionary's list
    uint64_t integer = 0;
    double real = 0;
    std::vector<std::pair<std::string, Value>> members; // array elements (keys unused) or dictionary pairs
};

Value made(Value::Kind kind, const std::string& text = "")
{
    Value value;
    value.kind = kind;
    value.text = text;
    return value;
}

Value stringValue(const std::string& text)
{
    return made(Value::String, text);
}

Value integerValue(uint64_t n)
{
    Value value = made(Value::Integer);
    value.integer = n;
    return value;
}

Value realValue(double d)
{
    Value value = made(Value::Real);
    value.real = d;
    return value;
}

Value booleanValue(bool flag)
{
    Value value = made(Value::Boolean);
    value.integer = flag;
    return value;
}

// A gateway-style message: 50 keys of strings, numbers, flags, a small key
// and a short list.
Value message()
{
    Value root = made(Value::Dictionary);
    for (int i = 0; i < 50; ++i) {
        std::string key = "field_" + std::to_string(i);
        switch (i % 6) {
        case 0: root.members.push_back({ key, stringValue("value of field " + std::to_string(i)) }); break;
        case 1: root.members.push_back({ key, integerValue(uint64_t(i) * 100003) }); break;
        case 2: root.members.push_back({ key, realValue(i * 0.25) }); break;
        case 3: root.members.push_back({ key, booleanValue(i % 4 == 3) }); break;
        case 4: {
            Value data = made(Value::Data, std::string(16, char('a' + i % 26)));
            root.members.push_back({ key, data });
            break;
        }
        default: {
            Value list = made(Value::Array);
            for (int j = 0; j < 4; ++j)
                list.members.push_back({ "", stringValue("item" + std::to_string(j)) });
            root.members.push_back({ key, list });
            break;
        }
        }
    }
    return root;
}

// About 1 MiB as a property list: records of a host list.
Value document(bool withData)
{
    Value root = made(Value::Dictionary);
    Value hosts = made(Value::Array);
    for (int i = 0; i < 7000; ++i) {
        Value record = made(Value::Dictionary);
        record.members.push_back({ "id", integerValue(uint64_t(i) * 7919) });
        record.members.push_back({ "name", stringValue("host-" + std::to_string(i) + ".example.net") });
        record.members.push_back({ "address", stringValue("10." + std::to_string(i % 256) + "." + std::to_string(i / 256) + ".1") });
        record.members.push_back({ "online", booleanValue(i % 3 != 0) });
        record.members.push_back({ "load", realValue(i * 0.001) });
        record.members.push_back({ "comment", stringValue("last seen by gateway " + std::to_string(i % 17)) });
        if (withData)
            record.members.push_back({ "key", made(Value::Data, std::string(24, char(i))) });
        Value tags = made(Value::Array);
        tags.members.push_back({ "", stringValue("tag" + std::to_string(i % 5)) });
        tags.members.push_back({ "", stringValue("zone" + std::to_string(i % 11)) });
        record.members.push_back({ "tags", tags });
        hosts.members.push_back({ "", record });
    }
    root.members.push_back({ "hosts", hosts });
    root.members.push_back({ "version", integerValue(3) });
    return root;
}

NSmartPtr<NObject> ours(const Value& value)
{
    switch (value.kind) {
    case Value::String: {
        NSmartPtr<NString> string;
        NString::withCString(value.text.c_str(), string);
        return string.get();
    }
    case Value::Integer: {
        NSmartPtr<NNumber> number;
        NNumber::withUInt64(value.integer, number);
        return number.get();
    }
    case Value::Real: {
        NSmartPtr<NNumber> number;
        NNumber::withDouble(value.real, number);
        return number.get();
    }
    case Value::Boolean: {
        NSmartPtr<NNumber> number;
        NNumber::withBool(value.integer != 0, number);
        return number.get();
    }
    case Value::Data: {
        NSmartPtr<NData> data;
        NData::withBytes(value.text.data(), value.text.size(), data);
        return data.get();
    }
    case Value::Array: {
        NSmartPtr<NMutableArray> array;
        NMutableArray::create(array);
        for (const auto& member : value.members)
            array->addObject(ours(member.second));
        return array.get();
    }
    case Value::Dictionary: {
        NSmartPtr<NMutableDictionary> dictionary;
        NMutableDictionary::create(dictionary);
        for (const auto& member : value.members) {
            NSmartPtr<NString> key;
            NString::withCString(member.first.c_str(), key);
            dictionary->setObjectForKey(ours(member.second), key);
        }
        return dictionary.get();
    }
    }
    return nullptr;
}

plist_t theirs(const Value& value)
{
    switch (value.kind) {
    case Value::String: return plist_new_string(value.text.c_str());
    case Value::Integer: return plist_new_uint(value.integer);
    case Value::Real: return plist_new_real(value.real);
    case Value::Boolean: return plist_new_bool(value.integer != 0);
    case Value::Data: return plist_new_data(value.text.data(), uint64_t(value.text.size()));
    case Value::Array: {
        plist_t array = plist_new_array();
        for (const auto& member : value.members)
            plist_array_append_item(array, theirs(member.second));
        return array;
    }
    case Value::Dictionary: {
        plist_t dictionary = plist_new_dict();
        for (const auto& member : value.members)
            plist_dict_set_item(dictionary, member.first.c_str(), theirs(member.second));
        return dictionary;
    }
    }
    return nullptr;
}

void rapid(const Value& value, rapidjson::Value& out, rapidjson::Document::AllocatorType& allocator)
{
    switch (value.kind) {
    case Value::String:
    case Value::Data: out.SetString(value.text.c_str(), rapidjson::SizeType(value.text.size()), allocator); break;
    case Value::Integer: out.SetUint64(value.integer); break;
    case Value::Real: out.SetDouble(value.real); break;
    case Value::Boolean: out.SetBool(value.integer != 0); break;
    case Value::Array:
        out.SetArray();
        for (const auto& member : value.members) {
            rapidjson::Value element;
            rapid(member.second, element, allocator);
            out.PushBack(element, allocator);
        }
        break;
    case Value::Dictionary:
        out.SetObject();
        for (const auto& member : value.members) {
            rapidjson::Value key(member.first.c_str(), rapidjson::SizeType(member.first.size()), allocator);
            rapidjson::Value element;
            rapid(member.second, element, allocator);
            out.AddMember(key, element, allocator);
        }
        break;
    }
}

// JSON has no data: the JSON trees hold strings there.
Value withoutData(const Value& value)
{
    Value copy = value;
    if (copy.kind == Value::Data) {
        copy.kind = Value::String;
        copy.text = "data of " + std::to_string(copy.text.size()) + " bytes";
    }
    for (auto& member : copy.members)
        member.second = withoutData(member.second);
    return copy;
}

std::vector<uint8_t> ourList(NObject* tree)
{
    NSmartPtr<NMutableData> data;
    NPropertyList::binaryData(tree, data);
    return std::vector<uint8_t>(data->bytes(), data->bytes() + data->length());
}

void plistWriteOurs(benchmark::State& state, const Value& value)
{
    NSmartPtr<NObject> tree = ours(value);
    size_t bytes = 0;
    for (auto _ : state) {
        NSmartPtr<NMutableData> data;
        NPropertyList::binaryData(tree, data);
        bytes = data->length();
        benchmark::DoNotOptimize(data.get());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void plistWriteLibplist(benchmark::State& state, const Value& value)
{
    plist_t tree = theirs(value);
    size_t bytes = 0;
    for (auto _ : state) {
        char* out = nullptr;
        uint32_t length = 0;
        plist_to_bin(tree, &out, &length);
        bytes = length;
        benchmark::DoNotOptimize(out);
        plist_to_bin_free(out);
    }
    plist_free(tree);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void plistReadOurs(benchmark::State& state, const Value& value)
{
    std::vector<uint8_t> list = ourList(ours(value));
    for (auto _ : state) {
        NSmartPtr<NObject> tree;
        NPropertyList::withBinaryBytes(list.data(), list.size(), tree);
        if (!tree)
            state.SkipWithError("our list did not read");
        benchmark::DoNotOptimize(tree.get());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(list.size()));
}

void plistReadLibplist(benchmark::State& state, const Value& value)
{
    std::vector<uint8_t> list = ourList(ours(value));
    for (auto _ : state) {
        plist_t tree = nullptr;
        plist_from_bin(reinterpret_cast<const char*>(list.data()), uint32_t(list.size()), &tree);
        if (!tree)
            state.SkipWithError("libplist did not read our list");
        benchmark::DoNotOptimize(tree);
        plist_free(tree);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(list.size()));
}

const Value& theMessage()
{
    static const Value value = message();
    return value;
}

const Value& theDocument()
{
    static const Value value = document(true);
    return value;
}

const Value& theJSONDocument()
{
    static const Value value = withoutData(document(true));
    return value;
}

void BM_PlistWriteMessage_Ours(benchmark::State& state) { plistWriteOurs(state, theMessage()); }
void BM_PlistWriteMessage_libplist(benchmark::State& state) { plistWriteLibplist(state, theMessage()); }
void BM_PlistReadMessage_Ours(benchmark::State& state) { plistReadOurs(state, theMessage()); }
void BM_PlistReadMessage_libplist(benchmark::State& state) { plistReadLibplist(state, theMessage()); }
void BM_PlistWrite1MiB_Ours(benchmark::State& state) { plistWriteOurs(state, theDocument()); }
void BM_PlistWrite1MiB_libplist(benchmark::State& state) { plistWriteLibplist(state, theDocument()); }
void BM_PlistRead1MiB_Ours(benchmark::State& state) { plistReadOurs(state, theDocument()); }
void BM_PlistRead1MiB_libplist(benchmark::State& state) { plistReadLibplist(state, theDocument()); }
BENCHMARK(BM_PlistWriteMessage_Ours);
BENCHMARK(BM_PlistWriteMessage_libplist);
BENCHMARK(BM_PlistReadMessage_Ours);
BENCHMARK(BM_PlistReadMessage_libplist);
BENCHMARK(BM_PlistWrite1MiB_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlistWrite1MiB_libplist)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlistRead1MiB_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlistRead1MiB_libplist)->Unit(benchmark::kMillisecond);

// The 1 MiB JSON text both sides parse: RapidJSON's writing of the tree.
// Made once, like the trees below, so that a run under callgrind counts the
// work measured and little else.
const std::string& jsonText()
{
    static const std::string text = [] {
        rapidjson::Document document;
        rapid(theJSONDocument(), document, document.GetAllocator());
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        return std::string(buffer.GetString(), buffer.GetSize());
    }();
    return text;
}

NObject* ourJSONTree()
{
    static NObject* tree = ours(theJSONDocument()).leak();
    return tree;
}

void BM_JSONParse1MiB_Ours(benchmark::State& state)
{
    const std::string& text = jsonText();
    uint64_t allocations = NAllocationCount();
    for (auto _ : state) {
        NSmartPtr<NString> string;
        NString::withBytes(text.data(), text.size(), kNStringEncodingUTF8, string);
        NSmartPtr<NObject> tree;
        if (NJSON::parse(string, tree).failed())
            state.SkipWithError("our parse failed");
        benchmark::DoNotOptimize(tree.get());
    }
    state.counters["allocs/op"] = benchmark::Counter(double(NAllocationCount() - allocations) / double(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_JSONParse1MiB_RapidJSON(benchmark::State& state)
{
    const std::string& text = jsonText();
    uint64_t allocations = NAllocationCount();
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(text.data(), text.size());
        if (document.HasParseError())
            state.SkipWithError("RapidJSON's parse failed");
        benchmark::DoNotOptimize(&document);
    }
    state.counters["allocs/op"] = benchmark::Counter(double(NAllocationCount() - allocations) / double(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_JSONWrite1MiB_Ours(benchmark::State& state)
{
    NObject* tree = ourJSONTree();
    size_t bytes = 0;
    uint64_t allocations = NAllocationCount();
    for (auto _ : state) {
        NSmartPtr<NMutableString> text;
        if (NJSON::write(tree, text).failed())
            state.SkipWithError("our writing failed");
        NSmartPtr<NData> data;
        text->dataUsingEncoding(kNStringEncodingUTF8, data);
        bytes = data->length();
        benchmark::DoNotOptimize(data.get());
    }
    state.counters["allocs/op"] = benchmark::Counter(double(NAllocationCount() - allocations) / double(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_JSONWrite1MiB_RapidJSON(benchmark::State& state)
{
    static rapidjson::Document* document = [] {
        auto* made = new rapidjson::Document;
        rapid(theJSONDocument(), *made, made->GetAllocator());
        return made;
    }();
    size_t bytes = 0;
    uint64_t allocations = NAllocationCount();
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document->Accept(writer);
        bytes = buffer.GetSize();
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.counters["allocs/op"] = benchmark::Counter(double(NAllocationCount() - allocations) / double(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

BENCHMARK(BM_JSONParse1MiB_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JSONParse1MiB_RapidJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JSONWrite1MiB_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JSONWrite1MiB_RapidJSON)->Unit(benchmark::kMillisecond);

} // namespace FormatsBench
