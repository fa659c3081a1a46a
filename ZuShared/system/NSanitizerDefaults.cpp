// Defaults for the sanitizers of sanitized builds; nothing here exists in a
// normal build.

#if defined(__SANITIZE_ADDRESS__)

extern "C" {

// The OpenCL driver's LLVM gives the first thread that calls into it an
// alternate signal stack from malloc when the one it finds is smaller than
// it wants, which depends on the processor's signal frame size. When that
// thread ends, AddressSanitizer unmaps whatever alternate stack the thread
// has as if it were its own, fails on the heap block and ends the process.
// Without an alternate stack of the sanitizer's own, it leaves the thread's
// stack alone. Options given in ASAN_OPTIONS still come after these.
const char* __asan_default_options()
{
    return "use_sigaltstack=0";
}

// The OpenCL driver compiles the screen codec's kernels with its own LLVM on
// the first run of a machine (later runs read its kernel cache) and keeps
// that compiler's memory until the process ends. Those blocks are the
// driver's, not ours, and would fail every sanitized run on a fresh machine.
const char* __lsan_default_suppressions()
{
    return "leak:libpocl.so\n"
           "leak:libLLVM\n";
}

}

#endif
