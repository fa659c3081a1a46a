#include "ZuShared/system/NAppLinux.h"

#include "ZuShared/object/NClassFactory.h"

#define kModule "NAppLinux"

N_REGISTER_CLASS(NAppLinux, NApp, 1);

NAppLinux::NAppLinux() = default;

NAppLinux::~NAppLinux() = default;
