#pragma once

#include <cstdlib>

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

// The input as UTF-8 text, the way text arrives from the network and files;
// null when it is not UTF-8.
inline NSmartPtr<NString> fuzzUTF8Text(const uint8_t* data, size_t size)
{
    NSmartPtr<NString> text;
    NString::withBytes(data, size, kNStringEncodingUTF8, text);
    return text;
}
