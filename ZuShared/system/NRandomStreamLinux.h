#pragma once

#include "ZuShared/system/NRandomStream.h"

// Reads the kernel's generator: through the getrandom system call, which
// takes no descriptor, or, on a kernel without it (and for tests that name
// the devices), the random device ("/dev/urandom", or "/dev/random" when
// that cannot be opened). Without either device the object still exists and
// every wait and read fails with -1, so readFully fails at once and the
// caller can choose its own fallback. Neither makes a read wait once the
// kernel's generator is seeded.
//
// Any thread may read; each read is one read of the device.
class NRandomStreamLinux : public NRandomStream {
    N_CLASS(NRandomStreamLinux, NRandomStream)
public:
    NRandomStreamLinux();
    // For tests: the devices to try, in order.
    NRandomStreamLinux(const char* devicePath, const char* fallbackPath);
    ~NRandomStreamLinux() override;

    // 0 at once while a device is open, -1 otherwise; never blocks.
    NResult wait(double seconds) override;
    // One read of the device: 0 with the count in `got` (possibly fewer than
    // asked), -1 without a device or when the device gives nothing.
    NResult read(void* buffer, uint64_t length, uint64_t* got) override;

    // The system call or an open device.
    bool hasDevice() const { return m_systemCall || m_descriptor >= 0; }

private:
    void openDevice(const char* devicePath, const char* fallbackPath);

    int m_descriptor = -1;
    bool m_systemCall = false;
};
