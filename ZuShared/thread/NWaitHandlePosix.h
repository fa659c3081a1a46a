#pragma once

#include "ZuShared/object/NMutex.h"
#include "ZuShared/thread/MRunLoopSource.h"
#include "ZuShared/thread/NWaitHandle.h"

// A self-pipe event: signalling writes one byte (once, until reset), so the
// read end is readable exactly while the handle is signalled. A run loop can
// watch it as a native source.
class NWaitHandlePosix : public NWaitHandle, public MRunLoopSourceNative {
    N_CLASS(NWaitHandlePosix, NWaitHandle, MRunLoopSourceNative)
public:
    NWaitHandlePosix();
    ~NWaitHandlePosix() override;

    // A new, opened handle; null when the pipe could not be made.
    static void create(NSmartPtr<NWaitHandlePosix>& out);

    void reset() override;
    NResult wait(double seconds) override;
    void signal() override;
    NResult open() override;
    int readDescriptor() override;
    int descriptor() override { return readDescriptor(); }

private:
    NMutexInlineRec m_mutex;
    bool m_signalled = false;
    int m_readDescriptor = -1;
    int m_writeDescriptor = -1;
};
