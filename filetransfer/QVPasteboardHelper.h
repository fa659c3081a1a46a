#pragma once

#include <functional>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

#include <cstdint>
#include <mutex>

class NArray;
class NData;
class NMutableDictionary;
class NString;
class NTimer;
class QVClipboard;

namespace vmac {
class PasteboardClient;
}

// Posted on the default notification centre, with the shared NNull as its
// object, when the general clipboard has changed.
#define kQVLocalPasteboardModified NSTR("QVLocalPasteboardModified")

// What the local clipboard provider needs of the system's pasteboards: a
// monitor of the general clipboard, the conversion of pasteboard items into
// the item dictionaries a QVClipboard is built from and back, the writing of
// received files into a files folder with their file URLs on the pasteboard,
// and the making of that folder.
//
// Apart from the monitor, every operation is static and runs on the caller's
// thread with pasteboard references of its own. The monitor lives on the
// main thread: its timer keeps it alive until stopMonitoring().
class QVPasteboardHelper : public NObject {
    N_CLASS(QVPasteboardHelper, NObject)
public:
    QVPasteboardHelper();
    ~QVPasteboardHelper() override;

    // Watches the general clipboard: at once and then every 1.5 seconds on
    // the main thread's loop, posting kQVLocalPasteboardModified when the
    // clipboard was changed since the last look. -1 when the pasteboard
    // cannot be reached.
    NResult startMonitoring();
    // Ends the watch and lets go of the pasteboard; the monitor may go.
    void stopMonitoring();
    // The timer's work; on the main thread.
    void checkForChange();

    // The flavours of a pasteboard as a dictionary keyed by flavour type:
    // an item dictionary ("tags", and "data" when read) per flavour, except
    // "public.file-url", which holds an array with one item dictionary per
    // pasteboard item. Without data only file URLs are read. Dynamic
    // flavours are left out, and so is a flavour whose data would take the
    // total above 7 MiB. Never null: a failure answers what was collected.
    static void readPasteboard(NString* name, bool withData, NSmartPtr<NMutableDictionary>& out);
    static void readGeneralPasteboard(NSmartPtr<NMutableDictionary>& out);
    static void readGeneralPasteboardTypes(NSmartPtr<NMutableDictionary>& out);
    // {type: item dictionary} of the first item of the general clipboard,
    // or for the file types {type: array of item dictionaries} of every
    // item's file URL; null on a failure.
    static void itemForType(NString* type, NSmartPtr<NMutableDictionary>& out);
    // Writes the clipboard to the pasteboard (with a plain-text version when
    // it has only HTML or RTF) and its received files into the folder.
    // -1 when the pasteboard cannot be reached. `cleared`, when given, is
    // told the pasteboard's change count the write made as soon as its
    // clear made it (0 when the pasteboard could not be cleared), before
    // the data and the files go on it.
    using Cleared = std::function<void(uint64_t changeCount)>;
    static NResult fillPasteboard(NString* name, QVClipboard* clipboard, NString* filesFolder,
        const Cleared& cleared = nullptr);
    static NResult fillGeneralPasteboard(QVClipboard* clipboard, NString* filesFolder,
        const Cleared& cleared = nullptr);
    // Writes each {"name", "contents"} of the list into the folder and puts
    // the files' URLs on the pasteboard, one item each. Names that are not
    // plain file names, and links in the way, write nothing. -1 when no URL
    // was put.
    static NResult putFiles(vmac::PasteboardClient* pasteboard, NArray* files, NString* filesFolder);
    // The data in the byte order the type's readers expect; the virtual
    // Mac has no byte-order flippers, so the data comes back unchanged.
    static void flipData(NData* data, NString* type, NSmartPtr<NData>& out);
    // The pasteboard type identifiers a clipboard type is written as.
    static void utisForType(NString* type, NArray* tags, NSmartPtr<NArray>& out);
    // A new folder "qv.<GUID>" in the application-support folder; null when
    // none can be made.
    static void createTempFilesFolder(NSmartPtr<NString>& out);

private:
    void timerFired(NTimer* timer);

    // The checks run on the main thread; the monitor may be stopped from
    // another (a provider released on a connection's thread).
    std::mutex m_monitorLock;
    NSmartPtr<vmac::PasteboardClient> m_pasteboard;
    NSmartPtr<NTimer> m_timer;
};
