#include "filetransfer/QVClipboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NGUID.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NString.h"
#include "tests/support/NScalingTiming.h"

namespace {

NSmartPtr<NString> clipText(const char* utf8)
{
    NSmartPtr<NString> text;
    NString::withCString(utf8, text);
    return text;
}

NSmartPtr<NData> clipData(const std::string& bytes)
{
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    return data;
}

std::string clipBytes(NData* data)
{
    return data ? data->byteString() : std::string("<null>");
}

std::string clipString(NString* text)
{
    return text ? text->stdString() : std::string("<null>");
}

NSmartPtr<NArray> clipStrings(std::initializer_list<const char*> texts)
{
    NSmartPtr<NMutableArray> array;
    NMutableArray::create(array);
    for (const char* text : texts)
        array->addObject(clipText(text));
    return array.get();
}

std::vector<std::string> clipTypes(QVClipboard* clipboard)
{
    NSmartPtr<NArray> types;
    clipboard->types(types);
    std::vector<std::string> out;
    for (uint64_t i = 0; i < types->count(); ++i)
        out.push_back(clipString(NCast<NString>(types->objectAtIndexNoRetain(i))));
    return out;
}

std::string clipDataOf(QVClipboard* clipboard, const char* type)
{
    NSmartPtr<NData> data;
    clipboard->dataForType(clipText(type), data);
    return clipBytes(data);
}

NSmartPtr<QVClipboard> newClipboard()
{
    NSmartPtr<QVClipboard> clipboard;
    QVClipboard::create(clipboard);
    return clipboard;
}

TEST(QVClipboard, SetDataForTypeReplacesInPlaceOrAppends)
{
    NSmartPtr<QVClipboard> clipboard = newClipboard();
    clipboard->setDataForType(clipText("a"), clipData("1"));
    clipboard->setDataForType(clipText("b"), clipData("2"));
    clipboard->setDataForType(clipText("c"), clipData("3"));

    NSmartPtr<NMutableDictionary> before;
    clipboard->itemForType(clipText("b"), before);
    NSmartPtr<NMutableDictionary> made;
    clipboard->setDataForType(clipText("b"), clipData("two"), made);
    NSmartPtr<NMutableDictionary> after;
    clipboard->itemForType(clipText("b"), after);

    EXPECT_EQ(clipTypes(clipboard), (std::vector<std::string> { "a", "b", "c" }));
    EXPECT_EQ(after.get(), made.get()) << "the returned item is the stored one";
    EXPECT_NE(after.get(), before.get()) << "a new item replaces the old one";
    EXPECT_EQ(clipDataOf(clipboard, "b"), "two");

    clipboard->setDataForType(clipText("d"), nullptr);
    EXPECT_EQ(clipTypes(clipboard), (std::vector<std::string> { "a", "b", "c", "d" }));
    NSmartPtr<NMutableDictionary> promised;
    clipboard->itemForType(clipText("d"), promised);
    ASSERT_TRUE(promised);
    EXPECT_EQ(promised->count(), 0u);
    EXPECT_EQ(clipDataOf(clipboard, "d"), "<null>");
    EXPECT_EQ(clipDataOf(clipboard, "absent"), "<null>");
    // Type identifiers compare exactly.
    EXPECT_EQ(clipDataOf(clipboard, "B"), "<null>");
}

TEST(QVClipboard, DuplicatesOnlyThroughPromisedTypes)
{
    NSmartPtr<QVClipboard> clipboard = newClipboard();
    clipboard->setDataForType(clipText("old"), clipData("x"));
    clipboard->setPromisedTypes(clipStrings({ "public.png", "public.png", "public.html" }));
    EXPECT_EQ(clipTypes(clipboard), (std::vector<std::string> { "public.png", "public.png", "public.html" }));
    EXPECT_TRUE(clipboard->hasOnlyPromisedTypes());

    // A dictionary has each key once, and a type already present is replaced.
    NSmartPtr<NMutableDictionary> items;
    NMutableDictionary::create(items);
    NSmartPtr<NMutableDictionary> png;
    NMutableDictionary::withObjectForKey(clipData("P"), kQVClipboardItemData, png);
    NSmartPtr<NMutableDictionary> html;
    NMutableDictionary::create(html);
    items->setObjectForKey(png, clipText("public.png"));
    items->setObjectForKey(html, clipText("public.html"));
    items->setObjectForKey(clipData("not an item"), clipText("public.rtf"));
    clipboard->setItems(items, QVClipboard::FileTypes::Keep);

    std::vector<std::string> types = clipTypes(clipboard);
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string> { "public.html", "public.png" }));
    NSmartPtr<NMutableDictionary> stored;
    clipboard->itemForType(clipText("public.png"), stored);
    EXPECT_EQ(stored.get(), png.get()) << "setItems keeps the given item, not a copy";
}

