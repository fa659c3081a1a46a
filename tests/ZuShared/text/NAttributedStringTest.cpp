#include "ZuShared/text/NAttributedString.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/text/NAttributedStringEnumerator.h"
#include "ZuShared/text/NMutableAttributedString.h"
#include "ZuShared/text/NMutableString.h"
#include "tests/ZuShared/text/TextTestSupport.h"

namespace {

using texttest::text;
using texttest::utf8;

// A dictionary of string keys and string values: {"b", "1", "c", "2"}.
NSmartPtr<NDictionary> attrs(std::initializer_list<const char*> pairs)
{
    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    for (auto it = pairs.begin(); it != pairs.end(); it += 2)
        dictionary->setObjectForKey(utf8(*(it + 1)), utf8(*it));
    return NSmartPtr<NDictionary>(dictionary.get());
}

std::string describe(NObject* object)
{
    NSmartPtr<NString> description;
    object->description(description);
    return text(description);
}

std::string runsOf(NAttributedString* string)
{
    std::string out;
    const NGrowableArray<NRange>& runs = string->ranges();
    for (uint64_t i = 0; i < runs.count; ++i)
        out += std::to_string(runs.items[i].location) + ":" + std::to_string(runs.items[i].length) + " ";
    return out;
}

NSmartPtr<NMutableAttributedString> mutableWith(const char* content, NDictionary* attributes)
{
    NSmartPtr<NMutableAttributedString> string;
    NMutableAttributedString::withStringAttributes(utf8(content), attributes, string);
    return string;
}

TEST(NAttributedString, Description)
{
    NSmartPtr<NAttributedString> string;
    NAttributedString::withStringAttributes(utf8("hello"), attrs({ "b", "1" }), string);
    EXPECT_EQ(describe(string), "<r 0:5b:1>hello</r>[0:5 ]");

    // Text outside every run is written as it is.
    NAttributedString::withStringAttributes(utf8("hello"), nullptr, string);
    EXPECT_EQ(describe(string), "hello[]");
    NSmartPtr<NMutableAttributedString> mixed = mutableWith("hello", nullptr);
    mixed->setAttributes(attrs({ "b", "1" }), 1, 2);
    EXPECT_EQ(describe(mixed), "h<r 1:2b:1>el</r>lo[1:2 ]");
}

TEST(NAttributedString, Queries)
{
    NSmartPtr<NMutableAttributedString> string = mutableWith("abcdefghij", nullptr);
    string->setAttributes(attrs({ "x", "1" }), 2, 3);
    string->setAttributes(attrs({ "y", "2" }), 7, 2);
    ASSERT_EQ(runsOf(string), "2:3 7:2 ");
    struct Case {
        uint64_t index;
        uint64_t at;
        uint64_t atOrBefore;
        uint64_t atOrAfter;
    };
    const Case cases[] = {
        { 0, NNotFound, NNotFound, 0 },
        { 2, 0, 0, 0 },
        { 4, 0, 0, 0 },
        { 5, NNotFound, 0, 1 },
        { 7, 1, 1, 1 },
        { 9, NNotFound, 1, NNotFound },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(string->runIndexAtIndex(c.index), c.at);
        EXPECT_EQ(string->runIndexAtOrBefore(c.index), c.atOrBefore);
        EXPECT_EQ(string->runIndexAtOrAfter(c.index), c.atOrAfter);
    }
    NRange range { 99, 99 };
    NSmartPtr<NDictionary> found;
    string->attributesAtIndex(8, &range, found);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->isEqual(attrs({ "y", "2" })));
    EXPECT_EQ(range.location, 7u);
    EXPECT_EQ(range.length, 2u);
    string->attributesAtIndex(6, &range, found);
    EXPECT_FALSE(found);
    EXPECT_EQ(range.location, 7u);
    NSmartPtr<NMutableDictionary> mutableFound;
    string->attributesAtIndex(3, nullptr, mutableFound);
    ASSERT_TRUE(mutableFound);
    EXPECT_EQ(string->length(), 10u);

