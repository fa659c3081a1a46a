#pragma once

#include <cstdint>

// Whether the screen codec has an OpenCL device to use, found out without
// loading an OpenCL driver into this process. A driver (PoCL, say) costs
// tens of megabytes once loaded and stays for the life of the process, so a
// host with no usable device must not load one only to learn that.
//
// The answer comes in two steps: the loader's list of drivers (the ".icd"
// files in the vendors folder, or the one that OCL_ICD_VENDORS names) is
// read first, and no driver means no device; otherwise this program is
// started again as a short-lived child that only asks the drivers for a
// device of the types wanted and exits with the answer. The answer is kept
// for the life of the process, one per set of types.
//
// Any thread may ask; concurrent first questions wait for one child.
class QVPNVSOpenCLProbe {
public:
    // A GPU device, or with `processorAllowed` a GPU or processor device.
    static bool usableDeviceExists(bool processorAllowed);

    // The first device of the OpenCL device type on any platform (a
    // cl_device_id), or null; this loads the drivers into the calling
    // process.
    static void* firstDeviceInProcess(uint64_t type);

    // Tests: whether the loader's list names any driver (false: no device
    // can exist), and forgetting the kept answers.
    static bool driverListed();
    static void forgetAnswersForTesting();
    // Tests: how many children were started so far.
    static int childrenStartedForTesting();
    // Tests: how long a child may take to answer before it counts as a
    // driver that hangs (0: the product's 20 s). A machine busy with other
    // work takes longer than that to load a driver now and then.
    static void setAnswerWaitForTesting(double seconds);
};
