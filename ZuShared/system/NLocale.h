#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NString;

// The user's language preferences. Made per request by the class factory
// from the implementation registered under "NLocale"; holds no state.
class NLocale : public NObject {
    N_CLASS(NLocale, NObject)
public:
    ~NLocale() override;

    // A new instance of the `variant`-th implementation; null when none.
    static void newInstance(NSmartPtr<NLocale>& out, int32_t variant = 0);
    // The first preferred language of a new instance ("en" when the user
    // names none); null when no implementation is registered.
    static void preferredLanguage(NSmartPtr<NString>& out);

    // The user's first preferred language as a language tag ("de-DE").
    virtual void currentLanguage(NSmartPtr<NString>& out) = 0;
};
