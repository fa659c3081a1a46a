#pragma once

#include <cstdint>

#include "ZuShared/stream/NInputStream.h"

class NClassFactory;

// Cryptographically strong random bytes from the operating system, read as
// an input stream: create one, readFully the bytes needed, let it go. Users
// ask the class factory for "NRandomStream"; the implementation registered
// there reads the system's random device.
class NRandomStream : public NInputStream {
    N_CLASS(NRandomStream, NInputStream)
public:
    ~NRandomStream() override;

    // A new stream from the process's class factory (the first
    // implementation); null when none is registered.
    static void newInstance(NSmartPtr<NRandomStream>& out);
    // The same from a given factory and implementation index.
    static void newInstanceFrom(NClassFactory* factory, int32_t variant, NSmartPtr<NRandomStream>& out);
};
