#include "platform/x11/LibXss.h"

#include "ZuShared/system/LazyLibrary.h"

namespace vmac {

const char* const LibXss::kFile = "libXss.so.1";
const char* const LibXss::kPackage = "libxss1";

NResult LibXss::load(const char* file, LibXss& out, std::string& why)
{
    return LazyLibraryLoad(file, out, why, [&](void* handle, LibXss& loaded) {
        bool found = true;
#define VMAC_LIBXSS_LOOK_UP(name) found = found && LazyLibraryLookUp(handle, file, #name, loaded.name, why);
        VMAC_LIBXSS_FUNCTIONS(VMAC_LIBXSS_LOOK_UP)
#undef VMAC_LIBXSS_LOOK_UP
        return found;
    });
}

const LibXss* LibXss::shared(std::string& why)
{
    return LazyLibraryShared<LibXss>(why);
}

} // namespace vmac
