#pragma once

#include "ZuShared/system/NPipe.h"

// The pipe on pipe2(O_CLOEXEC). Writing into it after the reader has gone
// fails instead of raising a signal (broken-pipe signals are ignored
// process-wide, see NFileHandlePosix).
class NPipePosix : public NPipe {
    N_CLASS(NPipePosix, NPipe)
public:
    // A new pipe; null when the system cannot make one.
    static void create(NSmartPtr<NPipePosix>& out);

    void readEnd(NSmartPtr<NFileHandle>& out) override { out = m_readEnd; }
    void writeEnd(NSmartPtr<NFileHandle>& out) override { out = m_writeEnd; }

private:
    NSmartPtr<NFileHandle> m_readEnd;
    NSmartPtr<NFileHandle> m_writeEnd;
};