TEST(QVClipboard, SetItemsFiltersFileTypes)
{
    struct Case {
        QVClipboard::FileTypes files;
        std::vector<std::string> types;
    };
    const Case cases[] = {
        { QVClipboard::FileTypes::Skip, {} },
        { QVClipboard::FileTypes::Keep, { "com.tepora.files", "public.file-url" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.files));
        NSmartPtr<NMutableDictionary> items;
        NMutableDictionary::create(items);
        for (const char* type : { "com.tepora.files", "public.file-url" }) {
            NSmartPtr<NMutableDictionary> item;
            NMutableDictionary::create(item);
            items->setObjectForKey(item, clipText(type));
        }
        NSmartPtr<QVClipboard> clipboard = newClipboard();
        clipboard->setDataForType(clipText("public.png"), clipData("x"));
        clipboard->setItems(items, c.files);
        std::vector<std::string> types = clipTypes(clipboard);
        std::sort(types.begin(), types.end());
        EXPECT_EQ(types, c.types);
        EXPECT_EQ(clipboard->isEmpty(), c.types.empty());
    }
}

TEST(QVClipboard, ClearKeepsSourceIdsAndProposal)
{
    NSmartPtr<QVClipboard> clipboard = newClipboard();
    NSmartPtr<NGUID> id;
    NGUID::create(id);
    EXPECT_TRUE(clipboard->addSourceId(id));
    EXPECT_FALSE(clipboard->addSourceId(id)) << "the second time tells the caller it came from there";
    NSmartPtr<NString> idText;
    id->string(idText);
    NSmartPtr<NGUID> copy;
    NGUID::withString(idText, copy);
    EXPECT_FALSE(clipboard->addSourceId(copy)) << "ids compare by value";
    ASSERT_EQ(clipboard->setFileContractProposal(clipStrings({ "/tmp/a" })).m_code, 0);
    clipboard->setFilePaths(clipStrings({ "/tmp/b" }));
    clipboard->setDataForType(clipText("public.png"), clipData("x"));

    clipboard->clear();

    EXPECT_TRUE(clipboard->isEmpty());
    NSmartPtr<NArray> paths;
    clipboard->filePaths(paths);
    EXPECT_EQ(paths->count(), 0u);
    EXPECT_TRUE(clipboard->hasSourceId(id));
    NSmartPtr<NArray> proposal;
    clipboard->fileContractProposal(proposal);
    ASSERT_TRUE(proposal);
    EXPECT_EQ(proposal->count(), 1u);

    // Refilled, it still knows where it has been.
    clipboard->setPromisedTypes(clipStrings({ "public.utf8-plain-text" }));
    EXPECT_FALSE(clipboard->addSourceId(id));
}

TEST(QVClipboard, SizesAndLargestType)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> items; // data null: promised
        int64_t total;
        const char* largest;
        bool onlyPromised;
    };
    const Case cases[] = {
        { "empty clipboard", {}, 0, nullptr, true },
        { "all promised", { { "a", nullptr }, { "b", nullptr } }, 0, nullptr, true },
        { "all empty", { { "a", "" }, { "b", "" } }, 0, nullptr, false },
        { "first of equals", { { "a", "123" }, { "b", "12345" }, { "c", "54321" }, { "d", nullptr } }, 13, "b", false },
        { "last is longest", { { "a", "1" }, { "b", "" }, { "c", "12" } }, 3, "c", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<QVClipboard> clipboard = newClipboard();
        for (const auto& [type, bytes] : c.items)
            clipboard->setDataForType(clipText(type), bytes ? clipData(bytes).get() : nullptr);
        EXPECT_EQ(clipboard->totalDataSize(), c.total);
        EXPECT_EQ(clipboard->hasOnlyPromisedTypes(), c.onlyPromised);
        NSmartPtr<NString> largest;
        clipboard->largestType(largest);
        EXPECT_EQ(clipString(largest), c.largest ? c.largest : "<null>");
    }
}

