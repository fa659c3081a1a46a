#pragma once

#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "ZuShared/object/NResult.h"

namespace vmac {

// The calls of libXss that the screen saver's suspension makes.
#define VMAC_LIBXSS_FUNCTIONS(F) \
    F(XScreenSaverQueryExtension) \
    F(XScreenSaverQueryVersion) \
    F(XScreenSaverSuspend)

// libXss, opened when a viewer first keeps the display awake rather than
// linked into the program: a host that nobody watches, or one on another
// desktop, never needs it.
//
// The library stays loaded for the life of the process. Any thread.
struct LibXss {
#define VMAC_LIBXSS_MEMBER(name) decltype(&::name) name = nullptr;
    VMAC_LIBXSS_FUNCTIONS(VMAC_LIBXSS_MEMBER)
#undef VMAC_LIBXSS_MEMBER

    // The library's file name, as the dynamic loader looks it up, and
    // Debian's package that holds it.
    static const char* const kFile;
    static const char* const kPackage;

    // The process's calls, loaded at the first call; null with `why` set
    // when the library cannot be loaded (`why` is set at every failed call).
    static const LibXss* shared(std::string& why);

    // Opens `file` and looks up every call: kNResultOK, or kNResultNotFound
    // with `why` saying what is missing.
    static NResult load(const char* file, LibXss& out, std::string& why);
};

} // namespace vmac
