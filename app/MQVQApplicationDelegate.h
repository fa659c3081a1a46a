#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"

class NString;

// What the windows ask of the application's delegate: the help page, a
// restart after the agent failed, and the help page's address (empty when
// the application has none). Main thread only.
class MQVQApplicationDelegate : public MObject {
    N_INTERFACE(MQVQApplicationDelegate, MObject)
public:
    virtual void helpAction(NObject* sender) = 0;
    virtual void restartApp() = 0;
    virtual void copyHelpURL(NSmartPtr<NString>& out) = 0;
};
