#include "ZuShared/system/NLogger.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NSet.h"
#include "ZuShared/stream/NFileOutputStream.h"
#include "ZuShared/stream/NOutputStreamFileRotate.h"
#include "ZuShared/system/NConsoleLog.h"
#include "ZuShared/system/NFileHandle.h"
#include "ZuShared/system/NLoggerOutputDebug.h"
#include "ZuShared/system/NLoggerOutputMemory.h"
#include "ZuShared/system/NLoggerOutputStream.h"
#include "ZuShared/system/NLoggerOutputSyslog.h"
#include "ZuShared/text/MTextOutput.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/text/NUTF8TextBuffer.h"

namespace {

// Bumped by every change of an output's level: a logger whose cached
// highest level was computed at another epoch looks at its outputs again.
std::atomic<uint64_t> gLoggerLevelEpoch { 1 };

// Guards the making of the shared logger; constant-initialised, so logging
// from static initialisers finds it ready.
pthread_mutex_t gLoggerInstanceMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
std::atomic<NLogger*> gLoggerShared { nullptr };
bool gLoggerCreating = false; // under gLoggerInstanceMutex

constexpr int32_t kLoggerNoOutput = INT32_MIN;

std::atomic<uint64_t> gLoggerGenerations { 1 };

void loggerFlushAtExit()
{
    if (NLogger* logger = gLoggerShared.load(std::memory_order_acquire))
        logger->flush();
}

} // namespace

// What one call works with: the outputs in writing order and the muted
// module tags, never changed once made.
class NLogger::Snapshot : public NObject {
    N_CLASS(Snapshot, NObject)
public:
    std::vector<NSmartPtr<NLoggerOutput>> outputs;
    std::vector<std::string> muted;

    bool isMuted(const char* module) const
    {
        for (const std::string& name : muted) {
            if (name == module)
                return true;
        }
        return false;
    }
};

void NLoggerOutputLevelChanged(int32_t level)
{
    gLoggerLevelEpoch.fetch_add(1);
    // A raised level must reach the inline test of NLog at once; a lowered
    // one is picked up when the logger next looks at its outputs.
    int32_t current = gNLogEnabledLevel.load();
    while (level > current && !gNLogEnabledLevel.compare_exchange_weak(current, level)) {
    }
}

NLogger::NLogger()
{
    NSmartPtr<MTextOutput> console;
    NConsole(console);
    setDebugOutput(NMakeObject<NLoggerOutputDebug>(kNLogLevelDebug, console, true, true));
    setMemoryOutput(500);
    setOSLogOutput(kNLogLevelWarn);
}

NLogger::~NLogger() = default;

void NLogger::instance(NSmartPtr<NLogger>& out)
{
    NLogger* logger = gLoggerShared.load(std::memory_order_acquire);
    if (!logger) {
        pthread_mutex_lock(&gLoggerInstanceMutex);
        logger = gLoggerShared.load(std::memory_order_relaxed);
        // Making the logger may log (opening the console, say); such a call
        // on this thread finds no logger yet and its line is dropped.
        if (!logger && !gLoggerCreating) {
            gLoggerCreating = true;
            NSmartPtr<NLogger> made = NMakeObject<NLogger>();
            {
                NMutexLocker locker(made->m_mutex);
                made->m_shared = true;
                made->configurationChangedLocked();
            }
            logger = made.leak();
            gLoggerShared.store(logger, std::memory_order_release);
            gLoggerCreating = false;
            // The shared logger outlives main(): what its outputs hold back
            // (a flood's last counts) is told as the program ends.
            static bool atExitSet = false;
            if (!atExitSet) {
                atExitSet = true;
                std::atexit(loggerFlushAtExit);
            }
        }
        pthread_mutex_unlock(&gLoggerInstanceMutex);
    }
    out = logger;
}

