#include "ZuShared/system/NRandomStreamLinux.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"

#define kModule "NRandomStreamLinux"

N_REGISTER_CLASS(NRandomStreamLinux, NRandomStream, 1);

NRandomStreamLinux::NRandomStreamLinux()
{
    // The kernel's generator through the system call needs no descriptor:
    // every encrypted stream has a random stream, and a process out of
    // descriptors must still make its keys. A kernel without the call gets
    // the device.
    uint8_t probe = 0;
    ssize_t got;
    do
        got = getrandom(&probe, 0, GRND_NONBLOCK);
    while (got < 0 && errno == EINTR);
    m_systemCall = got >= 0 || errno != ENOSYS;
    if (!m_systemCall)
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
    return NResult { hasDevice() ? kNResultOK : kNResultFail };
}

NResult NRandomStreamLinux::read(void* buffer, uint64_t length, uint64_t* got)
{
    if (!hasDevice())
        return NResult { kNResultFail };
    if (!length) {
        if (got)
            *got = 0;
        return NResult { kNResultOK };
    }
    ssize_t count;
    do
        count = m_systemCall ? getrandom(buffer, size_t(length), 0) : ::read(m_descriptor, buffer, size_t(length));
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
