#include "ZuShared/system/LazyLibrary.h"

#include <dlfcn.h>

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

} // namespace vmac
