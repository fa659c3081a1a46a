#pragma once

#include <cstdint>

#include "ZuShared/media/NOpenH264Encoder.h"
#include "ZuShared/media/NVTH264Encoder.h"
#include "ZuShared/media/QVPNVSEncoder.h"

// The class factory's creators of the video encoders, registered together
// (NVideoEncoders.cpp) so that the chain's order is explicit.
NObject* QVPNVSEncoderCreate();
NObject* NOpenH264EncoderCreate();
NObject* NVTH264EncoderCreate();

// The order of the "NVideoEncoder" chain the video channel relies on, head
// first; implementations that are not built are simply absent from the chain.
extern const char* const kNVideoEncoderChain[];
extern const uint64_t kNVideoEncoderChainCount;
// The order in which NVideoEncoders.cpp registers them (as many entries).
extern const char* const kNVideoEncoderRegistrationOrder[];
