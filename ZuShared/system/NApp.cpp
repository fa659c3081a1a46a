#include "ZuShared/system/NApp.h"

#include "ZuShared/object/NClassFactory.h"

#define kModule "NApp"

NApp::NApp() = default;

NApp::~NApp() = default;

void NApp::sharedInstance(NSmartPtr<NApp>& out)
{
    NClassFactory::sharedInstanceOf<NApp>(out);
}

void NApp::requestTermination()
{
    NMutexLocker locker(m_mutex);
    m_terminationRequested = true;
}

bool NApp::isTerminationRequested()
{
    NMutexLocker locker(m_mutex);
    return m_terminationRequested;
}
