#pragma once

#include "ZuShared/object/NObject.h"

class NString;

// Checks that a downloaded update carries a valid code signature of a
// signer. The class factory supplies an implementation by this name; this
// base answers null for every file, and this system registers none, so no
// downloaded update counts as verified.
class NCSVerifier : public NObject {
    N_CLASS(NCSVerifier, NObject)
public:
    NCSVerifier();
    ~NCSVerifier() override;

    // An object describing the valid signature of the file at `path` by the
    // signer team `teamName` (meeting `requirement` when given), or null.
    virtual void verify(NString* path, NObject* requirement, NString* teamName, NSmartPtr<NObject>& out);
};
