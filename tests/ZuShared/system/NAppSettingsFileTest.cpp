#include "ZuShared/system/NAppSettingsFile.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NMutableString.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

using filetest::TemporaryDirectory;

namespace {

// Points XDG_CONFIG_HOME (and HOME) into a temporary folder for the whole
// test, so that no test can reach the real ~/.config.
class NAppSettingsFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        saveVariable("XDG_CONFIG_HOME", m_savedConfig);
        saveVariable("HOME", m_savedHome);
        setenv("XDG_CONFIG_HOME", m_folder.join("config").c_str(), 1);
        setenv("HOME", m_folder.join("home").c_str(), 1);
    }
    void TearDown() override
    {
        restoreVariable("XDG_CONFIG_HOME", m_savedConfig);
        restoreVariable("HOME", m_savedHome);
    }

    NSmartPtr<NAppSettingsFile> storeAt(const std::string& path)
    {
        return NMakeObject<NAppSettingsFile>(filetest::str(path).get());
    }
    std::string settingsPath() const { return m_folder.join("app/settings.plist"); }

    // The names in a folder other than "." and "..".
    std::vector<std::string> namesIn(const std::string& folder)
    {
        std::vector<std::string> names;
        if (DIR* dir = opendir(folder.c_str())) {
            while (dirent* entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..")
                    names.push_back(name);
            }
            closedir(dir);
        }
        return names;
    }

    TemporaryDirectory m_folder;

private:
    struct Saved {
        bool present = false;
        std::string value;
    };
    static void saveVariable(const char* name, Saved& saved)
    {
        const char* value = std::getenv(name);
        saved.present = value != nullptr;
        saved.value = value ? value : "";
    }
    static void restoreVariable(const char* name, const Saved& saved)
    {
        if (saved.present)
            setenv(name, saved.value.c_str(), 1);
        else
            unsetenv(name);
    }

    Saved m_savedConfig;
    Saved m_savedHome;
};

std::string settingsText(NString* string)
{
    return string ? string->stdString() : std::string("(null)");
}

TEST_F(NAppSettingsFileTest, MissingFileIsAnEmptyStore)
{
    NSmartPtr<NAppSettingsFile> store = storeAt(settingsPath());
    EXPECT_FALSE(store->hasObjectForKey(NSTR("anything")));
    EXPECT_FALSE(store->hasPendingChanges());
    // Nothing pending: nothing written, not even the folder.
    EXPECT_EQ(store->synchronize().m_code, 0);
    EXPECT_TRUE(namesIn(m_folder.path()).empty());
}

