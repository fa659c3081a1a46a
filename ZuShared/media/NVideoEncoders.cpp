// The "NVideoEncoder" implementations, registered in one place so that their
// order is fixed here rather than by file names. The video channel walks the
// chain in order: the NVS screen encoder, the VideoToolbox H.264 encoder, the
// openh264 encoder. All have priority 1, and the factory puts an equal
// priority directly after the head: registrations A, B, C give the chain
// A, C, B. So the head comes first, then the last of the chain, then the
// middle one. An implementation's file defines its creator and adds its line
// here, in that order:
//     1. QVPNVSEncoder     (head)
//     2. NOpenH264Encoder  (last)
//     3. NVTH264Encoder    (second)
// kNVideoEncoderRegistrationOrder mirrors the lines below and
// kNVideoEncoderChain lists the chain they must give; a test holds both to
// the factory.

#include "ZuShared/media/NVideoEncoders.h"

#include "ZuShared/object/NClassFactory.h"

#define kModule "NVideoEncoders"

const char* const kNVideoEncoderChain[] = { "QVPNVSEncoder", "NVTH264Encoder", "NOpenH264Encoder" };
const uint64_t kNVideoEncoderChainCount = sizeof(kNVideoEncoderChain) / sizeof(kNVideoEncoderChain[0]);
const char* const kNVideoEncoderRegistrationOrder[] = { "QVPNVSEncoder", "NOpenH264Encoder", "NVTH264Encoder" };

N_REGISTER_CLASS_CREATOR(QVPNVSEncoder, NVideoEncoder, 1, &QVPNVSEncoderCreate);
N_REGISTER_CLASS_CREATOR(NOpenH264Encoder, NVideoEncoder, 1, &NOpenH264EncoderCreate);
N_REGISTER_CLASS_CREATOR(NVTH264Encoder, NVideoEncoder, 1, &NVTH264EncoderCreate);
