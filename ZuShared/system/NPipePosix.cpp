#include "ZuShared/system/NPipePosix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ZuShared/system/NLog.h"

#define kModule "NPipePosix"

void NPipePosix::create(NSmartPtr<NPipePosix>& out)
{
    out = nullptr;
    int descriptors[2];
    if (pipe2(descriptors, O_CLOEXEC) != 0) {
        NLog(kModule, nullptr, 1, "pipe() error: %s.", strerror(errno));
        return;
    }
    NSmartPtr<NPipePosix> pipe = NMakeObject<NPipePosix>();
    (void)NFileHandle::openWithFileDescriptor(descriptors[0], pipe->m_readEnd, true);
    (void)NFileHandle::openWithFileDescriptor(descriptors[1], pipe->m_writeEnd, true);
    out = pipe;
}