NLogger* NLogger::shared()
{
    if (NLogger* logger = gLoggerShared.load(std::memory_order_acquire))
        return logger;
    NSmartPtr<NLogger> logger;
    instance(logger);
    // The global reference keeps it.
    return logger.get();
}

void NLogger::newInstance(NSmartPtr<NLogger>& out)
{
    out = NMakeObject<NLogger>();
}

void NLogger::cleanup()
{
    pthread_mutex_lock(&gLoggerInstanceMutex);
    NLogger* logger = gLoggerShared.exchange(nullptr);
    if (logger) {
        NMutexLocker locker(logger->m_mutex);
        logger->m_shared = false;
    }
    // Calls go through again, to make a new logger when they come.
    gNLogEnabledLevel.store(INT32_MAX);
    pthread_mutex_unlock(&gLoggerInstanceMutex);
    if (!logger)
        return;
    if (logger->retainCount() >= 2 && NConsoleLevel() >= 3)
        NConsoleLogC("[NLogger] warn clean with retain count > 1");
    logger->release();
}

void NLogger::logVariadic(int32_t level, const char* module, const void* object, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    logv(level, module, object, format, arguments);
    va_end(arguments);
}

namespace {

struct LoggerThreadCache;

// Every thread's cache, so that a change of configuration can take back
// the snapshots that threads outside a call still hold: an output that was
// removed must go (its file closed) at once, not when each thread that
// once logged logs again. The mutex also guards every change of a cache's
// snapshot reference, whichever thread makes it.
pthread_mutex_t gLoggerCachesMutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<LoggerThreadCache*>* gLoggerCaches = nullptr; // under gLoggerCachesMutex

// Each thread's reference to the snapshot it last used. Snapshots are never
// changed, and the generation they were made at is unique, so an equal
// generation means the cached one is current.
struct LoggerThreadCache {
    LoggerThreadCache()
    {
        pthread_mutex_lock(&gLoggerCachesMutex);
        if (!gLoggerCaches)
            gLoggerCaches = new std::vector<LoggerThreadCache*>();
        gLoggerCaches->push_back(this);
        pthread_mutex_unlock(&gLoggerCachesMutex);
    }
    ~LoggerThreadCache()
    {
        NSmartPtr<NObject> last;
        pthread_mutex_lock(&gLoggerCachesMutex);
        for (size_t i = 0; i < gLoggerCaches->size(); ++i) {
            if ((*gLoggerCaches)[i] == this) {
                (*gLoggerCaches)[i] = gLoggerCaches->back();
                gLoggerCaches->pop_back();
                break;
            }
        }
        last = std::move(snapshot);
        pthread_mutex_unlock(&gLoggerCachesMutex);
    }
    LoggerThreadCache(const LoggerThreadCache&) = delete;
    LoggerThreadCache& operator=(const LoggerThreadCache&) = delete;

    // Replaces the snapshot reference; the old one is handed back to be let
    // go of outside the mutex (its outputs may log as they go).
    NSmartPtr<NObject> exchangeSnapshot(NObject* fresh, uint64_t freshGeneration)
    {
        NSmartPtr<NObject> old;
        pthread_mutex_lock(&gLoggerCachesMutex);
        old = std::move(snapshot);
        snapshot = fresh;
        generation.store(freshGeneration, std::memory_order_relaxed);
        pthread_mutex_unlock(&gLoggerCachesMutex);
        return old;
    }

    // Read without the mutex by the thread itself, written under it.
    std::atomic<uint64_t> generation { 0 };
    NSmartPtr<NObject> snapshot;
    // Set while the thread is inside a call, from before it reads the
    // snapshot until after it is done with it: another thread takes the
    // snapshot back only while this is clear.
    std::atomic<bool> inCall { false };
    int depth = 0; // logging calls running on this thread
    // The outputs writing on this thread, innermost last.
    static constexpr int kMaximumWriting = 16;
    NLoggerOutput* writing[kMaximumWriting] = {};
    int writingCount = 0;

