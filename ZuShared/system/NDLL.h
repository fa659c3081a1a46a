#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NString;

// A dynamic library opened at run time, for optional symbols.
class NDLL : public NObject {
    N_CLASS(NDLL, NObject)
public:
    ~NDLL() override;

    // Opens the library at the path; a null or empty path names the program
    // itself. 0, or -1 when it cannot be opened.
    virtual NResult open(NString* path) = 0;
    // The symbol's address in the opened library; null for a null name or
    // an unknown symbol.
    virtual void* symbol(NString* name) = 0;
};