    NSmartPtr<NAttributedString> part;
    NAttributedString::withAttributedStringInRange(string, 3, 5, part);
    EXPECT_EQ(describe(part), "<r 0:2x:1>de</r>fg<r 4:1y:2>h</r>[0:2 4:1 ]");
}

TEST(NAttributedString, EnumeratorWalksTheRunsAndKeepsTheStringAlive)
{
    NSmartPtr<NMutableAttributedString> string = mutableWith("abcdef", attrs({ "x", "1" }));
    string->setAttributes(attrs({ "y", "2" }), 4, 2);
    NSmartPtr<NAttributedStringEnumerator> walker;
    string->runEnumerator(walker);
    string = nullptr;
    NRange range {};
    NSmartPtr<NDictionary> dictionary;
    walker->nextRun(&range, dictionary);
    ASSERT_TRUE(dictionary);
    EXPECT_EQ(range.location, 0u);
    EXPECT_EQ(range.length, 4u);
    NSmartPtr<NObject> object;
    walker->nextObject(object);
    EXPECT_TRUE(object && object->isEqual(attrs({ "y", "2" })));
    range = NRange { 42, 43 };
    walker->nextRun(&range, dictionary);
    EXPECT_FALSE(dictionary);
    EXPECT_EQ(range.location, 42u);
    EXPECT_EQ(range.length, 43u);
    walker->nextObject(object);
    EXPECT_FALSE(object);
}

TEST(NAttributedString, AddAndRemoveAttributeSplitAndJoinRuns)
{
    NSmartPtr<NMutableAttributedString> string = mutableWith("0123456789", attrs({ "b", "1" }));
    string->addAttributes(attrs({ "c", "2" }), 2, 2);
    EXPECT_EQ(runsOf(string), "0:2 2:2 4:6 ");
    NSmartPtr<NDictionary> middle;
    string->attributesAtIndex(3, nullptr, middle);
    EXPECT_TRUE(middle->isEqual(attrs({ "b", "1", "c", "2" })));
    // The neighbours keep their own dictionaries.
    string->attributesAtIndex(0, nullptr, middle);
    EXPECT_TRUE(middle->isEqual(attrs({ "b", "1" })));
    string->removeAttribute(utf8("c"), 2, 2);
    EXPECT_EQ(runsOf(string), "0:10 ");

    string->addAttribute(utf8("d"), utf8("3"), 0, 10);
    EXPECT_EQ(describe(string).substr(0, 6), "<r 0:1");
    EXPECT_EQ(runsOf(string), "0:10 ");
    // Removing the last key leaves no run.
    NSmartPtr<NMutableAttributedString> single = mutableWith("abc", attrs({ "k", "v" }));
    single->removeAttribute(utf8("k"), 0, 3);
    EXPECT_EQ(describe(single), "abc[]");
}

// Attributes added over a stretch without runs cover that stretch only, not
// the text up to the next run.
TEST(NAttributedString, AddingInAGapStaysInsideTheRange)
{
    NSmartPtr<NMutableAttributedString> string = mutableWith("0123456789", nullptr);
    string->setAttributes(attrs({ "a", "1" }), 8, 2);
    string->addAttributes(attrs({ "b", "2" }), 2, 2);
    EXPECT_EQ(runsOf(string), "2:2 8:2 ");
    NSmartPtr<NDictionary> found;
    string->attributesAtIndex(5, nullptr, found);
    EXPECT_FALSE(found);
    // Over a gap and into a run: the gap part gets a run of its own.
    string->addAttributes(attrs({ "c", "3" }), 6, 3);
    EXPECT_EQ(runsOf(string), "2:2 6:2 8:1 9:1 ");
    string->attributesAtIndex(8, nullptr, found);
    EXPECT_TRUE(found->isEqual(attrs({ "a", "1", "c", "3" })));
    string->attributesAtIndex(6, nullptr, found);
    EXPECT_TRUE(found->isEqual(attrs({ "c", "3" })));
}

