// Defaults for the leak checker of sanitized builds; nothing here exists in a
// normal build.

#if defined(__SANITIZE_ADDRESS__)

extern "C" {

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
