#include "platform/pulse/LibPulse.h"

#include "platform/machine/LazyLibrary.h"

namespace vmac {

const char* const LibPulse::kFile = "libpulse.so.0";

NResult LibPulse::load(const char* file, LibPulse& out, std::string& why)
{
    out = LibPulse {};
    why.clear();
    void* handle = LazyLibraryOpen(file, why);
    if (!handle)
        return NResult { kNResultNotFound };
    LibPulse loaded;
    bool found = true;
#define VMAC_LIBPULSE_LOOK_UP(name) found = found && LazyLibraryLookUp(handle, file, #name, loaded.name, why);
    VMAC_LIBPULSE_FUNCTIONS(VMAC_LIBPULSE_LOOK_UP)
#undef VMAC_LIBPULSE_LOOK_UP
    if (!found)
        return NResult { kNResultNotFound };
    out = loaded;
    return NResult { kNResultOK };
}

const LibPulse* LibPulse::shared(std::string& why)
{
    return LazyLibraryShared<LibPulse>(why);
}

} // namespace vmac
