#pragma once

#include <string>

#include <libpsl.h>

#include "ZuShared/object/NResult.h"
#include "ZuShared/system/LazyLibrary.h"

// The calls of libpsl that the cookie jar makes.
#define N_LIBPSL_FUNCTIONS(F) \
    F(psl_latest) \
    F(psl_is_public_suffix2)

// libpsl, opened by the first cookie whose domain must be checked against
// the public suffix list rather than linked into the program: it brings in
// libidn2 and libunistring, which a program that never stores a cookie does
// not need.
//
// The library stays loaded for the life of the process. Any thread. (Its
// loading lives beside the cookie jar, in NHTTPCookieManager.cpp.)
struct LibPSL {
    VMAC_LAZY_LIBRARY_DECLARE(LibPSL, N_LIBPSL_FUNCTIONS)
};
