#pragma once

#include <cstdint>

#include "ZuShared/stream/MOutputStreamFlush.h"
#include "ZuShared/stream/NOutputStream.h"

class NFileHandle;
class NString;

// The output stream over an open file handle: every write is one write of
// the handle. It neither counts bytes nor looks at the closed flag; close()
// only sets the flag, and the file is closed when the handle goes. The
// console, the logger's outputs and the property-list file writer write
// through it.
class NFileOutputStream : public NOutputStream, public MOutputStreamFlush {
    N_CLASS(NFileOutputStream, NOutputStream, MOutputStreamFlush)
public:
    NFileOutputStream();
    ~NFileOutputStream() override;

    // Over the handle (retained); null for a null handle.
    static void withFileHandle(NFileHandle* handle, NSmartPtr<NFileOutputStream>& out);
    // Over the file created or truncated (0644); null when that fails.
    static void withPath(NString* path, NSmartPtr<NFileOutputStream>& out);
    // Without a handle.
    static void create(NSmartPtr<NFileOutputStream>& out);
    // openPath's result; `out` is set only on success.
    static NResult open(NString* path, NSmartPtr<NFileOutputStream>& out);
    // Over descriptor 1, which the handle does not own.
    static void standardOutput(NSmartPtr<NFileOutputStream>& out);

    // Takes the handle (retained, the previous one let go): 0, or -1 for
    // null, which leaves no handle.
    virtual NResult setFileHandle(NFileHandle* handle);
    // Creates or truncates the file (0644) and takes the handle: 0, or -1.
    virtual NResult openPath(NString* path);
    // fsync through the handle; -120 without one.
    virtual NResult sync();
    // To an absolute position: 0, or -1 (also for a negative one).
    virtual NResult seek(int64_t position);
    // The position, or -1.
    virtual int64_t tell();
    // Moves to the end: the new position, or -1.
    virtual int64_t seekToEnd();

    // 0 when every byte was written, -103 when fewer were, the handle's code
    // when the write failed, -120 without a handle.
    NResult write(const void* buffer, uint64_t length) override;
    // sync().
    NResult flush() override;

    void fileHandle(NSmartPtr<NFileHandle>& out);

private:
    NMutexInlineRec m_handleMutex;
    NSmartPtr<NFileHandle> m_handle;
};
