#include "ZuShared/system/NSystemDirectories.h"

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"

NSystemDirectories::~NSystemDirectories() = default;

void NSystemDirectories::newInstance(NSmartPtr<NSystemDirectories>& out)
{
    NClassFactory::newInstanceOf(out);
}

void NSystemDirectories::executablePath(NSmartPtr<NString>& out)
{
    out = nullptr;
}

void NSystemDirectories::logsDirectory(NSmartPtr<NString>& out)
{
    out = nullptr;
}

void NSystemDirectories::cachesDirectory(NSmartPtr<NString>& out)
{
    out = nullptr;
}

void NSystemDirectories::temporaryDirectory(NSmartPtr<NString>& out)
{
    out = nullptr;
}

void NSystemDirectories::volumesDirectory(NSmartPtr<NString>& out)
{
    out = nullptr;
}

void NSystemDirectories::userHomeDirectory(NSmartPtr<NString>& out)
{
    homeDirectory(out);
}

void NSystemDirectories::userDocumentsDirectory(NSmartPtr<NString>& out)
{
    homeDirectory(out);
}
