#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NMutableData;
class NString;

// The system's open file: one descriptor with blocking reads and writes, a
// wait for readable data that a close from another thread cuts short,
// seeking, syncing and closing. File streams, the logger's outputs, the file
// manager and the rotating log file open files only through it.
//
// Every operation is serialised by the handle's own lock; only waitForData
// lets go of it while it sleeps, so that a close or a read from another
// thread can proceed.
class NFileHandle : public NObject {
    N_CLASS(NFileHandle, NObject)
public:
    // Creation. The path goes to the system in its file-system form; a handle
    // opened from a path owns its descriptor. The handleFor forms answer null
    // when the open fails; the openFor forms answer 0 or the errno's code
    // (-506 for a missing file, -501 for a permission failure, -5 for a null
    // path or one the file system cannot name) and replace `out` only on
    // success.
    static void handleForReading(NString* path, NSmartPtr<NFileHandle>& out);   // read only
    static void handleForWriting(NString* path, NSmartPtr<NFileHandle>& out);   // created or truncated, 0644
    static void handleForAppending(NString* path, NSmartPtr<NFileHandle>& out); // must exist; never creates
    static NResult openForReading(NString* path, NSmartPtr<NFileHandle>& out);
    static NResult openForWriting(NString* path, NSmartPtr<NFileHandle>& out);
    static NResult openForAppending(NString* path, NSmartPtr<NFileHandle>& out);
    static void withFileDescriptor(int descriptor, bool owns, NSmartPtr<NFileHandle>& out);
    static NResult openWithFileDescriptor(int descriptor, NSmartPtr<NFileHandle>& out, bool owns);
    // Descriptors 0, 1 and 2, never closed by the handle's destruction.
    static void standardInput(NSmartPtr<NFileHandle>& out);
    static void standardOutput(NSmartPtr<NFileHandle>& out);
    static void standardError(NSmartPtr<NFileHandle>& out);

    // Waits up to `seconds` (without limit when negative) for something to
    // read: 0 readable, -102 nothing in time, -103 the writer hung up, -1 an
    // error condition, -3 the handle was closed meanwhile, -120 not open.
    virtual NResult waitForData(double seconds) = 0;
    // One read: 0 with the count, -103 at the end (count 0), the errno's
    // code on failure, -1 when not open.
    virtual NResult read(void* buffer, uint64_t size, uint64_t* count) = 0;
    // One write, not continued when short: 0 with the count; -1 when it
    // fails or the handle is not open.
    virtual NResult write(const void* bytes, uint64_t length, uint64_t* count) = 0;
    // The new offset, or -1.
    virtual int64_t seekToEnd() = 0;
    // To an absolute offset: 0 or -1.
    virtual NResult seek(int64_t offset) = 0;
    // The current offset, or -1.
    virtual int64_t offset() = 0;
    // From the current offset to the end as a new data; null when nothing is
    // left or the handle cannot seek or read.
    virtual void readToEnd(NSmartPtr<NMutableData>& out);
    // fsync: 0, the errno's code, or -1 when not open.
    virtual NResult sync() = 0;
    // -1 when not open. Closes also a descriptor the handle does not own.
    virtual NResult close() = 0;
    // -1 when not open.
    virtual int descriptor() = 0;
};