TEST_F(NAppSettingsFileTest, ValuesSurviveARestartAndPythonReadsThem)
{
    NLogCapture log;
    {
        NSmartPtr<NAppSettingsFile> store = storeAt(settingsPath());
        store->setBoolForKey(true, NSTR("flag"));
        store->setIntForKey(-7, NSTR("int"));
        store->setInt64ForKey(int64_t(1) << 40, NSTR("int64"));
        store->setDoubleForKey(2.5, NSTR("double"));
        store->setObjectForKey(NSTR("SuperSecret42"), NSTR("kQVAgentAccessCode"));
        NSmartPtr<NData> data;
        NData::withBytes("\x00\x01\xff", 3, data);
        store->setObjectForKey(data, NSTR("data"));
        NSmartPtr<NArray> list;
        NArray::withObjects({ NSTR("a"), NSTR("b") }, list);
        store->setObjectForKey(list, NSTR("list"));
        NSmartPtr<NDate> date;
        NDate::withTimeIntervalSince1970(1700000000, date);
        store->setObjectForKey(date, NSTR("date"));
        EXPECT_TRUE(store->hasPendingChanges());
        ASSERT_EQ(store->synchronize().m_code, 0);
        EXPECT_FALSE(store->hasPendingChanges());
    }
    struct stat status;
    ASSERT_EQ(stat(settingsPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The folder holds the file alone: no temporary file was left.
    EXPECT_EQ(namesIn(m_folder.join("app")), std::vector<std::string> { "settings.plist" });

    NSmartPtr<NAppSettingsFile> again = storeAt(settingsPath());
    EXPECT_TRUE(again->boolForKey(NSTR("flag")));
    EXPECT_EQ(again->intForKey(NSTR("int")), -7);
    EXPECT_EQ(again->int64ForKey(NSTR("int64")), int64_t(1) << 40);
    EXPECT_EQ(again->doubleForKey(NSTR("double")), 2.5);
    NSmartPtr<NString> code;
    again->stringForKey(NSTR("kQVAgentAccessCode"), code);
    EXPECT_EQ(settingsText(code), "SuperSecret42");
    NSmartPtr<NData> data;
    again->dataForKey(NSTR("data"), data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->byteString(), std::string("\x00\x01\xff", 3));
    NSmartPtr<NObject> list;
    again->objectForKey(NSTR("list"), list);
    ASSERT_TRUE(NCast<NArray>(list));
    EXPECT_EQ(NCast<NArray>(list)->count(), 2u);

    // No value reaches the log.
    EXPECT_EQ(log.text().find("SuperSecret42"), std::string::npos);

    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    std::string output;
    std::string file = filetest::readBytes(settingsPath());
    ASSERT_TRUE(NOracle::python("import sys, plistlib, datetime\n"
                                "d = plistlib.load(sys.stdin.buffer, fmt=plistlib.FMT_BINARY)\n"
                                "for k in sorted(d):\n"
                                "    v = d[k]\n"
                                "    if isinstance(v, bytes): v = v.hex()\n"
                                "    elif isinstance(v, datetime.datetime): v = v.isoformat()\n"
                                "    print(k, type(d[k]).__name__, v)\n",
        std::vector<uint8_t>(file.begin(), file.end()), output));
    EXPECT_EQ(output,
        "data bytes 0001ff\n"
        "date datetime 2023-11-14T22:13:20\n"
        "double float 2.5\n"
        "flag bool True\n"
        "int int -7\n"
        "int64 int 1099511627776\n"
        "kQVAgentAccessCode str SuperSecret42\n"
        "list list ['a', 'b']\n");
}

TEST_F(NAppSettingsFileTest, TypedReads)
{
    NSmartPtr<NAppSettingsFile> store = storeAt(settingsPath());
    store->setObjectForKey(NSTR("1"), NSTR("string"));
    store->setDoubleForKey(1.0, NSTR("one"));
    store->setDoubleForKey(2.7, NSTR("twoPointSeven"));
    store->setIntForKey(1, NSTR("intOne"));
    store->setBoolForKey(false, NSTR("no"));

    // Only integer and boolean numbers count as true.
    EXPECT_FALSE(store->boolForKey(NSTR("string")));
    EXPECT_FALSE(store->boolForKey(NSTR("one")));
    EXPECT_TRUE(store->boolForKey(NSTR("intOne")));
    EXPECT_FALSE(store->boolForKey(NSTR("no")));
    EXPECT_FALSE(store->boolForKey(NSTR("absent")));
    EXPECT_EQ(store->intForKey(NSTR("twoPointSeven")), 2);
    EXPECT_EQ(store->int64ForKey(NSTR("twoPointSeven")), 2);
    EXPECT_EQ(store->doubleForKey(NSTR("intOne")), 1.0);
    EXPECT_EQ(store->intForKey(NSTR("string")), 0);
    EXPECT_EQ(store->doubleForKey(NSTR("absent")), 0.0);

    NSmartPtr<NNumber> number;
    store->numberForKey(NSTR("string"), number);
    EXPECT_FALSE(number);
    NSmartPtr<NString> string;
    store->stringForKey(NSTR("intOne"), string);
    EXPECT_FALSE(string);
    NSmartPtr<NData> data;
    store->dataForKey(NSTR("string"), data);
    EXPECT_FALSE(data);
}

TEST_F(NAppSettingsFileTest, NullValuesRemoveKeys)
{
    {
        NSmartPtr<NAppSettingsFile> store = storeAt(settingsPath());
        store->setIntForKey(1, NSTR("a"));
        store->setIntForKey(2, NSTR("b"));
        store->setIntForKey(3, NSTR("c"));
        ASSERT_EQ(store->synchronize().m_code, 0);
        store->setObjectForKey(nullptr, NSTR("a"));
        store->setOrRemoveObjectForKey(nullptr, NSTR("b"));
        store->setOrRemoveObjectForKey(NSTR("x"), NSTR("c"));
        EXPECT_FALSE(store->hasObjectForKey(NSTR("a")));
        EXPECT_FALSE(store->hasObjectForKey(NSTR("b")));
        ASSERT_EQ(store->synchronize().m_code, 0);
        // Removing what is not there changes nothing.
        store->removeObjectForKey(NSTR("a"));
        EXPECT_FALSE(store->hasPendingChanges());
    }
    NSmartPtr<NAppSettingsFile> again = storeAt(settingsPath());
    EXPECT_FALSE(again->hasObjectForKey(NSTR("a")));
    EXPECT_FALSE(again->hasObjectForKey(NSTR("b")));
    NSmartPtr<NString> c;
    again->stringForKey(NSTR("c"), c);
    EXPECT_EQ(settingsText(c), "x");
}

TEST_F(NAppSettingsFileTest, ReadsComeFromTheMirrorMadeAtConstruction)
{
    NSmartPtr<NAppSettingsFile> first = storeAt(settingsPath());
    first->setIntForKey(1, NSTR("shared"));
    ASSERT_EQ(first->synchronize().m_code, 0);

    NSmartPtr<NAppSettingsFile> second = storeAt(settingsPath());
    second->setIntForKey(2, NSTR("shared"));
    second->setIntForKey(5, NSTR("later"));
    ASSERT_EQ(second->synchronize().m_code, 0);
    // The first store still sees what it had.
    EXPECT_EQ(first->intForKey(NSTR("shared")), 1);
    EXPECT_FALSE(first->hasObjectForKey(NSTR("later")));
}

TEST_F(NAppSettingsFileTest, DamagedFilesAreMovedAsideNeverOverwritten)
{
    NSmartPtr<NMutableData> arrayList;
    NSmartPtr<NArray> array;
    NArray::withObjects({ NSTR("x") }, array);
    NPropertyList::binaryData(array, arrayList);
    NSmartPtr<NDictionary> dictionary;
    NDictionary::withObjectForKey(NSTR("v"), NSTR("k"), dictionary);
    NSmartPtr<NMutableData> dictionaryList;
    NPropertyList::binaryData(dictionary, dictionaryList);
    std::string good = dictionaryList->byteString();

    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        { "not a property list", "key=value\n" },
        { "empty file", "" },
        { "truncated", good.substr(0, good.size() - 5) },
        { "array at the top", arrayList->byteString() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory folder;
        std::string path = folder.join("settings.plist");
        ASSERT_TRUE(filetest::writeBytes(path, c.bytes));
        NLogCapture log;
        NSmartPtr<NAppSettingsFile> store = storeAt(path);
        EXPECT_TRUE(log.contains("moved aside"));
        EXPECT_FALSE(store->hasObjectForKey(NSTR("k")));
        std::vector<std::string> names = namesIn(folder.path());
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].rfind("settings.plist.corrupt-", 0), 0u);
        EXPECT_EQ(filetest::readBytes(folder.join(names[0])), c.bytes);

        // The store works on; the damaged file stays as it was.
        store->setIntForKey(3, NSTR("new"));
        ASSERT_EQ(store->synchronize().m_code, 0);
        EXPECT_EQ(filetest::readBytes(folder.join(names[0])), c.bytes);
        EXPECT_EQ(storeAt(path)->intForKey(NSTR("new")), 3);
    }
}

