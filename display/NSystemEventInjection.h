#pragma once

#include "ZuShared/object/NObject.h"

// The keyboard and mouse injection service of the desktop: one instance per
// remote session, made by the class factory from the first implementation
// registered under "NSystemEventInjection" (not a shared instance).
//
// FIXME: only the names exist so far, so that the protocol server's
// parameters can ask the factory for the service and cast the answer; the
// injection operations (mouse, wheel, key, text, tablet, permission) are
// declared here together with their implementation.
class MSystemEventInjection : public MObject {
    N_INTERFACE(MSystemEventInjection, MObject)
};

// The abstract base every injection implementation derives from.
class NSystemEventInjection : public NObject, public MSystemEventInjection {
    N_CLASS(NSystemEventInjection, NObject, MSystemEventInjection)
};