    bool isWriting(NLoggerOutput* output) const
    {
        for (int i = 0; i < writingCount; ++i) {
            if (writing[i] == output)
                return true;
        }
        return false;
    }
};

thread_local LoggerThreadCache t_loggerCache;

class LoggerCallDepth {
public:
    LoggerCallDepth() { ++t_loggerCache.depth; }
    ~LoggerCallDepth() { --t_loggerCache.depth; }
};

// Takes back the cached snapshots of threads that are not inside a call and
// have not caught up with `generation`: they would take the current one at
// their next call anyway. The references go outside the caches' mutex.
void loggerReleaseIdleSnapshots(uint64_t generation)
{
    std::vector<NSmartPtr<NObject>> released;
    pthread_mutex_lock(&gLoggerCachesMutex);
    if (gLoggerCaches) {
        for (LoggerThreadCache* cache : *gLoggerCaches) {
            if (cache->generation.load(std::memory_order_relaxed) == generation || !cache->snapshot
                || cache->inCall.load(std::memory_order_seq_cst))
                continue;
            released.push_back(std::move(cache->snapshot));
            cache->generation.store(0, std::memory_order_relaxed);
        }
    }
    pthread_mutex_unlock(&gLoggerCachesMutex);
}

// Marks the outermost call of a thread, and at its end drops a snapshot
// that a change made during the call left behind (the change could not
// take it back while the call used it).
class LoggerOutermostCall {
public:
    explicit LoggerOutermostCall(const std::atomic<uint64_t>& current)
        : m_current(current)
        , m_outermost(t_loggerCache.depth == 0 && !t_loggerCache.inCall.load(std::memory_order_relaxed))
    {
        if (m_outermost)
            t_loggerCache.inCall.store(true, std::memory_order_seq_cst);
    }
    ~LoggerOutermostCall()
    {
        if (!m_outermost)
            return;
        LoggerThreadCache& cache = t_loggerCache;
        cache.inCall.store(false, std::memory_order_seq_cst);
        // Either the change sees the flag clear and takes the snapshot back,
        // or this sees the change's generation and lets go of it here.
        if (cache.generation.load(std::memory_order_relaxed) != m_current.load(std::memory_order_seq_cst))
            (void)cache.exchangeSnapshot(nullptr, 0);
    }
    LoggerOutermostCall(const LoggerOutermostCall&) = delete;
    LoggerOutermostCall& operator=(const LoggerOutermostCall&) = delete;

private:
    const std::atomic<uint64_t>& m_current;
    bool m_outermost;
};

// Marks an output as writing on this thread for the length of its write.
class LoggerWritingMark {
public:
    explicit LoggerWritingMark(NLoggerOutput* output)
    {
        LoggerThreadCache& cache = t_loggerCache;
        m_marked = cache.writingCount < LoggerThreadCache::kMaximumWriting;
        if (m_marked)
            cache.writing[cache.writingCount++] = output;
    }
    ~LoggerWritingMark()
    {
        if (m_marked)
            --t_loggerCache.writingCount;
    }

private:
    bool m_marked;
};

} // namespace

NLogger::Snapshot* NLogger::currentSnapshot(NSmartPtr<Snapshot>& hold)
{
    LoggerThreadCache& cache = t_loggerCache;
    if (cache.depth == 0) {
        if (cache.generation.load(std::memory_order_relaxed) == m_generation.load(std::memory_order_seq_cst)
            && cache.snapshot)
            return static_cast<Snapshot*>(cache.snapshot.get());
        NSmartPtr<NObject> old;
        NMutexLocker locker(m_mutex);
        old = cache.exchangeSnapshot(m_snapshot.get(), m_generation.load(std::memory_order_relaxed));
        return m_snapshot.get();
    }
    // A call inside another on this thread leaves the cache alone: the outer
    // call is still walking the snapshot the cache holds.
    NMutexLocker locker(m_mutex);
    hold = m_snapshot;
    return hold.get();
}