TEST(NAttributedString, DeletingWholeRunsAndRangesThatStartOrEndInAGap)
{
    NSmartPtr<NMutableAttributedString> string = mutableWith("aaabbbccc", attrs({ "k", "a" }));
    string->setAttributes(attrs({ "k", "b" }), 3, 3);
    string->setAttributes(attrs({ "k", "c" }), 6, 3);
    string->deleteCharactersInRange(3, 3);
    EXPECT_EQ(describe(string), "<r 0:3k:a>aaa</r><r 3:3k:c>ccc</r>[0:3 3:3 ]");

    // Runs [0,2) and [5,7) with a gap between; deleting [3,7) starts in the
    // gap: only the run it overlaps goes.
    string = mutableWith("abcdefghij", nullptr);
    string->setAttributes(attrs({ "k", "a" }), 0, 2);
    string->setAttributes(attrs({ "k", "b" }), 5, 2);
    string->deleteCharactersInRange(3, 4);
    EXPECT_EQ(describe(string), "<r 0:2k:a>ab</r>chij[0:2 ]");

    // Deleting a stretch that ends in a gap leaves the run after the gap.
    string = mutableWith("abcdefghij", nullptr);
    string->setAttributes(attrs({ "k", "a" }), 0, 2);
    string->setAttributes(attrs({ "k", "c" }), 8, 2);
    string->deleteCharactersInRange(3, 2);
    EXPECT_EQ(describe(string), "<r 0:2k:a>ab</r>cfgh<r 6:2k:c>ij</r>[0:2 6:2 ]");

    // Partly overlapped runs are cut, not dropped.
    string = mutableWith("abcdefghij", attrs({ "k", "a" }));
    string->setAttributes(attrs({ "k", "b" }), 5, 5);
    string->deleteCharactersInRange(3, 4);
    EXPECT_EQ(describe(string), "<r 0:3k:a>abc</r><r 3:3k:b>hij</r>[0:3 3:3 ]");
}

TEST(NAttributedString, ReplaceOpensARunWithAnEmptyDictionary)
{
    NSmartPtr<NMutableAttributedString> string = mutableWith("hello", attrs({ "b", "1" }));
    string->replaceCharactersInRange(1, 3, utf8("XYZW"));
    EXPECT_EQ(describe(string), "<r 0:1b:1>h</r><r 1:4>XYZW</r><r 5:1b:1>o</r>[0:1 1:4 5:1 ]");
    // A later deletion drops the run without attributes.
    string->deleteCharactersInRange(0, 1);
    EXPECT_EQ(describe(string), "XYZW<r 4:1b:1>o</r>[4:1 ]");
}

TEST(NAttributedString, InsertingSplitsAndJoins)
{
    NSmartPtr<NMutableAttributedString> base = mutableWith("aaaaaa", attrs({ "x", "1" }));
    NSmartPtr<NMutableAttributedString> inserted = mutableWith("BBcc", attrs({ "y", "2" }));
    inserted->setAttributes(attrs({ "x", "1" }), 2, 2);
    base->insertAttributedString(inserted, 3);
    EXPECT_EQ(describe(base), "<r 0:3x:1>aaa</r><r 3:2y:2>BB</r><r 5:5x:1>ccaaa</r>[0:3 3:2 5:5 ]");

    base->appendAttributedString(inserted);
    EXPECT_EQ(runsOf(base), "0:3 3:2 5:5 10:2 12:2 ");
    EXPECT_EQ(base->length(), 14u);

    // Inserting a string into itself.
    NSmartPtr<NMutableAttributedString> self = mutableWith("ab", attrs({ "x", "1" }));
    self->insertAttributedString(self, 1);
    EXPECT_EQ(describe(self), "<r 0:4x:1>aabb</r>[0:4 ]");

    NSmartPtr<NMutableAttributedString> replaced = mutableWith("0123456789", attrs({ "x", "1" }));
    replaced->replaceCharactersInRangeWithAttributedString(2, 6, inserted);
    EXPECT_EQ(describe(replaced), "<r 0:2x:1>01</r><r 2:2y:2>BB</r><r 4:4x:1>cc89</r>[0:2 2:2 4:4 ]");

    replaced->setAttributedString(inserted);
    EXPECT_TRUE(replaced->isEqual(inserted));
    // The dictionaries are copies: changing the original leaves the other.
    inserted->addAttribute(utf8("z"), utf8("3"), 0, 4);
    EXPECT_FALSE(replaced->isEqual(inserted));
}

