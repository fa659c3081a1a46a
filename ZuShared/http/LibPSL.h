#pragma once

#include <string>

#include <libpsl.h>

#include "ZuShared/object/NResult.h"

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
#define N_LIBPSL_MEMBER(name) decltype(&::name) name = nullptr;
    N_LIBPSL_FUNCTIONS(N_LIBPSL_MEMBER)
#undef N_LIBPSL_MEMBER

    // The library's file name, as the dynamic loader looks it up.
    static const char* const kFile;

    // The process's calls, loaded at the first call; null with `why` set
    // when the library cannot be loaded.
    static const LibPSL* shared(std::string& why);

    // Opens `file` and looks up every call: kNResultOK, or kNResultNotFound
    // with `why` saying what is missing.
    static NResult load(const char* file, LibPSL& out, std::string& why);
};
