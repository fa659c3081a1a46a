// Parses arbitrary bytes as an HTTP response, the way the clients read a
// server's or a proxy's answer: whole and in pieces, then serialised and
// parsed again (see HTTPMessageFuzz.h).

#include "fuzz/HTTPMessageFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    httpfuzz::run(false, data, size);
    return 0;
}
