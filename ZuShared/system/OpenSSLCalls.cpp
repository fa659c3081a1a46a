#include "ZuShared/system/OpenSSLCalls.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <openssl/opensslv.h>

#include "ZuShared/system/LazyLibrary.h"

#define kModule "OpenSSL"

namespace vmac {

#define ZU_OPENSSL_TEXT(value) #value
#define ZU_OPENSSL_FILE(major) "libssl.so." ZU_OPENSSL_TEXT(major)

const char* const kOpenSSLFile = ZU_OPENSSL_FILE(OPENSSL_VERSION_MAJOR);

namespace {

// Spelled as a literal, so that it is set before any constructor runs.
std::atomic<const char*> s_file { ZU_OPENSSL_FILE(OPENSSL_VERSION_MAJOR) };

#if defined(ZU_OPENSSL_LAZY)
std::atomic<bool> s_loaded { false };
std::once_flag s_bindOnce;

[[noreturn]] void failToLoad(const char* file, const std::string& why)
{
    LazyLibraryLogMissing(kModule, nullptr, "OpenSSL", file, why);
    // The log may never be written out: the process ends here.
    std::fprintf(stderr, "OpenSSL: %s could not be loaded (%s)\n", file, why.c_str());
    std::fflush(stderr);
    std::abort();
}

void bindAll(void** slots, const char* names, size_t count)
{
    const char* file = s_file.load(std::memory_order_acquire);
    std::string why;
    void* handle = LazyLibraryOpen(file, why);
    if (!handle)
        failToLoad(file, why);
    const char* name = names;
    for (size_t index = 0; index < count; ++index, name += std::strlen(name) + 1) {
        void* address = LazyLibrarySymbol(handle, file, name, why);
        if (!address)
            failToLoad(file, why);
        std::atomic_ref<void*>(slots[index]).store(address, std::memory_order_release);
    }
    s_loaded.store(true, std::memory_order_release);
}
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