TEST_F(NAppSettingsFileTest, AFileThatCannotBeMovedAsideIsNeverReplaced)
{
    // A file the store cannot read as settings and cannot rename.
    NLogCapture log;
    NSmartPtr<NAppSettingsFile> store = storeAt("/proc/version");
    EXPECT_TRUE(log.contains("cannot be moved aside"));
    store->setIntForKey(1, NSTR("kept in memory"));
    EXPECT_EQ(store->intForKey(NSTR("kept in memory")), 1);
    EXPECT_EQ(store->synchronize().m_code, kNResultFileAccessDenied);
    EXPECT_TRUE(store->hasPendingChanges());
}

TEST_F(NAppSettingsFileTest, FailedWritesAreReportedAndStayPending)
{
    // A regular file where the folder should be.
    ASSERT_TRUE(filetest::writeBytes(m_folder.join("app"), "in the way"));
    NSmartPtr<NAppSettingsFile> store = storeAt(settingsPath());
    store->setIntForKey(9, NSTR("value"));
    {
        NLogCapture log;
        EXPECT_LT(store->synchronize().m_code, 0);
        EXPECT_TRUE(log.contains("settings not written"));
    }
    EXPECT_TRUE(store->hasPendingChanges());
    ASSERT_EQ(unlink(m_folder.join("app").c_str()), 0);
    EXPECT_EQ(store->synchronize().m_code, 0);
    EXPECT_EQ(storeAt(settingsPath())->intForKey(NSTR("value")), 9);

    NSmartPtr<NAppSettingsFile> memoryOnly = NMakeObject<NAppSettingsFile>(nullptr);
    memoryOnly->setIntForKey(1, NSTR("x"));
    NLogCapture log;
    EXPECT_EQ(memoryOnly->synchronize().m_code, kNResultNotFound);
}

