#pragma once

#include "ZuShared/system/NApp.h"

// The application object of this system, registered under "NApp". It adds
// nothing to the interface: the flag is all an application object keeps.
class NAppLinux : public NApp {
    N_CLASS(NAppLinux, NApp)
public:
    NAppLinux();
    ~NAppLinux() override;
};
