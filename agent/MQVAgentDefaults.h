#pragma once

#include "ZuShared/object/NObject.h"

class NMutableArray;
class NMutableDictionary;

// The built-in values under the agent's settings: every settings read that
// finds no stored value falls back to the dictionary here. An edition of
// the agent provides one implementation; it is made once at start-up,
// shared by every settings object and never changed afterwards, so it may
// be read from any thread.
class MQVAgentDefaults : public MObject {
    N_INTERFACE(MQVAgentDefaults, MObject)
public:
    ~MQVAgentDefaults() override;

    // The defaults by settings key; never null once constructed. Readers
    // must not change it.
    NMutableDictionary* defaultsDictionary() const { return m_defaultsDictionary.get(); }
    // A new array of the names of the services the agent offers, the
    // caller's to change.
    virtual void defaultServices(NSmartPtr<NMutableArray>& out) = 0;

protected:
    NSmartPtr<NMutableDictionary> m_defaultsDictionary;
};