TEST_F(NAppSettingsFileTest, AnInterruptedWriteLeavesTheOldFile)
{
    NSmartPtr<NAppSettingsFile> store = storeAt(settingsPath());
    store->setObjectForKey(NSTR("old"), NSTR("value"));
    ASSERT_EQ(store->synchronize().m_code, 0);
    std::string before = filetest::readBytes(settingsPath());

    // The next write is far larger than the file-size limit allows, so it
    // fails part-way.
    std::string big(64 * 1024, 'x');
    NSmartPtr<NString> bigText;
    NString::withCString(big.c_str(), bigText);
    store->setObjectForKey(bigText, NSTR("value"));
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = 4096;
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    NResult result;
    {
        NLogCapture log;
        result = store->synchronize();
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_LT(result.m_code, 0);
    EXPECT_TRUE(store->hasPendingChanges());
    EXPECT_EQ(filetest::readBytes(settingsPath()), before);
    EXPECT_EQ(namesIn(m_folder.join("app")), std::vector<std::string> { "settings.plist" });
    EXPECT_EQ(store->synchronize().m_code, 0);
    NSmartPtr<NString> value;
    storeAt(settingsPath())->stringForKey(NSTR("value"), value);
    EXPECT_EQ(value ? value->length() : 0, big.size());
}

TEST_F(NAppSettingsFileTest, StoresCopiesOfPropertyListValuesOnly)
{
    NSmartPtr<NAppSettingsFile> store = storeAt(settingsPath());
    NSmartPtr<NMutableString> editable;
    NMutableString::create(editable);
    editable->appendUTF8String("before");
    store->setObjectForKey(editable, NSTR("text"));
    editable->appendUTF8String(" and after");
    NSmartPtr<NString> stored;
    store->stringForKey(NSTR("text"), stored);
    EXPECT_EQ(settingsText(stored), "before");

    NLogCapture log;
    NSmartPtr<NNull> null;
    NNull::sharedInstance(null);
    store->setObjectForKey(null, NSTR("null"));
    EXPECT_FALSE(store->hasObjectForKey(NSTR("null")));
    NSmartPtr<NMutableDictionary> withNull;
    NMutableDictionary::create(withNull);
    withNull->setObjectForKey(null, NSTR("inside"));
    store->setObjectForKey(withNull, NSTR("nested"));
    EXPECT_FALSE(store->hasObjectForKey(NSTR("nested")));
    EXPECT_TRUE(log.contains("no property-list object"));
    // What was refused cannot spoil the file.
    EXPECT_EQ(store->synchronize().m_code, 0);
}

// An object no property list can hold.
class SettingsTestOpaque : public NObject {
    N_CLASS(SettingsTestOpaque, NObject)
};

TEST_F(NAppSettingsFileTest, LaterEditsOfNestedContainersDoNotReachTheStore)
{
    NSmartPtr<NAppSettingsFile> store = storeAt(settingsPath());
    NSmartPtr<NMutableArray> list;
    NMutableArray::create(list);
    list->addObject(NSTR("first"));
    NSmartPtr<NMutableDictionary> inner;
    NMutableDictionary::create(inner);
    inner->setObjectForKey(NSTR("v"), NSTR("k"));
    list->addObject(inner);
    NSmartPtr<NMutableDictionary> outer;
    NMutableDictionary::create(outer);
    outer->setObjectForKey(list, NSTR("list"));
    store->setObjectForKey(outer, NSTR("tree"));
    ASSERT_EQ(store->synchronize().m_code, 0);
    EXPECT_FALSE(store->hasPendingChanges());

    // Edits at every depth, one of them an object no file can hold.
    list->addObject(NSTR("second"));
    list->addObject(NMakeObject<SettingsTestOpaque>());
    inner->setObjectForKey(NSTR("changed"), NSTR("k"));
    outer->setObjectForKey(NSTR("x"), NSTR("added"));

    NSmartPtr<NObject> stored;
    store->objectForKey(NSTR("tree"), stored);
    NDictionary* tree = NCast<NDictionary>(stored);
    ASSERT_TRUE(tree);
    EXPECT_FALSE(NCast<NMutableDictionary>(stored)) << "stored immutable";
    EXPECT_EQ(tree->count(), 1u);
    NSmartPtr<NArray> storedList;
    tree->getArray(NSTR("list"), storedList);
    ASSERT_TRUE(storedList);
    EXPECT_FALSE(NCast<NMutableArray>(storedList));
    EXPECT_EQ(storedList->count(), 2u);
    NDictionary* storedInner = NCast<NDictionary>(storedList->objectAtIndexNoRetain(1));
    ASSERT_TRUE(storedInner);
    NSmartPtr<NString> value;
    storedInner->getString(NSTR("k"), value);
    EXPECT_EQ(settingsText(value), "v");
    EXPECT_FALSE(store->hasPendingChanges());

    // Later writes still succeed, and what they write is what was stored.
    store->setIntForKey(1, NSTR("other"));
    ASSERT_EQ(store->synchronize().m_code, 0);
    store = nullptr;
    NSmartPtr<NAppSettingsFile> again = storeAt(settingsPath());
    NSmartPtr<NObject> reread;
    again->objectForKey(NSTR("tree"), reread);
    EXPECT_TRUE(NIsEqual(reread, stored));
}

TEST_F(NAppSettingsFileTest, PendingChangesAreWrittenWhenTheStoreGoes)
{
    {
        NSmartPtr<NAppSettingsFile> store = storeAt(settingsPath());
        store->setIntForKey(42, NSTR("answer"));
    }
    EXPECT_EQ(storeAt(settingsPath())->intForKey(NSTR("answer")), 42);
}

TEST_F(NAppSettingsFileTest, TerminationWritesPendingChanges)
{
    // A factory of its own, so the process's singletons stay.
    ASSERT_TRUE(NAppSettingsFile::setApplicationIdentifier(NSTR("zu-termination")));
    NSmartPtr<NClassFactory> factory = NMakeObject<NClassFactory>();
    factory->registerClass(NAppSettingsFile::kClassName, NAppSettings::kClassName,
        &NClassFactoryConstruct<NAppSettingsFile>, 1);
    NSmartPtr<NObject> object;
    factory->sharedInstance(NNameMatch::ByPointer, NAppSettings::kClassName, object);
    NSmartPtr<NAppSettings> held = NCast<NAppSettings>(object);
    ASSERT_TRUE(held);
    object = nullptr;
    held->setIntForKey(7, NSTR("written at exit"));
    // Someone still holds the store, so termination does not destroy it; the
    // changes must reach the file all the same.
    factory->cleanUp();
    EXPECT_EQ(storeAt(m_folder.join("config/zu-termination/zu-termination.plist"))->intForKey(NSTR("written at exit")), 7);
}

TEST_F(NAppSettingsFileTest, DefaultPathFollowsXDG)
{
    ASSERT_TRUE(NAppSettingsFile::setApplicationIdentifier(NSTR("zu-app")));
    struct Case {
        const char* config; // null: unset
        std::string expected;
    };
    const Case cases[] = {
        { "/somewhere/config", "/somewhere/config/zu-app/zu-app.plist" },
        { "relative/config", m_folder.join("home/.config/zu-app/zu-app.plist") },
        { "", m_folder.join("home/.config/zu-app/zu-app.plist") },
        { nullptr, m_folder.join("home/.config/zu-app/zu-app.plist") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config ? c.config : "(unset)");
        if (c.config)
            setenv("XDG_CONFIG_HOME", c.config, 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        NSmartPtr<NString> path;
        NAppSettingsFile::defaultPath(path);
        EXPECT_EQ(filetest::text(path), c.expected);
    }

    NLogCapture log;
    for (const char* bad : { "a/b", "..", ".", "" }) {
        SCOPED_TRACE(bad);
        NSmartPtr<NString> identifier;
        NString::withCString(bad, identifier);
        EXPECT_FALSE(NAppSettingsFile::setApplicationIdentifier(identifier));
    }
    EXPECT_FALSE(NAppSettingsFile::setApplicationIdentifier(nullptr));
    NSmartPtr<NString> identifier;
    NAppSettingsFile::applicationIdentifier(identifier);
    EXPECT_EQ(settingsText(identifier), "zu-app");
}

TEST_F(NAppSettingsFileTest, SharedInstanceIsTheFileStoreUnderXDGConfigHome)
{
    ASSERT_TRUE(NAppSettingsFile::setApplicationIdentifier(NSTR("zu-settings-test")));
    NSmartPtr<NAppSettings> settings;
    NAppSettings::sharedInstance(settings);
    ASSERT_TRUE(settings);
    NSmartPtr<NAppSettings> again;
    NAppSettings::sharedInstance(again);
    EXPECT_EQ(settings.get(), again.get());
    EXPECT_EQ(settings->storeKind(), -1);

    NAppSettingsFile* file = NCast<NAppSettingsFile>(settings);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(filetest::text(file->path()), m_folder.join("config/zu-settings-test/zu-settings-test.plist"));

    NCloudAppSettings* cloud = NCast<NCloudAppSettings>(settings);
    ASSERT_NE(cloud, nullptr);
    EXPECT_FALSE(cloud->isCloudAvailable());
    EXPECT_EQ(cloud->setCloudEnabled(true).m_code, kNResultNotSupported);
    EXPECT_EQ(cloud->setCloudEnabled(false).m_code, 0);

    settings->setIntForKey(1, NSTR("doNotShowPermsDialog"));
    ASSERT_EQ(settings->synchronize().m_code, 0);
    struct stat status;
    EXPECT_EQ(stat(m_folder.join("config/zu-settings-test/zu-settings-test.plist").c_str(), &status), 0);
}

} // namespace
