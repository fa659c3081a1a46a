#include "ZuShared/coding/NJSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ZuShared/coding/NCodingLimits.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/text/NMutableString.h"
#include "tests/ZuShared/coding/CodingTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

using namespace CodingTest;

namespace {

NSmartPtr<NString> utf8(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withBytes(text.data(), text.size(), kNStringEncodingUTF8, string);
    return string;
}

// The tree's text, or "<fails>" when the JSON does not parse.
std::string parsed(const std::string& json)
{
    NSmartPtr<NObject> tree = str("untouched");
    NResult result = NJSON::parse(utf8(json), tree);
    if (result.failed()) {
        EXPECT_EQ(treeText(tree), "s\"untouched\"") << "a failed parse keeps the out-reference";
        return "<fails>";
    }
    return treeText(tree);
}

std::string written(NObject* object)
{
    NSmartPtr<NString> text;
    NJSON::stringWithObject(object, text);
    return text ? std::string(text->utf8String()) : "<fails>";
}

std::string nested(int depth, const char* open, const char* close)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += open;
    for (int i = 0; i < depth; ++i)
        text += close;
    return text;
}

TEST(NJSON, ReadsEachKindOfValue)
{
    NSmartPtr<NObject> tree;
    ASSERT_EQ(NJSON::parse(utf8(" [ 1 , 2.5 , \"a\" , true , null , {} ] "), tree).m_code, 0);
    NArray* array = NCast<NArray>(tree);
    ASSERT_TRUE(array);
    ASSERT_EQ(array->count(), 6u);
    EXPECT_EQ(NCast<NNumber>(array->objectAtIndexNoRetain(0))->type(), NNumber::kInt32);
    EXPECT_EQ(NCast<NNumber>(array->objectAtIndexNoRetain(1))->type(), NNumber::kDouble);
    EXPECT_TRUE(NCast<NMutableString>(array->objectAtIndexNoRetain(2)));
    EXPECT_EQ(NCast<NNumber>(array->objectAtIndexNoRetain(3))->type(), NNumber::kBool);
    EXPECT_TRUE(NCast<NNull>(array->objectAtIndexNoRetain(4)));
    EXPECT_TRUE(NCast<NMutableDictionary>(array->objectAtIndexNoRetain(5)));
    EXPECT_TRUE(NCast<NMutableArray>(tree));
    EXPECT_EQ(treeText(tree), "[i1,r2.5,s\"a\",b1,n,{}]");

    // Any value may be a key; a repeated key keeps the last value; text after
    // the first complete value is not read.
    EXPECT_EQ(parsed("{\"a\":1,2:[],\"a\":3}"), "{i2=[],s\"a\"=i3}");
    EXPECT_EQ(parsed("{} and then some"), "{}");
    EXPECT_EQ(parsed("\t\r\n\"x\""), "s\"x\"");
}

// A parsed tree is made in one go, but its pieces are ordinary objects:
// strings grow past the room they were made with, collections take new
// entries, and a piece kept after the rest is gone stays whole.
TEST(NJSON, ParsedPiecesBehaveLikeAnyOthers)
{
    NSmartPtr<NObject> tree;
    ASSERT_EQ(NJSON::parse(utf8("{\"name\":\"host\",\"tags\":[\"a\\tb\",\"c\"],\"n\":12}"), tree).m_code, 0);
    NSmartPtr<NMutableDictionary> dictionary(NCast<NMutableDictionary>(tree));
    ASSERT_TRUE(dictionary);
    NSmartPtr<NObject> value;
    dictionary->objectForKey(str("name"), value);
    NSmartPtr<NMutableString> name(NCast<NMutableString>(value));
    ASSERT_TRUE(name);
    dictionary->objectForKey(str("tags"), value);
    NSmartPtr<NMutableArray> tags(NCast<NMutableArray>(value));
    ASSERT_TRUE(tags);
    for (int i = 0; i < 40; ++i) {
        NSmartPtr<NString> key;
        NString::withCStringFormat(key, "k%d", i);
        dictionary->setObjectForKey(key, key);
        tags->addObject(key);
    }
    name->appendUTF8String(".example.net, a name much longer than the room it was parsed into");
    EXPECT_EQ(dictionary->count(), 43u);
    EXPECT_EQ(tags->count(), 42u);
    dictionary->removeObjectForKey(str("n"));
    NSmartPtr<NObject> again;
    ASSERT_EQ(NJSON::parse(utf8(written(dictionary)), again).m_code, 0);
    EXPECT_EQ(treeText(again), treeText(dictionary));

    NSmartPtr<NString> escaped(NCast<NString>(tags->objectAtIndexNoRetain(0)));
    tree = nullptr;
    dictionary = nullptr;
    tags = nullptr;
    EXPECT_EQ(std::string(name->utf8String()), "host.example.net, a name much longer than the room it was parsed into");
    EXPECT_EQ(std::string(escaped->utf8String()), "a\tb");
}

