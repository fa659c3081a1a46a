#include "filetransfer/QVPasteboardHelper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/system/NAppSettingsFile.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NNotification.h"
#include "ZuShared/thread/NNotificationCenter.h"
#include "filetransfer/QVClipboard.h"
#include "platform/machine/Faults.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/pasteboard/UniformTypes.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/ZuShared/system/ScopedEnvironment.h"

namespace {

NSmartPtr<NString> pbhText(const std::string& utf8)
{
    NSmartPtr<NString> text;
    NString::withStdString(utf8, kNStringEncodingUTF8, text);
    return text;
}

NSmartPtr<NData> pbhData(const std::string& bytes)
{
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    return data;
}

std::string pbhBytes(NData* data)
{
    return data ? data->byteString() : std::string("<null>");
}

// Another application on the virtual Mac: it clears the general clipboard
// and puts flavours on it.
class OtherApplication {
public:
    OtherApplication()
    {
        NSmartPtr<vmac::Pasteboard> pasteboard;
        vmac::Pasteboard::current(pasteboard);
        EXPECT_EQ(pasteboard->createClient(kVMacPasteboardClipboard, m_client).m_code, 0);
        EXPECT_EQ(m_client->clear().m_code, 0);
    }
    void put(uint64_t item, const char* flavor, const std::string& bytes)
    {
        EXPECT_EQ(m_client->putItemFlavor(item, pbhText(flavor), pbhData(bytes)).m_code, 0) << flavor;
    }
    vmac::PasteboardClient* client() { return m_client.get(); }

private:
    NSmartPtr<vmac::PasteboardClient> m_client;
};

// What an application reading the general clipboard finds.
struct PasteboardView {
    std::vector<std::string> flavors;
    NSmartPtr<vmac::PasteboardClient> client;

    explicit PasteboardView(uint64_t item = 1)
    {
        NSmartPtr<vmac::Pasteboard> pasteboard;
        vmac::Pasteboard::current(pasteboard);
        EXPECT_EQ(pasteboard->createClient(kVMacPasteboardGeneral, client).m_code, 0);
        NSmartPtr<NArray> list;
        if (client->copyItemFlavors(item, list).failed())
            return;
        for (uint64_t i = 0; i < list->count(); ++i)
            flavors.push_back(NCast<NString>(list->objectAtIndexNoRetain(i))->stdString());
    }
    std::string data(const std::string& flavor, uint64_t item = 1)
    {
        NSmartPtr<NData> bytes;
        int32_t code = client->copyItemFlavorData(item, pbhText(flavor), bytes).m_code;
        return code ? "error " + std::to_string(code) : pbhBytes(bytes);
    }
};

NDictionary* pbhItem(NDictionary* contents, const char* type)
{
    NSmartPtr<NObject> value;
    contents->objectForKey(pbhText(type), value);
    return NCast<NDictionary>(value.get());
}

std::string pbhItemData(NDictionary* item)
{
    NSmartPtr<NData> data;
    if (item)
        item->getData(kQVClipboardItemData, data);
    return pbhBytes(data);
}

NArray* pbhFileURLs(NDictionary* contents)
{
    NSmartPtr<NObject> value;
    contents->objectForKey(kQVClipboardTypeFileURL, value);
    return NCast<NArray>(value.get());
}

class QVPasteboardHelperTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0); }
    void TearDown() override { EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0); }
};

