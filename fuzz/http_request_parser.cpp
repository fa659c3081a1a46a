// Parses arbitrary bytes as an HTTP request, the way the HTTP server reads
// what a connection brings: whole and in pieces, then serialised and parsed
// again (see HTTPMessageFuzz.h).

#include "fuzz/HTTPMessageFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    httpfuzz::run(true, data, size);
    return 0;
}
