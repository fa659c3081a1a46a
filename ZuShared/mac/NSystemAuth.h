#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NString;

// Checks the name and password of a local account. Made fresh through the
// class factory for each check (the first implementation of "NSystemAuth");
// keeps no state between checks.
class NSystemAuth : public NObject {
    N_CLASS(NSystemAuth, NObject)
public:
    ~NSystemAuth() override;

    // A non-negative code says the accounts could be asked; the credentials
    // are good only when `outVerified` is true as well. `outDomain` receives
    // the account's domain where accounts have one.
    virtual NResult authenticate(NString* user, NString* domain, NString* password, bool* outVerified,
        NSmartPtr<NString>& outDomain)
        = 0;
};
