#pragma once

#include <cstdint>

#include "ZuShared/object/NChar.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"

class NLogger;
class NMutableArray;
class NString;

// The process's command line and the logging options it may carry:
//     --nloglevel=LEVEL            the console debug output's level
//     --nlogfile=LEVEL,PATH        a log file appended to
//     --nlog:stderr=LEVEL          standard error at that level
//     --nlog:stdout=LEVEL          standard output at that level
//     --nlog:mutemodule=TAG        drop the records of one module tag
// LEVEL is "none", "warn", "info" or "debug". Complaints about an option go
// to the console. Registered with the class factory under its own name; the
// application neither fills it nor applies the options, so they have no
// effect unless a caller does both.
//
// No lock: filled once, then read.
class NCommandLine : public NObject {
    N_CLASS(NCommandLine, NObject)
public:
    NCommandLine();
    ~NCommandLine() override;

    // The class factory's shared "NCommandLine".
    static void sharedInstance(NSmartPtr<NCommandLine>& out);

    // Empties the arguments; with argc > 0 the first is the program path and
    // every further one that converts to a string is kept, in order.
    void setArguments(int argc, const char* const* argv);      // UTF-8
    void setArguments(int argc, const NChar* const* argv);     // zero-terminated UTF-16
    void programPath(NSmartPtr<NString>& out);
    void arguments(NSmartPtr<NMutableArray>& out);

    // Applies the logging options among the arguments, stopping before the
    // first argument equal to `stopArgument` (when given). True when at least
    // one was a logging option.
    bool applyLogOptions(NLogger* logger, NString* stopArgument);
    // One argument: true when it is a logging option, also when its value is
    // bad (a usage text is printed then).
    bool applyLogOption(NString* argument, NLogger* logger);
    // 0 and sets `level` for "none", "debug", "warn" or "info"; -1 otherwise
    // (`level` unchanged).
    static int32_t parseLogLevel(NString* text, int32_t& level);

private:
    void applyLogLevel(NString* value, NLogger* logger);
    void applyLogFile(NString* value, NLogger* logger);
    void applyStandardStream(NString* name, NString* value, NLogger* logger);
    void applyMuteModule(NString* value, NLogger* logger);

    NSmartPtr<NString> m_programPath;
    NSmartPtr<NMutableArray> m_arguments;
};
