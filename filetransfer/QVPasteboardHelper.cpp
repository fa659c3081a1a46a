#include "filetransfer/QVPasteboardHelper.h"

#include <fcntl.h>
#include <unistd.h>

#include <strings.h>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NGUID.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/system/NAppSettingsFile.h"
#include "ZuShared/system/NFileHandle.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/system/NSystemDirectories.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NNotificationCenter.h"
#include "ZuShared/thread/NTimer.h"
#include "filetransfer/QVClipboard.h"
#include "filetransfer/QVPFTUtils.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/pasteboard/UniformTypes.h"
#include "platform/text/FileURL.h"
#include "platform/text/RichText.h"

#define kModule "PBHelper"

namespace {

constexpr double kPasteboardCheckInterval = 1.5;
// The data of all flavours read from one pasteboard stays below this.
constexpr int64_t kPasteboardReadLimit = 0x700001;
// File URLs whose path does not fit are kept as they came.
constexpr uint64_t kPasteboardPathBufferLength = 1024;
constexpr int kTempFolderTries = 10;

NResult openPasteboard(NString* name, NSmartPtr<vmac::PasteboardClient>& out)
{
    out = nullptr;
    NSmartPtr<vmac::Pasteboard> pasteboards;
    vmac::Pasteboard::current(pasteboards);
    NResult result = pasteboards ? pasteboards->createClient(name, out) : NResult { kNResultFail };
    if (result.failed())
        NLog(kModule, nullptr, 1, "PasteboardCreate() error: %d.", result.m_code);
    return result;
}

bool isFileURLFlavor(NString* flavor)
{
    // The whole text: one that goes on after a zero, or that has no UTF-8
    // form, is another flavour.
    return flavor && flavor->compareWithOptions(NSTR("public.file-url"), kNStringCaseInsensitive) == 0;
}

// The item dictionary of a flavour: its preferred tags, when it has any, and
// the data, when read.
void pasteboardItem(NString* flavor, NData* data, NSmartPtr<NMutableDictionary>& out)
{
    NMutableDictionary::create(out);
    NSmartPtr<NMutableArray> tags;
    QVClipboard::defaultTagsForType(flavor, tags);
    if (tags)
        out->setObjectForKey(tags, kQVClipboardItemTags);
    if (data)
        out->setObjectForKey(data, kQVClipboardItemData);
}

// A file URL as a path URL: "file://" and the percent-escaped path. Text
// that is no file URL, or whose path is too long, is kept.
void normalizedFileURL(NData* data, NSmartPtr<NData>& out)
{
    out = data;
    NSmartPtr<NString> text;
    NString::withData(data, kNStringEncodingUTF8, text);
    NSmartPtr<NString> path;
    vmac::FileURL::pathFromURL(text, path);
    if (!path || path->encodedBytes().size() >= kPasteboardPathBufferLength)
        return;
    NSmartPtr<NString> url;
    vmac::FileURL::urlFromPath(path, url);
    if (!url)
        return;
    url->dataUsingEncoding(kNStringEncodingUTF8, out);
    NLog(kModule, nullptr, 3, "make url for path succeeded.");
}

void addPasteboardItem(NMutableDictionary* contents, NString* flavor, NData* data)
{
    NSmartPtr<NMutableDictionary> item;
    pasteboardItem(flavor, data, item);
    if (!isFileURLFlavor(flavor)) {
        contents->setObjectForKey(item, flavor);
        return;
    }
    NSmartPtr<NObject> held;
    contents->objectForKey(kQVClipboardTypeFileURL, held);
    NMutableArray* urls = NCast<NMutableArray>(held.get());
    if (urls) {
        urls->addObject(item);
        return;
    }
    NSmartPtr<NMutableArray> list;
    NMutableArray::withObject(item, list);
    contents->setObjectForKey(list, kQVClipboardTypeFileURL);
}

// Writes the whole data into a new file at the path, not through a link.
bool writeReceivedFile(NString* path, NData* contents)
{
    const char* where = path->fileSystemRepresentation();
    if (!where)
        return false;
    int descriptor = open(where, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        NLog(kModule, nullptr, 1, "cannot open [%N] for writing.", path);
        return false;
    }
    NSmartPtr<NFileHandle> file;
    if (NFileHandle::openWithFileDescriptor(descriptor, file, true).failed()) {
        close(descriptor);
        return false;
    }
    uint64_t done = 0;
    uint64_t length = contents ? contents->length() : 0;
    while (done < length) {
        uint64_t count = 0;
        if (file->write(contents->bytes() + done, length - done, &count).failed() || count == 0)
            break;
        done += count;
    }
    bool closed = file->close().ok();
    if (done == length && closed)
        return true;
    // A cut-off file must not reach the pasteboard as if it were whole.
    NLog(kModule, nullptr, 1, "writing [%N] failed after %llu of %llu bytes.", path, (unsigned long long)done,
        (unsigned long long)length);
    unlink(where);
    return false;
}

} // namespace

