#include "ZuShared/coding/NPropertyListINI.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/text/NMutableString.h"
#include "tests/ZuShared/coding/CodingTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"
#include "tests/support/TestTemporaryPath.h"

using namespace CodingTest;

namespace INITest {

NSmartPtr<NData> dataOf(const std::string& text)
{
    NSmartPtr<NData> data;
    NData::withBytes(text.data(), text.size(), data);
    return data;
}

std::string textOf(NData* data)
{
    return data ? data->byteString() : "<null>";
}

struct Read {
    std::string tree; // "<fails>" when the text is refused
    int64_t line;
    std::string lineText;
};

Read readINI(const std::string& text)
{
    NPropertyListINIError error;
    error.line = 77;
    error.text = NCast<NString>(str("stale"));
    NSmartPtr<NDictionary> dictionary;
    NPropertyListINI::dictionaryWithData(dataOf(text), &error, dictionary);
    Read read { dictionary ? treeText(dictionary) : "<fails>", error.line,
        error.text ? error.text->stdString() : "<null>" };
    return read;
}

std::string writeINI(NObject* dictionary, NArray* order, const char* header, NDictionary* comments, bool crlf = false)
{
    NSmartPtr<NString> headerText;
    if (header)
        NString::withCString(header, headerText);
    NSmartPtr<NData> data;
    NPropertyListINI::dataWithDictionary(dictionary, order, headerText, comments, crlf, data);
    return textOf(data);
}

NArray* asArray(const Object& object)
{
    return NCast<NArray>(object);
}

NDictionary* asDictionary(const Object& object)
{
    return NCast<NDictionary>(object);
}

TEST(NPropertyListINI, ReadsLines)
{
    struct Case {
        const char* text;
        const char* tree;
        int64_t line;
        const char* lineText;
    };
    const Case cases[] = {
        { "", "{}", -1, "<null>" },
        { "; settings\n\n   \n\t;x=y\n", "{}", -1, "<null>" },
        { "k=", "{s\"k\"=s\"\"}", -1, "<null>" },
        { "k = a=b", "{s\"k\"=s\"a=b\"}", -1, "<null>" },
        { "a=1\r\nb = two words \r\n", "{s\"a\"=s\"1\",s\"b\"=s\"two words\"}", -1, "<null>" },
        { "a=x\ry\n", "{s\"a\"=s\"x\\u000Dy\"}", -1, "<null>" },
        { "a=x \r", "{s\"a\"=s\"x\"}", -1, "<null>" },
        { "a=1\na=2", "{s\"a\"=s\"2\"}", -1, "<null>" },
        { "  ; comment = with equals\nk=v", "{s\"k\"=s\"v\"}", -1, "<null>" },
        { "k\xc2\xa0=\xc2\xa0v\xc2\xa0", "{s\"k\"=s\"v\"}", -1, "<null>" },
        { "caf\xc3\xa9=th\xc3\xa9", "{s\"caf\\u00E9\"=s\"th\\u00E9\"}", -1, "<null>" },
        { "=x", "<fails>", 1, "=x" },
        { "a=1\n =b ", "<fails>", 2, "=b" },
        { "a=1\r\n\r\n[section]\r\nb=2", "<fails>", 3, "[section]" },
        { "just words", "<fails>", 1, "just words" },
        { "\xff=1", "<fails>", -1, "<null>" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Read read = readINI(c.text);
        EXPECT_EQ(read.tree, c.tree);
        EXPECT_EQ(read.line, c.line);
        EXPECT_EQ(read.lineText, c.lineText);
    }
}

TEST(NPropertyListINI, ReaderMessages)
{
    struct Case {
        NSmartPtr<NData> data;
        const char* message;
    };
    const Case cases[] = {
        { nullptr, "parsing failed due to empty data." },
        { dataOf("a=\xc0\x80"), "parsing dailed due to bad data encoding." },
        { dataOf("a=1\n\nb"), "parsing failed at line 3." },
    };
    for (const Case& c : cases) {
        NLogCapture log;
        NSmartPtr<NPropertyListINIReader> reader = NMakeObject<NPropertyListINIReader>(c.data);
        EXPECT_EQ(reader->parse(nullptr).m_code, kNResultFail);
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
    // The reader's dictionary is emptied at the start of every parse.
    NSmartPtr<NPropertyListINIReader> reader = NMakeObject<NPropertyListINIReader>(dataOf("a=1"));
    ASSERT_EQ(reader->parse(nullptr).m_code, 0);
    ASSERT_EQ(reader->parse(nullptr).m_code, 0);
    NSmartPtr<NMutableDictionary> result;
    reader->result(result);
    EXPECT_EQ(treeText(result), "{s\"a\"=s\"1\"}");
}

TEST(NPropertyListINI, WritesTheWorkedExample)
{
    Object values = dictionary({ { str("b"), integer(2) }, { str("a"), str("x") } });
    Object order = array({ str("a"), str("b") });
    Object comments = dictionary({ { str("a"), str("first") } });
    EXPECT_EQ(writeINI(values, asArray(order), "settings", asDictionary(comments)),
        "; settings\n\n; first\na=x\n\nb=2\n");
    EXPECT_EQ(writeINI(values, asArray(order), "settings", asDictionary(comments), true),
        "; settings\r\n\r\n; first\r\na=x\r\n\r\nb=2\r\n");
    // Without header and comments: one empty line before the first entry.
    EXPECT_EQ(writeINI(values, asArray(order), nullptr, nullptr), "\na=x\nb=2\n");
    // Comments of several lines continue on ";" lines; carriage returns go.
    Object notes = dictionary({ { str("b"), str("one\r\ntwo\nthree") } });
    EXPECT_EQ(writeINI(values, asArray(order), "head\nline two", asDictionary(notes)),
        "; head\n;line two\n\na=x\n\n; one\n;two\n;three\nb=2\n");
}

TEST(NPropertyListINI, TextForms)
{
    NSmartPtr<NNumber> single;
    NNumber::withFloat(0.25f, single);
    struct Case {
        const char* name;
        Object value;
        const char* line; // null: the entry is left out
    };
    const Case cases[] = {
        { "string", str(" spaced "), "k= spaced " },
        { "true", boolean(true), "k=true" },
        { "integer", integer(-42), "k=-42" },
        { "double", real(0.5), "k=0.500000" },
        { "negative zero", real(-0.0), "k=-0.000000" },
        { "float", single.get(), "k=0.250000" },
        { "small double", real(1e-9), "k=1.0000000000000001e-09" },
        { "NaN", real(std::nan("")), "k=nan" },
        { "date", date(728435109.0), "k=2024-01-31T23:05:09" },
        { "array", array({ integer(1), integer(2), integer(3) }), "k=1,2,3" },
        { "mixed array", array({ str("a"), real(0.5), boolean(false) }), "k=a,0.500000,false" },
        { "empty array", array({}), "k=" },
        { "nested array", array({ integer(1), array({ integer(2) }) }), nullptr },
        { "array with data", array({ bytes("x") }), nullptr },
        { "data", bytes("x"), nullptr },
        { "dictionary", dictionary({}), nullptr },
        { "null object", null(), nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Object values = dictionary({ { str("k"), c.value }, { str("z"), str("kept") } });
        Object order = array({ str("k"), str("z") });
        std::string expected = std::string("\n") + (c.line ? std::string(c.line) + "\n" : "") + "z=kept\n";
        EXPECT_EQ(writeINI(values, asArray(order), nullptr, nullptr), expected);
    }
    // Keys take every form but the array one.
    Object odd = dictionary({ { integer(1), str("one") }, { array({ str("a") }), str("array key") } });
    EXPECT_EQ(writeINI(odd, nullptr, nullptr, nullptr), "\n1=one\n");
    EXPECT_EQ(writeINI(array({}), nullptr, nullptr, nullptr), "<null>");
}

TEST(NPropertyListINI, ExportsAndImportsFiles)
{
    std::string folder = testpath::temporaryPattern("zu-ini");
    ASSERT_TRUE(mkdtemp(folder.data()));
    std::string path = std::string(folder) + "/settings.ini";
    Object file = str(path.c_str());
    Object values = dictionary({ { str("b"), integer(2) }, { str("a"), str("x") } });
    Object order = array({ str("a"), str("b") });
    Object comments = dictionary({ { str("a"), str("first") } });
    EXPECT_EQ(NPropertyListINI::writeToFile(values, asArray(order), NCast<NString>(str("settings")),
                  asDictionary(comments), NCast<NString>(file), true).m_code, 0);
    NSmartPtr<NMutableData> written;
    NData::withContentsOfFile(NCast<NString>(file), written);
    EXPECT_EQ(textOf(written), "; settings\r\n\r\n; first\r\na=x\r\n\r\nb=2\r\n");

    NPropertyListINIError error;
    NSmartPtr<NDictionary> back;
    NPropertyListINI::dictionaryWithContentsOfFile(NCast<NString>(file), &error, back);
    EXPECT_EQ(treeText(back), "{s\"a\"=s\"x\",s\"b\"=s\"2\"}");

    // Not a dictionary, or a folder that does not exist: nothing is written.
    EXPECT_EQ(NPropertyListINI::writeToFile(order, nullptr, nullptr, nullptr, NCast<NString>(file), false).m_code,
        kNResultFail);
    Object nowhere = str((std::string(folder) + "/missing/settings.ini").c_str());
    EXPECT_LT(NPropertyListINI::writeToFile(values, nullptr, nullptr, nullptr, NCast<NString>(nowhere), false).m_code, 0);
    error.line = 5;
    NPropertyListINI::dictionaryWithContentsOfFile(NCast<NString>(nowhere), &error, back);
    EXPECT_FALSE(back);
    EXPECT_EQ(error.line, -1);

    unlink(path.c_str());
    rmdir(folder.c_str());
}

TEST(NPropertyListINI, KeyOrderComesFirstThenTheRest)
{
    Object values = dictionary({ { str("a"), str("1") }, { str("b"), str("2") }, { str("c"), str("3") } });
    Object order = array({ str("c"), str("missing"), str("c"), str("a") });
    std::string text = writeINI(values, asArray(order), nullptr, nullptr);
    EXPECT_EQ(text.substr(0, 9), "\nc=3\na=1\n");
    EXPECT_EQ(text.substr(9), "b=2\n");
}

TEST(NPropertyListINI, LineBreaksCannotInjectEntries)
{
    NLogCapture log;
    Object values = dictionary({ { str("name"), str("x\nadmin=true") }, { str("multi\nkey"), str("v") },
        { str("ok"), str("carriage\rreturn") } });
    Object order = array({ str("name"), str("multi\nkey"), str("ok") });
    std::string text = writeINI(values, asArray(order), nullptr, nullptr);
    EXPECT_EQ(text, "\nok=carriage\rreturn\n");
    EXPECT_TRUE(log.contains("entry \"name\" left out: its text holds a line break")) << log.text();
    Read read = readINI(text);
    EXPECT_EQ(read.tree, "{s\"ok\"=s\"carriage\\u000Dreturn\"}");
}

// Python, following the same rules independently, writes the same bytes for
// the same entries and reads our text to the same dictionary.
std::string hexOf(const std::string& text)
{
    return NOracle::hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(NPropertyListINI, AgreesWithAPythonReference)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    std::mt19937 random(17);
    static const char* const pieces[] = { "", "plain", " padded ", "a=b", "caf\xc3\xa9", ";semi", "[x]", "\xe2\x82\xac",
        "tab\there", "cr\rinside" };
    std::string input;
    std::vector<std::string> ours;
    for (int round = 0; round < 40; ++round) {
        NSmartPtr<NMutableDictionary> values;
        NMutableDictionary::create(values);
        NSmartPtr<NMutableDictionary> comments;
        NMutableDictionary::create(comments);
        NSmartPtr<NMutableArray> order;
        NMutableArray::create(order);
        std::string entryList = "[";
        int n = int(random() % 8);
        for (int i = 0; i < n; ++i) {
            std::string key = "key" + std::to_string(i) + (random() % 3 ? "" : " x=y");
            std::string value = pieces[random() % 10];
            bool commented = random() % 2;
            std::string comment = std::string("note ") + pieces[random() % 10] + "\r\nmore";
            values->setObjectForKey(str(value.c_str()), str(key.c_str()));
            order->addObject(str(key.c_str()));
            if (commented)
                comments->setObjectForKey(str(comment.c_str()), str(key.c_str()));
            entryList += std::string(i ? "," : "") + "[\"" + hexOf(key) + "\",\"" + hexOf(value) + "\","
                + (commented ? "\"" + hexOf(comment) + "\"" : "null") + "]";
        }
        entryList += "]";
        bool crlf = random() % 2;
        const char* header = random() % 2 ? "exported\nby test" : nullptr;
        input += entryList + (crlf ? " crlf" : " lf") + (header ? " header" : " none") + "\n";
        ours.push_back(writeINI(values, order, header, comments, crlf));
    }
    std::string program = R"PY(
import json, sys
def prep(c, end): return c.replace('\r', '').replace('\n', end + ';')
def write(entries, crlf, header):
    end = '\r\n' if crlf else '\n'
    out = ''
    if header: out += '; ' + prep(header, end) + end
    first, had = True, False
    for k, v, c in entries:
        if c is not None: out += end + '; ' + prep(c, end) + end
        elif first or had: out += end
        out += k + '=' + v + end
        first, had = False, c is not None
    return out.encode('utf-8')
def strip(s): return s.strip(' \t\n\r\x0b\x0c\x85\xa0')
def read(data):
    d = {}
    for line in data.decode('utf-8').replace('\r\n', '\n').split('\n'):
        t = strip(line)
        if not t or t.startswith(';'): continue
        i = line.find('=')
        if i <= 0 or not strip(line[:i]): raise ValueError(line)
        d[strip(line[:i])] = strip(line[i + 1:])
    return d
for row in sys.stdin.read().split('\n')[:-1]:
    entryList, crlf, header = row.rsplit(' ', 2)
    entries = [(bytes.fromhex(k).decode(), bytes.fromhex(v).decode(), None if c is None else bytes.fromhex(c).decode())
               for k, v, c in json.loads(entryList)]
    data = write(entries, crlf == 'crlf', 'exported\nby test' if header == 'header' else None)
    print(data.hex())
    print(json.dumps(read(data)))
)PY";
    std::string output;
    ASSERT_TRUE(NOracle::python(program, std::vector<uint8_t>(input.begin(), input.end()), output));
    size_t at = 0;
    for (const std::string& text : ours) {
        size_t end = output.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        std::vector<uint8_t> theirs = NOracle::fromHex(output.substr(at, end - at));
        EXPECT_EQ(text, std::string(theirs.begin(), theirs.end()));
        at = end + 1;
        end = output.find('\n', at);
        std::string pythonRead = output.substr(at, end - at);
        at = end + 1;
        NSmartPtr<NDictionary> back;
        NPropertyListINI::dictionaryWithData(dataOf(text), nullptr, back);
        ASSERT_TRUE(back);
        NSmartPtr<NString> json;
        NString::withCString(pythonRead.c_str(), json);
        NSmartPtr<NObject> expected;
        ASSERT_EQ(NJSON::parse(json, expected).m_code, 0);
        EXPECT_EQ(treeText(back), treeText(expected));
    }
}

} // namespace INITest
