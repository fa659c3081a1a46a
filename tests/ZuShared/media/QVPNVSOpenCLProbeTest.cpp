// Whether a device exists is found out without loading an OpenCL driver into
// the asking process. Each case runs in a fresh process (a death test re-run
// of this program), so drivers loaded by other tests of the program do not
// count.

#include "ZuShared/media/QVPNVSOpenCLProbe.h"

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZuShared/media/QVPNVSEncoder.h"
#include "platform/machine/Machine.h"
#include "tests/ZuShared/media/QVPNVSCodecSupport.h"

namespace {

// The child loads the drivers, which on a machine busy with other work took
// more than the product's 20 s now and then: these tests compare its answer
// with a look of their own, and wait for it as long as their time limit
// allows.
constexpr double kProbeTestAnswerWait = 300;

// The file names of the drivers the loader's standard list names.
std::vector<std::string> probeTestDrivers()
{
    std::vector<std::string> names;
    DIR* folder = opendir("/etc/OpenCL/vendors");
    if (!folder)
        return names;
    while (dirent* entry = readdir(folder)) {
        std::string file = entry->d_name;
        if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".icd") != 0)
            continue;
        std::ifstream in("/etc/OpenCL/vendors/" + file);
        std::string library;
        std::getline(in, library);
        size_t slash = library.rfind('/');
        library = slash == std::string::npos ? library : library.substr(slash + 1);
        size_t so = library.find(".so");
        if (so != std::string::npos)
            library = library.substr(0, so);
        if (!library.empty())
            names.push_back(library);
    }
    closedir(folder);
    return names;
}

// Whether a listed driver is mapped into this process.
bool probeTestDriverLoaded()
{
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    for (const std::string& name : probeTestDrivers()) {
        if (text.str().find(name) != std::string::npos)
            return true;
    }
    return false;
}

// The probe's answers against a look in this very process, made only after
// them: exits 0 when they agree and no driver was loaded before the look.
void probeTestAnswersWithoutLoading()
{
    QVPNVSOpenCLProbe::setAnswerWaitForTesting(kProbeTestAnswerWait);
    bool gpu = QVPNVSOpenCLProbe::usableDeviceExists(false);
    bool any = QVPNVSOpenCLProbe::usableDeviceExists(true);
    // Asked again: the kept answers, no further child.
    int children = QVPNVSOpenCLProbe::childrenStartedForTesting();
    bool again = QVPNVSOpenCLProbe::usableDeviceExists(true) == any;
    bool stillOne = QVPNVSOpenCLProbe::childrenStartedForTesting() == children;
    bool loaded = probeTestDriverLoaded();
    bool realGPU = QVPNVSOpenCLProbe::firstDeviceInProcess(CL_DEVICE_TYPE_GPU) != nullptr;
    bool realAny = realGPU || QVPNVSOpenCLProbe::firstDeviceInProcess(CL_DEVICE_TYPE_CPU) != nullptr;
    std::exit(!loaded && again && stillOne && gpu == realGPU && any == realAny ? 0 : 1);
}

// An encoder that wants OpenCL on a machine whose scenario allows no
// processor device: when there is no GPU, the first frame fails over to the
// processor (-10115) and no driver was loaded for it.
void probeTestEncoderLoadsNothingForNoDevice()
{
    QVPNVSOpenCLProbe::setAnswerWaitForTesting(kProbeTestAnswerWait);
    if (QVPNVSOpenCLProbe::usableDeviceExists(false))
        std::exit(0); // a GPU: the driver is wanted
    NSmartPtr<QVPNVSEncoder> encoder = NMakeObject<QVPNVSEncoder>();
    NVSFrame frame(64, 40);
    frame.pattern(0, 0, 64, 40);
    bool failedOver = encoder->putSample(frame.fullSample(), 0).m_code == kNResultNVSOpenCLFailed;
    std::exit(failedOver && !encoder->openCLReady() && !probeTestDriverLoaded() ? 0 : 1);
}

} // namespace

TEST(QVPNVSOpenCLProbe, AnswersFromAChildWithoutLoadingADriverHere)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(probeTestAnswersWithoutLoading(), ::testing::ExitedWithCode(0), "");
}

TEST(QVPNVSOpenCLProbe, AnEncoderWithoutAUsableDeviceLoadsNoDriver)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(probeTestEncoderLoadsNothingForNoDevice(), ::testing::ExitedWithCode(0), "");
}

TEST(QVPNVSOpenCLProbe, NoListedDriverMeansNoDeviceAndNoChild)
{
    // An empty vendors folder: the list says it all, nobody is started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Made here and removed here: the child, which runs this test again
    // from the start, finds it made and ends before the removal.
    std::string folder = ::testing::TempDir() + "nvs-no-vendors";
    ASSERT_TRUE(mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST);
    EXPECT_EXIT(
        {
            setenv("OCL_ICD_VENDORS", folder.c_str(), 1);
            QVPNVSOpenCLProbe::forgetAnswersForTesting();
            int children = QVPNVSOpenCLProbe::childrenStartedForTesting();
            bool none = !QVPNVSOpenCLProbe::driverListed() && !QVPNVSOpenCLProbe::usableDeviceExists(true);
            std::exit(none && QVPNVSOpenCLProbe::childrenStartedForTesting() == children ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    rmdir(folder.c_str());
}