TEST(NAttributedString, EqualityCopiesAndHash)
{
    NSmartPtr<NMutableAttributedString> string = mutableWith("hello", attrs({ "b", "1" }));
    NSmartPtr<NObject> copy;
    string->copy(copy);
    ASSERT_TRUE(copy);
    EXPECT_STREQ(copy->className(), "NAttributedString");
    EXPECT_TRUE(copy->isEqual(string));
    EXPECT_TRUE(string->isEqual(copy));
    EXPECT_EQ(copy->hash(), string->hash());
    // The copy's text no longer follows the mutable original.
    NSmartPtr<NString> copiedText;
    NCast<NAttributedString>(copy)->string(copiedText);
    EXPECT_FALSE(copiedText->isMutable());

    NSmartPtr<NObject> mutableCopy;
    copy->mutableCopy(mutableCopy);
    ASSERT_TRUE(mutableCopy);
    EXPECT_STREQ(mutableCopy->className(), "NMutableAttributedString");
    NCast<NMutableAttributedString>(mutableCopy)->addAttribute(utf8("c"), utf8("2"), 0, 2);
    EXPECT_FALSE(mutableCopy->isEqual(copy));
    EXPECT_TRUE(copy->isEqual(string));

    NSmartPtr<NMutableAttributedString> otherRuns = mutableWith("hello", attrs({ "b", "1" }));
    otherRuns->setAttributes(attrs({ "b", "1" }), 0, 5);
    EXPECT_TRUE(otherRuns->isEqual(string));
    otherRuns->replaceCharactersInRange(0, 1, utf8("h"));
    EXPECT_FALSE(otherRuns->isEqual(string));
    EXPECT_FALSE(string->isEqual(utf8("hello")));
    EXPECT_FALSE(string->isEqual(nullptr));
}

