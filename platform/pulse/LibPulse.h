#pragma once

#include <string>

#include <pulse/pulseaudio.h>

#include "ZuShared/object/NResult.h"

namespace vmac {

// The calls of libpulse that the session's sound makes.
#define VMAC_LIBPULSE_FUNCTIONS(F) \
    F(pa_channel_map_init_extend) \
    F(pa_context_connect) \
    F(pa_context_disconnect) \
    F(pa_context_errno) \
    F(pa_context_get_server) \
    F(pa_context_get_server_info) \
    F(pa_context_get_sink_info_list) \
    F(pa_context_get_source_info_list) \
    F(pa_context_get_state) \
    F(pa_context_new_with_proplist) \
    F(pa_context_rttime_new) \
    F(pa_context_rttime_restart) \
    F(pa_context_set_state_callback) \
    F(pa_context_set_subscribe_callback) \
    F(pa_context_subscribe) \
    F(pa_context_unref) \
    F(pa_frame_size) \
    F(pa_gettimeofday) \
    F(pa_operation_unref) \
    F(pa_proplist_free) \
    F(pa_proplist_new) \
    F(pa_proplist_sets) \
    F(pa_rtclock_now) \
    F(pa_sample_spec_valid) \
    F(pa_stream_connect_record) \
    F(pa_stream_disconnect) \
    F(pa_stream_drop) \
    F(pa_stream_get_context) \
    F(pa_stream_get_state) \
    F(pa_stream_new) \
    F(pa_stream_peek) \
    F(pa_stream_set_read_callback) \
    F(pa_stream_set_state_callback) \
    F(pa_stream_unref) \
    F(pa_strerror) \
    F(pa_threaded_mainloop_free) \
    F(pa_threaded_mainloop_get_api) \
    F(pa_threaded_mainloop_in_thread) \
    F(pa_threaded_mainloop_lock) \
    F(pa_threaded_mainloop_new) \
    F(pa_threaded_mainloop_set_name) \
    F(pa_threaded_mainloop_signal) \
    F(pa_threaded_mainloop_start) \
    F(pa_threaded_mainloop_stop) \
    F(pa_threaded_mainloop_unlock) \
    F(pa_threaded_mainloop_wait) \
    F(pa_timeval_add)

// libpulse, opened when the session's sound is first opened rather than
// linked into the program: it brings in some thirty other libraries
// (libsndfile and its codecs, D-Bus, systemd's), which a tool or a host on
// the virtual desktop never needs.
//
// The library stays loaded for the life of the process. Any thread.
struct LibPulse {
#define VMAC_LIBPULSE_MEMBER(name) decltype(&::name) name = nullptr;
    VMAC_LIBPULSE_FUNCTIONS(VMAC_LIBPULSE_MEMBER)
#undef VMAC_LIBPULSE_MEMBER

    // The library's file name, as the dynamic loader looks it up.
    static const char* const kFile;
    // The Debian package that installs it.
    static const char* const kPackage;

    // The process's calls, loaded at the first call; null with `why` set
    // when the library cannot be loaded (`why` is set at every failed call).
    static const LibPulse* shared(std::string& why);

    // Opens `file` and looks up every call: kNResultOK, or kNResultNotFound
    // with `why` saying what is missing.
    static NResult load(const char* file, LibPulse& out, std::string& why);
};

} // namespace vmac
