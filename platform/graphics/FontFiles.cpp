#include "platform/graphics/FontFiles.h"

#include <unistd.h>

#include "platform/graphics/LibFreeType.h"

#define kModule "vmac.FontFiles"

namespace vmac {

const char* const* fontFolders()
{
    static const char* const kFolders[] = {
        "/usr/share/fonts/truetype/liberation2",
        "/usr/share/fonts/truetype/liberation",
        nullptr,
    };
    return kFolders;
}

std::string fontFilePath(const std::string& file)
{
    for (const char* const* folder = fontFolders(); *folder; ++folder) {
        std::string path = std::string(*folder) + "/" + file;
        if (access(path.c_str(), R_OK) == 0)
            return path;
    }
    return std::string();
}

VMAC_LAZY_LIBRARY_DEFINE(LibFreeType, VMAC_LIBFREETYPE_FUNCTIONS, "libfreetype.so.6", "libfreetype6")

} // namespace vmac
