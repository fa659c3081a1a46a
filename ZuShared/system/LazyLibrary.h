#pragma once

#include <atomic>
#include <string>

#include "ZuShared/object/NResult.h"

namespace vmac {

// Opening a system library when the first caller needs it instead of at the
// program's start, for libraries that bring in many others and serve only
// some runs (the codec and sound-server libraries, fonts, pictures): a program that never
// needs one does not pay for loading it. The library is opened with every
// symbol bound at once (a missing one shows here, not at a later call) and
// stays open for the life of the process: the calls handed out are kept,
// and so is a failure to load: a library installed later is used by the
// next start of the program, which the log line says.

// The library of this file name (as the dynamic loader looks it up), or
// null with `why` set to the loader's reason.
void* LazyLibraryOpen(const char* file, std::string& why);

// The address of `name` in the library `handle` opened from `file`, or null
// with `why` saying which call is missing.
void* LazyLibrarySymbol(void* handle, const char* file, const char* name, std::string& why);

// Looks `name` up into `out`, a function pointer; false when it is missing.
template<typename Function>
bool LazyLibraryLookUp(void* handle, const char* file, const char* name, Function& out, std::string& why)
{
    out = reinterpret_cast<Function>(LazyLibrarySymbol(handle, file, name, why));
    return out != nullptr;
}

// Opens `file` and has `lookUp(handle, calls)` fill a table of its calls
// (true when every call was found): kNResultOK with the table in `out`, or
// kNResultNotFound with `out` empty and `why` saying what is missing.
template<typename Calls, typename LookUp>
NResult LazyLibraryLoad(const char* file, Calls& out, std::string& why, LookUp lookUp)
{
    out = Calls {};
    why.clear();
    void* handle = LazyLibraryOpen(file, why);
    if (!handle)
        return NResult { kNResultNotFound };
    Calls loaded;
    if (!lookUp(handle, loaded))
        return NResult { kNResultNotFound };
    out = loaded;
    return NResult { kNResultOK };
}

// The file the process's `Calls` are loaded from instead of `Calls::kFile`
// (null: that one); see LazyLibraryUseFileForTest.
template<typename Calls>
std::atomic<const char*>& LazyLibraryFileForTest()
{
    static std::atomic<const char*> file { nullptr };
    return file;
}

// Tests only, before the first use of `Calls` in the process: the file its
// first use opens instead of `Calls::kFile` (a missing one, to see what the
// program does without the library).
template<typename Calls>
void LazyLibraryUseFileForTest(const char* file)
{
    LazyLibraryFileForTest<Calls>().store(file, std::memory_order_release);
}

// The process's one set of `Calls` (a table of a library's calls with a
// `kFile` and a `load(file, out, why)`), loaded at the first call; null
// with `why` set when the library cannot be loaded (`why` is set at every
// failed call).
template<typename Calls>
const Calls* LazyLibraryShared(std::string& why)
{
    static Calls calls;
    static std::string failure;
    static const bool loaded = [] {
        const char* file = LazyLibraryFileForTest<Calls>().load(std::memory_order_acquire);
        return Calls::load(file ? file : Calls::kFile, calls, failure).ok();
    }();
    if (!loaded)
        why = failure;
    return loaded ? &calls : nullptr;
}

// The process's `Calls` for a caller that holds something the library made
// (so that they were loaded before).
template<typename Calls>
const Calls& LazyLibraryLoaded()
{
    std::string unused;
    return *LazyLibraryShared<Calls>(unused);
}

// Logs, under `module` for `owner`, "`unavailable`: FILE could not be
// loaded (why); install PACKAGE and start the host again", PACKAGE being
// the Debian package that holds the library.
void LazyLibraryLogMissing(const char* module, const void* owner, const char* unavailable, const char* file,
    const char* package, const std::string& why);

// The same line as text, for a caller that hands the reason on.
std::string LazyLibraryMissingText(const char* file, const char* package, const std::string& why);

// The process's `Calls` for `owner` about to use them; null when the
// library cannot be loaded, which the log says (LazyLibraryLogMissing).
template<typename Calls>
const Calls* LazyLibrarySharedOrLog(const char* module, const void* owner, const char* unavailable)
{
    std::string why;
    const Calls* calls = LazyLibraryShared<Calls>(why);
    if (!calls)
        LazyLibraryLogMissing(module, owner, unavailable, Calls::kFile, Calls::kPackage, why);
    return calls;
}

} // namespace vmac

// Declares, inside the struct `Calls` of a library's table, a member for
// each call `FUNCTIONS(F)` lists, typed as the library's header declares it
// and null until loaded, and what VMAC_LAZY_LIBRARY_DEFINE defines: `kFile`,
// the library's file name as the dynamic loader looks it up; `kPackage`,
// the Debian package that installs it; `shared(why)`,
// the process's calls, loaded at the first call (null with `why` set when
// the library cannot be loaded); and `load(file, out, why)`, which opens
// `file` and looks up every call (kNResultOK, or kNResultNotFound with `why`
// saying what is missing).
#define VMAC_LAZY_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
#define VMAC_LAZY_LIBRARY_DECLARE(Calls, FUNCTIONS)    \
    FUNCTIONS(VMAC_LAZY_LIBRARY_MEMBER)                \
    static const char* const kFile;                    \
    static const char* const kPackage;                 \
    static const Calls* shared(std::string& why);      \
    static NResult load(const char* file, Calls& out, std::string& why);

// Defines a table's `kFile` (`fileName`), `kPackage` (`package`) and its usual `load(file, out,
// why)` and `shared(why)`: `load` opens `file` and looks up each call
// `FUNCTIONS(F)` lists by its name into the member of that name (the calls
// the library's header declares, with the same types). A name its header
// renames (ICU's, which carry the library's version) is looked up as
// renamed.
#define VMAC_LAZY_LIBRARY_NAME(name) #name
#define VMAC_LAZY_LIBRARY_LOOK_UP_CALL(name) \
    lazyFound = lazyFound && ::vmac::LazyLibraryLookUp(lazyHandle, file, VMAC_LAZY_LIBRARY_NAME(name), lazyLoaded.name, why);
#define VMAC_LAZY_LIBRARY_DEFINE(Calls, FUNCTIONS, fileName, package)                               \
    const char* const Calls::kFile = fileName;                                                      \
    const char* const Calls::kPackage = package;                                                    \
    NResult Calls::load(const char* file, Calls& out, std::string& why)                             \
    {                                                                                               \
        return ::vmac::LazyLibraryLoad(file, out, why, [&](void* lazyHandle, Calls& lazyLoaded) {   \
            bool lazyFound = true;                                                                  \
            FUNCTIONS(VMAC_LAZY_LIBRARY_LOOK_UP_CALL)                                               \
            return lazyFound;                                                                       \
        });                                                                                         \
    }                                                                                               \
    const Calls* Calls::shared(std::string& why)                                                    \
    {                                                                                               \
        return ::vmac::LazyLibraryShared<Calls>(why);                                               \
    }