// Random edits against a model that keeps, per unit, its character and its
// attributes (or none): the text, the attributes at every index and the run
// invariants must agree after every step.
TEST(NAttributedString, AgreesWithAModel)
{
    using Attributes = std::map<std::string, std::string>;
    struct Unit {
        char character;
        std::optional<Attributes> attributes;
    };
    std::mt19937 random(119);
    auto pick = [&](int n) { return int(random() % uint32_t(n)); };
    const char* keys[] = { "a", "b", "c" };
    const char* values[] = { "1", "2" };

    NSmartPtr<NMutableAttributedString> string = mutableWith("abcdefghijklmnop", nullptr);
    std::vector<Unit> model;
    for (char c : std::string("abcdefghijklmnop"))
        model.push_back(Unit { c, std::nullopt });
    auto dropEmpty = [&]() {
        for (Unit& unit : model)
            if (unit.attributes && unit.attributes->empty())
                unit.attributes.reset();
    };

    for (int step = 0; step < 1500; ++step) {
        int size = int(model.size());
        int location = pick(size + 1);
        int length = pick(size - location + 1);
        const char* key = keys[pick(3)];
        const char* value = values[pick(2)];
        int op = pick(7);
        bool merges = true;
        if (op == 0) {
            string->addAttribute(utf8(key), utf8(value), uint64_t(location), uint64_t(length));
            for (int i = location; i < location + length; ++i) {
                if (!model[size_t(i)].attributes)
                    model[size_t(i)].attributes = Attributes {};
                (*model[size_t(i)].attributes)[key] = value;
            }
        } else if (op == 1) {
            string->removeAttribute(utf8(key), uint64_t(location), uint64_t(length));
            for (int i = location; i < location + length; ++i) {
                if (!model[size_t(i)].attributes)
                    model[size_t(i)].attributes = Attributes {};
                model[size_t(i)].attributes->erase(key);
            }
            dropEmpty();
        } else if (op == 2) {
            bool empty = pick(4) == 0;
            string->setAttributes(empty ? attrs({}) : attrs({ key, value }), uint64_t(location), uint64_t(length));
            dropEmpty();
            for (int i = location; i < location + length; ++i)
                model[size_t(i)].attributes = empty ? Attributes {} : Attributes { { key, value } };
        } else if (op == 3) {
            string->deleteCharactersInRange(uint64_t(location), uint64_t(length));
            model.erase(model.begin() + location, model.begin() + location + length);
            dropEmpty();
        } else if (op == 4 && size < 60) {
            std::string inserted(size_t(pick(4)), char('A' + pick(26)));
            string->replaceCharactersInRange(uint64_t(location), uint64_t(length), utf8(inserted.c_str()));
            model.erase(model.begin() + location, model.begin() + location + length);
            for (size_t i = 0; i < inserted.size(); ++i)
                model.insert(model.begin() + location + long(i), Unit { inserted[i], Attributes {} });
            merges = false;
        } else if (op >= 5 && size < 60) {
            NSmartPtr<NMutableAttributedString> other = mutableWith("xyz", nullptr);
            other->setAttributes(attrs({ key, value }), 1, 2);
            string->insertAttributedString(other, uint64_t(location));
            model.insert(model.begin() + location, { Unit { 'x', std::nullopt },
                                                         Unit { 'y', Attributes { { key, value } } },
                                                         Unit { 'z', Attributes { { key, value } } } });
        }

        ASSERT_EQ(string->length(), model.size()) << step;
        NSmartPtr<NString> content;
        string->string(content);
        std::string expectedText;
        for (const Unit& unit : model)
            expectedText += unit.character;
        ASSERT_EQ(text(content), expectedText) << step;
        for (size_t i = 0; i < model.size(); ++i) {
            NSmartPtr<NDictionary> found;
            string->attributesAtIndex(i, nullptr, found);
            ASSERT_EQ(bool(found), model[i].attributes.has_value()) << step << " at " << i;
            if (!found)
                continue;
            ASSERT_EQ(found->count(), model[i].attributes->size()) << step << " at " << i;
            for (const auto& [k, v] : *model[i].attributes) {
                NSmartPtr<NString> stored;
                found->stringForKey(utf8(k.c_str()), stored);
                ASSERT_EQ(text(stored), v) << step << " at " << i;
            }
        }
        const NGrowableArray<NRange>& runs = string->ranges();
        NSmartPtr<NMutableArray> dictionaries;
        string->attributes(dictionaries);
        ASSERT_EQ(dictionaries->count(), runs.count);
        for (uint64_t r = 0; r < runs.count; ++r) {
            ASSERT_GT(runs.items[r].length, 0u) << step;
            ASSERT_LE(runs.items[r].location + runs.items[r].length, model.size()) << step;
            if (r + 1 == runs.count)
                continue;
            ASSERT_LE(runs.items[r].location + runs.items[r].length, runs.items[r + 1].location) << step;
            // Every run owns its dictionary.
            ASSERT_NE(dictionaries->objectAtIndexNoRetain(r), dictionaries->objectAtIndexNoRetain(r + 1));
            if (merges && runs.items[r].location + runs.items[r].length == runs.items[r + 1].location) {
                ASSERT_FALSE(dictionaries->objectAtIndexNoRetain(r)->isEqual(dictionaries->objectAtIndexNoRetain(r + 1)))
                    << step;
            }
        }
    }
}

} // namespace