QVPasteboardHelper::QVPasteboardHelper() = default;

QVPasteboardHelper::~QVPasteboardHelper()
{
    NLog(kModule, this, 3, "dtor");
    stopMonitoring();
}

NResult QVPasteboardHelper::startMonitoring()
{
    NLog(kModule, this, 2, "starting PBoard monitoring.");
    NSmartPtr<vmac::PasteboardClient> pasteboard;
    if (openPasteboard(kVMacPasteboardClipboard, pasteboard).failed())
        return NResult { kNResultFail };
    NSmartPtr<NTimer> timer;
    NTimer::scheduledTimer(NTimerCallback::create(this, &QVPasteboardHelper::timerFired), true, nullptr,
        kPasteboardCheckInterval, timer);
    {
        std::lock_guard<std::mutex> lock(m_monitorLock);
        if (m_timer)
            m_timer->invalidate();
        m_timer = timer;
        m_pasteboard = pasteboard;
    }
    // The first look is at once, on the main thread's next turn.
    NMainRunLoop::shared()->perform(NSelectorWithTarget::create(this, &QVPasteboardHelper::checkForChange), false);
    return NResult { kNResultOK };
}

void QVPasteboardHelper::stopMonitoring()
{
    NSmartPtr<NTimer> timer;
    NSmartPtr<vmac::PasteboardClient> pasteboard;
    {
        std::lock_guard<std::mutex> lock(m_monitorLock);
        timer = std::move(m_timer);
        pasteboard = std::move(m_pasteboard);
    }
    // Let go of outside the lock: a check under way keeps its own reference.
    if (timer)
        timer->invalidate();
}

void QVPasteboardHelper::timerFired(NTimer*)
{
    checkForChange();
}

void QVPasteboardHelper::checkForChange()
{
    NSmartPtr<vmac::PasteboardClient> pasteboard;
    {
        std::lock_guard<std::mutex> lock(m_monitorLock);
        pasteboard = m_pasteboard;
    }
    if (!pasteboard)
        return;
    uint32_t flags = pasteboard->synchronize();
    if (!(flags & vmac::kPasteboardModified))
        return;
    NLog(kModule, this, 3, "flags: %d, pboard modified.", int(flags));
    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    NSmartPtr<NNull> null;
    NNull::sharedInstance(null);
    if (center)
        center->postNotificationName(kQVLocalPasteboardModified, null, nullptr);
}

