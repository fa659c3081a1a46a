// fuzz-link: zu_filetransfer
// The pasteboard helper's answers over its pipe, as the controller's reader
// thread takes them. The helper is /bin/cat: what goes into the command
// pipe comes back as the helper's answer, so the input decides the bytes
// the reader meets and when the helper goes.
//
// Byte 0: bit 0 a command frame is sent before the answer (the payload is
// the rest of the input), bit 1 the answer is written in two parts, bit 2
// the connection is opened again before anything is answered (the first
// helper is ended and its reader must see the end of its pipe), bit 3 the
// helper is ended after answering. Then the answer bytes (possibly none).
//
// Checked: a helper that answered anything is reported to the listeners
// exactly once, as kHelperAnswered; one that answered nothing never is;
// and each input leaves no descriptor open.

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NString.h"
#include "filetransfer/QVPBHelperController.h"
#include "fuzz/FuzzSupport.h"

namespace {

class FuzzAnswers : public NObject {
    N_CLASS(FuzzAnswers, NObject)
public:
    void answered(NNumber* number)
    {
        fuzzCheck(number && number->int64Value() == QVPBHelperController::kHelperAnswered);
        ++count;
    }
    std::atomic<int> count { 0 };
};

int fuzzOpenDescriptors()
{
    int count = 0;
    DIR* directory = opendir("/proc/self/fd");
    if (!directory)
        return -1;
    while (readdir(directory))
        ++count;
    closedir(directory);
    return count;
}

bool fuzzWaitFor(const std::function<bool()>& condition, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// The helper has ended (by the controller's SIGTERM or ours) and is reaped.
void fuzzReap(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void fuzzWrite(int descriptor, const uint8_t* bytes, size_t length)
{
    while (length) {
        ssize_t n = write(descriptor, bytes, length);
        if (n <= 0)
            return;
        bytes += n;
        length -= size_t(n);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    if (size < 1)
        return 0;
    static const bool ignorePipe = (signal(SIGPIPE, SIG_IGN), true);
    (void)ignorePipe;
    uint8_t how = data[0];
    const uint8_t* answer = data + 1;
    size_t answerLength = std::min<size_t>(size - 1, 4096); // what a pipe takes at once
    int before = fuzzOpenDescriptors();
    {
        NSmartPtr<FuzzAnswers> answers = NMakeObject<FuzzAnswers>();
        NSmartPtr<QVPBHelperController> controller = NMakeObject<QVPBHelperController>();
        controller->setHelperPathForTesting(NSTR("/bin/cat"));
        controller->addListener(answers.get(), &FuzzAnswers::answered);
        fuzzCheck(controller->openConnection().ok());
        if (how & 4) {
            pid_t first = controller->helperPid();
            fuzzCheck(controller->openConnection().ok());
            fuzzReap(first);
        }
        pid_t helper = controller->helperPid();
        fuzzCheck(helper > 0);
        int command = controller->commandDescriptor();
        if (how & 1) {
            // cat answers with the frame itself: the command byte comes
            // back first.
            NSmartPtr<NData> payload;
            NData::withBytes(answer, answerLength, payload);
            fuzzCheck(controller->sendCommand(payload.get(), (how & 0x10) != 0).ok());
            fuzzCheck(fuzzWaitFor([&] { return answers->count > 0; }, 2.0));
        }
        if (answerLength && !(how & 1)) {
            size_t first = (how & 2) ? answerLength / 2 : answerLength;
            fuzzWrite(command, answer, first);
            fuzzWrite(command, answer + first, answerLength - first);
            fuzzCheck(fuzzWaitFor([&] { return answers->count > 0; }, 2.0));
        }
        if (how & 8) {
            fuzzReap(helper);
            // Reaped: its number may already be another process's.
            helper = 0;
        }
        controller->removeListeners(answers.get());
        bool answered = (how & 1) || answerLength;
        fuzzCheck(answers->count == (answered ? 1 : 0));
        controller = nullptr;
        fuzzReap(helper);
    }
    // The reader thread lets go of its end once it has seen the pipe end.
    fuzzCheck(fuzzWaitFor([&] { return fuzzOpenDescriptors() <= before; }, 2.0));
    return 0;
}
