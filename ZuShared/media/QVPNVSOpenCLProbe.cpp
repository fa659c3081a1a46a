#include "ZuShared/media/QVPNVSOpenCLProbe.h"


#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/media/LibOpenCL.h"
#include "ZuShared/system/NLog.h"

extern char** environ;

#define kModule "NVS_OpenCL"

namespace {

// Set in the child's environment: the device types to look for ("gpu" or
// "gpu,cpu"). The child answers with its exit status.
constexpr char kProbeVariable[] = "ZU_NVS_OPENCL_PROBE";
constexpr int kProbeFound = 0;
constexpr int kProbeNone = 3;
// A driver that hangs must not hold the encoder for long.
constexpr double kProbeSeconds = 20.0;

std::mutex gProbeMutex;
// How long a child may take to answer (kProbeSeconds but in tests).
std::atomic<double> gProbeWait { kProbeSeconds };
// Per set of types (index 1: processor allowed): -1 unknown, 0 no, 1 yes.
int gProbeAnswers[2] = { -1, -1 };
std::atomic<int> gProbeChildren { 0 };

bool probeIsDirectory(const char* path)
{
    struct stat info {};
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool probeFolderHasDriver(const char* path)
{
    DIR* folder = opendir(path);
    if (!folder)
        return false;
    bool found = false;
    while (dirent* entry = readdir(folder)) {
        size_t length = std::strlen(entry->d_name);
        if (length > 4 && std::strcmp(entry->d_name + length - 4, ".icd") == 0) {
            found = true;
            break;
        }
    }
    closedir(folder);
    return found;
}

// Runs this program again with the probe variable set: whether the child
// found a device.
bool probeInChild(bool processorAllowed)
{
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        NLog(kModule, nullptr, 1, "cannot find this program to probe for a device");
        return false;
    }
    self[length] = 0;
    std::string setting = std::string(kProbeVariable) + "=" + (processorAllowed ? "gpu,cpu" : "gpu");
    std::vector<char*> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, kProbeVariable, sizeof kProbeVariable - 1) != 0)
            environment.push_back(*entry);
    }
    environment.push_back(setting.data());
    environment.push_back(nullptr);
    char* arguments[] = { self, nullptr };

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    int spawned = posix_spawn(&child, self, &actions, &attributes, arguments, environment.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        NLog(kModule, nullptr, 1, "cannot start the device probe: %d", spawned);
        return false;
    }
    gProbeChildren.fetch_add(1);

    double wait = gProbeWait.load();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
    int status = 0;
    for (;;) {
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (done < 0 && errno != EINTR) {
            NLog(kModule, nullptr, 1, "lost the device probe: %d", errno);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            NLog(kModule, nullptr, 1, "the device probe did not answer within %d s", int(wait));
            kill(child, SIGKILL);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kProbeFound)
        return true;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != kProbeNone)
        NLog(kModule, nullptr, 1, "the device probe failed (status %d)", status);
    return false;
}

// In the child, before anything else of the program runs: looks for a
// device of the types named and exits with the answer.
__attribute__((constructor)) void probeAnswerIfAsked()
{
    const char* types = std::getenv(kProbeVariable);
    if (!types)
        return;
    bool found = QVPNVSOpenCLProbe::firstDeviceInProcess(CL_DEVICE_TYPE_GPU) != nullptr;
    if (!found && std::strstr(types, "cpu"))
        found = QVPNVSOpenCLProbe::firstDeviceInProcess(CL_DEVICE_TYPE_CPU) != nullptr;
    _exit(found ? kProbeFound : kProbeNone);
}

} // namespace

VMAC_LAZY_LIBRARY_DEFINE(LibOpenCL, N_LIBOPENCL_FUNCTIONS, "libOpenCL.so.1", "ocl-icd-libopencl1")

void* QVPNVSOpenCLProbe::firstDeviceInProcess(uint64_t type)
{
    const LibOpenCL* cl = vmac::LazyLibrarySharedOrLog<LibOpenCL>(kModule, nullptr, "no OpenCL device");
    if (!cl)
        return nullptr;
    cl_uint platformCount = 0;
    if (cl->clGetPlatformIDs(0, nullptr, &platformCount) != CL_SUCCESS || platformCount == 0)
        return nullptr;
    std::vector<cl_platform_id> platforms(platformCount);
    if (cl->clGetPlatformIDs(platformCount, platforms.data(), nullptr) != CL_SUCCESS)
        return nullptr;
    for (cl_platform_id platform : platforms) {
        cl_device_id device = nullptr;
        cl_uint count = 0;
        if (cl->clGetDeviceIDs(platform, cl_device_type(type), 1, &device, &count) == CL_SUCCESS && count > 0)
            return device;
    }
    return nullptr;
}

bool QVPNVSOpenCLProbe::driverListed()
{
    // The loader's own rules: OCL_ICD_VENDORS names a folder of ".icd"
    // files, or one driver; else OPENCL_VENDOR_PATH or the standard folder.
    const char* vendors = std::getenv("OCL_ICD_VENDORS");
    if (vendors && *vendors)
        return probeIsDirectory(vendors) ? probeFolderHasDriver(vendors) : true;
    const char* path = std::getenv("OPENCL_VENDOR_PATH");
    return probeFolderHasDriver(path && *path ? path : "/etc/OpenCL/vendors");
}

bool QVPNVSOpenCLProbe::usableDeviceExists(bool processorAllowed)
{
    std::lock_guard<std::mutex> lock(gProbeMutex);
    int& answer = gProbeAnswers[processorAllowed ? 1 : 0];
    if (answer < 0) {
        if (!driverListed()) {
            NLog(kModule, nullptr, 3, "no OpenCL driver is installed.");
            answer = 0;
        } else {
            answer = probeInChild(processorAllowed) ? 1 : 0;
            NLog(kModule, nullptr, 3, "device probe: %s.", answer ? "a device" : "no device");
        }
    }
    return answer == 1;
}

void QVPNVSOpenCLProbe::forgetAnswersForTesting()
{
    std::lock_guard<std::mutex> lock(gProbeMutex);
    gProbeAnswers[0] = gProbeAnswers[1] = -1;
}

void QVPNVSOpenCLProbe::setAnswerWaitForTesting(double seconds)
{
    gProbeWait.store(seconds > 0 ? seconds : kProbeSeconds);
}

int QVPNVSOpenCLProbe::childrenStartedForTesting()
{
    return gProbeChildren.load();
}