void QVPasteboardHelper::readPasteboard(NString* name, bool withData, NSmartPtr<NMutableDictionary>& out)
{
    NLog(kModule, nullptr, 2, "preparing clipboard contents for pasteboard: %s.", name ? name->utf8String() : "NULL");
    NMutableDictionary::create(out);
    NSmartPtr<vmac::PasteboardClient> pasteboard;
    if (openPasteboard(name, pasteboard).failed())
        return;
    uint64_t count = 0;
    NResult result = pasteboard->itemCount(&count);
    if (result.failed()) {
        NLog(kModule, nullptr, 1, "PasteboardGetItemCount() error: %d.", result.m_code);
        return;
    }
    NLog(kModule, nullptr, 3, "pboard items %d", int(count));
    if (count == 0) {
        NLog(kModule, nullptr, 1, "PasteboardGetItemCount() returns 0.");
        return;
    }
    int64_t total = 0;
    for (uint64_t index = 1; index <= count; ++index) {
        uint64_t item = 0;
        result = pasteboard->itemIdentifier(index, &item);
        if (result.failed()) {
            NLog(kModule, nullptr, 1, "PasteboardGetItemIdentifier() error: %d.", result.m_code);
            continue;
        }
        NSmartPtr<NArray> flavors;
        result = pasteboard->copyItemFlavors(item, flavors);
        if (result.failed()) {
            NLog(kModule, nullptr, 1, "PasteboardCopyItemFlavors() error: %d.", result.m_code);
            continue;
        }
        for (uint64_t f = 0; f < flavors->count(); ++f) {
            NString* flavor = NCast<NString>(flavors->objectAtIndexNoRetain(f));
            if (!flavor || vmac::UniformTypes::isDynamic(flavor))
                continue;
            NSmartPtr<NString> osType;
            vmac::UniformTypes::preferredTag(flavor, kVMacTagClassOSType, osType);
            NLog(kModule, nullptr, 3, "item #%d, flavor: [%s], tag: [%s].", int(index), flavor->utf8String(),
                osType ? osType->utf8String() : "");
            bool fileURL = isFileURLFlavor(flavor);
            if (!withData && !fileURL) {
                addPasteboardItem(out, flavor, nullptr);
                continue;
            }
            NSmartPtr<NData> data;
            result = pasteboard->copyItemFlavorData(item, flavor, data);
            if (result.failed()) {
                NLog(kModule, nullptr, 1, "PasteboardCopyItemFlavorData() error: %d.", result.m_code);
                continue;
            }
            if (fileURL) {
                NLog(kModule, nullptr, 3, "found file url.");
                NSmartPtr<NData> normalized;
                normalizedFileURL(data, normalized);
                data = normalized;
            }
            int64_t length = int64_t(data->length());
            NLog(kModule, nullptr, 3, "flavorData len %d.", int(length));
            if (total + length >= kPasteboardReadLimit) {
                NLog(kModule, nullptr, 1, "data length limit exceeded: now %d overall, will %d overall.", int(total),
                    int(total + length));
                continue;
            }
            total += length;
            // Flavours with a four-character code would be flipped to this
            // machine's byte order here; no flipper exists for them.
            addPasteboardItem(out, flavor, data);
        }
    }
}

void QVPasteboardHelper::readGeneralPasteboard(NSmartPtr<NMutableDictionary>& out)
{
    readPasteboard(kVMacPasteboardGeneral, true, out);
}

void QVPasteboardHelper::readGeneralPasteboardTypes(NSmartPtr<NMutableDictionary>& out)
{
    readPasteboard(kVMacPasteboardGeneral, false, out);
}

void QVPasteboardHelper::itemForType(NString* type, NSmartPtr<NMutableDictionary>& out)
{
    out = nullptr;
    NLog(kModule, nullptr, 3, "getting item data for type: [%s].", type ? type->utf8String() : "NULL");
    NSmartPtr<vmac::PasteboardClient> pasteboard;
    if (!type || openPasteboard(kVMacPasteboardGeneral, pasteboard).failed())
        return;
    bool fileType = QVClipboard::isFileURLType(type) || QVClipboard::isFilesType(type);
    NString* flavor = fileType ? kQVClipboardTypeFileURL : type;
    NSmartPtr<NMutableArray> items;
    NMutableArray::create(items);
    for (uint64_t index = 1;; ++index) {
        uint64_t item = 0;
        NResult result = pasteboard->itemIdentifier(index, &item);
        if (result.failed()) {
            if (index > 1 && result.m_code == vmac::kPasteboardBadIndex && fileType)
                break;
            NLog(kModule, nullptr, 1, "PasteboardGetItemIdentifier() error: %d.", result.m_code);
            return;
        }
        NSmartPtr<NData> data;
        result = pasteboard->copyItemFlavorData(item, flavor, data);
        if (result.failed()) {
            NLog(kModule, nullptr, 1, "PasteboardCopyItemFlavorData() error: %d.", result.m_code);
            return;
        }
        NSmartPtr<NMutableDictionary> entry;
        NMutableDictionary::withObjectForKey(data, kQVClipboardItemData, entry);
        if (!fileType) {
            NMutableDictionary::withObjectForKey(entry, type, out);
            return;
        }
        items->addObject(entry);
    }
    NMutableDictionary::withObjectForKey(items, type, out);
}

NResult QVPasteboardHelper::fillGeneralPasteboard(QVClipboard* clipboard, NString* filesFolder,
    const Cleared& cleared)
{
    return fillPasteboard(kVMacPasteboardGeneral, clipboard, filesFolder, cleared);
}

