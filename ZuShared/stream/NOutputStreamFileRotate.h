#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/stream/NOutputStream.h"

class NFileManager;
class NFileOutputStream;
class NString;

// A size-limited output stream over a path that keeps numbered backups: the
// application's log file "agentQC.log" (2 MiB, 5 backups) is written through
// one.
//
// After every successful write, and when the file is opened, a file strictly
// larger than the maximum size is rotated: the oldest backup (path + "." +
// the maximum count) is removed, the others move up by one (".4" to ".5",
// ..., ".1" to ".2"; the shifting stops at the first number that does not
// exist, so higher ones stay as they are), the file becomes ".1", and a new
// empty file is started. A file thus passes the maximum by less than its last
// write. A maximum count of 0 keeps one backup, like 1.
//
// Every write first makes sure a file is open: after a failed open, write or
// rotation the next write starts again from opening (and rotates a file
// found too large). The stream ignores the closed flag: it keeps writing
// after close(). setFile, write and the rotation are serialised by the
// stream's own lock, so lines from several threads never interleave inside
// one write and no one sees a rotation half done.
class NOutputStreamFileRotate : public NOutputStream {
    N_CLASS(NOutputStreamFileRotate, NOutputStream)
public:
    NOutputStreamFileRotate();
    ~NOutputStreamFileRotate() override;

    // Keeps the three values and opens the file (appending to an existing
    // one, else creating it with 0644): 0, or -1 when it cannot be opened or
    // a rotation fails. Called before the first write.
    NResult setFile(NString* path, int64_t maximumSize, int64_t maximumCount);

    // 0, or the failing write's code (the file is then closed and the bytes
    // are not counted), or the opening's or rotation's -1.
    NResult write(const void* buffer, uint64_t length) override;

    // For tests and diagnostics.
    int64_t currentSize();
    bool hasOpenFile();

private:
    NResult openLocked();
    NResult rotateIfNeededLocked();
    NResult shiftBackupsLocked(int64_t number);
    void backupPath(int64_t number, NSmartPtr<NString>& out);

    NMutexInlineRec m_rotateMutex;
    NSmartPtr<NString> m_path;
    int64_t m_maximumSize = 1048576;
    int64_t m_maximumCount = 5;
    NSmartPtr<NFileOutputStream> m_output;
    int64_t m_currentSize = 0;
    NSmartPtr<NFileManager> m_fileManager;
};
