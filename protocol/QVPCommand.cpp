#include "protocol/QVPCommand.h"

#define kModule "QVPCommand"

void QVPModuleFailureText(const char* moduleClassName, NString* detail, NSmartPtr<NString>& out)
{
    if (detail) {
        NString::withCStringFormat(out, "Module %s failure (%N)", moduleClassName, detail);
        return;
    }
    NString::withCStringFormat(out, "Module %s failure", moduleClassName);
}
