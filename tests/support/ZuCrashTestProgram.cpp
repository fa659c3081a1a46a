// A program that crashes on purpose, for the crash handler's tests
// (tests/app/crash/). Built without the sanitizers, which would take the
// fatal signals for themselves, and with its symbols exported (-rdynamic),
// so that the report names the functions below.
//
//   zu_crash_test_program KIND URL            crash as KIND; URL "-" sends nothing
//   zu_crash_test_program --crash-upload URL  the upload process
//
// Every crash writes the report the delegate is given to standard output,
// so a test can compare it with what the server received.

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "ZuShared/text/NString.h"
#include "app/ZuCrashReport.h"
#include "app/ZuImmediateCrashHandler.h"

namespace {

class CrashTestDelegate : public NObject, public ZuCrashHandlerDelegate {
    N_CLASS(CrashTestDelegate, NObject, ZuCrashHandlerDelegate)
public:
    void crashReportReady(const char* report, size_t length) override
    {
        while (length) {
            ssize_t written = write(STDOUT_FILENO, report, length);
            if (written <= 0)
                return;
            report += written;
            length -= size_t(written);
        }
    }
};

std::atomic<bool> s_mainIsWaiting { false };
std::atomic<bool> s_never { false };

} // namespace

// GCC leaves a function that calls nothing and keeps nothing on the stack
// without a frame, frame pointers or not; each function below takes its
// frame's address to get one, as the functions of a real program mostly
// have, so that its caller shows in the backtrace. One place per thread:
// the main thread and a worker store theirs at the same time.
#define ZU_CRASH_TEST_FRAME() g_zuCrashTestFrame = __builtin_frame_address(0)

// Out of the optimiser's sight, so that each crash happens where it is written.
extern "C" {
thread_local void* volatile g_zuCrashTestFrame = nullptr;
volatile int* volatile g_zuCrashTestFaultAddress = reinterpret_cast<int*>(16);
volatile int g_zuCrashTestZero = 0;
volatile int g_zuCrashTestQuotient = 0;

__attribute__((noinline)) void ZuCrashTestWriteFault()
{
    ZU_CRASH_TEST_FRAME();
    *g_zuCrashTestFaultAddress = 1;
}

// Spins in its own frame, so that its backtrace is known, until the worker
// crashes the process.
__attribute__((noinline)) void ZuCrashTestWaitForWorker()
{
    ZU_CRASH_TEST_FRAME();
    s_mainIsWaiting.store(true);
    while (!s_never.load(std::memory_order_relaxed))
        asm volatile("pause");
}

__attribute__((noinline)) void ZuCrashTestCrashInWorker()
{
    ZU_CRASH_TEST_FRAME();
    while (!s_mainIsWaiting.load())
        asm volatile("pause");
    *g_zuCrashTestFaultAddress = 2;
}

// The saved frame pointer of this frame is made to point below the frame,
// then the function faults: the backtrace ends with a bad frame.
__attribute__((noinline)) void ZuCrashTestBadFrame()
{
    auto* frame = static_cast<uintptr_t*>(__builtin_frame_address(0));
    frame[0] = reinterpret_cast<uintptr_t>(frame) - 64;
    *g_zuCrashTestFaultAddress = 3;
}

__attribute__((noinline)) int ZuCrashTestDivide()
{
    ZU_CRASH_TEST_FRAME();
    // The division itself in assembly: an optimised build may otherwise
    // restore the caller's frame pointer before it, and the fault would seem
    // to happen in the caller's frame.
    int quotient = 7;
    int divisor = g_zuCrashTestZero;
    asm volatile("cltd\n\tidivl %1" : "+a"(quotient) : "r"(divisor) : "edx", "cc");
    return quotient;
}

__attribute__((noinline)) void ZuCrashTestIllegal()
{
    ZU_CRASH_TEST_FRAME();
    asm volatile("ud2");
}

__attribute__((noinline)) void ZuCrashTestBreakpoint()
{
    ZU_CRASH_TEST_FRAME();
    asm volatile("int3");
}

// A page of a file that has no bytes: touching it is a bus error.
__attribute__((noinline)) void ZuCrashTestBusError()
{
    ZU_CRASH_TEST_FRAME();
    int fd = memfd_create("empty", 0);
    auto* page = static_cast<volatile int*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (page == MAP_FAILED)
        std::abort();
    page[0] = 4;
}

__attribute__((noinline)) void ZuCrashTestThrow()
{
    throw std::runtime_error("the test's reason");
}

// A thread that never answers the handler's request for its backtrace.
__attribute__((noinline)) void ZuCrashTestDeafThread()
{
    ZU_CRASH_TEST_FRAME();
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    s_mainIsWaiting.store(true);
    while (!s_never.load(std::memory_order_relaxed))
        asm volatile("pause");
}

// Faults while the report is being written.
void ZuCrashTestFaultingGenerator(ZuCrashReport&)
{
    *g_zuCrashTestFaultAddress = 5;
}
}

int main(int argc, char** argv)
{
    if (ZuImmediateCrashHandler::isCrashUploadCommand(argc, argv))
        return ZuImmediateCrashHandler::runCrashUpload(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s KIND URL|-\n", argv[0]);
        return 2;
    }
    const char* kind = argv[1];
    NSmartPtr<NString> url;
    if (std::strcmp(argv[2], "-") != 0)
        NString::withCString(argv[2], url);
    ZuImmediateCrashHandler* handler = ZuImmediateCrashHandler::sharedInstance();
    handler->setDelegate(NMakeObject<CrashTestDelegate>().get());
    handler->setupCrashHandlerWithFacilityURL(url);

    if (!std::strcmp(kind, "segv-worker")) {
        std::thread worker(ZuCrashTestCrashInWorker);
        ZuCrashTestWaitForWorker();
        worker.join();
    } else if (!std::strcmp(kind, "segv-main")) {
        ZuCrashTestWriteFault();
    } else if (!std::strcmp(kind, "abort")) {
        std::abort();
    } else if (!std::strcmp(kind, "exception")) {
        ZuCrashTestThrow();
    } else if (!std::strcmp(kind, "bad-frame")) {
        ZuCrashTestBadFrame();
    } else if (!std::strcmp(kind, "fpe")) {
        // Kept, not returned: an optimised build would make a returned call
        // a jump, and main's frame would not be on the stack.
        g_zuCrashTestQuotient = ZuCrashTestDivide();
    } else if (!std::strcmp(kind, "ill")) {
        ZuCrashTestIllegal();
    } else if (!std::strcmp(kind, "trap")) {
        ZuCrashTestBreakpoint();
    } else if (!std::strcmp(kind, "bus")) {
        ZuCrashTestBusError();
    } else if (!std::strcmp(kind, "deaf-thread")) {
        std::thread deaf(ZuCrashTestDeafThread);
        while (!s_mainIsWaiting.load())
            asm volatile("pause");
        ZuCrashTestWriteFault();
        deaf.join();
    } else if (!std::strcmp(kind, "second-fault")) {
        // Another signal than the fault's, which its own handler blocks.
        handler->setExtraLogsGenerator(ZuCrashTestFaultingGenerator);
        std::abort();
    }
    std::fprintf(stderr, "no crash of kind %s\n", kind);
    return 3;
}