void NLogger::logv(int32_t level, const char* module, const void* object, const char* format, va_list arguments)
{
    if (level > m_enabledLevel.load(std::memory_order_relaxed)) {
        if (m_levelEpoch.load(std::memory_order_relaxed) == gLoggerLevelEpoch.load(std::memory_order_relaxed))
            return;
        refreshEnabledLevel();
        if (level > m_enabledLevel.load(std::memory_order_relaxed))
            return;
    }
    LoggerOutermostCall call(m_generation);
    NSmartPtr<Snapshot> hold;
    Snapshot* current = currentSnapshot(hold);
    if (!current)
        return;
    LoggerCallDepth depth;
    if (module && !current->muted.empty() && current->isMuted(module))
        return;
    bool wanted = false;
    for (const NSmartPtr<NLoggerOutput>& output : current->outputs)
        wanted = wanted || output->wants(level);
    if (!wanted) {
        // Only a lowered output level lets a call come this far for nothing.
        if (m_levelEpoch.load(std::memory_order_relaxed) != gLoggerLevelEpoch.load(std::memory_order_relaxed))
            refreshEnabledLevel();
        return;
    }

    NLogRecord record;
    record.time = NDate::absoluteNow();
    record.level = level;
    record.module = module;
    record.object = object;
    record.format = format;
    record.thread = pthread_self();
    record.json = m_json.load(std::memory_order_relaxed);

    // Formatting happens here, on the caller's stack and outside every lock;
    // the outputs' locks cover their writes only.
    NUTF8TextBuffer message;
    NLogFormatMessage(record, format, arguments, message);
    record.message = &message;
    NUTF8TextBuffer line;
    for (const NSmartPtr<NLoggerOutput>& output : current->outputs) {
        if (!output->wants(level))
            continue;
        // A record logged by an output's own write (a rotation that fails
        // and says so) goes to the other outputs only: written into the
        // output it came from, it would land in the middle of that write,
        // or fail the same way again and again without end.
        if (t_loggerCache.writingCount && t_loggerCache.isWriting(output))
            continue;
        line.clear();
        NLogFormatLine(record, output->fields(), message.data(), message.length(), line);
        line.writeASCII("\n", 1);
        LoggerWritingMark mark(output);
        output->writeLine(record, line.data(), line.length());
    }
}

void NLogger::configurationChangedLocked()
{
    NSmartPtr<Snapshot> snapshot = NMakeObject<Snapshot>();
    snapshot->outputs = m_outputs;
    if (m_mutedModules) {
        NSmartPtr<NMutableArray> names;
        m_mutedModules->allObjects(names);
        for (uint64_t i = 0; names && i < names->count(); ++i) {
            NString* name = static_cast<NString*>(names->objectAtIndexNoRetain(i));
            if (const char* text = name->utf8String())
                snapshot->muted.emplace_back(text);
        }
    }
    m_snapshot = snapshot;
    uint64_t generation = gLoggerGenerations.fetch_add(1);
    m_generation.store(generation, std::memory_order_seq_cst);
    loggerReleaseIdleSnapshots(generation);
    refreshEnabledLevel();
}

void NLogger::refreshEnabledLevel()
{
    NMutexLocker locker(m_mutex);
    uint64_t epoch;
    do {
        epoch = gLoggerLevelEpoch.load();
        int32_t level = kLoggerNoOutput;
        for (const NSmartPtr<NLoggerOutput>& output : m_outputs) {
            if (output->level() > level)
                level = output->level();
        }
        m_enabledLevel.store(level);
        m_levelEpoch.store(epoch);
        if (m_shared)
            publishEnabledLevel(level);
        // A level changed while this ran may have been overwritten above.
    } while (gLoggerLevelEpoch.load() != epoch);
}

void NLogger::publishEnabledLevel(int32_t level)
{
    gNLogEnabledLevel.store(level);
}