NResult QVPasteboardHelper::fillPasteboard(NString* name, QVClipboard* clipboard, NString* filesFolder,
    const Cleared& cleared)
{
    NLog(kModule, nullptr, 2, "filling pasteboard %s from QVClipboard.", name ? name->utf8String() : "NULL");
    if (!clipboard) {
        if (cleared)
            cleared(0);
        return NResult { kNResultFail };
    }
    NSmartPtr<NString> text;
    clipboard->text(text);
    if ((clipboard->hasHTML() || clipboard->hasRTF()) && !(clipboard->hasText() && text)) {
        NSmartPtr<NData> styled;
        NSmartPtr<NString> plain;
        if (clipboard->hasHTML()) {
            clipboard->html(styled);
            vmac::RichText::plainTextFromHTML(styled, plain);
        } else {
            clipboard->dataForType(kQVClipboardTypeRTF, styled);
            vmac::RichText::plainTextFromRTF(styled, plain);
        }
        if (plain)
            (void)clipboard->setText(plain);
    }

    NSmartPtr<vmac::PasteboardClient> pasteboard;
    if (openPasteboard(name, pasteboard).failed()) {
        if (cleared)
            cleared(0);
        return NResult { kNResultFail };
    }
    uint64_t changeCount = 0;
    NResult result = pasteboard->clear(&changeCount);
    if (result.failed())
        NLog(kModule, nullptr, 1, "PasteboardClear() error: %d.", result.m_code);
    if (cleared)
        cleared(result.ok() ? changeCount : 0);

    bool hasFiles = false;
    NSmartPtr<NArray> types;
    clipboard->types(types);
    for (uint64_t i = 0; i < types->count(); ++i) {
        NString* type = NCast<NString>(types->objectAtIndexNoRetain(i));
        if (QVClipboard::isFilesType(type)) {
            hasFiles = true;
            continue;
        }
        NSmartPtr<NArray> tags;
        NSmartPtr<NData> data;
        clipboard->tagsForType(type, tags);
        clipboard->dataForType(type, data);
        if (!data) {
            NLog(kModule, nullptr, 3, "empty data for type %N", type);
            continue;
        }
        NSmartPtr<NArray> utis;
        utisForType(type, tags, utis);
        NLog(kModule, nullptr, 3, "{QVClipboard type: %N, tags: %N} -> UTIs: %N.", type, tags.get(), utis.get());
        for (uint64_t u = 0; u < utis->count(); ++u) {
            NString* uti = NCast<NString>(utis->objectAtIndexNoRetain(u));
            NSmartPtr<NData> flipped;
            flipData(data, uti, flipped);
            data = flipped;
            if (QVClipboard::isFileURLType(uti)) {
                NLog(kModule, nullptr, 3, "putting file promise.");
                NSmartPtr<NString> promise;
                vmac::UniformTypes::preferredIdentifierForTag(kVMacTagClassOSType, NSTR("fssP"), kVMacTypeData,
                    promise);
                result = pasteboard->putItemFlavor(1, promise, nullptr);
                if (result.failed())
                    NLog(kModule, nullptr, 3, "PasteboardPutItemFlavor() error: %d.", result.m_code);
            }
            result = pasteboard->putItemFlavor(1, uti, data);
            if (result.failed())
                NLog(kModule, nullptr, 3, "PasteboardPutItemFlavor() error: %d.", result.m_code);
        }
    }
    if (hasFiles) {
        NSmartPtr<NArray> files;
        clipboard->fileList(files);
        (void)putFiles(pasteboard, files, filesFolder);
    }
    return NResult { kNResultOK };
}

