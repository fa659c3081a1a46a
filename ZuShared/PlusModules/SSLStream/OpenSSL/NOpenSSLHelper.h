#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

// Initialises OpenSSL once per process (error strings included). Every TLS
// context holds one helper, made through the class factory by name; the
// helpers count themselves under one process-wide lock. Nothing is torn down
// when the count returns to zero: the library stays initialised.
class NOpenSSLHelper : public NObject {
    N_CLASS(NOpenSSLHelper, NObject)
public:
    NOpenSSLHelper();
    ~NOpenSSLHelper() override;

    // How many helpers are alive.
    static int32_t liveCount();
};