TEST(QVClipboard, EmptyDataAndRemoval)
{
    NSmartPtr<QVClipboard> clipboard = newClipboard();
    clipboard->setPromisedTypes(clipStrings({ "a", "b" }));
    clipboard->setEmptyDataForType(clipText("b"));
    clipboard->setEmptyDataForType(clipText("absent"));
    EXPECT_EQ(clipTypes(clipboard), (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(clipDataOf(clipboard, "b"), "");
    EXPECT_EQ(clipDataOf(clipboard, "a"), "<null>");
    EXPECT_FALSE(clipboard->hasOnlyPromisedTypes()) << "an empty data is data, not a promise";

    clipboard->removeType(clipText("a"));
    clipboard->removeType(clipText("absent"));
    EXPECT_EQ(clipTypes(clipboard), (std::vector<std::string> { "b" }));
    EXPECT_EQ(clipDataOf(clipboard, "b"), "") << "types and items stay paired";
}

// A repeated type answers for its first occurrence, also after a removal
// moved the types behind it.
TEST(QVClipboard, LookupsFollowTheFirstOccurrenceThroughRemovals)
{
    NSmartPtr<QVClipboard> clipboard = newClipboard();
    clipboard->setPromisedTypes(clipStrings({ "a", "b", "a", "c" }));
    clipboard->setDataForType(clipText("a"), clipData("first"));
    clipboard->setDataForType(clipText("c"), clipData("C"));
    EXPECT_EQ(clipTypes(clipboard), (std::vector<std::string> { "a", "b", "a", "c" }));
    EXPECT_EQ(clipDataOf(clipboard, "a"), "first");

    clipboard->removeType(clipText("a"));
    EXPECT_EQ(clipTypes(clipboard), (std::vector<std::string> { "b", "a", "c" }));
    EXPECT_EQ(clipDataOf(clipboard, "a"), "<null>") << "the second a, promised, now answers";
    EXPECT_EQ(clipDataOf(clipboard, "c"), "C");
    clipboard->setDataForType(clipText("a"), clipData("second"));
    clipboard->setDataForType(clipText("d"), clipData("D"));
    EXPECT_EQ(clipTypes(clipboard), (std::vector<std::string> { "b", "a", "c", "d" }));
    EXPECT_EQ(clipDataOf(clipboard, "a"), "second");
    EXPECT_EQ(clipDataOf(clipboard, "d"), "D");

    clipboard->clear();
    EXPECT_EQ(clipDataOf(clipboard, "c"), "<null>");
    clipboard->setDataForType(clipText("c"), clipData("again"));
    EXPECT_EQ(clipTypes(clipboard), (std::vector<std::string> { "c" }));
    EXPECT_EQ(clipDataOf(clipboard, "c"), "again");

    ASSERT_EQ(clipboard->setFileContractProposal(clipStrings({ "/tmp/x" })).m_code, 0);
    EXPECT_EQ(clipDataOf(clipboard, "c"), "<null>") << "the proposal replaced the types";
}

// Storing and looking up each of n types costs the same whatever n: 20,000
// types take about ten times what 2,000 take (a search of the type list
// for each, a hundred times).
TEST(QVClipboard, ManyTypesInLinearTime)
{
    auto typesOf = [](int count) {
        NSmartPtr<NMutableArray> types;
        NMutableArray::create(types);
        for (int i = 0; i < count; ++i) {
            NSmartPtr<NString> type;
            NString::withCStringFormat(type, "public.type-%d", i);
            types->addObject(type);
        }
        return types;
    };
    auto fill = [](NArray* types) {
        NSmartPtr<QVClipboard> clipboard = newClipboard();
        clipboard->setPromisedTypes(types);
        for (uint64_t i = 0; i < types->count(); ++i) {
            NString* type = NCast<NString>(types->objectAtIndexNoRetain(i));
            clipboard->setDataForType(type, clipData("xy"));
            NSmartPtr<NData> data;
            clipboard->dataForType(type, data);
            ASSERT_TRUE(data);
        }
        NSmartPtr<NString> dynamic;
        clipboard->makeDynamicType(dynamic);
        EXPECT_FALSE(clipboard->hasOnlyPromisedTypes());
    };
    NSmartPtr<NMutableArray> small = typesOf(2000);
    NSmartPtr<NMutableArray> large = typesOf(20000);
    auto [smallSeconds, largeSeconds] = NScalingTiming::fastestOfEach(3, [&] { fill(small); }, [&] { fill(large); });
    EXPECT_LT(largeSeconds, 4 * 10 * smallSeconds + 0.02)
        << "2,000 types " << smallSeconds << " s, 20,000 types " << largeSeconds << " s";
}

TEST(QVClipboard, FileContractProposal)
{
    NSmartPtr<NMutableArray> offer;
    NMutableArray::create(offer);
    offer->addObject(clipText("/home/me/x.txt"));
    NSmartPtr<NMutableDictionary> folder;
    NMutableDictionary::withObjectForKey(clipText("/home/me/d"), NSTR("path"), folder);
    folder->setBoolForKey(true, NSTR("is_dir"));
    offer->addObject(folder);
    NSmartPtr<NArray> empty;
    NArray::newEmpty(empty);

    struct Case {
        const char* name;
        NArray* paths;
        int32_t result;
        std::vector<std::string> types;
        uint64_t stored;
        bool promised;
    };
    const Case cases[] = {
        { "two paths", offer, 0, { "com.tepora.file-contract-proposal" }, 2, false },
        { "empty list", empty, -1, { "public.png" }, 0, false },
        { "null", nullptr, 0, { "com.tepora.file-contract-proposal" }, 0, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<QVClipboard> clipboard = newClipboard();
        NSmartPtr<NGUID> id;
        NGUID::create(id);
        clipboard->addSourceId(id);
        clipboard->setFilePaths(clipStrings({ "/kept" }));
        clipboard->setDataForType(clipText("public.png"), clipData("x"));
        clipboard->removeType(kQVClipboardTypeFileURL);

        EXPECT_EQ(clipboard->setFileContractProposal(c.paths).m_code, c.result);
        EXPECT_EQ(clipTypes(clipboard), c.types);
        NSmartPtr<NArray> stored;
        clipboard->fileContractProposal(stored);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->count(), c.stored);
        EXPECT_NE(stored.get(), c.paths) << "the clipboard keeps a copy";
        EXPECT_TRUE(clipboard->hasSourceId(id));
        NSmartPtr<NArray> filePaths;
        clipboard->filePaths(filePaths);
        EXPECT_EQ(filePaths->count(), 1u) << "only the types and items are replaced";
        if (c.result != 0)
            continue;
        NSmartPtr<NData> data;
        clipboard->dataForType(kQVClipboardTypeFileContractProposal, data);
        EXPECT_EQ(!data, c.promised);
        if (!data)
            continue;
        NSmartPtr<NObject> back;
        NPropertyList::withBinaryData(data, back);
        EXPECT_TRUE(NIsEqual(back, c.paths)) << "the item holds the list as a property list";
    }

    NSmartPtr<QVClipboard> fresh = newClipboard();
    NSmartPtr<NArray> none;
    fresh->fileContractProposal(none);
    EXPECT_FALSE(none) << "null before the first proposal";
}

TEST(QVClipboard, FileContractInfoAndFileListReadTheirPropertyLists)
{
    NSmartPtr<NMutableDictionary> info;
    NMutableDictionary::withObjectForKey(clipText("/root"), NSTR("native_root"), info);
    NSmartPtr<NMutableData> infoList;
    NPropertyList::binaryData(info, infoList);
    NSmartPtr<NMutableData> arrayList;
    NPropertyList::binaryData(clipStrings({ "a" }), arrayList);

    struct Case {
        const char* name;
        NData* contract; // null: the type is absent
        NData* files;
        bool infoFound;
        bool listFound;
    };
    NSmartPtr<NData> garbage = clipData("bplist00 but not really");
    const Case cases[] = {
        { "right kinds", infoList, arrayList, true, true },
        { "swapped kinds", arrayList, infoList, false, false },
        { "not property lists", garbage, garbage, false, false },
        { "absent", nullptr, nullptr, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<QVClipboard> clipboard = newClipboard();
        if (c.contract)
            clipboard->setFileContractData(c.contract);
        if (c.files)
            clipboard->setDataForType(kQVClipboardTypeFiles, c.files);
        EXPECT_EQ(clipboard->hasFileContract(), c.contract != nullptr);
        NSmartPtr<NDictionary> readInfo;
        clipboard->fileContractInfo(readInfo);
        EXPECT_EQ(bool(readInfo), c.infoFound);
        if (readInfo) {
            EXPECT_TRUE(NIsEqual(readInfo, info));
        }
        NSmartPtr<NArray> list;
        clipboard->fileList(list);
        EXPECT_EQ(bool(list), c.listFound);
    }
}

TEST(QVClipboard, SetFilePathsKeepsEveryPathAndTheLastAsFileURL)
{
    NSmartPtr<QVClipboard> clipboard = newClipboard();
    clipboard->setFilePaths(clipStrings({ "/x/one", "/x/two", "/x/thr\u00e9e" }));
    NSmartPtr<NArray> paths;
    clipboard->filePaths(paths);
    EXPECT_EQ(paths->count(), 3u);
    EXPECT_EQ(clipTypes(clipboard), (std::vector<std::string> { "public.file-url" }));
    EXPECT_EQ(clipDataOf(clipboard, "public.file-url"), "/x/thr\xc3\xa9" "e");
    EXPECT_TRUE(clipboard->hasFileURL());

    clipboard->setFilePaths(nullptr);
    clipboard->filePaths(paths);
    EXPECT_EQ(paths->count(), 0u);
}

TEST(QVClipboard, SourceIdsAsText)
{
    std::vector<NSmartPtr<NGUID>> ids(3);
    NSmartPtr<NMutableArray> list;
    NMutableArray::create(list);
    for (NSmartPtr<NGUID>& id : ids) {
        NGUID::create(id);
        list->addObject(id);
    }
    NSmartPtr<NString> text;
    QVClipboard::stringFromSourceIds(list, text);
    std::string expected;
    for (size_t i = 0; i < ids.size(); ++i) {
        NSmartPtr<NString> one;
        ids[i]->string(one);
        expected += (i ? "\n" : "") + one->stdString();
    }
    EXPECT_EQ(text->stdString(), expected);
    for (char c : expected)
        EXPECT_FALSE(c >= 'a' && c <= 'z') << "upper-case digits";

    NSmartPtr<NMutableArray> back;
    QVClipboard::sourceIdsFromString(text, back);
    EXPECT_TRUE(NIsEqual(back, list)) << "the same ids in the same order";

    QVClipboard::stringFromSourceIds(nullptr, text);
    EXPECT_EQ(text->stdString(), "");

    struct Case {
        const char* text;
        uint64_t count;
    };
    const Case cases[] = {
        { "", 0 },
        { "not an id", 0 },
        { "00000000-0000-0000-0000-000000000001\njunk\n{00000000-0000-0000-0000-000000000002}\n"
          "abcdef00-0000-0000-0000-000000000003",
            2 },
        { "00000000-0000-0000-0000-000000000001\n", 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QVClipboard::sourceIdsFromString(clipText(c.text), back);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->count(), c.count);
    }
    QVClipboard::sourceIdsFromString(nullptr, back);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->count(), 0u);

    NSmartPtr<QVClipboard> clipboard = newClipboard();
    clipboard->setSourceIds(list);
    list->removeAllObjects();
    EXPECT_TRUE(clipboard->hasSourceId(ids[2])) << "setSourceIds keeps a copy";
    clipboard->setSourceIds(nullptr);
    EXPECT_FALSE(clipboard->hasSourceId(ids[2]));
    EXPECT_TRUE(clipboard->addSourceId(ids[2]));
}

TEST(QVClipboard, TypedAccessors)
{
    using Setter = NResult (QVClipboard::*)(NData*);
    using Getter = void (QVClipboard::*)(NSmartPtr<NData>&);
    struct Case {
        const char* type;
        Setter set;
        Getter get; // null: no getter of its own
    };
    const Case cases[] = {
        { "public.png", &QVClipboard::setPNG, &QVClipboard::png },
        { "public.jpeg", &QVClipboard::setJPEG, &QVClipboard::jpeg },
        { "com.compuserve.gif", &QVClipboard::setGIF, &QVClipboard::gif },
        { "public.tiff", &QVClipboard::setTIFF, &QVClipboard::tiff },
        { "com.microsoft.bmp", &QVClipboard::setBMP, &QVClipboard::bmp },
        { "public.html", &QVClipboard::setHTML, &QVClipboard::html },
        { "public.rtf", &QVClipboard::setRTF, nullptr },
        { "com.microsoft.dib", &QVClipboard::setDIB, nullptr },
        { "com.microsoft.dibv5", &QVClipboard::setDIBV5, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        NSmartPtr<QVClipboard> clipboard = newClipboard();
        EXPECT_EQ((clipboard.get()->*c.set)(clipData("bytes")).m_code, 0);
        EXPECT_EQ(clipTypes(clipboard), (std::vector<std::string> { c.type }));
        EXPECT_EQ(clipDataOf(clipboard, c.type), "bytes");
        if (c.get) {
            NSmartPtr<NData> got;
            (clipboard.get()->*c.get)(got);
            EXPECT_EQ(clipBytes(got), "bytes");
        }
        EXPECT_EQ((clipboard.get()->*c.set)(nullptr).m_code, 0);
        EXPECT_EQ(clipTypes(clipboard), (std::vector<std::string> { c.type }));
        EXPECT_TRUE(clipboard->hasOnlyPromisedTypes()) << "null data makes the type promised";
    }
}

TEST(QVClipboard, TextAccessors)
{
    NSmartPtr<QVClipboard> clipboard = newClipboard();
    EXPECT_EQ(clipboard->setRTFString(clipText("{\\rtf1 caf\u00e9}")).m_code, 0);
    EXPECT_EQ(clipDataOf(clipboard, "public.rtf"), "{\\rtf1 caf\xc3\xa9}");
    NSmartPtr<NString> rtf;
    clipboard->rtfString(rtf);
    EXPECT_EQ(clipString(rtf), "{\\rtf1 caf\xc3\xa9}");

    // A lone surrogate cannot be UTF-8: nothing is stored.
    const NChar lone[] = { 'a', 0xD800, 0 };
    NSmartPtr<NString> broken;
    NString::withCharacters(lone, broken);
    NSmartPtr<QVClipboard> other = newClipboard();
    EXPECT_EQ(other->setRTFString(broken).m_code, 0);
    EXPECT_TRUE(other->isEmpty());
    EXPECT_EQ(other->setRTFString(nullptr).m_code, 0);
    EXPECT_TRUE(other->hasRTF());
    EXPECT_TRUE(other->hasOnlyPromisedTypes());

    EXPECT_TRUE(other->setRTF(clipData("\xff\xfe not UTF-8")).ok());
    other->rtfString(rtf);
    EXPECT_FALSE(rtf);

    NSmartPtr<NString> url;
    other->url(url);
    EXPECT_FALSE(url);
    other->setDataForType(kQVClipboardTypeURL, clipData("https://example.org/\xc3\xa9"));
    other->url(url);
    EXPECT_EQ(clipString(url), "https://example.org/\xc3\xa9");
    EXPECT_TRUE(other->hasURL());
}

TEST(QVClipboard, Predicates)
{
    using Is = bool (*)(NString*);
    struct Case {
        Is is;
        std::vector<const char*> matches;
    };
    const Case cases[] = {
        { &QVClipboard::isTextType, { "public.utf8-plain-text", "public.utf16-plain-text", "public.utf16-external-plain-text" } },
        { &QVClipboard::isRTFType, { "public.rtf" } },
        { &QVClipboard::isHTMLType, { "public.html" } },
        { &QVClipboard::isPNGType, { "public.png" } },
        { &QVClipboard::isJPEGType, { "public.jpeg" } },
        { &QVClipboard::isBMPType, { "com.microsoft.bmp" } },
        { &QVClipboard::isDIBType, { "com.microsoft.dib" } },
        { &QVClipboard::isDIBV5Type, { "com.microsoft.dibv5" } },
        { &QVClipboard::isTIFFType, { "public.tiff" } },
        { &QVClipboard::isFilesType, { "com.tepora.files" } },
        { &QVClipboard::isFileURLType, { "public.file-url" } },
    };
    const char* all[] = { "public.utf8-plain-text", "public.utf16-plain-text", "public.utf16-external-plain-text",
        "public.rtf", "public.html", "public.png", "public.jpeg", "com.microsoft.bmp", "com.microsoft.dib",
        "com.microsoft.dibv5", "public.tiff", "com.tepora.files", "public.file-url", "PUBLIC.PNG", "public.text" };
    for (const Case& c : cases) {
        for (const char* type : all) {
            bool expected = std::find_if(c.matches.begin(), c.matches.end(),
                                [&](const char* m) { return std::string(m) == type; })
                != c.matches.end();
            EXPECT_EQ(c.is(clipText(type)), expected) << type << " against " << c.matches[0];
        }
        EXPECT_FALSE(c.is(nullptr));
    }

    using Has = bool (QVClipboard::*)();
    struct HasCase {
        const char* type;
        Has has;
    };
    const HasCase hasCases[] = {
        { "public.utf16-external-plain-text", &QVClipboard::hasText },
        { "public.rtf", &QVClipboard::hasRTF },
        { "public.html", &QVClipboard::hasHTML },
        { "public.png", &QVClipboard::hasPNG },
        { "public.jpeg", &QVClipboard::hasJPEG },
        { "com.microsoft.dib", &QVClipboard::hasDIB },
        { "com.microsoft.dibv5", &QVClipboard::hasDIBV5 },
        { "public.tiff", &QVClipboard::hasTIFF },
        { "com.compuserve.gif", &QVClipboard::hasGIF },
        { "public.url", &QVClipboard::hasURL },
        { "com.tepora.files", &QVClipboard::hasFiles },
        { "public.file-url", &QVClipboard::hasFileURL },
        { "com.tepora.file-contract", &QVClipboard::hasFileContract },
    };
    for (const HasCase& c : hasCases) {
        SCOPED_TRACE(c.type);
        NSmartPtr<QVClipboard> clipboard = newClipboard();
        EXPECT_FALSE((clipboard.get()->*c.has)());
        clipboard->setPromisedTypes(clipStrings({ "public.other", c.type }));
        EXPECT_TRUE((clipboard.get()->*c.has)()) << "a promised type counts";
        for (const HasCase& d : hasCases) {
            if (std::string(d.type) != c.type) {
                EXPECT_FALSE((clipboard.get()->*d.has)()) << d.type;
            }
        }
    }
}

TEST(QVClipboard, TagsForType)
{
    NSmartPtr<NMutableDictionary> tag;
    NMutableDictionary::withObjectForKey(clipText("public.filename-extension"), NSTR("tagClass"), tag);
    tag->setObjectForKey(clipText("png"), NSTR("tag"));
    NSmartPtr<NArray> tags;
    NArray::withObject(tag, tags);
    NSmartPtr<NMutableDictionary> item;
    NMutableDictionary::withObjectForKey(tags, kQVClipboardItemTags, item);
    NSmartPtr<NMutableDictionary> items;
    NMutableDictionary::withObjectForKey(item, clipText("public.png"), items);

    NSmartPtr<QVClipboard> clipboard = newClipboard();
    clipboard->setItems(items, QVClipboard::FileTypes::Skip);
    NSmartPtr<NArray> found;
    clipboard->tagsForType(clipText("public.png"), found);
    EXPECT_EQ(found.get(), tags.get());
    clipboard->tagsForType(clipText("public.jpeg"), found);
    EXPECT_FALSE(found);
    clipboard->setDataForType(clipText("public.png"), clipData("x"));
    clipboard->tagsForType(clipText("public.png"), found);
    EXPECT_FALSE(found) << "a new item has no tags";
}

TEST(QVClipboard, Description)
{
    NSmartPtr<QVClipboard> clipboard = newClipboard();
    clipboard->setPromisedTypes(clipStrings({ "public.png", "public.html" }));
    NSmartPtr<NString> text;
    clipboard->description(text);
    EXPECT_EQ(text->stdString(), "QVClipboard\ntypes: [public.png, public.html]");

    clipboard->setDataForType(clipText("public.html"), clipData("<b>"));
    clipboard->description(text);
    // The items print as the array of their dictionaries.
    std::string described = text->stdString();
    EXPECT_EQ(described.rfind("QVClipboard\ntypes: [public.png, public.html]\ncontents: [", 0), 0u) << described;
    EXPECT_NE(described.find("data: <data: 3C623E>"), std::string::npos) << described;
}

} // namespace
