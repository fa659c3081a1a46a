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
    VMAC_LAZY_LIBRARY_DECLARE(LibICUCommon, N_LIBICUUC_FUNCTIONS)

    // The process's calls; null when the library cannot be loaded, which
    // the log says once.
    static const LibICUCommon* used();
};

struct LibICUI18n {
    VMAC_LAZY_LIBRARY_DECLARE(LibICUI18n, N_LIBICUI18N_FUNCTIONS)
};
