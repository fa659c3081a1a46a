#pragma once

#include <string>

#include <wels/codec_api.h>

#include "ZuShared/object/NResult.h"

// The calls of libopenh264 that the H.264 encoder makes; the rest of its
// interface is the encoder object's own virtual methods.
#define N_LIBOPENH264_FUNCTIONS(F) \
    F(WelsCreateSVCEncoder) \
    F(WelsDestroySVCEncoder)

// libopenh264, opened with the first H.264 encoder rather than linked into
// the program: a tool or a host that no viewer asks for H.264 never loads
// it. The file is the one of the library version the program was compiled
// against (its encoder object's layout).
//
// The library stays loaded for the life of the process. Any thread. (Its
// loading lives beside the encoder, in NOpenH264Encoder.cpp.)
struct LibOpenH264 {
#define N_LIBOPENH264_MEMBER(name) decltype(&::name) name = nullptr;
    N_LIBOPENH264_FUNCTIONS(N_LIBOPENH264_MEMBER)
#undef N_LIBOPENH264_MEMBER

    // The library's file name, as the dynamic loader looks it up, and
    // Debian's package that holds it.
    static const char* const kFile;
    static const char* const kPackage;

    // The process's calls, loaded at the first call; null with `why` set
    // when the library cannot be loaded.
    static const LibOpenH264* shared(std::string& why);

    // Opens `file` and looks up every call: kNResultOK, or kNResultNotFound
    // with `why` saying what is missing.
    static NResult load(const char* file, LibOpenH264& out, std::string& why);
};
