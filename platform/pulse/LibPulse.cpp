#include "platform/pulse/LibPulse.h"

#include "ZuShared/system/LazyLibrary.h"

namespace vmac {

const char* const LibPulse::kFile = "libpulse.so.0";
const char* const LibPulse::kPackage = "libpulse0";

NResult LibPulse::load(const char* file, LibPulse& out, std::string& why)
{
    return LazyLibraryLoad(file, out, why, [&](void* handle, LibPulse& loaded) {
        bool found = true;
#define VMAC_LIBPULSE_LOOK_UP(name) found = found && LazyLibraryLookUp(handle, file, #name, loaded.name, why);
        VMAC_LIBPULSE_FUNCTIONS(VMAC_LIBPULSE_LOOK_UP)
#undef VMAC_LIBPULSE_LOOK_UP
        return found;
    });
}

const LibPulse* LibPulse::shared(std::string& why)
{
    return LazyLibraryShared<LibPulse>(why);
}

} // namespace vmac
