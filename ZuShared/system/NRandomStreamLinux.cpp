#include "ZuShared/system/NRandomStreamLinux.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"

#define kModule "NRandomStreamLinux"

N_REGISTER_CLASS(NRandomStreamLinux, NRandomStream, 1);

NRandomStreamLinux::NRandomStreamLinux()
{
    openDevice("/dev/urandom", "/dev/random");
}

NRandomStreamLinux::NRandomStreamLinux(const char* devicePath, const char* fallbackPath)
{
    openDevice(devicePath, fallbackPath);
}

NRandomStreamLinux::~NRandomStreamLinux()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

void NRandomStreamLinux::openDevice(const char* devicePath, const char* fallbackPath)
{
    for (const char* path : { devicePath, fallbackPath }) {
        if (!path)
            continue;
        do
            m_descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
        while (m_descriptor < 0 && errno == EINTR);
        if (m_descriptor >= 0)
            return;
    }
    NLog(kModule, this, 3, "error opening system RNG.");
}

NResult NRandomStreamLinux::wait(double)
{
    return NResult { m_descriptor >= 0 ? kNResultOK : kNResultFail };
}

NResult NRandomStreamLinux::read(void* buffer, uint64_t length, uint64_t* got)
{
    if (m_descriptor < 0)
        return NResult { kNResultFail };
    if (!length) {
        if (got)
            *got = 0;
        return NResult { kNResultOK };
    }
    ssize_t count;
    do
        count = ::read(m_descriptor, buffer, size_t(length));
    while (count < 0 && errno == EINTR);
    if (count <= 0) {
        NLog(kModule, this, 3, "error reading from /dev/random");
        return NResult { kNResultFail };
    }
    if (got)
        *got = uint64_t(count);
    addBytesRead(uint64_t(count));
    return NResult { kNResultOK };
}
