#pragma once

#include <cstdint>

#include "ZuShared/stream/MStreamSeeking.h"
#include "ZuShared/stream/NInputStream.h"

class NFileHandle;
class NString;

// The input stream over an open file handle: reads, waits and seeks go to
// the handle, which serialises them. Closing the stream closes the handle,
// which also ends a wait on another thread (-3).
class NFileInputStream : public NInputStream, public MStreamSeeking {
    N_CLASS(NFileInputStream, NInputStream, MStreamSeeking)
public:
    NFileInputStream();
    ~NFileInputStream() override;

    // Over the handle (retained); null for a null handle.
    static void withFileHandle(NFileHandle* handle, NSmartPtr<NFileInputStream>& out);
    // Over the file opened read-only; null when it cannot be opened.
    static void withPath(NString* path, NSmartPtr<NFileInputStream>& out);
    // Without a handle.
    static void create(NSmartPtr<NFileInputStream>& out);
    // create, then openPath: null unless that answered 0.
    static void createWithPath(NString* path, NSmartPtr<NFileInputStream>& out);
    // The same, answering openPath's result; `out` is set only on success.
    static NResult open(NString* path, NSmartPtr<NFileInputStream>& out);

    // Takes the handle (retained, the previous one let go): 0, or -1 for
    // null, which leaves no handle.
    virtual NResult setFileHandle(NFileHandle* handle);
    // Opens the file read-only and takes the handle: 0, or -1.
    virtual NResult openPath(NString* path);

    // The handle's waitForData; -120 without a handle.
    NResult wait(double seconds) override;
    // The handle's read: -103 at the end; -120 without a handle.
    NResult read(void* buffer, uint64_t length, uint64_t* got) override;
    // Sets the closed flag, then closes the handle.
    void close() override;
    // The handle as a native run-loop source, retained; null without one.
    void runLoopSource(NSmartPtr<MRunLoopSource>& out) override;

    // The handle's seek, offset and seekToEnd; tell and seekToEnd answer all
    // bits set when the handle fails (or there is none).
    NResult seek(uint64_t position) override;
    uint64_t tell() override;
    uint64_t seekToEnd() override;

    void fileHandle(NSmartPtr<NFileHandle>& out);

private:
    NMutexInlineRec m_handleMutex;
    NSmartPtr<NFileHandle> m_handle;
};