// The same name in many records may be one key object; values are each
// their own, so that changing one changes no other.
TEST(NJSON, RepeatedKeysMayBeSharedValuesAreNot)
{
    NSmartPtr<NObject> tree;
    ASSERT_EQ(NJSON::parse(utf8("[{\"k\":\"v\",\"a\\u0062\":1},{\"k\":\"v\",\"ab\":2}]"), tree).m_code, 0);
    NArray* records = NCast<NArray>(tree);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->count(), 2u);
    NMutableString* values[2];
    for (uint64_t i = 0; i < 2; ++i) {
        NDictionary* record = NCast<NDictionary>(records->objectAtIndexNoRetain(i));
        ASSERT_TRUE(record);
        NSmartPtr<NObject> value;
        record->objectForKey(str("k"), value);
        values[i] = NCast<NMutableString>(value);
        ASSERT_TRUE(values[i]);
        record->objectForKey(str("ab"), value);
        EXPECT_EQ(treeText(value), i ? "i2" : "i1") << "an escaped key equals the plain one";
    }
    EXPECT_NE(values[0], values[1]);
    values[0]->appendUTF8String("!");
    EXPECT_EQ(treeText(records->objectAtIndexNoRetain(1)), "{s\"ab\"=i2,s\"k\"=s\"v\"}");
    EXPECT_EQ(treeText(records->objectAtIndexNoRetain(0)), "{s\"ab\"=i1,s\"k\"=s\"v!\"}");
}

// Strings are written eight units at a time while they need no escape: an
// escape, a control character, DEL or a unit beyond ASCII at every offset
// of a longer text comes out as one unit at a time would write it.
TEST(NJSON, WritingEscapesAtEveryOffset)
{
    auto reference = [](const std::vector<NChar>& units) {
        std::string text = "\"";
        for (NChar c : units) {
            char escape[8];
            switch (c) {
            case '\t': text += "\\t"; break;
            case '\n': text += "\\n"; break;
            case '\r': text += "\\r"; break;
            case '"': text += "\\\""; break;
            case '\\': text += "\\\\"; break;
            default:
                if (c >= 0x20 && c <= 0x7F) {
                    text += char(c);
                } else {
                    std::snprintf(escape, sizeof escape, "\\u%04X", unsigned(c));
                    text += escape;
                }
            }
        }
        return text + "\"";
    };
    for (size_t length : { size_t(7), size_t(8), size_t(9), size_t(16), size_t(23), size_t(40) }) {
        for (size_t at = 0; at < length; ++at) {
            for (NChar odd : { NChar('"'), NChar('\\'), NChar(0x1F), NChar(0x7F), NChar(0x80), NChar(0x20AC), NChar(0) }) {
                std::vector<NChar> units(length);
                for (size_t i = 0; i < length; ++i)
                    units[i] = NChar(' ' + (i * 7) % 95);
                units[at] = odd;
                NSmartPtr<NString> text;
                NString::withCharacters(units.data(), length, text);
                ASSERT_EQ(written(text), reference(units)) << length << " " << at << " " << odd;
            }
        }
    }
}

