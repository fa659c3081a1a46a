#pragma once

#include <functional>
#include <string>

#include "ZuShared/object/NResult.h"
#include "platform/machine/Desktop.h"

// The calls the GNOME back end's module exports, by C names that the
// program looks up when it opens the module (GnomeModule::load).
extern "C" {
// GnomeDesktop::open: 0 with the desktop in `out`, or its NResult code with
// `reason` saying why.
int32_t zu_gnome_desktop_open(const char* address, NSmartPtr<vmac::Desktop>& out, std::string& reason);
// GnomeDesktop::setLostHandler and GnomeDesktop::stop of a desktop that
// zu_gnome_desktop_open gave.
void zu_gnome_desktop_set_lost_handler(vmac::Desktop* desktop, const std::function<void()>& handler);
void zu_gnome_desktop_stop(vmac::Desktop* desktop);
// An idle inhibitor (GnomeIdleInhibitor) on a connection of its own to the
// session bus at `address`, for a desktop other than GNOME's own (the X
// display's session): 0 with it in `out`, or its NResult code with `reason`
// saying why (kNResultTimeout: the bus did not finish the connection within
// `timeout_ms`). keep_awake is its keepAwake and answers whether it holds an
// inhibitor; asked to keep awake and holding none, it sets `reason` to why,
// in plain words for the person (GnomeIdleInhibitor::whyNotHeld). collect
// takes the late answers to calls given up on (the bus answered once it
// recovered): an inhibitor one brings is held while the last keep_awake
// asked to keep awake (keep_awake(true) then answers true at once) and
// given back otherwise; it answers whether one is still awaited: the
// caller calls it again, at most GnomeIdleInhibitor::kLateAnswerPollMs
// later, while it does. close gives the inhibitor back (and what late
// answers bring, waiting for them as long as a call waits) and frees it
// with its connection.
// Each call waits for the bus (a few seconds at most): callers keep them off
// a thread that others wait for.
int32_t zu_gnome_idle_inhibitor_open(const char* address, int32_t timeout_ms, void*& out, std::string& reason);
bool zu_gnome_idle_inhibitor_keep_awake(void* inhibitor, bool awake, std::string& reason);
bool zu_gnome_idle_inhibitor_collect(void* inhibitor);
void zu_gnome_idle_inhibitor_close(void* inhibitor);
}

namespace vmac {

#define VMAC_GNOME_MODULE_FUNCTIONS(F) \
    F(zu_gnome_desktop_open) \
    F(zu_gnome_desktop_set_lost_handler) \
    F(zu_gnome_desktop_stop) \
    F(zu_gnome_idle_inhibitor_open) \
    F(zu_gnome_idle_inhibitor_keep_awake) \
    F(zu_gnome_idle_inhibitor_collect) \
    F(zu_gnome_idle_inhibitor_close)

// The GNOME back end lives in a module of its own beside the program
// (libzu-gnome.so), opened when the GNOME desktop is chosen: GIO, GLib and
// PipeWire, which it needs, bring in a dozen other libraries that a host on
// an X display or on the virtual desktop never uses. The module takes
// everything else it needs from the program, which exports its symbols.
//
// The module stays loaded for the life of the process. Any thread.
struct GnomeModule {
#define VMAC_GNOME_MODULE_MEMBER(name) decltype(&::name) name = nullptr;
    VMAC_GNOME_MODULE_FUNCTIONS(VMAC_GNOME_MODULE_MEMBER)
#undef VMAC_GNOME_MODULE_MEMBER

    // The module's file name, and the Debian packages of the libraries it
    // needs (named when one is missing).
    static const char* const kFile;
    static const char* const kPackages;

    // The module beside the running program.
    static std::string besideProgram();

    // The process's calls, loaded from besideProgram() at the first call;
    // null with `why` set when the module cannot be loaded (`why` is set at
    // every failed call).
    static const GnomeModule* shared(std::string& why);

    // Opens the module at `path` and looks up every call: kNResultOK, or
    // kNResultNotFound with `why` saying what is missing (for a library
    // the module needs, with the Debian packages that hold them).
    static NResult load(const char* path, GnomeModule& out, std::string& why);
};

} // namespace vmac
