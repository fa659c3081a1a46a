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
    VMAC_LAZY_LIBRARY_DECLARE(LibOpus, N_LIBOPUS_FUNCTIONS)

    // The process's calls for a coder that holds a state the library made
    // (so that they were loaded).
    static const LibOpus& loaded() { return vmac::LazyLibraryLoaded<LibOpus>(); }
};