NResult QVPasteboardHelper::putFiles(vmac::PasteboardClient* pasteboard, NArray* files, NString* filesFolder)
{
    NLog(kModule, nullptr, 2, "putting files to pasteboard.");
    if (!files || files->count() == 0) {
        NLog(kModule, nullptr, 1, "empty file data.");
        return NResult { kNResultFail };
    }
    if (!filesFolder) {
        NLog(kModule, nullptr, 1, "failed to use temp directory.");
        return NResult { kNResultFail };
    }
    if (!pasteboard)
        return NResult { kNResultFail };
    uint64_t item = 1;
    bool putOne = false;
    for (uint64_t i = 0; i < files->count(); ++i) {
        NDictionary* file = NCast<NDictionary>(files->objectAtIndexNoRetain(i));
        NSmartPtr<NString> name;
        if (file)
            file->getString(NSTR("name"), name);
        if (!name)
            continue;
        // The name comes from the other machine: only a plain name stays
        // inside the folder.
        if (!QVPFTUtils::isValidFileName(name)) {
            NLog(kModule, nullptr, 1, "refused file name [%N].", name);
            continue;
        }
        NSmartPtr<NString> path;
        filesFolder->stringByAppendingPathComponent(name, path);
        NSmartPtr<NData> contents;
        file->getData(NSTR("contents"), contents);
        if (!writeReceivedFile(path, contents))
            continue;
        NSmartPtr<NString> url;
        vmac::FileURL::urlFromPath(path, url);
        if (!url) {
            NLog(kModule, nullptr, 1, "failed to parse path [%N].", path);
            continue;
        }
        NSmartPtr<NData> bytes;
        url->dataUsingEncoding(kNStringEncodingUTF8, bytes);
        NSmartPtr<NData> flipped;
        flipData(bytes, kQVClipboardTypeFileURL, flipped);
        NResult result = pasteboard->putItemFlavor(item, kQVClipboardTypeFileURL, flipped);
        if (result.failed())
            NLog(kModule, nullptr, 1, "PasteboardPutItemFlavor() error: %d.", result.m_code);
        else
            putOne = true;
        ++item;
    }
    return NResult { putOne ? kNResultOK : kNResultFail };
}

void QVPasteboardHelper::flipData(NData* data, NString* type, NSmartPtr<NData>& out)
{
    out = data;
    NSmartPtr<NString> osType;
    vmac::UniformTypes::preferredTag(type, kVMacTagClassOSType, osType);
    if (!osType)
        return;
    if (NIsEqual(type, kQVClipboardTypeUTF16Text)) {
        NLog(kModule, nullptr, 3, "do not flip UTF16-LE string.");
        return;
    }
    // The virtual Mac installs no byte-order flipper for the Apple-event or
    // resource domains, so every other type keeps its bytes as well.
}

void QVPasteboardHelper::utisForType(NString* type, NArray* tags, NSmartPtr<NArray>& out)
{
    NSmartPtr<NMutableArray> utis;
    NMutableArray::create(utis);
    out = utis.get();
    if (!type)
        return;
    bool dynamic = vmac::UniformTypes::isDynamic(type);
    if (!dynamic && vmac::UniformTypes::isDeclared(type)) {
        utis->addObject(type);
        return;
    }
    for (uint64_t i = 0; tags && i < tags->count(); ++i) {
        NSmartPtr<NString> tagClass;
        NSmartPtr<NString> name;
        QVClipboard::tagParts(tags->objectAtIndexNoRetain(i), tagClass, name);
        NSmartPtr<NString> identifier;
        vmac::UniformTypes::preferredIdentifierForTag(tagClass, name, nullptr, identifier);
        if (identifier)
            utis->addObject(identifier);
    }
    if (utis->count() == 0 && !dynamic)
        utis->addObject(type);
}

void QVPasteboardHelper::createTempFilesFolder(NSmartPtr<NString>& out)
{
    out = nullptr;
    NSmartPtr<NSystemDirectories> directories;
    NSystemDirectories::newInstance(directories);
    NSmartPtr<NFileManager> files;
    NFileManager::sharedInstance(files);
    NSmartPtr<NString> identifier;
    NAppSettingsFile::applicationIdentifier(identifier);
    NSmartPtr<NString> support;
    if (directories)
        directories->applicationSupportDirectory(identifier, true, support);
    NSmartPtr<NString> chosen;
    for (int i = 0; support && files && i < kTempFolderTries; ++i) {
        NSmartPtr<NGUID> guid;
        NGUID::create(guid);
        NSmartPtr<NString> text;
        guid->string(text);
        NSmartPtr<NString> name;
        NString::withCStringFormat(name, "qv.%N", text.get());
        NSmartPtr<NString> candidate;
        support->stringByAppendingPathComponent(name, candidate);
        if (!files->itemExists(candidate, false, nullptr)) {
            chosen = candidate;
            break;
        }
    }
    if (chosen) {
        // Only this user reads what other machines sent.
        NSmartPtr<NMutableDictionary> attributes;
        NSmartPtr<NNumber> mode;
        NNumber::withInt(0700, mode);
        NMutableDictionary::withObjectForKey(mode, kNFilePosixPermissions, attributes);
        if (files->createDirectory(chosen, false, attributes).ok()) {
            out = chosen;
            return;
        }
    }
    NLog(kModule, nullptr, 1, "failed to create temp files folder.");
}
