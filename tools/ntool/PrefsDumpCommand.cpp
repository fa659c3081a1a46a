// prefs-dump [--store FILE]: the stored settings as the application reads
// them at start (the quick-connect set), as compact JSON on standard output:
// each stored setting under its key, lists as arrays, data as
// "data:BASE64", every secret (the access code and its hash, passwords,
// the registration token) as "<REDACTED>". Without --store it reads the
// application's own store. The file is only read: a damaged one is
// reported, not moved aside as the application would.

#include <cstdio>
#include <string>

#include "ZuShared/coding/NBase64.h"
#include "ZuShared/coding/NJSON.h"
#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NAppSettings.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/text/NMutableString.h"
#include "agent/QVAgentSettings.h"
#include "tools/ntool/NToolCommand.h"
#include "tools/ntool/NToolPrefs.h"

namespace {

// The file's values as a store that is only read: load asks nothing else
// of it.
class NToolReadOnlyStore : public NAppSettings {
    N_CLASS(NToolReadOnlyStore, NAppSettings)
public:
    explicit NToolReadOnlyStore(NDictionary* values)
        : m_values(values)
    {
    }
    void objectForKey(NString* key, NSmartPtr<NObject>& out) override
    {
        out = nullptr;
        if (m_values)
            m_values->objectForKey(key, out);
    }
    void setObjectForKey(NObject*, NString*) override { }
    void removeObjectForKey(NString*) override { }
    NResult synchronize() override { return NResult { kNResultNotSupported }; }

private:
    NSmartPtr<NDictionary> m_values;
};

// The store file as a read-only store (empty when there is no file); false
// (with a message) when the file is no settings store.
bool readStore(NString* path, NSmartPtr<NToolReadOnlyStore>& out)
{
    NSmartPtr<NFileManager> files;
    NFileManager::sharedInstance(files);
    bool isDirectory = false;
    if (!files->fileExists(path, &isDirectory)) {
        out = NMakeObject<NToolReadOnlyStore>(nullptr);
        return true;
    }
    NSmartPtr<NObject> root;
    if (!isDirectory)
        NPropertyList::withBinaryFile(path, root);
    NDictionary* values = NCast<NDictionary>(root);
    if (!values) {
        std::fprintf(stderr, "ntool prefs-dump: %s is no settings store\n", path->fileSystemRepresentation());
        return false;
    }
    out = NMakeObject<NToolReadOnlyStore>(values);
    return true;
}

// Data has no JSON form: written as "data:" and its Base64 text.
void jsonReady(NMutableDictionary* values)
{
    NSmartPtr<NMutableArray> keys;
    values->allKeys(keys);
    for (uint64_t i = 0; i < keys->count(); ++i) {
        NObject* key = keys->objectAtIndexNoRetain(i);
        NSmartPtr<NData> data;
        values->getData(key, data);
        if (!data)
            continue;
        NSmartPtr<NString> encoded;
        NBase64Encode(data, encoded);
        NSmartPtr<NMutableString> text;
        NMutableString::withCString("data:", kNStringEncodingUTF8, text);
        text->appendString(encoded);
        values->setObjectForKey(text, key);
    }
}

int prefsDumpCommand(int argc, char** argv)
{
    std::string given;
    int first = 0;
    if (!ntoolprefs::takeStoreOption(argc, argv, "prefs-dump", given, first))
        return 2;
    if (first != argc) {
        std::fprintf(stderr, "usage: ntool prefs-dump [--store FILE]\n");
        return 2;
    }
    NSmartPtr<NString> path;
    ntoolprefs::storePath(given, path);
    if (!path) {
        std::fprintf(stderr, "ntool prefs-dump: no store (no home folder)\n");
        return 1;
    }
    NSmartPtr<NToolReadOnlyStore> store;
    if (!readStore(path, store))
        return 1;
    NSmartPtr<QVAgentSettings> settings;
    ntoolprefs::loadSettings(store, settings);

    NSmartPtr<NMutableDictionary> shown = NMakeObject<NMutableDictionary>(settings->props());
    QVAgentSettings::redactSecrets(shown);
    jsonReady(shown);
    NSmartPtr<NString> json;
    NJSON::stringWithObject(shown, json);
    if (!json) {
        std::fprintf(stderr, "ntool prefs-dump: the settings have no JSON form\n");
        return 1;
    }
    std::printf("%s\n", json->utf8String());
    return 0;
}

NToolCommandRegistration gPrefsDump { "prefs-dump",
    "[--store FILE] the stored settings as the application reads them, as JSON, secrets redacted",
    prefsDumpCommand };

} // namespace
