#include "ZuShared/system/OpenSSLCalls.h"

#include <atomic>
#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include "ZuShared/system/LazyLibrary.h"
#include "ZuShared/system/NLog.h"

#define kModule "OpenSSL"

namespace vmac {

#define ZU_OPENSSL_TEXT(value) #value
#define ZU_OPENSSL_FILE(major) "libssl.so." ZU_OPENSSL_TEXT(major)
#define ZU_OPENSSL_PACKAGE(major) "libssl" ZU_OPENSSL_TEXT(major)

const char* const kOpenSSLFile = ZU_OPENSSL_FILE(OPENSSL_VERSION_MAJOR);
const char* const kOpenSSLPackage = ZU_OPENSSL_PACKAGE(OPENSSL_VERSION_MAJOR);
const int kOpenSSLMissingStatus = 127;

namespace {

// Spelled as a literal, so that it is set before any constructor runs.
std::atomic<const char*> s_file { ZU_OPENSSL_FILE(OPENSSL_VERSION_MAJOR) };

// OpenSSL's own clean-up at exit frees its global state while threads of
// ours that are still running (detached ones, which exit() does not wait
// for) may be inside a call or ending (OPENSSL_thread_stop): they would
// read freed memory. Its first initialization decides whether that
// clean-up is registered, so the process's first call says no; OpenSSL's
// memory then goes with the process, as every thread's does.
bool initWithoutCleanUpAtExit(int (*init)(uint64_t, const OPENSSL_INIT_SETTINGS*))
{
    return init(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

#if defined(ZU_OPENSSL_LAZY)
std::atomic<bool> s_loaded { false };
std::once_flag s_bindOnce;

// The first call cannot go on: the process ends as the dynamic loader ends
// a program whose library it cannot load, with the line and status 127,
// and no abort that a crash handler would report. Other threads may be
// anywhere: nothing of the process's own clean-up runs.
[[noreturn]] void endFirstCall(const std::string& text)
{
    NLog(kModule, nullptr, 1, "OpenSSL: %s", text.c_str());
    // The log may never be written out: the process ends here.
    std::fprintf(stderr, "OpenSSL: %s\n", text.c_str());
    std::fflush(stderr);
    _exit(kOpenSSLMissingStatus);
}

// A library or call that is missing: the line says which package to
// install.
[[noreturn]] void failToLoad(const char* file, const std::string& why)
{
    endFirstCall(LazyLibraryMissingText(file, kOpenSSLPackage, why));
}

// The table of slots lies in pages of its own (cmake/OpenSSLCalls.cmake):
// once every slot is bound they are made read-only for the rest of the
// process, as full RELRO keeps a linked program's addresses of library
// calls. The library was loaded: a refusal (a security policy, a limit of
// mappings) is told as what it is, without sending the reader to install
// a package they have.
void protectSlots(void** slots, size_t count)
{
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(slots) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(slots + count) + page - 1) & ~(page - 1);
    if (mprotect(reinterpret_cast<void*>(begin), end - begin, PROT_READ) != 0) {
        const int error = errno;
        endFirstCall(std::string("the table of ") + s_file.load(std::memory_order_acquire)
            + "'s calls cannot be made read-only: mprotect failed (" + std::strerror(error) + ")");
    }
}

void bindAll(void** slots, const char* names, size_t count)
{
    const char* file = s_file.load(std::memory_order_acquire);
    std::string why;
    void* handle = LazyLibraryOpen(file, why);
    if (!handle)
        failToLoad(file, why);
    // Before any slot is set: a thread whose call's slot is set goes
    // straight to OpenSSL without waiting for this binding, and its call
    // would initialize OpenSSL the usual way, clean-up at exit included.
    void* init = LazyLibrarySymbol(handle, file, "OPENSSL_init_crypto", why);
    if (!init)
        failToLoad(file, why);
    if (!initWithoutCleanUpAtExit(reinterpret_cast<int (*)(uint64_t, const OPENSSL_INIT_SETTINGS*)>(init)))
        failToLoad(file, "it cannot be initialized");
    const char* name = names;
    for (size_t index = 0; index < count; ++index, name += std::strlen(name) + 1) {
        void* address = LazyLibrarySymbol(handle, file, name, why);
        if (!address)
            failToLoad(file, why);
        std::atomic_ref<void*>(slots[index]).store(address, std::memory_order_release);
    }
    protectSlots(slots, count);
    s_loaded.store(true, std::memory_order_release);
}
#else
// Linked: the first initialization happens before main(), ahead of every
// thread's call (a constructor of another file that called OpenSSL could
// come first; none does).
[[maybe_unused]] const bool s_initialized = initWithoutCleanUpAtExit(&OPENSSL_init_crypto);
#endif

} // namespace

bool OpenSSLLoaded()
{
#if defined(ZU_OPENSSL_LAZY)
    return s_loaded.load(std::memory_order_acquire);
#else
    return true;
#endif
}

void OpenSSLUseFileForTest(const char* file)
{
    s_file.store(file, std::memory_order_release);
}

} // namespace vmac

#if defined(ZU_OPENSSL_LAZY)
// The common resolver of the generated calls (cmake/OpenSSLCalls.cmake) with
// the index of the call made, the table of `count` slots and the calls'
// names, one after another, each ended by a zero byte: binds every slot
// (once, whichever threads come) and returns the call's address.
extern "C" void* zu_openssl_bind(size_t index, void** slots, const char* names, size_t count)
{
    std::call_once(vmac::s_bindOnce, [&] { vmac::bindAll(slots, names, count); });
    return std::atomic_ref<void*>(slots[index]).load(std::memory_order_acquire);
}
#endif
