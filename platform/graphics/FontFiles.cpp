#include "platform/graphics/FontFiles.h"

#include <unistd.h>

#include "ZuShared/system/LazyLibrary.h"
#include "ZuShared/system/NLog.h"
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

const char* const LibFreeType::kFile = "libfreetype.so.6";

NResult LibFreeType::load(const char* file, LibFreeType& out, std::string& why)
{
    return VMAC_LAZY_LIBRARY_LOAD_ALL(VMAC_LIBFREETYPE_FUNCTIONS, file, out, why);
}

const LibFreeType* LibFreeType::shared(std::string& why)
{
    return LazyLibraryShared<LibFreeType>(why);
}

const LibFreeType* LibFreeType::forDrawing(const char* module, const void* owner)
{
    std::string why;
    const LibFreeType* calls = shared(why);
    if (!calls)
        NLog(module, owner, 1, "no fonts: %s could not be loaded (%s)", kFile, why.c_str());
    return calls;
}

const LibFreeType& LibFreeType::loaded()
{
    std::string unused;
    return *shared(unused);
}

} // namespace vmac