void NLogger::setSlot(NSmartPtr<NLoggerOutput>& slot, NLoggerOutput* output)
{
    NSmartPtr<NLoggerOutput> leaving;
    {
        NMutexLocker locker(m_mutex);
        if (slot.get() != output)
            leaving = slot;
        setSlotLocked(slot, output);
    }
    // Outside the lock: an output's write may log, which takes it.
    if (leaving)
        leaving->flush();
}

void NLogger::setSlotLocked(NSmartPtr<NLoggerOutput>& slot, NLoggerOutput* output)
{
    NSmartPtr<NLoggerOutput> keep(output);
    if (slot) {
        for (auto at = m_outputs.begin(); at != m_outputs.end(); ++at) {
            if (at->get() == slot.get()) {
                m_outputs.erase(at);
                break;
            }
        }
    }
    slot = output;
    if (output) {
        for (auto at = m_outputs.begin(); at != m_outputs.end(); ++at) {
            if (at->get() == output) {
                m_outputs.erase(at);
                break;
            }
        }
        m_outputs.emplace_back(output);
    }
    configurationChangedLocked();
}

void NLogger::setDebugOutput(NLoggerOutput* output)
{
    setSlot(m_debugOutput, output);
}

void NLogger::setStdErrOutput(NLoggerOutput* output)
{
    setSlot(m_stdErrOutput, output);
}

void NLogger::setStdOutOutput(NLoggerOutput* output)
{
    setSlot(m_stdOutOutput, output);
}

void NLogger::setMemoryOutput(int64_t maximumLineCount)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NLoggerOutput> slot(m_memoryOutput.get());
    NSmartPtr<NLoggerOutputMemory> memory;
    if (maximumLineCount > 0)
        memory = NMakeObject<NLoggerOutputMemory>(maximumLineCount);
    // A memory output holds nothing back: nothing to flush as it goes.
    setSlotLocked(slot, memory);
    m_memoryOutput = memory;
}

void NLogger::setOSLogOutput(int32_t level)
{
    NSmartPtr<NLoggerOutput> output;
    if (level > 0)
        output = NMakeObject<NLoggerOutputSyslog>(level).get();
    setSlot(m_osLogOutput, output);
}

void NLogger::debugOutput(NSmartPtr<NLoggerOutput>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_debugOutput;
}

void NLogger::stdErrOutput(NSmartPtr<NLoggerOutput>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_stdErrOutput;
}

void NLogger::stdOutOutput(NSmartPtr<NLoggerOutput>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_stdOutOutput;
}

void NLogger::memoryOutput(NSmartPtr<NLoggerOutputMemory>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_memoryOutput;
}

void NLogger::osLogOutput(NSmartPtr<NLoggerOutput>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_osLogOutput;
}

void NLogger::memoryLines(NSmartPtr<NMutableArray>& out)
{
    NSmartPtr<NLoggerOutputMemory> memory;
    memoryOutput(memory);
    out = nullptr;
    if (memory)
        memory->lines(out);
}

void NLogger::outputs(NSmartPtr<NArray>& out)
{
    NSmartPtr<NMutableArray> list;
    NMutableArray::create(list);
    NMutexLocker locker(m_mutex);
    for (const NSmartPtr<NLoggerOutput>& output : m_outputs)
        list->addObject(output);
    out = list.get();
}

void NLogger::createStreamOutput(int32_t level, NOutputStream* stream, NSmartPtr<NLoggerOutputStream>& out)
{
    out = nullptr;
    if (stream)
        out = NMakeObject<NLoggerOutputStream>(level, stream);
}

void NLogger::createFileOutput(int32_t level, NString* path, NSmartPtr<NLoggerOutputStream>& out)
{
    out = nullptr;
    NSmartPtr<NFileHandle> handle;
    if (NFileHandle::openForAppending(path, handle).m_code != 0 || !handle) {
        handle = nullptr;
        if (NFileHandle::openForWriting(path, handle).m_code != 0 || !handle)
            return;
    }
    NSmartPtr<NFileOutputStream> stream;
    NFileOutputStream::withFileHandle(handle, stream);
    createStreamOutput(level, stream, out);
}