TEST(NJSON, StringEscapes)
{
    struct Case {
        const char* json;
        const char* text;
    };
    const Case cases[] = {
        { "\"\\u00e9\\u00E9\"", "s\"\\u00E9\\u00E9\"" },
        { "\"\\q\\/\\\\\\\"\"", "s\"q/\\u005C\\u0022\"" },
        { "\"\\n\\r\\t\"", "s\"\\u000A\\u000D\\u0009\"" },
        // Backspace and form feed as JSON defines them.
        { "\"\\b\\f\"", "s\"\\u0008\\u000C\"" },
        // Characters beyond the basic plane stay two surrogates; a lone one
        // stays as it is.
        { "\"\\ud83d\\ude00\\udc00\"", "s\"\\uD83D\\uDE00\\uDC00\"" },
        // Control characters may stand raw.
        { "\"a\x01\tb\"", "s\"a\\u0001\\u0009b\"" },
        { "\"caf\xc3\xa9\"", "s\"caf\\u00E9\"" },
        { "\"\"", "s\"\"" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(parsed(c.json), c.text) << c.json;
}

TEST(NJSON, BareTokens)
{
    struct Case {
        const char* json;
        const char* text;
        int32_t kind; // -1: not a number
    };
    const Case cases[] = {
        { "2147483647", "i2147483647", NNumber::kInt32 },
        { "-2147483648", "i-2147483648", NNumber::kInt32 },
        { "2147483648", "i2147483648", NNumber::kInt64 },
        { "-2147483649", "i-2147483649", NNumber::kInt64 },
        { "9223372036854775807", "i9223372036854775807", NNumber::kInt64 },
        { "-9223372036854775808", "i-9223372036854775808", NNumber::kInt64 },
        // Beyond 64 bits an integer is a real, never a wrapped value.
        { "9223372036854775808", "r9.2233720368547758e+18", NNumber::kDouble },
        { "123456789012345678901234567890", "r1.2345678901234568e+29", NNumber::kDouble },
        { "-7", "i-7", NNumber::kInt32 },
        { "+5", "i5", NNumber::kInt32 },
        { "1e3", "r1000", NNumber::kDouble },
        { "1.5", "r1.5", NNumber::kDouble },
        { "-0.25E-2", "r-0.0025000000000000001", NNumber::kDouble },
        { "1.2.3", "r1.2", NNumber::kDouble },
        { "tru", "r0", NNumber::kDouble },
        { "nul", "r0", NNumber::kDouble },
        { "NaN", "r0", NNumber::kDouble },
        { "0x10", "r0", NNumber::kDouble },
        { "true", "b1", NNumber::kBool },
        { "false", "b0", NNumber::kBool },
        { "null", "n", -1 },
        { "True", "r0", NNumber::kDouble },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        NSmartPtr<NObject> tree;
        ASSERT_EQ(NJSON::parse(utf8(c.json), tree).m_code, 0);
        EXPECT_EQ(treeText(tree), c.text);
        if (c.kind >= 0) {
            ASSERT_TRUE(NCast<NNumber>(tree));
            EXPECT_EQ(NCast<NNumber>(tree)->type(), c.kind);
        }
    }
}

TEST(NJSON, MalformedTextFails)
{
    const char* const cases[] = {
        "", "   ", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "[1 2]", "[1;2]", "{\"a\":1;}", "\"abc", "\"abc\\",
        "\"\\u00e\"", "\"\\u00", "\"\\u00zz\"", "\"\\u 123\"", "\"\\u+123\"", "[", "[1", "[1,", "{", "{\"a\"",
        "{\"a\":", "{\"a\":1", ":", ",", "]", "}", "{,}", "[,1]",
    };
    for (const char* json : cases)
        EXPECT_EQ(parsed(json), "<fails>") << json;
    NSmartPtr<NObject> tree;
    EXPECT_EQ(NJSON::parse(nullptr, tree).m_code, kNResultFail);
    NJSON::objectWithString(utf8("[1,"), tree);
    EXPECT_FALSE(tree);
}

TEST(NJSON, NestingIsBounded)
{
    EXPECT_NE(parsed(nested(kNJSONMaxDepth, "[", "]")), "<fails>");
    EXPECT_EQ(parsed(nested(kNJSONMaxDepth + 1, "[", "]")), "<fails>");
    EXPECT_EQ(parsed(nested(kNJSONMaxDepth + 1, "{\"k\":", "}")), "<fails>");
    // Far deeper text fails the same way instead of exhausting the stack.
    EXPECT_EQ(parsed(std::string(1000000, '[')), "<fails>");

    NSmartPtr<NObject> deep;
    ASSERT_EQ(NJSON::parse(utf8(nested(kNJSONMaxDepth, "[", "]")), deep).m_code, 0);
    EXPECT_EQ(written(deep), nested(kNJSONMaxDepth, "[", "]"));
    NSmartPtr<NMutableArray> deeper;
    NMutableArray::withObject(deep, deeper);
    EXPECT_EQ(written(deeper), "<fails>");
}

// An array or object of more entries than any real message holds is
// refused (-1, as any text that does not parse) with a log line, inside
// another container too; a repeated
// key counts every time it is read. One at the bound is read whole.
TEST(NJSON, EntriesOfOneContainerAreBounded)
{
    auto repeated = [](uint64_t count, const char* open, const char* entry, const char* close) {
        std::string text = open;
        text.reserve(count * std::strlen(entry) + 4);
        for (uint64_t i = 0; i < count; ++i)
            text += i ? std::string(",") + entry : std::string(entry);
        return text + close;
    };
    NSmartPtr<NObject> tree;
    ASSERT_EQ(NJSON::parse(utf8(repeated(kNCodingMaxEntries, "[", "0", "]")), tree).m_code, 0);
    ASSERT_TRUE(NCast<NArray>(tree));
    EXPECT_EQ(NCast<NArray>(tree)->count(), kNCodingMaxEntries);

    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        { "array", repeated(kNCodingMaxEntries + 1, "[", "0", "]") },
        { "nested array", repeated(kNCodingMaxEntries + 1, "{\"a\":[", "0", "]}") },
        { "object of one repeated key", repeated(kNCodingMaxEntries + 1, "{", "\"\":0", "}") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NLogCapture capture;
        NSmartPtr<NObject> refused = str("untouched");
        EXPECT_EQ(NJSON::parse(utf8(c.text), refused).m_code, kNResultFail);
        EXPECT_EQ(treeText(refused), "s\"untouched\"");
        EXPECT_TRUE(capture.contains("container of more than 1048576 entries refused")) << capture.text();
    }
}

TEST(NJSON, WritesCompactText)
{
    struct Case {
        const char* name;
        Object tree;
        const char* json;
    };
    NSmartPtr<NNumber> single;
    NNumber::withFloat(0.1f, single);
    NSmartPtr<NNumber> u64;
    NNumber::withUInt64(UINT64_MAX, u64);
    NSmartPtr<NNumber> i32;
    NNumber::withInt(-3, i32);
    const Case cases[] = {
        { "e-acute", str("\xc3\xa9"), "\"\\u00E9\"" },
        { "escapes", str("a\tb\nc\rd\"e\\f/g\x7f"), "\"a\\tb\\nc\\rd\\\"e\\\\f/g\x7f\"" },
        // Other control characters are escaped so that the text stays JSON.
        { "control characters", str("\x01\x08\x1f"), "\"\\u0001\\u0008\\u001F\"" },
        { "surrogates", str("\xf0\x9f\x98\x80"), "\"\\uD83D\\uDE00\"" },
        { "number key", dictionary({ { integer(1), str("x") } }), "{1:\"x\"}" },
        { "array", array({ integer(1), boolean(false), null(), array({}), dictionary({}) }), "[1,false,null,[],{}]" },
        { "int32", i32.get(), "-3" },
        { "int64", integer(INT64_MIN), "-9223372036854775808" },
        { "uint64", u64.get(), "18446744073709551615" },
        { "double 0.1", real(0.1), "0.100000" },
        { "double 2.5", real(2.5), "2.500000" },
        { "float 0.1", single.get(), "0.100000" },
        { "negative zero", real(-0.0), "-0.000000" },
        // Where six decimals would lose the value, 17 significant digits.
        { "small", real(1e-7), "9.9999999999999995e-08" },
        { "seven decimals", real(0.1234567), "0.1234567" },
        { "large", real(1e20), "1e+20" },
        { "integral large", real(1e15), "1000000000000000.0" },
        { "below 1e15", real(123456789012.5), "123456789012.500000" },
        // JSON has no NaN or infinity.
        { "NaN", real(std::nan("")), "null" },
        { "infinity", real(-std::numeric_limits<double>::infinity()), "null" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(written(c.tree), c.json) << c.name;

    // The sign of zero survives a round trip.
    NSmartPtr<NObject> back;
    ASSERT_EQ(NJSON::parse(NCast<NString>(str(written(array({ real(-0.0) })).c_str())), back).m_code, 0);
    NArray* list = NCast<NArray>(back);
    ASSERT_TRUE(list && list->count() == 1);
    NNumber* zero = NCast<NNumber>(list->objectAtIndexNoRetain(0));
    ASSERT_TRUE(zero);
    EXPECT_TRUE(std::signbit(zero->doubleValue()));
}

TEST(NJSON, WritingAnUnknownObjectFails)
{
    NLogCapture log;
    Object tree = array({ integer(1), bytes("\x01\xab") });
    NSmartPtr<NMutableString> text;
    EXPECT_EQ(NJSON::write(tree, text).m_code, kNResultFail);
    ASSERT_TRUE(text);
    EXPECT_STREQ(text->utf8String(), "[1,");
    EXPECT_TRUE(log.contains("don't know how to jsonize <data: 01AB>")) << log.text();
    NSmartPtr<NString> none = utf8("untouched");
    NJSON::stringWithObject(tree, none);
    EXPECT_FALSE(none);
}

// Python's json module reads what we write, and we read what it writes, to
// the same tree.
Object randomJSONTree(std::mt19937& random, int depth)
{
    switch (random() % (depth < 5 ? 9 : 6)) {
    case 0: {
        static const char* const words[] = { "", "plain", "caf\xc3\xa9", "\xf0\x9f\x98\x80", "tab\there",
            "quote\"back\\slash/", "ctl\x01\x1f\x7f", "line\r\nend" };
        return str(words[random() % 8]);
    }
    case 1: {
        static const int64_t values[] = { 0, -1, 42, INT32_MAX, INT32_MIN, int64_t(INT32_MAX) + 1, INT64_MAX, INT64_MIN };
        return integer(values[random() % 8]);
    }
    case 2: {
        static const double values[] = { 0.0, 0.5, -2.25, 0.1, 1e-7, 1e300, -1e-300, 3.141592653589793, 1e15, 123.456 };
        return real(values[random() % 10]);
    }
    case 3: return boolean(random() % 2);
    case 4: return null();
    case 5: return str(std::to_string(random()).c_str());
    case 6:
    case 7: {
        NSmartPtr<NMutableArray> list;
        NMutableArray::create(list);
        for (int i = int(random() % 8); i > 0; --i)
            list->addObject(randomJSONTree(random, depth + 1));
        return list.get();
    }
    default: {
        NSmartPtr<NMutableDictionary> map;
        NMutableDictionary::create(map);
        for (int i = int(random() % 8); i > 0; --i)
            map->setObjectForKey(randomJSONTree(random, depth + 1), str(("k\xc3\xa9" + std::to_string(random() % 30)).c_str()));
        return map.get();
    }
    }
}

TEST(NJSON, PythonReadsWhatWeWrite)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    std::mt19937 random(3);
    std::string input;
    std::vector<std::string> texts;
    for (int i = 0; i < 150; ++i) {
        Object tree = randomJSONTree(random, i % 4 == 0 ? 5 : 0);
        std::string json = written(tree);
        ASSERT_NE(json, "<fails>");
        input += json + "\n";
        texts.push_back(treeText(tree));
    }
    std::string program = std::string(kPythonCanon) + R"PY(
import json, sys
for line in sys.stdin.read().split('\n')[:-1]:
    print(canon(json.loads(line)))
)PY";
    std::string output;
    ASSERT_TRUE(NOracle::python(program, std::vector<uint8_t>(input.begin(), input.end()), output));
    size_t at = 0;
    for (const std::string& text : texts) {
        size_t end = output.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(output.substr(at, end - at), text);
        at = end + 1;
    }
}

TEST(NJSON, ReadsWhatPythonWrites)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    std::string program = std::string(kPythonCanon) + R"PY(
import json, random
random.seed(5)
def tree(depth):
    c = random.randrange(9 if depth < 5 else 6)
    if c == 0: return random.choice(['', 'x', 'caf\u00e9', '\U0001f600', '\b\f\x00\x1f', 'a"b\\c/d', '\ud800'])
    if c == 1: return random.choice([0, -1, 2**31, -2**31 - 1, 2**63 - 1, -2**63])
    if c == 2: return random.choice([0.0, -0.5, 1e300, 1e-300, 0.1, 2.5e-8, 1.7976931348623157e308])
    if c == 3: return random.choice([True, False])
    if c == 4: return None
    if c == 5: return str(random.randrange(10**6))
    if c in (6, 7): return [tree(depth + 1) for _ in range(random.randrange(8))]
    return {('k%d\u00e9' % random.randrange(30)): tree(depth + 1) for _ in range(random.randrange(8))}
for i in range(150):
    t = tree(0 if i % 3 else 5)
    style = i % 3
    if style == 0: text = json.dumps(t)
    elif style == 1: text = json.dumps(t, ensure_ascii=False, separators=(',', ':'))
    else: text = json.dumps(t, indent='\t')
    print(json.dumps(text))
    print(canon(t))
)PY";
    std::string output;
    ASSERT_TRUE(NOracle::python(program, {}, output));
    size_t at = 0;
    int cases = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        // Each document comes as a JSON string literal on one line: our own
        // reader unwraps it (itself a small test of string escapes).
        NSmartPtr<NObject> literal;
        ASSERT_EQ(NJSON::parse(utf8(output.substr(at, end - at)), literal).m_code, 0);
        NString* document = NCast<NString>(literal);
        ASSERT_TRUE(document);
        at = end + 1;
        end = output.find('\n', at);
        std::string expected = output.substr(at, end - at);
        at = end + 1;
        NSmartPtr<NObject> tree;
        ASSERT_EQ(NJSON::parse(document, tree).m_code, 0) << document->utf8String();
        EXPECT_EQ(treeText(tree), expected);
        ++cases;
    }
    EXPECT_EQ(cases, 150);
}

} // namespace
