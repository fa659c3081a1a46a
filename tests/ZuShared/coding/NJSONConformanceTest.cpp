// The JSON reader over JSONTestSuite's parsing files (a public suite, kept
// unchanged in jsontestsuite/). The reader is lenient by design, so a
// strict parser's verdicts are not ours; what is checked is that every file
// gets the verdict and, when accepted, exactly the tree recorded in
// jsontestsuite/verdicts.txt. A change to the reader's speed or storage must
// leave that table as it is; only a deliberate change of its rules may
// rewrite it (run the test with ZU_JSON_VERDICTS_WRITE=1 to do so).

#include "ZuShared/coding/NJSON.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NMutableString.h"

namespace {

std::string conformanceDirectory()
{
    const char* kRelative = "tests/ZuShared/coding/jsontestsuite";
    if (const char* source = std::getenv("ZU_SOURCE_DIR"))
        return std::string(source) + "/" + kRelative;
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/jsontestsuite";
}

// A text of the tree that names every kind exactly: the number's kind (an
// int32 and an int64 of the same value differ), a double by its bits, the
// string's class and units, dictionary pairs sorted so that the walk order,
// which differs between processes, does not show.
std::string conformanceTree(NObject* object)
{
    char buffer[64];
    if (!object)
        return "<nullref>";
    if (NCast<NNull>(object))
        return "null";
    if (NNumber* number = NCast<NNumber>(object)) {
        switch (number->type()) {
        case NNumber::kBool:
            return number->boolValue() ? "true" : "false";
        case NNumber::kInt32:
            std::snprintf(buffer, sizeof buffer, "i32:%d", number->intValue());
            return buffer;
        case NNumber::kInt64:
            std::snprintf(buffer, sizeof buffer, "i64:%" PRId64, number->int64Value());
            return buffer;
        case NNumber::kDouble:
            std::snprintf(buffer, sizeof buffer, "d:%a", number->doubleValue());
            return buffer;
        default:
            std::snprintf(buffer, sizeof buffer, "kind%d", int(number->type()));
            return buffer;
        }
    }
    if (NString* string = NCast<NString>(object)) {
        std::string text = NCast<NMutableString>(object) ? "ms\"" : "s\"";
        for (uint64_t i = 0; i < string->length(); ++i) {
            NChar unit = string->characterAtIndex(i);
            if (unit >= 0x20 && unit < 0x7F && unit != '"' && unit != '\\') {
                text += char(unit);
                continue;
            }
            std::snprintf(buffer, sizeof buffer, "\\u%04X", unsigned(unit));
            text += buffer;
        }
        return text + "\"";
    }
    if (NDictionary* dictionary = NCast<NDictionary>(object)) {
        std::vector<std::string> pairs;
        const NHashTable& table = dictionary->table();
        NHashTable::Walk walk = table.walk();
        while (NHashTable::Node* node = table.nextNode(walk))
            pairs.push_back(conformanceTree(node->key) + ":" + conformanceTree(node->value));
        std::sort(pairs.begin(), pairs.end());
        std::string text = "{";
        for (size_t i = 0; i < pairs.size(); ++i)
            text += (i ? "," : "") + pairs[i];
        return text + "}";
    }
    if (NArray* array = NCast<NArray>(object)) {
        std::string text = "[";
        for (uint64_t i = 0; i < array->count(); ++i)
            text += (i ? "," : "") + conformanceTree(array->objectAtIndexNoRetain(i));
        return text + "]";
    }
    return std::string("<") + object->className() + ">";
}

uint64_t conformanceHash(const std::string& text)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// "undecodable" (the bytes are no UTF-8, so no text reaches the reader),
// "reject", or "accept" with the hash of the tree's text.
std::string conformanceVerdict(const std::string& bytes)
{
    NSmartPtr<NString> text;
    NString::withBytes(bytes.data(), bytes.size(), kNStringEncodingUTF8, text);
    if (!text)
        return "undecodable";
    NSmartPtr<NObject> tree;
    if (NJSON::parse(text, tree).failed())
        return "reject";
    char hash[32];
    std::snprintf(hash, sizeof hash, "%016" PRIx64, conformanceHash(conformanceTree(tree)));
    return std::string("accept ") + hash;
}

std::vector<std::string> conformanceFiles(const std::string& directory)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string conformanceRead(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(NJSONConformance, VerdictsOnJSONTestSuiteAreUnchanged)
{
    std::string directory = conformanceDirectory();
    std::vector<std::string> files = conformanceFiles(directory + "/test_parsing");
    ASSERT_EQ(files.size(), 318u) << "the suite's 318 parsing files are expected in " << directory;

    std::map<std::string, std::string> verdicts;
    for (const std::string& name : files)
        verdicts[name] = conformanceVerdict(conformanceRead(directory + "/test_parsing/" + name));

    std::string table = directory + "/verdicts.txt";
    if (std::getenv("ZU_JSON_VERDICTS_WRITE")) {
        std::ofstream out(table);
        for (const auto& [name, verdict] : verdicts)
            out << name << " " << verdict << "\n";
        GTEST_SKIP() << "wrote " << table;
    }

    std::map<std::string, std::string> recorded;
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << line;
        recorded[line.substr(0, space)] = line.substr(space + 1);
    }
    ASSERT_EQ(recorded.size(), verdicts.size()) << "the table lists every file once";
    for (const auto& [name, verdict] : verdicts)
        EXPECT_EQ(verdict, recorded[name]) << name;
}

// What the suite's prefixes promise, as far as a lenient reader keeps it:
// every file that any parser must accept is accepted.
TEST(NJSONConformance, AcceptsEveryFileAParserMustAccept)
{
    std::string directory = conformanceDirectory() + "/test_parsing";
    int accepted = 0;
    for (const std::string& name : conformanceFiles(directory)) {
        if (name[0] != 'y')
            continue;
        std::string verdict = conformanceVerdict(conformanceRead(directory + "/" + name));
        EXPECT_EQ(verdict.rfind("accept", 0), 0u) << name << ": " << verdict;
        ++accepted;
    }
    EXPECT_EQ(accepted, 95);
}

} // namespace
