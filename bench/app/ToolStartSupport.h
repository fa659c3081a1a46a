#pragma once

#include <string>
#include <vector>

#include "ZuShared/http/LibPSL.h"
#include "ZuShared/media/LibOpenCL.h"
#include "ZuShared/media/LibOpus.h"
#include "ZuShared/media/graphics/LibImageCodecs.h"
#include "ZuShared/system/OpenSSLCalls.h"
#include "ZuShared/text/LibICU.h"
#include "platform/codec/LibAVCodec.h"
#include "platform/graphics/LibFreeType.h"
#include "platform/pulse/LibPulse.h"

namespace toolstart {

// libtiff's file, which the image decoder opens with the first TIFF picture.
constexpr char kTIFFFile[] = "libtiff.so.6";

// `environment` with every library the programs once linked and now open at
// their first use preloaded (libavcodec, libpulse and libtiff, and those
// opened lazily since: OpenSSL, ICU, libpsl, Opus, the OpenCL loader,
// libpng, libjpeg and FreeType): the dynamic loader then maps them and
// every library they need before the program starts, as it did when the
// programs were linked against them. A sanitized program is told not to
// insist on coming first in the list of libraries.
inline std::vector<std::string> withCodecLibrariesPreloaded(std::vector<std::string> environment)
{
    std::string preload = "LD_PRELOAD=";
    for (const char* file : { vmac::LibAVCodec::kCodecFile, vmac::LibPulse::kFile, static_cast<const char*>(kTIFFFile),
             vmac::kOpenSSLFile, ::LibICUCommon::kFile, ::LibICUI18n::kFile,
             ::LibPSL::kFile, ::LibOpus::kFile, ::LibOpenCL::kFile, ::LibPNG::kFile,
             ::LibJPEG::kFile, vmac::LibFreeType::kFile })
        preload += std::string(file) + " ";
    preload.pop_back();
    std::string sanitizer = "ASAN_OPTIONS=verify_asan_link_order=0";
    for (std::string& entry : environment) {
        if (entry.rfind("LD_PRELOAD=", 0) == 0) {
            preload += " " + entry.substr(11);
            entry.clear();
        } else if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            sanitizer += ":" + entry.substr(13);
            entry.clear();
        }
    }
    std::erase(environment, std::string());
    environment.push_back(preload);
    environment.push_back(sanitizer);
    return environment;
}

} // namespace toolstart
