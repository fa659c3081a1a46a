#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "ZuShared/object/NMutex.h"
#include "filetransfer/QVFileContract.h"

class NArray;
class NFileHandle;
class NFileManager;
class UIProgress;

// The answer of a download step that has no data source to ask.
constexpr int32_t kQVFileContractNoDataSource = -50;

// The receiving side of a file contract on this desktop: asks the person
// where to save (posting the save dialog to the main thread), then fetches
// the files one block request at a time through its data source and writes
// them, their folders and links below the chosen destination, showing the
// download window.
//
// The index comes from the other machine and is not trusted: an entry
// whose path has a ".." component or no name, or a link leading out of the
// destination, is refused and skipped; items are created without following
// links and only where the real location of their folder lies inside the
// destination; a block is written only for the current file at its current
// offset and never beyond the entry's size. Each file is written under a
// hidden name of its own beside its place and takes its name only once
// whole: a download that ends early (cut off, failed or cancelled) leaves
// a file of that name the person had as it was.
//
// Blocks arrive on the clipboard server's thread, the destination comes
// from the main thread; every operation takes m_mutex, which the driver
// lets go only around the data source's requestBlock (m_requestPending
// keeps a second request from leaving meanwhile). Windows, dialogs and
// alerts are reached by posting calls to the main thread.
class QVFileContractMac : public QVFileContract {
    N_CLASS(QVFileContractMac, QVFileContract)
public:
    // Where the files go (m_destinationMode).
    static constexpr int32_t kModeFolder = 0;     // a new folder holding the entries' paths
    static constexpr int32_t kModeSingleFile = 1; // the one file, at the chosen path
    static constexpr int32_t kModeTopFolder = 2;  // the contents of the one top folder
    // The download's states.
    static constexpr int32_t kStateIdle = 0;
    static constexpr int32_t kStateDownloading = 1;
    static constexpr int32_t kStateStopped = 2; // the person cancelled
    static constexpr int32_t kStateFinished = 3; // completed or failed

    // What makes the driver take a step.
    enum class StepCause : uint8_t {
        None,          // the destination was chosen, a file ended, a restart
        BlockArrived,  // receiveBlock
        ReaderRequest, // a reader asked the file presenter for a file
        AccessGranted, // the file presenter let a reader at a file
    };

    QVFileContractMac();
    ~QVFileContractMac() override;

    void contractIdChanged(int32_t) override { }
    void setIndex(NDictionary* index) override;
    void index(NSmartPtr<NDictionary>& out) override;
    // Keeps the block (null allowed) and steps.
    NResult receiveBlock(int32_t reserved, int32_t fileId, int64_t offset, NData* data) override;
    // Ends the contract: the window goes, the data source is told, and a
    // download under way ends with the download-error alert, without the
    // file it was writing (which did not get all its bytes).
    NResult close() override;
    bool isDownloading() override;
    void setDataSource(MQVClipboardFileContractDataSource* source) override;
    void dataSource(NSmartPtr<MQVClipboardFileContractDataSource>& out) override;
    // A receiving contract serves no blocks: zeros, at most one block's size.
    void readBlock(int32_t fileId, int64_t offset, int64_t size, NSmartPtr<NData>& out) override;
    // Chooses the destination mode and the suggested name and posts the
    // save dialog to the main thread; answers 0.
    NResult startDownload() override;

    // The path the person chose (the save dialog's answer).
    void setDestination(NString* path);
    // The download driver.
    NResult step(StepCause cause = StepCause::None);
    // Closes the current file and steps on.
    NResult finishFile();
    // A new folder of the contract's own in the application-support folder,
    // or null.
    void makeTempFolder(NSmartPtr<NString>& out);
    // Steps without a cause; a failure is logged.
    void restart();

    int32_t state();
    // Closed: nothing more happens to the contract.
    bool isClosed();
    int32_t destinationMode();
    void destination(NSmartPtr<NString>& out);
    void progress(NSmartPtr<UIProgress>& out);
    // The runner holds it while it starts the download.
    NMutexInlineRec& mutex() { return m_mutex; }

    // Shows the save dialog for this contract; main thread.
    void showSaveDestinationDialog(NString* suggestedName);

    // The destination mode and suggested name an index gets.
    static int32_t destinationModeForIndex(NDictionary* index, NSmartPtr<NString>& suggestedName);

    // Tests: the clock of the rate window, in milliseconds; an empty
    // function restores the monotonic clock.
    void setClockForTesting(std::function<int64_t()> milliseconds);

private:
    struct Entry;
    enum class Ending : uint8_t { Closed, Destroyed };

    void end(Ending ending);
    // Closes the file being written and removes it; the file of its name
    // stays as it was.
    void dropPartialFileLocked();
    // Closes the file being written and puts it in its name's place.
    NResult putFileInPlaceLocked();
    void forgetOutputLocked();
    // Removes the part files that earlier downloads cut off with the host's
    // end left in the folder, once per download and folder.
    void sweepFolderLocked(int folderFd);
    NResult stepLocked(NMutexLocker& locker, StepCause cause);
    NResult finishFileLocked(NMutexLocker& locker);
    void startLocked();
    void cancelLocked();
    NResult walkLocked(NMutexLocker& locker);
    NResult writePendingLocked(NMutexLocker& locker, NData* block);
    NResult requestLocked(NMutexLocker& locker);
    // The download ends with the error alert (state 3); later steps find
    // nothing left to do.
    void failLocked();
    void hideProgressLocked();
    uint64_t entryCountLocked();
    bool readEntryLocked(int32_t index, Entry& out);
    bool localPathLocked(const Entry& entry, NSmartPtr<NString>& out, int64_t& depth);
    void makeLinkLocked(const Entry& entry, NString* path, int64_t depth);
    void makeFolderLocked(NString* path);
    NResult openFileLocked(NString* path, bool& refused);
    int64_t nowMilliseconds();

    NMutexInlineRec m_mutex;
    NSmartPtr<UIProgress> m_progress;
    NSmartPtr<NDictionary> m_index;
    NSmartPtr<MQVClipboardFileContractDataSource> m_dataSource;
    NSmartPtr<NFileManager> m_fileManager;
    NSmartPtr<NString> m_tempFolder;
    int64_t m_totalBytes = 0;
    int64_t m_rateWindowStart = 0;
    int64_t m_rateWindowBytes = 0;
    int64_t m_doneBytes = 0;
    int32_t m_destinationMode = kModeFolder;
    NSmartPtr<NString> m_destination;
    // The real folder everything of the download must stay in: the chosen
    // folder, or the chosen file's folder for a single file.
    std::string m_realRoot;
    // The file being written, under a name of its own (m_outputPartName) in
    // the real folder m_outputFolder holds, until it is whole and takes
    // the place of m_outputName there (m_outputPath).
    NSmartPtr<NFileHandle> m_output;
    NSmartPtr<NString> m_outputPath;
    int m_outputFolder = -1;
    std::string m_outputName;
    std::string m_outputPartName;
    // The folders (device, inode) this download has swept.
    std::set<std::pair<uint64_t, uint64_t>> m_sweptFolders;
    int32_t m_currentIndex = -1;
    int64_t m_fileOffset = 0;
    int64_t m_fileRemaining = 0;
    NSmartPtr<NData> m_pendingBlock;
    int64_t m_pendingOffset = 0;
    int32_t m_pendingIndex = -1;
    int32_t m_state = kStateIdle;
    bool m_requestPending = false;
    bool m_closed = false;
    std::function<int64_t()> m_clockForTesting;
};
