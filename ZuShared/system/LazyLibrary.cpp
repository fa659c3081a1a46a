#include "ZuShared/system/LazyLibrary.h"

#include <dlfcn.h>

#include "ZuShared/system/NLog.h"

namespace vmac {

void* LazyLibraryOpen(const char* file, std::string& why)
{
    if (!file || !*file) {
        why = "no library named";
        return nullptr;
    }
    void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        why = reason ? reason : std::string(file) + " cannot be opened";
    }
    return handle;
}

void* LazyLibrarySymbol(void* handle, const char* file, const char* name, std::string& why)
{
    dlerror();
    void* address = handle && name ? dlsym(handle, name) : nullptr;
    if (!address)
        why = std::string(file ? file : "the library") + " has no " + (name ? name : "call");
    return address;
}

std::string LazyLibraryMissingText(const char* file, const char* package, const std::string& why)
{
    // The failure is kept for the life of the process (the calls handed out
    // stay as they are): installing the package helps the next start only.
    return std::string(file ? file : "the library") + " could not be loaded (" + why + "); install "
        + (package ? package : "its package") + " and start the host again";
}

void LazyLibraryLogMissing(const char* module, const void* owner, const char* unavailable, const char* file,
    const char* package, const std::string& why)
{
    NLog(module, owner, 1, "%s: %s", unavailable, LazyLibraryMissingText(file, package, why).c_str());
}

} // namespace vmac
