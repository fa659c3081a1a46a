#pragma once

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"

// The application object: whoever decides that the process should end asks
// for termination here, and whoever runs long work looks at the flag. The
// process's one instance comes from the class factory under "NApp".
//
// Any thread; the flag only goes from false to true.
class NApp : public NObject {
    N_CLASS(NApp, NObject)
public:
    ~NApp() override;

    // The class factory's shared "NApp", or null when none is registered.
    static void sharedInstance(NSmartPtr<NApp>& out);

    virtual void requestTermination();
    virtual bool isTerminationRequested();

protected:
    NApp();

private:
    NMutexInlineRec m_mutex;
    bool m_terminationRequested = false;
};