TEST_F(QVPasteboardHelperTest, ReadsTheGeneralPasteboardWithAndWithoutData)
{
    OtherApplication other;
    other.put(1, "public.utf8-plain-text", "hi");
    other.put(1, "dyn.ah62d4rv4gu8y", "secret");
    other.put(1, "public.png", "png bytes");
    other.put(1, "com.example.own", "own");
    other.put(2, "public.file-url", "file:///tmp/a%20b.txt");
    other.put(3, "Public.File-URL", "file://localhost/tmp/c%2Etxt");

    NSmartPtr<NMutableDictionary> contents;
    QVPasteboardHelper::readGeneralPasteboard(contents);
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->count(), 4u); // text, PNG, own type and the file URLs; the dynamic type is left out
    NDictionary* text = pbhItem(contents, "public.utf8-plain-text");
    EXPECT_EQ(pbhItemData(text), "hi");
    NSmartPtr<NArray> tags;
    text->getArray(kQVClipboardItemTags, tags);
    NSmartPtr<NMutableArray> expectedTags;
    QVClipboard::defaultTagsForType(kQVClipboardTypeUTF8Text, expectedTags);
    ASSERT_TRUE(tags);
    EXPECT_EQ(tags->count(), 2u);
    EXPECT_TRUE(tags->isEqual(expectedTags));
    EXPECT_EQ(pbhItemData(pbhItem(contents, "public.png")), "png bytes");
    NSmartPtr<NObject> noTags;
    pbhItem(contents, "com.example.own")->objectForKey(kQVClipboardItemTags, noTags);
    EXPECT_FALSE(noTags);
    NArray* urls = pbhFileURLs(contents);
    ASSERT_TRUE(urls);
    ASSERT_EQ(urls->count(), 2u);
    EXPECT_EQ(pbhItemData(NCast<NDictionary>(urls->objectAtIndexNoRetain(0))), "file:///tmp/a%20b.txt");
    EXPECT_EQ(pbhItemData(NCast<NDictionary>(urls->objectAtIndexNoRetain(1))), "file:///tmp/c.txt");

    // Without data only the file URLs are read.
    QVPasteboardHelper::readGeneralPasteboardTypes(contents);
    EXPECT_EQ(contents->count(), 4u);
    EXPECT_EQ(pbhItemData(pbhItem(contents, "public.png")), "<null>");
    ASSERT_TRUE(pbhFileURLs(contents));
    EXPECT_EQ(pbhFileURLs(contents)->count(), 2u);
}

// Flavours together stay below 7 MiB + 1: a flavour that would cross the
// limit is left out, later smaller ones still fit.
TEST_F(QVPasteboardHelperTest, ReadingStopsEachFlavourAtTheSizeLimit)
{
    OtherApplication other;
    other.put(1, "public.png", std::string(4000000, 'a'));
    other.put(1, "public.tiff", std::string(3400000, 'b'));
    other.put(1, "public.jpeg", std::string(7340032 - 4000000, 'c'));
    other.put(2, "public.rtf", "d");
    NSmartPtr<NMutableDictionary> contents;
    QVPasteboardHelper::readGeneralPasteboard(contents);
    EXPECT_TRUE(pbhItem(contents, "public.png"));
    EXPECT_FALSE(pbhItem(contents, "public.tiff"));
    EXPECT_TRUE(pbhItem(contents, "public.jpeg")); // exactly 7 MiB in all
    EXPECT_FALSE(pbhItem(contents, "public.rtf"));
}

TEST_F(QVPasteboardHelperTest, ThreeCopiedFilesAndOneType)
{
    OtherApplication other;
    other.put(1, "public.utf8-plain-text", "first");
    for (uint64_t item = 1; item <= 3; ++item)
        other.put(item, "public.file-url", "file:///tmp/f" + std::to_string(item));
    NSmartPtr<NMutableDictionary> contents;
    QVPasteboardHelper::readGeneralPasteboard(contents);
    ASSERT_TRUE(pbhFileURLs(contents));
    ASSERT_EQ(pbhFileURLs(contents)->count(), 3u);
    EXPECT_EQ(pbhItemData(NCast<NDictionary>(pbhFileURLs(contents)->objectAtIndexNoRetain(2))), "file:///tmp/f3");

    NSmartPtr<NMutableDictionary> one;
    QVPasteboardHelper::itemForType(kQVClipboardTypeUTF8Text, one);
    ASSERT_TRUE(one);
    EXPECT_EQ(pbhItemData(pbhItem(one, "public.utf8-plain-text")), "first");
    for (NString* fileType : { kQVClipboardTypeFiles, kQVClipboardTypeFileURL }) {
        QVPasteboardHelper::itemForType(fileType, one);
        ASSERT_TRUE(one);
        NSmartPtr<NObject> value;
        one->objectForKey(fileType, value);
        NArray* items = NCast<NArray>(value.get());
        ASSERT_TRUE(items);
        ASSERT_EQ(items->count(), 3u);
        EXPECT_EQ(pbhItemData(NCast<NDictionary>(items->objectAtIndexNoRetain(1))), "file:///tmp/f2");
    }
    QVPasteboardHelper::itemForType(kQVClipboardTypePNG, one);
    EXPECT_FALSE(one);
    QVPasteboardHelper::itemForType(nullptr, one);
    EXPECT_FALSE(one);
}

