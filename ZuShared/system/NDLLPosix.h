#pragma once

#include "ZuShared/system/NDLL.h"

// NDLL over dlopen with lazy binding. The library stays loaded for the life
// of the process (addresses handed out may outlive this object); before a
// successful open, or after a failed one, symbols are looked up in the
// program's global scope.
class NDLLPosix : public NDLL {
    N_CLASS(NDLLPosix, NDLL)
public:
    ~NDLLPosix() override;

    // A new library object that is not opened yet.
    static void create(NSmartPtr<NDLLPosix>& out);

    NResult open(NString* path) override;
    void* symbol(NString* name) override;

private:
    void* m_handle = nullptr;
};
