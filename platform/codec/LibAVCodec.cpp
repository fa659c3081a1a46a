#include "platform/codec/LibAVCodec.h"

#include <mutex>

#include "ZuShared/system/NLog.h"
#include "ZuShared/system/LazyLibrary.h"

#define kModule "vmac"

namespace vmac {

namespace {

#define VMAC_STRINGIFY_VALUE(value) #value
#define VMAC_STRINGIFY(value) VMAC_STRINGIFY_VALUE(value)

std::mutex gFilesMutex;
const char* gCodecFile = nullptr;
const char* gUtilFile = nullptr;

} // namespace

const char* const LibAVCodec::kCodecFile = "libavcodec.so." VMAC_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
const char* const LibAVCodec::kUtilFile = "libavutil.so." VMAC_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);

NResult LibAVCodec::load(const char* codecFile, const char* utilFile, LibAVCodec& out, std::string& why)
{
    out = LibAVCodec {};
    why.clear();
    if (!codecFile || !utilFile) {
        why = "no library named";
        return NResult { kNResultInvalidArguments };
    }
    void* codec = LazyLibraryOpen(codecFile, why);
    if (!codec)
        return NResult { kNResultNotFound };
    void* util = LazyLibraryOpen(utilFile, why);
    if (!util)
        return NResult { kNResultNotFound };
    LibAVCodec loaded;
    bool found = true;
#define VMAC_LIBAV_LOOK_UP(handle, file, name) found = found && LazyLibraryLookUp(handle, file, #name, loaded.name, why);
#define VMAC_LIBAVCODEC_LOOK_UP(name) VMAC_LIBAV_LOOK_UP(codec, codecFile, name)
#define VMAC_LIBAVUTIL_LOOK_UP(name) VMAC_LIBAV_LOOK_UP(util, utilFile, name)
    VMAC_LIBAVCODEC_FUNCTIONS(VMAC_LIBAVCODEC_LOOK_UP)
    VMAC_LIBAVUTIL_FUNCTIONS(VMAC_LIBAVUTIL_LOOK_UP)
#undef VMAC_LIBAVUTIL_LOOK_UP
#undef VMAC_LIBAVCODEC_LOOK_UP
#undef VMAC_LIBAV_LOOK_UP
    if (!found)
        return NResult { kNResultNotFound };
    out = loaded;
    return NResult { kNResultOK };
}

const LibAVCodec* LibAVCodec::shared()
{
    static LibAVCodec calls;
    static const bool loaded = [] {
        const char* codecFile;
        const char* utilFile;
        {
            std::lock_guard<std::mutex> lock(gFilesMutex);
            codecFile = gCodecFile ? gCodecFile : kCodecFile;
            utilFile = gUtilFile ? gUtilFile : kUtilFile;
        }
        std::string why;
        if (load(codecFile, utilFile, calls, why).failed()) {
            // libavcodec's package brings libavutil's with it.
            NLog(kModule, nullptr, kNLogLevelWarn, "no AAC encoder and no H.264 decoder: %s",
                LazyLibraryMissingText(codecFile, "libavcodec" VMAC_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), why).c_str());
            return false;
        }
        NLog(kModule, nullptr, kNLogLevelInfo, "%s loaded for the AAC encoder and the H.264 decoder", codecFile);
        return true;
    }();
    return loaded ? &calls : nullptr;
}

void LibAVCodec::setFilesForTesting(const char* codecFile, const char* utilFile)
{
    std::lock_guard<std::mutex> lock(gFilesMutex);
    gCodecFile = codecFile;
    gUtilFile = utilFile;
}

} // namespace vmac
