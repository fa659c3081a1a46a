#include "platform/gnome/GnomeModule.h"

#include <unistd.h>

#include <vector>

#include "ZuShared/system/LazyLibrary.h"

namespace vmac {

const char* const GnomeModule::kFile = "libzu-gnome.so";
const char* const GnomeModule::kPackages = "libglib2.0-0, libpipewire-0.3-0, libwayland-client0 and libxkbcommon0";

std::string GnomeModule::besideProgram()
{
    std::vector<char> buffer(4096);
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || size_t(length) >= buffer.size())
        return kFile;
    std::string program(buffer.data(), size_t(length));
    size_t slash = program.rfind('/');
    return slash == std::string::npos ? std::string(kFile) : program.substr(0, slash + 1) + kFile;
}

NResult GnomeModule::load(const char* path, GnomeModule& out, std::string& why)
{
    NResult loaded = LazyLibraryLoad(path, out, why, [&](void* handle, GnomeModule& calls) {
        bool found = true;
#define VMAC_GNOME_MODULE_LOOK_UP(name) found = found && LazyLibraryLookUp(handle, path, #name, calls.name, why);
        VMAC_GNOME_MODULE_FUNCTIONS(VMAC_GNOME_MODULE_LOOK_UP)
#undef VMAC_GNOME_MODULE_LOOK_UP
        return found;
    });
    // The loader names the file it missed first: the module itself, or
    // one of the libraries it needs (not a call the module lacks).
    if (loaded.failed() && path && *path && why.rfind(std::string(path) + " has no ", 0) != 0) {
        std::string missed = why.substr(0, why.find(':'));
        if (!missed.empty() && missed != path)
            why += std::string("; Debian's packages ") + kPackages + " hold the libraries it needs";
    }
    return loaded;
}

const GnomeModule* GnomeModule::shared(std::string& why)
{
    static GnomeModule calls;
    static std::string failure;
    static const bool loaded = load(besideProgram().c_str(), calls, failure).ok();
    if (!loaded)
        why = failure;
    return loaded ? &calls : nullptr;
}

} // namespace vmac
