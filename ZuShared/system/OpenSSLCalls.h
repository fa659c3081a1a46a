#pragma once

namespace vmac {

// OpenSSL opened at its first call. Most runs of the tools and an idle host
// never call it, and loading and relocating libssl and libcrypto took a
// third of a start's page faults. On x86_64 each OpenSSL function the
// project calls (ZuShared/system/OpenSSLCalls.txt) is a function of the
// program's own that jumps through a slot; the first call through any of
// them opens libssl (libcrypto with it, as its dependency) and binds every
// slot at once, whichever threads call at that moment, then makes the
// table read-only. A library or call that cannot be found has no caller to
// be told: the first call logs "OpenSSL: FILE could not be loaded (why);
// install PACKAGE and start the host again" and the process ends with
// status 127, as the dynamic loader ends a program whose library is
// missing (no abort, so no crash report). A table that cannot be made
// read-only ends it the same way, the line saying so and why ("OpenSSL:
// the table of FILE's calls cannot be made read-only: mprotect failed
// (reason)"). Elsewhere (another processor, or
// pointers of 4 bytes) the program links OpenSSL as usual.
//
// Either way OpenSSL is initialized without its clean-up at exit: detached
// threads may still call it while exit() runs.

// libssl's file name as the dynamic loader looks it up (that of the major
// version the program was compiled against); libcrypto comes with it.
extern const char* const kOpenSSLFile;
// The Debian package that installs it.
extern const char* const kOpenSSLPackage;
// The status a process ends with when the first call cannot load OpenSSL
// or protect its table.
extern const int kOpenSSLMissingStatus;

// True once OpenSSL was loaded (always where it is linked): a thread that
// called it sees true, so a thread's cleanup can skip OpenSSL's when it is
// false without loading it for nothing.
bool OpenSSLLoaded();

// Tests only, before any OpenSSL call: the file the first call opens
// instead of libssl.so.N (N being OpenSSL's major version).
void OpenSSLUseFileForTest(const char* file);

} // namespace vmac
