#pragma once

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "ZuShared/object/NResult.h"

namespace vmac {

// The calls of libavcodec and libavutil that the AAC encoder and the H.264
// decoder make.
#define VMAC_LIBAVCODEC_FUNCTIONS(F) \
    F(avcodec_find_encoder_by_name) \
    F(avcodec_find_decoder) \
    F(avcodec_alloc_context3) \
    F(avcodec_free_context) \
    F(avcodec_open2) \
    F(avcodec_send_frame) \
    F(avcodec_receive_packet) \
    F(avcodec_send_packet) \
    F(avcodec_receive_frame) \
    F(avcodec_flush_buffers) \
    F(av_packet_alloc) \
    F(av_packet_free) \
    F(av_packet_unref) \
    F(av_new_packet)
#define VMAC_LIBAVUTIL_FUNCTIONS(F) \
    F(av_log_set_level) \
    F(av_frame_alloc) \
    F(av_frame_free) \
    F(av_frame_get_buffer) \
    F(av_frame_make_writable) \
    F(av_frame_unref) \
    F(av_channel_layout_default) \
    F(av_channel_layout_copy) \
    F(av_mallocz)

// libavcodec and libavutil, opened the first time a codec needs them rather
// than linked into the program: Debian's libavcodec brings in about a hundred
// other libraries (x265, lame, glib, libxml2 and more), whose loading and
// relocation take most of a tool's start and several megabytes of a host
// that never encodes sound or decodes video. The files are the ones of the
// major versions the program was compiled against, whose structures it reads.
//
// The libraries stay loaded for the life of the process. Any thread.
struct LibAVCodec {
#define VMAC_LIBAV_MEMBER(name) decltype(&::name) name = nullptr;
    VMAC_LIBAVCODEC_FUNCTIONS(VMAC_LIBAV_MEMBER)
    VMAC_LIBAVUTIL_FUNCTIONS(VMAC_LIBAV_MEMBER)
#undef VMAC_LIBAV_MEMBER

    // The libraries' file names, as the dynamic loader looks them up.
    static const char* const kCodecFile;
    static const char* const kUtilFile;

    // The process's calls, loaded at the first call; null when the libraries
    // cannot be loaded, which is logged at that first call, with the reason.
    static const LibAVCodec* shared();

    // Opens the two files and looks up every call: kNResultOK, or
    // kNResultNotFound with `why` saying what is missing.
    static NResult load(const char* codecFile, const char* utilFile, LibAVCodec& out, std::string& why);

    // For tests, before anything calls shared(): the files it opens.
    static void setFilesForTesting(const char* codecFile, const char* utilFile);
};

} // namespace vmac
