// Loads arbitrary bytes as the settings file, the way the store reads its
// file at start (a file another program, an old version or a crash may have
// left). A file that is a property-list dictionary gives exactly its values;
// any other file is moved aside, never overwritten, and the store starts
// empty. Either way the store writes, and a store made again from what it
// wrote reads the same values.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/system/NAppSettingsFile.h"
#include "ZuShared/text/NString.h"
#include "fuzz/FuzzSupport.h"
#include "tests/ZuShared/coding/CodingTestSupport.h"

namespace {

// One folder for the run, emptied after every input and removed at exit.
char gSettingsFuzzFolder[] = "/tmp/zu-settings-fuzz-XXXXXX";

std::string settingsFuzzFolder()
{
    static const bool made = [] {
        fuzzCheck(mkdtemp(gSettingsFuzzFolder) != nullptr);
        std::atexit([] { rmdir(gSettingsFuzzFolder); });
        return true;
    }();
    (void)made;
    return gSettingsFuzzFolder;
}

std::vector<std::string> settingsFuzzNames()
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(settingsFuzzFolder(), error))
        names.push_back(entry.path().filename().string());
    return names;
}

void settingsFuzzEmptyFolder()
{
    for (const std::string& name : settingsFuzzNames())
        std::filesystem::remove(settingsFuzzFolder() + "/" + name);
}

// The values of the string keys of `expected`, as tree text: taken from the
// store when one is given, else from `expected` itself.
std::string settingsFuzzValues(NAppSettingsFile* store, NDictionary* expected)
{
    NSmartPtr<NMutableArray> keys;
    expected->allKeys(keys);
    std::vector<std::string> pairs;
    for (uint64_t i = 0; i < keys->count(); ++i) {
        NString* key = NCast<NString>(keys->objectAtIndexNoRetain(i));
        if (!key)
            continue;
        NSmartPtr<NObject> value;
        if (store)
            store->objectForKey(key, value);
        else
            expected->objectForKey(key, value);
        pairs.push_back(CodingTest::treeText(key) + "=" + CodingTest::treeText(value));
    }
    std::sort(pairs.begin(), pairs.end());
    std::string text;
    for (const std::string& pair : pairs)
        text += pair + ";";
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    settingsFuzzEmptyFolder();
    std::string path = settingsFuzzFolder() + "/settings.plist";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    fuzzCheck(fd >= 0);
    fuzzCheck(size == 0 || write(fd, data, size) == ssize_t(size));
    close(fd);

    NSmartPtr<NObject> tree;
    NPropertyList::withBinaryBytes(data, size, tree);
    NDictionary* expected = NCast<NDictionary>(tree);

    NSmartPtr<NString> pathText;
    NString::withCString(path.c_str(), pathText);
    {
        NSmartPtr<NAppSettingsFile> store = NMakeObject<NAppSettingsFile>(pathText.get());
        if (expected) {
            fuzzCheck(settingsFuzzValues(store, expected) == settingsFuzzValues(nullptr, expected));
            fuzzCheck(!store->hasPendingChanges());
        } else {
            // Moved aside, and the store is empty.
            fuzzCheck(access(path.c_str(), F_OK) != 0);
            fuzzCheck(settingsFuzzNames().size() == 1 && settingsFuzzNames()[0].find("settings.plist.corrupt-") == 0);
        }
        store->setIntForKey(7, NSTR("fuzz-added"));
        fuzzCheck(store->synchronize().m_code == 0);
        NSmartPtr<NAppSettingsFile> again = NMakeObject<NAppSettingsFile>(pathText.get());
        fuzzCheck(again->intForKey(NSTR("fuzz-added")) == 7);
        if (expected)
            fuzzCheck(settingsFuzzValues(again, expected) == settingsFuzzValues(nullptr, expected));
    }
    settingsFuzzEmptyFolder();
    return 0;
}
