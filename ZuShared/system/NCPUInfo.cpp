#include "ZuShared/system/NCPUInfo.h"

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"

NCPUInfo::~NCPUInfo() = default;

void NCPUInfo::sharedInstance(NSmartPtr<NCPUInfo>& out)
{
    NClassFactory::sharedInstanceOf(out);
}

void NCPUInfo::architectureName(NSmartPtr<NString>& out)
{
    switch (architecture()) {
    case kNCPUArchitectureX86:
        out = NSTR("x86");
        return;
    case kNCPUArchitectureX86_64:
        out = NSTR("x86_64");
        return;
    case kNCPUArchitectureARM:
        out = NSTR("ARM");
        return;
    case kNCPUArchitectureARM64:
        out = NSTR("ARM64");
        return;
    case kNCPUArchitecture68k:
        out = NSTR("68k");
        return;
    default:
        out = NSTR("Unknown");
        return;
    }
}
