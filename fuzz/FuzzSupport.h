#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ZuShared/system/NConsoleLog.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/text/NString.h"

// Every target starts its input with fuzzQuiet(): formatting and writing log
// lines costs far more than the readers under test (a varint target ran 15
// times slower with them), and a malformed input would fill the console with
// hex dumps. The first call takes every output away from the logger and the
// console's level down; later calls cost one check.
inline void fuzzQuiet()
{
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), NConsoleSetLevel(0), true);
    (void)quiet;
}

// A broken promise of the code under test: the fuzzer keeps the input.
inline void fuzzCheck(bool condition)
{
    if (!condition)
        std::abort();
}

// What an input needs from the machine is missing (`why`): the input is
// passed over, but a run that requires everything the tests use
// (ZU_REQUIRE_REAL_SERVERS, which scripts/test sets) fails, so that a
// corpus replay does not pass without running its inputs.
inline void fuzzMissing(const char* why)
{
    const char* required = std::getenv("ZU_REQUIRE_REAL_SERVERS");
    if (required && required[0] && required[0] != '0') {
        std::fprintf(stderr, "%s (ZU_REQUIRE_REAL_SERVERS is set)\n", why);
        std::abort();
    }
}

// The input as UTF-8 text, the way text arrives from the network and files;
// null when it is not UTF-8.
inline NSmartPtr<NString> fuzzUTF8Text(const uint8_t* data, size_t size)
{
    NSmartPtr<NString> text;
    NString::withBytes(data, size, kNStringEncodingUTF8, text);
    return text;
}

// The threads of the process now. A sanitizer may start a thread of its own
// with the first thread the program makes, and keep it (ThreadSanitizer
// does): one thread started and joined before the first count makes that
// thread part of every count, not one more after an input.
inline int fuzzThreadCount()
{
    static const bool sanitizerThreadStarted = (std::thread([] { }).join(), true);
    (void)sanitizerThreadStarted;
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// Waits until the process has at most `count` threads again: the threads an
// input started have ended, so that what they held is given back before the
// input is over and a leak report after it means a leak. False when they
// are still there after `seconds`.
inline bool fuzzWaitForThreads(int count, double seconds = 10.0)
{
    for (double waited = 0; fuzzThreadCount() > count; waited += 0.0005) {
        if (waited > seconds)
            return false;
        usleep(500);
    }
    return true;
}
