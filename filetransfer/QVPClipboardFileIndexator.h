#pragma once

#include <atomic>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"

class MQVClipboardStateAlert;
class NArray;
class NMutableDictionary;
class NString;
class NThread;
class QVClipboard;

// Builds the file-contract index of the files a clipboard offers: on a
// thread of its own ("FileIndexatorThread") it walks the offered files and
// folders, records every file, folder and symbolic link with its path
// relative to a common root, its size, dates and permissions, and hands the
// index (a binary property list) to its state alert, exactly once, also when
// it was cancelled or found nothing.
//
// A folder reached twice through symbolic links is listed once, so link
// cycles end. Special files (pipes, sockets, devices) are left out: opening a
// pipe would block the walk, and with it cancel(), indefinitely.
//
// cancel() and the destructor may run on any thread; both wait for the walk,
// which stops before its next entry. The state alert is not retained: its
// owner cancels the indexer before going away.
class QVPClipboardFileIndexator : public NObject {
    N_CLASS(QVPClipboardFileIndexator, NObject)
public:
    ~QVPClipboardFileIndexator() override;

    // Makes the indexer for the clipboard's file-contract proposal and starts
    // its thread.
    static void create(MQVClipboardStateAlert* stateAlert, QVClipboard* clipboard,
        NSmartPtr<QVPClipboardFileIndexator>& out);

    // Stops the walk and waits for the report; then forgets the clipboard
    // and the state alert. Later calls only forget them again.
    void cancel();

    // The index dictionary ("paths", "native_root") of offered paths (file
    // path strings and {"path", "is_dir"} folders), walked at once on the
    // calling thread and logged under `logModule`: 0, or -1 when nothing
    // could be listed.
    static int32_t indexOfPaths(NArray* offeredPaths, const char* logModule, NSmartPtr<NMutableDictionary>& out);

    // The root of an index: the deepest folder holding the parent folder of
    // every offered path ("/a/b/x" and "/a/c/y" give "/a"; a lone "/a/x"
    // gives "/a"); empty for an empty list.
    static void commonRoot(NArray* offeredPaths, NSmartPtr<NString>& out);
    // The path below the root as an index names it: the root's length cut
    // off the front when the path is longer, backslashes made slashes.
    static void relativePath(NString* path, NString* root, NSmartPtr<NString>& out);

private:
    QVPClipboardFileIndexator(MQVClipboardStateAlert* stateAlert, QVClipboard* clipboard);
    void start();
    void indexingBody();

    NMutexInlineRec m_mutex;
    std::atomic<bool> m_cancelled { false };
    NSmartPtr<NThread> m_thread;
    MQVClipboardStateAlert* m_stateAlert; // not retained
    NSmartPtr<QVClipboard> m_clipboard;
};
