#pragma once

#include <string>

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/udat.h>
#include <unicode/udatpg.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include "ZuShared/object/NResult.h"
#include "ZuShared/system/LazyLibrary.h"

// The calls of ICU's common library that the strings and text encodings
// make (ICU's header renames each with the library's version).
#define N_LIBICUUC_FUNCTIONS(F) \
    F(u_charType) \
    F(u_errorName) \
    F(u_strFoldCase) \
    F(u_strToLower) \
    F(u_strToUpper) \
    F(ucnv_close) \
    F(ucnv_fromUChars) \
    F(ucnv_open) \
    F(ucnv_reset) \
    F(ucnv_setFallback) \
    F(ucnv_setFromUCallBack) \
    F(ucnv_setToUCallBack) \
    F(ucnv_toUChars) \
    F(UCNV_FROM_U_CALLBACK_STOP) \
    F(UCNV_TO_U_CALLBACK_STOP) \
    F(unorm2_getNFCInstance) \
    F(unorm2_getNFDInstance) \
    F(unorm2_getNFKCInstance) \
    F(unorm2_getNFKDInstance) \
    F(unorm2_normalize)

// The calls of ICU's internationalisation library that the date formatter
// makes.
#define N_LIBICUI18N_FUNCTIONS(F) \
    F(udat_applyPattern) \
    F(udat_close) \
    F(udat_format) \
    F(udat_open) \
    F(udatpg_close) \
    F(udatpg_getBestPattern) \
    F(udatpg_open)

// ICU, opened by the first string that needs its character data (case
// mapping and folding beyond ASCII, normalization, trimming non-ASCII
// spaces), the first legacy text encoding and the first date formatter,
// rather than linked into the program: a command or a host that never
// needs them does not load ICU's libraries, whose relocations alone cost a
// start tens of page faults. The files are those of the ICU version the
// program was compiled against.
//
// The libraries stay loaded for the life of the process. Any thread. (Their
// loading lives beside the strings, in NString.cpp.)
struct LibICUCommon {
#define N_LIBICU_MEMBER(name) decltype(&::name) name = nullptr;
    N_LIBICUUC_FUNCTIONS(N_LIBICU_MEMBER)

    // The library's file name, as the dynamic loader looks it up.
    static const char* const kFile;

    // The process's calls, loaded at the first call; null with `why` set
    // when the library cannot be loaded.
    static const LibICUCommon* shared(std::string& why);

    // The process's calls; null when the library cannot be loaded, which
    // the log says once.
    static const LibICUCommon* used();

    // Opens `file` and looks up every call: kNResultOK, or kNResultNotFound
    // with `why` saying what is missing.
    static NResult load(const char* file, LibICUCommon& out, std::string& why);
};

struct LibICUI18n {
    N_LIBICUI18N_FUNCTIONS(N_LIBICU_MEMBER)
#undef N_LIBICU_MEMBER

    static const char* const kFile;
    static const LibICUI18n* shared(std::string& why);
    static NResult load(const char* file, LibICUI18n& out, std::string& why);
};
