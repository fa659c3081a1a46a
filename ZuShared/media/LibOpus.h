#pragma once

#include <string>

#include <opus/opus.h>

#include "ZuShared/object/NResult.h"
#include "ZuShared/system/LazyLibrary.h"

// The calls of libopus that the sound encoder and decoder make.
#define N_LIBOPUS_FUNCTIONS(F) \
    F(opus_decoder_create) \
    F(opus_decoder_destroy) \
    F(opus_decode) \
    F(opus_encoder_create) \
    F(opus_encoder_ctl) \
    F(opus_encoder_destroy) \
    F(opus_encode)

// libopus, opened with the first Opus encoder or decoder rather than linked
// into the program: most of the tool's commands and a host no viewer hears
// never need it.
//
// The library stays loaded for the life of the process. Any thread. (Its
// loading lives beside the encoder, in NOpusEncoder.cpp.)
struct LibOpus {
#define N_LIBOPUS_MEMBER(name) decltype(&::name) name = nullptr;
    N_LIBOPUS_FUNCTIONS(N_LIBOPUS_MEMBER)
#undef N_LIBOPUS_MEMBER

    // The library's file name, as the dynamic loader looks it up.
    static const char* const kFile;

    // The process's calls, loaded at the first call; null with `why` set
    // when the library cannot be loaded.
    static const LibOpus* shared(std::string& why);

    // The process's calls for a coder that holds a state the library made
    // (so that they were loaded).
    static const LibOpus& loaded() { return vmac::LazyLibraryLoaded<LibOpus>(); }

    // Opens `file` and looks up every call: kNResultOK, or kNResultNotFound
    // with `why` saying what is missing.
    static NResult load(const char* file, LibOpus& out, std::string& why);
};
