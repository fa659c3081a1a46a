#include "ZuShared/net/NSSLSystemTrust.h"

#include "ZuShared/object/NClassFactory.h"

#define kModule "NSSLSystemTrust"

NSSLSystemTrust::~NSSLSystemTrust() = default;

void NSSLSystemTrust::newInstance(NSmartPtr<NSSLSystemTrust>& out)
{
    NClassFactory::newInstanceOf<NSSLSystemTrust>(out);
}