TEST_F(QVPasteboardHelperTest, EmptyOrUnreachablePasteboardGivesEmptyContents)
{
    OtherApplication other;
    NSmartPtr<NMutableDictionary> contents;
    QVPasteboardHelper::readGeneralPasteboard(contents);
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->count(), 0u);
    NSmartPtr<NMutableDictionary> one;
    QVPasteboardHelper::itemForType(kQVClipboardTypeFiles, one);
    EXPECT_FALSE(one);

    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("pasteboard.create", -4960, -1);
    other.put(1, "public.png", "p");
    QVPasteboardHelper::readGeneralPasteboard(contents);
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->count(), 0u);
    QVClipboard clipboard;
    EXPECT_EQ(QVPasteboardHelper::fillGeneralPasteboard(&clipboard, nullptr).m_code, -1);
    QVPasteboardHelper monitor;
    EXPECT_EQ(monitor.startMonitoring().m_code, -1);
}

TEST_F(QVPasteboardHelperTest, WritingAddsPlainTextToStyledTextOnly)
{
    struct Case {
        const char* what;
        const char* html;
        const char* rtf;
        const char* text;
        std::vector<std::string> flavors;
        const char* written;
    };
    const Case cases[] = {
        { "HTML alone", "<p>Hello</p><p>world &amp; more</p>", nullptr, nullptr,
            { "public.html", "public.utf8-plain-text", "public.utf16-external-plain-text", "public.utf16-plain-text" },
            "Hello\nworld & more" },
        { "RTF alone", nullptr, "{\\rtf1 Hi\\par there}", nullptr,
            { "public.rtf", "public.utf8-plain-text", "public.utf16-external-plain-text", "public.utf16-plain-text" },
            "Hi\nthere" },
        { "HTML before RTF", "<b>web</b>", "{\\rtf1 rich}", nullptr,
            { "public.html", "public.rtf", "public.utf8-plain-text", "public.utf16-external-plain-text",
                "public.utf16-plain-text" },
            "web" },
        { "HTML with text", "<b>web</b>", nullptr, "mine", { "public.html", "public.utf8-plain-text" }, "mine" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QVClipboard clipboard;
        if (c.html)
            (void)clipboard.setHTML(pbhData(c.html));
        if (c.rtf)
            (void)clipboard.setRTF(pbhData(c.rtf));
        if (c.text)
            clipboard.setDataForType(kQVClipboardTypeUTF8Text, pbhData(c.text));
        ASSERT_EQ(QVPasteboardHelper::fillGeneralPasteboard(&clipboard, nullptr).m_code, 0);
        PasteboardView view;
        EXPECT_EQ(view.flavors, c.flavors);
        EXPECT_EQ(view.data("public.utf8-plain-text"), c.written);
    }
}

TEST_F(QVPasteboardHelperTest, WritingMapsTypesToPasteboardIdentifiers)
{
    QVClipboard clipboard;
    clipboard.setDataForType(kQVClipboardTypeFileURL, pbhData("file:///tmp/x.txt"));
    NSmartPtr<NMutableDictionary> item;
    clipboard.setDataForType(pbhText("dyn.qv-1234abcd5678"), pbhData("picture"), item);
    NSmartPtr<NMutableArray> tags;
    NMutableArray::create(tags);
    QVClipboard::addTag(kVMacTagClassOSType, pbhText("PNGf"), tags);
    item->setObjectForKey(tags, kQVClipboardItemTags);
    clipboard.setDataForType(pbhText("dyn.qv-000000000000"), pbhData("lost"));
    clipboard.setDataForType(pbhText("com.example.own"), pbhData("own"));
    clipboard.setDataForType(pbhText("public.tiff"), nullptr);
    ASSERT_EQ(QVPasteboardHelper::fillGeneralPasteboard(&clipboard, nullptr).m_code, 0);

    NSmartPtr<NString> promise;
    vmac::UniformTypes::preferredIdentifierForTag(kVMacTagClassOSType, pbhText("fssP"), kVMacTypeData, promise);
    PasteboardView view;
    EXPECT_EQ(view.flavors,
        (std::vector<std::string> { promise->stdString(), "public.file-url", "public.png", "com.example.own" }));
    EXPECT_EQ(view.data("public.png"), "picture");
    EXPECT_EQ(view.data(promise->stdString()), "error " + std::to_string(vmac::kPasteboardNoPromiseKeeper));
    // Readers skip the promise: its identifier is a dynamic one.
    NSmartPtr<NMutableDictionary> contents;
    QVPasteboardHelper::readGeneralPasteboard(contents);
    EXPECT_EQ(contents->count(), 3u);
}

class QVPasteboardHelperFilesTest : public QVPasteboardHelperTest {
protected:
    void SetUp() override
    {
        QVPasteboardHelperTest::SetUp();
        m_environment.set("XDG_DATA_HOME", m_data.path().c_str());
        NAppSettingsFile::applicationIdentifier(m_savedIdentifier);
        ASSERT_TRUE(NAppSettingsFile::setApplicationIdentifier(NSTR("org.zu.test")));
    }
    void TearDown() override
    {
        if (m_savedIdentifier)
            (void)NAppSettingsFile::setApplicationIdentifier(m_savedIdentifier);
        QVPasteboardHelperTest::TearDown();
    }

    filetest::TemporaryDirectory m_data;
    ScopedEnvironment m_environment;
    NSmartPtr<NString> m_savedIdentifier;
};

TEST_F(QVPasteboardHelperFilesTest, FilesFolderIsPrivateAndNew)
{
    NSmartPtr<NString> first;
    NSmartPtr<NString> second;
    QVPasteboardHelper::createTempFilesFolder(first);
    QVPasteboardHelper::createTempFilesFolder(second);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first->stdString(), second->stdString());
    std::string prefix = m_data.path() + "/org.zu.test/qv.";
    EXPECT_EQ(first->stdString().compare(0, prefix.size(), prefix), 0) << first->stdString();
    EXPECT_EQ(first->stdString().size(), prefix.size() + 36);
    struct stat status {};
    ASSERT_EQ(stat(first->fileSystemRepresentation(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // No application-support folder can be made under a plain file.
    ASSERT_TRUE(filetest::writeBytes(m_data.join("file"), "x"));
    m_environment.set("XDG_DATA_HOME", m_data.join("file").c_str());
    NSmartPtr<NString> none;
    QVPasteboardHelper::createTempFilesFolder(none);
    EXPECT_FALSE(none);
}

TEST_F(QVPasteboardHelperFilesTest, ReceivedFilesStayInTheFolder)
{
    NSmartPtr<NString> folder;
    QVPasteboardHelper::createTempFilesFolder(folder);
    ASSERT_TRUE(folder);
    std::string where = folder->stdString();
    ASSERT_TRUE(filetest::writeBytes(m_data.join("outside.txt"), "keep me"));
    ASSERT_EQ(symlink(m_data.join("outside.txt").c_str(), (where + "/link.txt").c_str()), 0);

    NSmartPtr<NMutableArray> files;
    NMutableArray::create(files);
    for (const auto& [name, contents] : std::vector<std::pair<std::string, std::string>> { { "a.txt", "A" },
             { "../x", "up" }, { "/etc/x", "abs" }, { "a/b", "sub" }, { "..", "dots" }, { " ", "blank" },
             { "link.txt", "through a link" }, { "b c.txt", "B" } }) {
        NSmartPtr<NMutableDictionary> file;
        NMutableDictionary::withObjectForKey(pbhText(name), NSTR("name"), file);
        file->setObjectForKey(pbhData(contents), NSTR("contents"));
        files->addObject(file);
    }
    NSmartPtr<NMutableData> list;
    NPropertyList::binaryData(files, list);
    QVClipboard clipboard;
    clipboard.setDataForType(kQVClipboardTypeFiles, list);
    ASSERT_EQ(QVPasteboardHelper::fillGeneralPasteboard(&clipboard, folder).m_code, 0);

    EXPECT_EQ(filetest::readBytes(where + "/a.txt"), "A");
    EXPECT_EQ(filetest::readBytes(where + "/b c.txt"), "B");
    EXPECT_EQ(filetest::readBytes(m_data.join("outside.txt")), "keep me");
    EXPECT_FALSE(filetest::exists(m_data.join("org.zu.test/x")));
    EXPECT_FALSE(filetest::exists(where + "/a"));
    PasteboardView first(1);
    PasteboardView second(2);
    PasteboardView third(3);
    EXPECT_EQ(first.data("public.file-url", 1), "file://" + where + "/a.txt");
    EXPECT_EQ(second.data("public.file-url", 2), "file://" + where + "/b%20c.txt");
    EXPECT_TRUE(third.flavors.empty());

    NSmartPtr<vmac::PasteboardClient> client = first.client;
    ASSERT_EQ(client->clear().m_code, 0);
    NSmartPtr<NMutableArray> empty;
    NMutableArray::create(empty);
    EXPECT_EQ(QVPasteboardHelper::putFiles(client, empty, folder).m_code, -1);
    EXPECT_EQ(QVPasteboardHelper::putFiles(client, files, nullptr).m_code, -1);
    NSmartPtr<NMutableArray> onlyBad;
    NMutableArray::withObject(files->objectAtIndexNoRetain(1), onlyBad);
    EXPECT_EQ(QVPasteboardHelper::putFiles(client, onlyBad, folder).m_code, -1);
}

class ModificationCounter : public NObject {
    N_CLASS(ModificationCounter, NObject)
public:
    void observe(NNotification*) { ++m_count; }
    int m_count = 0;
};

TEST_F(QVPasteboardHelperTest, MonitorPostsWhenTheClipboardChanges)
{
    NSmartPtr<ModificationCounter> counter = NMakeObject<ModificationCounter>();
    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    center->addObserver(NNotificationCallback::create(counter.get(), &ModificationCounter::observe),
        kQVLocalPasteboardModified, nullptr);
    {
        NSmartPtr<QVPasteboardHelper> monitor = NMakeObject<QVPasteboardHelper>();
        ASSERT_EQ(monitor->startMonitoring().m_code, 0);
        // The first look comes at once and finds what is there.
        EXPECT_TRUE(NMainRunLoop::shared()->runUntil([&] { return counter->m_count == 1; }, 2));
        monitor->checkForChange();
        EXPECT_EQ(counter->m_count, 1);
        OtherApplication other;
        other.put(1, "public.utf8-plain-text", "new");
        monitor->checkForChange();
        EXPECT_EQ(counter->m_count, 2);
        monitor->checkForChange();
        EXPECT_EQ(counter->m_count, 2);
        monitor->stopMonitoring();
        OtherApplication again;
        monitor->checkForChange();
        EXPECT_EQ(counter->m_count, 2);
    }
    center->removeObserver(counter.get(), nullptr, nullptr);
}

} // namespace