NResult NLogger::addRotatingFileOutput(NString* path, int64_t maximumSize, int64_t maximumCount,
    NSmartPtr<NLoggerOutputStream>& out)
{
    NSmartPtr<NOutputStreamFileRotate> file = NMakeObject<NOutputStreamFileRotate>();
    NResult opened = file->setFile(path, maximumSize, maximumCount);
    createStreamOutput(kNLogLevelDebug, file, out);
    out->setShowTime(true);
    out->setShowDate(true);
    out->setShowThread(true);
    out->setShowModule(true);
    (void)addOutput(out);
    return opened;
}

NResult NLogger::addOutput(NLoggerOutput* output)
{
    if (!output)
        return NResult { kNResultInvalidArguments };
    NMutexLocker locker(m_mutex);
    for (const NSmartPtr<NLoggerOutput>& present : m_outputs) {
        if (present.get() == output)
            return NResult { kNResultOK };
    }
    m_outputs.emplace_back(output);
    configurationChangedLocked();
    return NResult { kNResultOK };
}

NResult NLogger::removeOutput(NLoggerOutput* output)
{
    NSmartPtr<NLoggerOutput> keep(output);
    {
        NMutexLocker locker(m_mutex);
        auto at = std::find_if(m_outputs.begin(), m_outputs.end(),
            [output](const NSmartPtr<NLoggerOutput>& present) { return present.get() == output; });
        if (at == m_outputs.end())
            return NResult { kNResultNotFound };
        m_outputs.erase(at);
        for (NSmartPtr<NLoggerOutput>* slot : { &m_debugOutput, &m_stdErrOutput, &m_stdOutOutput, &m_osLogOutput }) {
            if (slot->get() == output)
                *slot = nullptr;
        }
        if (m_memoryOutput.get() == output)
            m_memoryOutput = nullptr;
        configurationChangedLocked();
    }
    output->flush();
    return NResult { kNResultOK };
}

void NLogger::removeAllOutputs()
{
    std::vector<NSmartPtr<NLoggerOutput>> leaving;
    {
        NMutexLocker locker(m_mutex);
        leaving.swap(m_outputs);
        m_debugOutput = nullptr;
        m_stdErrOutput = nullptr;
        m_stdOutOutput = nullptr;
        m_osLogOutput = nullptr;
        m_memoryOutput = nullptr;
        configurationChangedLocked();
    }
    for (const NSmartPtr<NLoggerOutput>& output : leaving)
        output->flush();
}

void NLogger::flush()
{
    std::vector<NSmartPtr<NLoggerOutput>> outputs;
    {
        NMutexLocker locker(m_mutex);
        outputs = m_outputs;
    }
    for (const NSmartPtr<NLoggerOutput>& output : outputs)
        output->flush();
}

void NLogger::muteModule(NString* name)
{
    if (!name)
        return;
    NMutexLocker locker(m_mutex);
    if (!m_mutedModules)
        NMutableSet::create(m_mutedModules);
    m_mutedModules->addObject(name);
    configurationChangedLocked();
}

void NLogger::setDebugOutputLevel(int32_t level)
{
    NSmartPtr<NLoggerOutput> output;
    debugOutput(output);
    if (output)
        output->setLevel(level);
}

NResult NLogger::addFileOutput(int32_t level, NString* path)
{
    NSmartPtr<NLoggerOutputStream> output;
    createFileOutput(level, path, output);
    if (!output)
        return NResult { kNResultFail };
    if (level == kNLogLevelDebug) {
        output->setShowThread(true);
        output->setShowModule(true);
    }
    return addOutput(output);
}

void NLogger::setJSON(bool json)
{
    m_json.store(json, std::memory_order_relaxed);
}
