#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NLoggerOutput.h"

// The application's log file: its name, and the size and number of backups
// it is rotated at.
#define kNLogFileName "agentQC.log"
constexpr int64_t kNLogFileMaximumSize = 2097152;
constexpr int64_t kNLogFileMaximumCount = 5;

class NArray;
class NMutableArray;
class NMutableSet;
class NLoggerOutputMemory;
class NLoggerOutputStream;
class NOutputStream;
class NString;

// The process-wide logger behind NLog. A call is stamped into a record and
// handed to every output whose level admits it, each writing one line in
// its own form: the console debug output (standard output), standard error
// and standard output on request, the system log, a memory ring of recent
// lines, and any stream (the rotating log file). A new logger has
// [debug (level 3, thread and module shown), memory (500 lines), system
// log (level 1)]; outputs set or added later are appended, and a named
// output that is replaced moves to the end.
//
// Any thread may log and configure. A call that no output wants costs one
// relaxed load (NLog tests the highest level any output wants before
// anything else). An enabled call formats its message once and every line
// on the stack, outside any lock; each output's own lock covers only its
// write, so threads do not queue behind one another's formatting. The
// configuration (outputs, slots, muted modules) is guarded by m_mutex;
// each change publishes an immutable snapshot of it, which every thread
// keeps a reference to until the next change, so a call takes neither the
// lock nor a reference count while the configuration stays as it is. A
// change takes the old snapshot back from every thread outside a call (and
// a thread inside one lets go of it when the call ends), so a removed output
// goes at once, not when each thread that once logged logs again.
class NLogger : public NObject {
    N_CLASS(NLogger, NObject)
public:
    NLogger();
    ~NLogger() override;

    // The shared logger, retained; made on first use (also from NLog).
    static void instance(NSmartPtr<NLogger>& out);
    // The same without a reference (valid until cleanup): NLog's path.
    // Null only while the logger is being made on the calling thread.
    static NLogger* shared();
    // A new logger with the default outputs, not shared.
    static void newInstance(NSmartPtr<NLogger>& out);
    // Drops the shared logger's global reference (a later NLog makes a new
    // one). Only while no other thread logs.
    static void cleanup();

    // The one logging path.
    void logv(int32_t level, const char* module, const void* object, const char* format, va_list arguments);
    template<typename... Arguments>
    void log(int32_t level, const char* module, const void* object, const char* format,
        const Arguments&... arguments)
    {
        logVariadic(level, module, object, format, NFormatPass(arguments)...);
    }
    template<typename... Arguments>
    void logInfo(const char* module, const void* object, const char* format, const Arguments&... arguments)
    {
        logVariadic(kNLogLevelInfo, module, object, format, NFormatPass(arguments)...);
    }

    // The named outputs: the slot's current output leaves the outputs, then
    // the new one (when not null) fills the slot and is appended.
    void setDebugOutput(NLoggerOutput* output);
    void setStdErrOutput(NLoggerOutput* output);
    void setStdOutOutput(NLoggerOutput* output);
    // A new memory output keeping that many lines; 0 or less only removes.
    void setMemoryOutput(int64_t maximumLineCount);
    // A new system-log output of that level; 0 or less only removes.
    void setOSLogOutput(int32_t level);
    void debugOutput(NSmartPtr<NLoggerOutput>& out);
    void stdErrOutput(NSmartPtr<NLoggerOutput>& out);
    void stdOutOutput(NSmartPtr<NLoggerOutput>& out);
    void memoryOutput(NSmartPtr<NLoggerOutputMemory>& out);
    void osLogOutput(NSmartPtr<NLoggerOutput>& out);
    // A copy of the memory output's lines (oldest first), or null without a
    // memory output.
    void memoryLines(NSmartPtr<NMutableArray>& out);
    // Every active output, in writing order (a copy).
    void outputs(NSmartPtr<NArray>& out);

    // A new stream output (time and object shown), not added.
    static void createStreamOutput(int32_t level, NOutputStream* stream, NSmartPtr<NLoggerOutputStream>& out);
    // A new stream output on the file at `path`: appended to when it exists,
    // else created (0644). Null when neither works. Not added.
    static void createFileOutput(int32_t level, NString* path, NSmartPtr<NLoggerOutputStream>& out);
    // The log file: a stream output (level 3, every field shown) over a
    // rotating file at `path`, added. Answers the opening's result; the
    // output is added either way and every write tries the file again.
    NResult addRotatingFileOutput(NString* path, int64_t maximumSize, int64_t maximumCount,
        NSmartPtr<NLoggerOutputStream>& out);
    // Appends an output (an output already there is not added twice): 0,
    // or -5 for null.
    NResult addOutput(NLoggerOutput* output);
    // Takes an output out, from its slot too: 0, or -9 when it is not there.
    NResult removeOutput(NLoggerOutput* output);
    // Takes every output out (and empties the slots): nothing is written
    // until outputs are set or added again.
    void removeAllOutputs();
    // Has every output write what it holds back (NLoggerOutput::flush). An
    // output that leaves the logger does it then; the shared logger's do it
    // when the program ends.
    void flush();
    // Records of this module tag reach no output from now on.
    void muteModule(NString* name);

    // "--nloglevel": the debug output's level, in place.
    void setDebugOutputLevel(int32_t level);
    // "--nlogfile": a file output of that level added (thread and module
    // shown at level 3). 0, or -1 when the file cannot be opened.
    NResult addFileOutput(int32_t level, NString* path);

    // Writes every record as one JSON object per line instead.
    void setJSON(bool json);
    bool isJSON() const { return m_json.load(std::memory_order_relaxed); }

    // The highest level any output wants; calls above it return at once.
    int32_t enabledLevel() const { return m_enabledLevel.load(std::memory_order_relaxed); }

private:
    class Snapshot;

    void logVariadic(int32_t level, const char* module, const void* object, const char* format, ...);
    void setSlot(NSmartPtr<NLoggerOutput>& slot, NLoggerOutput* output);
    void setSlotLocked(NSmartPtr<NLoggerOutput>& slot, NLoggerOutput* output);
    // Under m_mutex: a new snapshot and the highest level.
    void configurationChangedLocked();
    void refreshEnabledLevel();
    // The calling thread's snapshot; `hold` keeps it when a call nests
    // inside another (an output that logs).
    Snapshot* currentSnapshot(NSmartPtr<Snapshot>& hold);
    void publishEnabledLevel(int32_t level);

    NMutexInlineRec m_mutex;
    NSmartPtr<NLoggerOutput> m_debugOutput;
    NSmartPtr<NLoggerOutput> m_stdErrOutput;
    NSmartPtr<NLoggerOutput> m_stdOutOutput;
    NSmartPtr<NLoggerOutput> m_osLogOutput;
    NSmartPtr<NLoggerOutputMemory> m_memoryOutput;
    std::vector<NSmartPtr<NLoggerOutput>> m_outputs; // writing order
    NSmartPtr<NMutableSet> m_mutedModules;           // NString, made by the first muteModule
    NSmartPtr<Snapshot> m_snapshot;
    // Unique over all loggers and changes: the key of the threads' caches.
    std::atomic<uint64_t> m_generation { 0 };
    std::atomic<bool> m_json { false };
    std::atomic<int32_t> m_enabledLevel { 0 };
    std::atomic<uint64_t> m_levelEpoch { 0 };
    bool m_shared = false;
};
