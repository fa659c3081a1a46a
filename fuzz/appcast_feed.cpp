// fuzz-link: zu_app
// Reads arbitrary bytes as the updater reads its appcast feed: the first
// channel's first item, the release its enclosure describes, and the name
// the archive would be stored under. A feed is read, or refused with one of
// its two codes; a release needs both version attributes; the archive's name
// always names a file inside the download folder.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NDictionaryIterator.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/text/NString.h"
#include "app/NUpdater.h"
#include "fuzz/FuzzSupport.h"

namespace {

// Every entry is a text, except the enclosure: its attributes.
void checkItem(NDictionary* item)
{
    NDictionaryIterator keys(item, NDictionaryWalk::Keys);
    NSmartPtr<NObject> key;
    for (keys.nextElement(key); key; keys.nextElement(key)) {
        NSmartPtr<NObject> value;
        item->objectForKey(key, value);
        fuzzCheck(NCast<NString>(key.get()) != nullptr);
        bool enclosure = NIsEqual(key, NSTR("enclosure"));
        fuzzCheck(enclosure ? NCast<NDictionary>(value.get()) != nullptr : NCast<NString>(value.get()) != nullptr);
    }
}

void checkArchiveName(NString* address)
{
    NSmartPtr<NString> name;
    NUpdater::archiveFileName(address, name);
    fuzzCheck(name != nullptr);
    std::string text = name->stdString();
    fuzzCheck(!text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    NSmartPtr<NData> body;
    NData::withBytes(data, size, body);
    NSmartPtr<NMutableDictionary> item;
    int32_t code = NUpdater::readAppcastItem(body, item);
    fuzzCheck(code == 0 || code == kNUpdaterErrorFeedNotXML || code == kNUpdaterErrorNoItem);
    fuzzCheck((code == 0) == (item != nullptr));
    if (code != 0)
        return 0;
    checkItem(item);
    NUpdaterRelease release;
    int32_t releaseCode = NUpdater::readRelease(item, release);
    fuzzCheck(releaseCode == 0 || releaseCode == kNUpdaterErrorIncompleteEnclosure);
    fuzzCheck(releaseCode != 0 || release.shortVersion != nullptr);
    checkArchiveName(release.url);
    return 0;
}
